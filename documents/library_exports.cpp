/*
 * Loads an optional library and binds its exports into a caller's table of function pointers.
 * load_optional_library picks where to look from the folder and the search mode.
 * bind_library_exports writes each symbol's address at its offset in the table.
 * open_optional_library chains the two steps, treats a library that is not found as success with
 * no library, and frees the library if binding fails.
 */
#include "documents/library_exports.h"

#include "platform/error_text.h"
#include "platform/library.h"
#include "service/error_text.h"

#include <cstring>

plat_module load_optional_library(const char* windows_name, const char* folder,
                                  library_search search, uint32_t* windows_error) {
  plat_module module;
  // The order of tests matters: a null folder selects the search mode, an empty folder loads by
  // name alone, and any other folder is the only place searched.
  if (folder == nullptr && search == library_search::kit_folder)
    module = plat_load_library_from(plat_kit_folder().c_str(), windows_name);
  else if (folder == nullptr)
    module = plat_load_kit_library(windows_name);
  else if (folder[0] == '\0')
    module = plat_load_library(windows_name);
  else
    module = plat_load_library_from(folder, windows_name);
  // On success the error is reported as 0, so callers can test it alone.
  if (windows_error != nullptr) *windows_error = module != nullptr ? 0 : plat_last_error();
  return module;
}

int bind_library_exports(plat_module library, std::span<const library_export> exports,
                         void* table) {
  if (library == nullptr || table == nullptr) return 1;
  for (const library_export& entry : exports) {
    void* address = plat_library_symbol(library, entry.name);
    if (address == nullptr) return 1;
    // The address is copied as bytes to the entry's offset, so the table needs no particular
    // member type; each slot must be pointer-sized.
    std::memcpy(static_cast<char*>(table) + entry.offset, &address, sizeof address);
  }
  return 0;
}

int open_optional_library(const char* caller, const char* windows_name, const char* folder,
                          library_search search, std::span<const library_export> exports,
                          void* table, plat_module* library, char* error) {
  *library = nullptr;
  uint32_t windows_error = 0;
  plat_module module = load_optional_library(windows_name, folder, search, &windows_error);
  if (module == nullptr) {
    // Only the module-not-found error counts as absent: it returns 0 with *library still null, and
    // no text is written.
    if (windows_error == PLAT_ERR_MOD_NOT_FOUND) return 0;
    error_text_set(error, "%s error loading dll %ld %s", caller, static_cast<long>(windows_error),
                   system_error_text(windows_error));
    return 1;
  }
  if (bind_library_exports(module, exports, table) != 0) {
    // The module is freed so that no partly bound library is left loaded.
    plat_free_library(module);
    error_text_set(error, "%s error getting function addresses", caller);
    return 1;
  }
  *library = module;
  return 0;
}
