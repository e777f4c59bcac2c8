// Loading shared libraries by their Windows names, and the folders they are looked for in.
//
// A Windows library name maps to "lib" + the name in lower case without ".dll" + ".so"
// ("TWAIN_32.DLL" -> "libtwain_32.so"). A library that is not there fails with
// PLAT_ERR_MOD_NOT_FOUND (126: the feature is off); one that is there but cannot be loaded with
// PLAT_ERR_BAD_EXE_FORMAT; a missing symbol with PLAT_ERR_PROC_NOT_FOUND.
#pragma once

#include "platform/types.h"

#include <cstdint>
#include <string>
#include <string_view>

std::string plat_library_file_name(std::string_view windows_name);

// The running executable and its folder (no trailing '/').
std::string plat_executable_path();
std::string plat_executable_folder();

// The "Windows folder", where the TWAIN manager is looked for: QUILL_SCAN_WINDIR, else the
// executable's folder.
std::string plat_windows_folder();

// By the system's standard library search.
plat_module plat_load_library(const char* windows_name);
// Only from the given folder.
plat_module plat_load_library_from(const char* folder, const char* windows_name);
// An optional kit: from QUILL_SCAN_KIT_DIR alone when it is set; otherwise by the standard search,
// then, when that fails for any reason, from the executable's folder. A failure gives the error
// of the last attempt.
plat_module plat_load_kit_library(const char* windows_name);
// The folder of kits that are looked for only beside the executable: QUILL_SCAN_KIT_DIR when it
// is set, else the executable's folder.
std::string plat_kit_folder();

void* plat_library_symbol(plat_module module, const char* name);
// Export ordinals of the libraries the program loads by number (1: "DSM_Entry").
void* plat_library_ordinal(plat_module module, uint16_t ordinal);
bool plat_free_library(plat_module module);
// The file a loaded library came from, as a full path; empty when it cannot be told.
std::string plat_library_path(plat_module module);

// The loader's own words for the calling thread's last failed load or lookup, for the debug log.
const char* plat_library_failure_detail();
