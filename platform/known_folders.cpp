/*
 * Finds the per-user application-data folder and makes it when missing, and reports the
 * executable's base name and version. The folder comes from an override variable, then an absolute
 * $XDG_DATA_HOME, then the home folder plus ".local/share", with trailing slashes cut. The version
 * comes from four build macros, read at compile time.
 */
#include "platform/known_folders.h"

#include "platform/error_text.h"
#include "platform/library.h"
#include "platform/types.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

// The build passes the project's version in; a build without it reads 0.0.0.0.
#ifndef QUILL_VERSION_MAJOR
#define QUILL_VERSION_MAJOR 0
#define QUILL_VERSION_MINOR 0
#define QUILL_VERSION_BUILD 0
#define QUILL_VERSION_REVISION 0
#endif

namespace {

// An empty value counts as unset, so HOME="" falls through to the user database.
const char* set_text(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0' ? value : nullptr;
}

std::string home_folder() {
  if (const char* home = set_text("HOME")) return home;
  // sysconf gives -1 when the system sets no limit; the buffer is then 16384 bytes.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry;
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr)
    return found->pw_dir;
  return std::string();
}

bool make_folder_tree(const std::string& path) {
  // The search starts at index 1 so that a leading '/' gives no empty first part:
  // "/h/u/.local/share" makes "/h", "/h/u", "/h/u/.local", then the whole path. Parts that already
  // exist give EEXIST, which is accepted.
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    std::string part = path.substr(0, slash);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      plat_set_last_error_from_errno(errno);
      return false;
    }
    if (slash == std::string::npos) break;
  }
  // EEXIST is also given when a plain file stands there, so the last step checks that the path
  // really is a folder.
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    plat_set_last_error(PLAT_ERR_PATH_NOT_FOUND);
    return false;
  }
  return true;
}

}  // namespace

bool plat_local_appdata_folder(std::string* folder) {
  if (folder == nullptr) {
    plat_set_last_error(PLAT_ERR_INVALID_PARAMETER);
    return false;
  }
  const char* data_home = set_text("XDG_DATA_HOME");
  if (const char* dir = set_text("QUILL_SCAN_APPDATA")) {
    *folder = dir;
  } else if (data_home != nullptr && data_home[0] == '/') {
    *folder = data_home;  // a relative value is to be ignored
  } else {
    std::string home = home_folder();
    if (home.empty()) {
      plat_set_last_error(PLAT_ERR_PATH_NOT_FOUND);
      return false;
    }
    // "/home/u" becomes "/home/u/.local/share", and a HOME of "/" becomes "/.local/share", with no
    // doubled slash.
    if (home.back() != '/') home += '/';
    *folder = home + ".local/share";
  }
  while (folder->size() > 1 && folder->back() == '/') folder->pop_back();
  // A known folder always exists on the original platform; here a fresh account may lack
  // ~/.local/share, so it is made (only for the user: mode 0700), as the XDG rules ask.
  if (!make_folder_tree(*folder)) return false;
  return true;
}

std::string plat_executable_base_name() {
  std::string path = plat_executable_path();
  // "/usr/bin/app.bin" gives "app". An empty path gives an empty name, because npos + 1 wraps to
  // 0.
  std::string name = path.substr(path.rfind('/') + 1);
  size_t dot = name.rfind('.');
  // A leading dot is not an extension: ".tool" keeps its whole name.
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  return name;
}

plat_version plat_executable_version() {
  return {QUILL_VERSION_MAJOR, QUILL_VERSION_MINOR, QUILL_VERSION_BUILD, QUILL_VERSION_REVISION};
}

std::string plat_executable_version_text() {
  plat_version v = plat_executable_version();
  char text[32];
  // The widest text, "65535.65535.65535.65535", is 23 characters, so 32 bytes always hold it.
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", v.major, v.minor, v.build, v.revision);
  return text;
}
