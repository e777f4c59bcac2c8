// Optional libraries loaded by name at start-up (the kits and the PDF reader): loading from the
// places each one is looked for, and binding its exports by name into a table of function
// pointers.
#pragma once

#include "platform/types.h"

#include <cstddef>
#include <cstdint>
#include <span>

// One export, and where its address goes in the table.
struct library_export {
  const char* name;
  size_t offset;
};
#define LIBRARY_EXPORT(table_type, export_name, member) \
  library_export { #export_name, offsetof(table_type, member) }

// Where a library is looked for when no folder is given.
enum class library_search {
  kit_folder,  // only the kit folder (plat_kit_folder)
  by_name,     // by name, then beside the executable (plat_load_kit_library)
};

// folder nullptr: the search; "": by name alone; else only that folder. The library, or nullptr
// with the Windows error of the attempt in *windows_error.
plat_module load_optional_library(const char* windows_name, const char* folder,
                                  library_search search, uint32_t* windows_error);

// Looks the exports up in order: 0 with every pointer of the table set, 1 at the first missing.
int bind_library_exports(plat_module library, std::span<const library_export> exports, void* table);

// Start-up of an optional library: loads and binds it. 0 with *library set (bound) or nullptr
// (not there: Windows error 126, its features are off); 1 with "<caller> error loading dll %ld
// %s" or "<caller> error getting function addresses" (the library is then freed).
int open_optional_library(const char* caller, const char* windows_name, const char* folder,
                          library_search search, std::span<const library_export> exports,
                          void* table, plat_module* library, char* error);
