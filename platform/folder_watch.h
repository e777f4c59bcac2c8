// Watching one folder for files that come, go, are renamed or written: the shape of the system's
// directory change notifications.
//
// Only the folder's own files are reported: folders and everything inside subfolders are not.
// The watch handle is a kernel-object handle, signalled while a batch of changes waits to be read,
// so it can be waited on with other handles; plat_close_handle ends the watch.
#pragma once

#include "platform/types.h"

#include <cstdint>
#include <string>
#include <vector>

inline constexpr uint32_t PLAT_FILE_ACTION_ADDED = 1;
inline constexpr uint32_t PLAT_FILE_ACTION_REMOVED = 2;
inline constexpr uint32_t PLAT_FILE_ACTION_MODIFIED = 3;
inline constexpr uint32_t PLAT_FILE_ACTION_RENAMED_OLD_NAME = 4;
inline constexpr uint32_t PLAT_FILE_ACTION_RENAMED_NEW_NAME = 5;

struct plat_folder_change {
  uint32_t action;   // PLAT_FILE_ACTION_*
  std::string name;  // the file's name inside the folder
  bool operator==(const plat_folder_change&) const = default;
};

// Starts watching folder; nullptr with the last error set when it cannot be watched.
plat_handle plat_folder_watch_open(const char* folder);

// Takes the changes gathered since the last read, in the order they happened, and makes the
// handle non-signalled until the next change. A rename inside the folder gives its old and its
// new name; a file moved in or out counts as added or removed. When more changes came than a
// batch holds, the batch is empty: the changes are lost, as when the system's notification buffer
// overflows. false with the last error set for a handle that is not a watch, and once the folder
// itself was removed (PLAT_ERR_ACCESS_DENIED).
bool plat_folder_watch_read(plat_handle watch, std::vector<plat_folder_change>* batch);
