/*
 * Maps Windows library names to shared-object names and loads them with dlopen. A load goes
 * through open_path, which picks the Windows error number and keeps the loader's text in a
 * per-thread buffer for plat_library_failure_detail. Kit loading chains the loaders: an override
 * folder, the standard search, then the executable's folder. Symbols are found by name, or by
 * ordinal through a fixed table.
 */
#include "platform/library.h"

#include "platform/error_text.h"

#include <dlfcn.h>
#include <limits.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// Per thread, so failures on two threads keep their own text; longer texts are cut to 511
// characters.
thread_local char t_detail[512];

void set_detail(const char* text) {
  std::snprintf(t_detail, sizeof t_detail, "%s", text ? text : "");
}

struct ordinal_row {
  uint16_t ordinal;
  const char* name;
};

// Ordinals not listed here fail without the module being looked at.
constexpr ordinal_row k_ordinals[] = {
    {1, "DSM_Entry"},
};

plat_module open_path(const std::string& path, bool searched) {
  // Clears any pending loader error, so the text read after a failed dlopen belongs to this call.
  dlerror();
  // RTLD_NOW resolves every symbol at load, so unresolved references fail here rather than at
  // their first call; RTLD_LOCAL keeps this library's symbols from resolving references in
  // libraries loaded later.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle != nullptr) return static_cast<plat_module>(handle);
  const char* why = dlerror();
  set_detail(why);
  bool missing;
  if (searched) {
    // The search gives only a text; a file that is there but unusable says something else.
    missing = why != nullptr && std::strstr(why, "No such file or directory") != nullptr;
  } else {
    struct stat st;
    // A missing path or a folder counts as not there; a file that exists but does not load counts
    // as a bad format.
    missing = stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode);
  }
  plat_set_last_error(missing ? PLAT_ERR_MOD_NOT_FOUND : PLAT_ERR_BAD_EXE_FORMAT);
  return nullptr;
}

bool valid_name(const char* windows_name) {
  // A bare name only: a path would let the caller escape the folder it means to load from.
  return windows_name != nullptr && windows_name[0] != '\0' &&
         std::strchr(windows_name, '/') == nullptr;
}

const char* kit_dir_override() {
  const char* dir = std::getenv("QUILL_SCAN_KIT_DIR");
  return dir != nullptr && dir[0] != '\0' ? dir : nullptr;
}

}  // namespace

// Only a trailing ".dll", in any case, is cut before the whole name is lower-cased: "Scan.Dll"
// gives "libscan.so", and "a.b" gives "liba.b.so".
std::string plat_library_file_name(std::string_view windows_name) {
  std::string base(windows_name);
  if (base.size() >= 4) {
    std::string ext = base.substr(base.size() - 4);
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (ext == ".dll") base.resize(base.size() - 4);
  }
  std::transform(base.begin(), base.end(), base.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return "lib" + base + ".so";
}

std::string plat_executable_path() {
  char buffer[PATH_MAX];
  // readlink writes no terminating zero, so the returned length builds the string. On failure the
  // result is empty, which kit loading takes as "no executable folder".
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return std::string();
  return std::string(buffer, static_cast<size_t>(n));
}

std::string plat_executable_folder() {
  std::string path = plat_executable_path();
  size_t slash = path.rfind('/');
  // "/opt/app/x" gives "/opt/app", "/x" gives "/", and a path with no slash (an empty one, say)
  // gives ".".
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
}

std::string plat_windows_folder() {
  const char* dir = std::getenv("QUILL_SCAN_WINDIR");
  return dir != nullptr && dir[0] != '\0' ? std::string(dir) : plat_executable_folder();
}

std::string plat_kit_folder() {
  const char* dir = kit_dir_override();
  return dir != nullptr ? std::string(dir) : plat_executable_folder();
}

plat_module plat_load_library(const char* windows_name) {
  if (!valid_name(windows_name)) {
    plat_set_last_error(PLAT_ERR_INVALID_PARAMETER);
    return nullptr;
  }
  return open_path(plat_library_file_name(windows_name), true);
}

plat_module plat_load_library_from(const char* folder, const char* windows_name) {
  if (folder == nullptr || !valid_name(windows_name)) {
    plat_set_last_error(PLAT_ERR_INVALID_PARAMETER);
    return nullptr;
  }
  // An empty folder means the current one: "" gives "./libscan.so", and "/opt/kits" with
  // "Scan.dll" gives "/opt/kits/libscan.so".
  std::string path(folder[0] != '\0' ? folder : ".");
  if (path.back() != '/') path += '/';
  return open_path(path + plat_library_file_name(windows_name), false);
}

plat_module plat_load_kit_library(const char* windows_name) {
  if (const char* dir = kit_dir_override()) return plat_load_library_from(dir, windows_name);
  plat_module module = plat_load_library(windows_name);
  // Without an executable path there is no folder to fall back on, so the standard search's error
  // stands.
  if (module != nullptr || plat_executable_path().empty()) return module;
  // Whatever made the standard search fail (nothing found, or a file there that does not load),
  // the copy beside the executable is tried next; the error of that last attempt is reported.
  return plat_load_library_from(plat_executable_folder().c_str(), windows_name);
}

void* plat_library_symbol(plat_module module, const char* name) {
  if (module == nullptr || name == nullptr) {
    plat_set_last_error(PLAT_ERR_INVALID_PARAMETER);
    return nullptr;
  }
  dlerror();
  // A null result always counts as not found, even when dlerror has no text; the detail then
  // becomes empty.
  void* symbol = dlsym(module, name);
  if (symbol == nullptr) {
    set_detail(dlerror());
    plat_set_last_error(PLAT_ERR_PROC_NOT_FOUND);
  }
  return symbol;
}

void* plat_library_ordinal(plat_module module, uint16_t ordinal) {
  for (const auto& row : k_ordinals)
    if (row.ordinal == ordinal) return plat_library_symbol(module, row.name);
  plat_set_last_error(PLAT_ERR_PROC_NOT_FOUND);
  return nullptr;
}

bool plat_free_library(plat_module module) {
  // A null module or a failed dlclose both report an invalid handle.
  if (module == nullptr || dlclose(module) != 0) {
    plat_set_last_error(PLAT_ERR_INVALID_HANDLE);
    return false;
  }
  return true;
}

std::string plat_library_path(plat_module module) {
  link_map* map = nullptr;
  // The main program's link map has an empty name, so it gives an empty result.
  if (module == nullptr || dlinfo(module, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr ||
      map->l_name == nullptr || map->l_name[0] == '\0')
    return std::string();
  char full[PATH_MAX];
  // realpath resolves relative names and symbolic links; when it fails, the name the loader
  // recorded is returned as it is.
  return realpath(map->l_name, full) != nullptr ? std::string(full) : std::string(map->l_name);
}

// The pointer is into the calling thread's buffer. The thread's next failed load or lookup
// overwrites it, and it is empty until the first failure.
const char* plat_library_failure_detail() { return t_detail; }
