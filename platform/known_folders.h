// Known folders and facts about the running executable.
#pragma once

#include <cstdint>
#include <string>

// The local application-data folder (the data folder is its "quill_scan" child):
// QUILL_SCAN_APPDATA, else $XDG_DATA_HOME (when absolute), else ~/.local/share, where ~ is $HOME or
// the user database's home folder. No trailing '/'. The folder is made when missing (mode 0700 for
// what is made). false with the last error set when there is no home folder to go by or the folder
// cannot be made (PLAT_ERR_PATH_NOT_FOUND when something that is not a folder stands there).
bool plat_local_appdata_folder(std::string* folder);

// The executable's file name without its extension ("quill_scan").
std::string plat_executable_base_name();

// The executable's version: the project's version, major.minor.build.revision.
struct plat_version {
  uint16_t major;
  uint16_t minor;
  uint16_t build;
  uint16_t revision;
};
plat_version plat_executable_version();
// "%d.%d.%d.%d" of the above.
std::string plat_executable_version_text();
