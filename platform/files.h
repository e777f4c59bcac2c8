// Files and folders with the system's file functions' results: folders made, probed, listed;
// files opened, read, written, deleted; temporary file names; temporary files that
// vanish with their handle. Failures return false / nullptr with the last error set to a Windows
// error number (PLAT_ERR_FILE_NOT_FOUND for a missing file, PLAT_ERR_PATH_NOT_FOUND when a folder
// on the way is missing, PLAT_ERR_ACCESS_DENIED, PLAT_ERR_DISK_FULL, ...).
#pragma once

#include "platform/types.h"

#include <cstdint>
#include <string>
#include <vector>

// Folders. Creating a folder that exists already succeeds and keeps it; a file of that name fails
// with PLAT_ERR_ALREADY_EXISTS.
bool plat_create_folder(const char* path);
// Whether the path names an existing folder (a trailing '/' is ignored).
bool plat_is_folder(const char* path);

struct plat_file_info {
  std::string name;          // the last part of the path
  bool is_folder;            // also a link to a folder
  bool is_link = false;      // a symbolic link (what it leads to fills the rest)
  uint64_t size;             // bytes; 0 for a folder
  uint64_t last_write_time;  // a file time (clock.h)
};

// What a path names (a trailing '/' is ignored).
bool plat_path_info(const char* path, plat_file_info* info);
// The entries of a folder whose names match pattern (plat_path_matches; NULL for all), files
// and folders, without "." and "..", ordered by name with letter case ignored, and names that
// differ only in case byte by byte, so that the order never depends on the folder's own.
bool plat_list_folder(const char* folder, const char* pattern,
                      std::vector<plat_file_info>* entries);
// Deletes a file; a folder is refused with PLAT_ERR_ACCESS_DENIED.
bool plat_delete_file(const char* path);

// The temporary folder: $TMPDIR, else /tmp (no trailing '/').
std::string plat_temp_folder();
// A new, unique, empty file in the temporary folder named prefix + six characters + ".tmp"; the
// file stays until deleted. The prefix may not contain '/'.
bool plat_temp_file_name(const char* prefix, std::string* path);

// Files. The handle is a kernel-object handle: plat_close_handle closes it.
enum class plat_file_access { read, write, read_write };
enum class plat_file_disposition {
  create_new,     // fails with PLAT_ERR_FILE_EXISTS when the file exists
  create_always,  // an existing file is emptied
  open_existing,
  open_always,        // created when missing
  truncate_existing,  // must exist; emptied
};
// The file disappears from its folder at once and is gone for good when its last handle closes
// (also when the process dies); reads and writes go on through the handle.
inline constexpr uint32_t PLAT_FILE_DELETE_ON_CLOSE = 0x1;
// A file this call creates is the owner's alone (0600) unless this asks for the mode an ordinary
// new file of the user gets (0666 less the umask).
inline constexpr uint32_t PLAT_FILE_USER_MODE = 0x2;

plat_handle plat_file_open(const char* path, plat_file_access access,
                           plat_file_disposition disposition, uint32_t flags);
// Reads up to size bytes from the file position; *done is 0 at the end of the file (not a
// failure).
bool plat_file_read(plat_handle file, void* buffer, uint32_t size, uint32_t* done);
// Reads up to size bytes from the given offset, in one call, as plat_file_read does from the file
// position; the file position is not used.
bool plat_file_read_at(plat_handle file, uint64_t offset, void* buffer, uint32_t size,
                       uint32_t* done);
// Writes all size bytes at the file position; *done tells how many went out before a failure.
bool plat_file_write(plat_handle file, const void* buffer, uint32_t size, uint32_t* done);

enum class plat_seek_origin { begin = 0, current = 1, end = 2 };
// Moves the file position; a position before the start fails with PLAT_ERR_NEGATIVE_SEEK and
// leaves it where it was. position (when not NULL) receives the new position.
bool plat_file_seek(plat_handle file, int64_t distance, plat_seek_origin origin,
                    uint64_t* position);
bool plat_file_size(plat_handle file, uint64_t* size);
// Writes the file's data through to the disk.
bool plat_file_flush(plat_handle file);
// Renames a file, replacing a file of the new name in one step.
bool plat_move_file(const char* from, const char* to);
