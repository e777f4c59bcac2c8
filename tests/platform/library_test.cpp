/*
 * Tests loading shared libraries by Windows-style names: how a name is mapped, the errors for a
 * missing file, a file that is not a library, a missing symbol and a name that contains a path,
 * and lookup by name and by ordinal. It also checks the kit and Windows folders that environment
 * overrides set. The kit search order is checked in child processes, because it depends on
 * LD_LIBRARY_PATH and on the executable's own folder, and a running test cannot change either.
 */
#include "platform/library.h"
#include "platform/error_text.h"

#include "tests/platform/temp_folder.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

TEST(Library, WindowsNamesMapToSharedObjectNames) {
  struct row {
    const char* windows;
    const char* linux;
  } rows[] = {
      {"TWAIN_32.DLL", "libtwain_32.so"}, {"rasterel.dll", "librasterel.so"},
      {"VisImage.DLL", "libvisimage.so"}, {"folmera", "libfolmera.so"},
      {"tarvelo.Dll", "libtarvelo.so"},
  };
  // The mapping lowercases the name, drops a .dll extension whatever its case, and adds lib and
  // .so. A name with no extension gets the same prefix and suffix.
  for (const auto& r : rows) EXPECT_EQ(plat_library_file_name(r.windows), r.linux) << r.windows;
}

TEST(Library, MissingLibraryGives126) {
  EXPECT_EQ(plat_load_library("quill_no_such_library.dll"), nullptr);
  EXPECT_EQ(plat_last_error(), PLAT_ERR_MOD_NOT_FOUND);
  EXPECT_EQ(plat_load_library_from(QUILL_TEST_MODULE_DIR, "nothing_here.dll"), nullptr);
  EXPECT_EQ(plat_last_error(), PLAT_ERR_MOD_NOT_FOUND);
}

TEST(Library, FoundButNotLoadableIsAnotherError) {
  auto dir = std::filesystem::temp_directory_path() / ("quill_lib_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  // The file has the right name but holds text, so it is found yet cannot be loaded. The error
  // then differs from the not-found one, and a detail text is left behind.
  std::ofstream(dir / "libbroken.so") << "not a shared object";
  EXPECT_EQ(plat_load_library_from(dir.c_str(), "broken.dll"), nullptr);
  EXPECT_EQ(plat_last_error(), PLAT_ERR_BAD_EXE_FORMAT);
  EXPECT_NE(std::string(plat_library_failure_detail()), "");
  std::filesystem::remove_all(dir);
}

TEST(Library, SymbolsByNameAndTheManagerEntryByOrdinalOne) {
  plat_module module = plat_load_library_from(QUILL_TEST_MODULE_DIR, "TEST_MODULE.DLL");
  ASSERT_NE(module, nullptr) << plat_library_failure_detail();
  auto answer = reinterpret_cast<int (*)()>(plat_library_symbol(module, "test_module_answer"));
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer(), 7);
  using entry_fn = uint16_t (*)(void*, void*, uint32_t, uint16_t, uint16_t, void*);
  // Ordinal 1 is cast to this six-argument signature, and calling it with null and zero arguments
  // must give 42.
  auto entry = reinterpret_cast<entry_fn>(plat_library_ordinal(module, 1));
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry(nullptr, nullptr, 0, 0, 0, nullptr), 42);

  EXPECT_EQ(plat_library_symbol(module, "no_such_export"), nullptr);
  EXPECT_EQ(plat_last_error(), PLAT_ERR_PROC_NOT_FOUND);
  EXPECT_EQ(plat_library_ordinal(module, 2), nullptr);
  EXPECT_EQ(plat_last_error(), PLAT_ERR_PROC_NOT_FOUND);
  EXPECT_TRUE(plat_free_library(module));
}

TEST(Library, NamesWithAPathAreRefused) {
  // A name that carries a relative path is refused with the invalid-parameter error, even though
  // it leads to a module that exists.
  EXPECT_EQ(plat_load_library_from(QUILL_TEST_MODULE_DIR, "../modules/test_module.dll"), nullptr);
  EXPECT_EQ(plat_last_error(), PLAT_ERR_INVALID_PARAMETER);
}

TEST(Library, KitFolderOverrideIsTheOnlyPlaceSearched) {
  setenv("QUILL_SCAN_KIT_DIR", QUILL_TEST_MODULE_DIR, 1);
  EXPECT_EQ(plat_kit_folder(), QUILL_TEST_MODULE_DIR);
  plat_module module = plat_load_kit_library("test_module.dll");
  EXPECT_NE(module, nullptr);
  if (module != nullptr) plat_free_library(module);
  // The platform library itself sits beside the test programs' libraries, but not in the
  // override folder.
  EXPECT_EQ(plat_load_kit_library("quill_platform.dll"), nullptr);
  EXPECT_EQ(plat_last_error(), PLAT_ERR_MOD_NOT_FOUND);
  unsetenv("QUILL_SCAN_KIT_DIR");
}

// The kit loader of a copy of the child helper, run with the standard search led to search_folder
// first: its exit code (0 loaded, else the Windows error).
int load_kit_beside_copy(const std::string& program_folder, const std::string& search_folder) {
  // The copy finds the platform library through the same path, after the folder searched first.
  const char* bin = std::getenv("QUILL_TEST_BIN");
  // env -u removes an inherited kit override. search_folder comes first in LD_LIBRARY_PATH and the
  // test binaries' folder comes after it, so the copy can still find the platform library.
  std::string command = "env -u QUILL_SCAN_KIT_DIR LD_LIBRARY_PATH='" + search_folder + ":" +
                        (bin != nullptr ? bin : "") + "' '" + program_folder +
                        "/helper' loadkit test_module.dll";
  int status = std::system(command.c_str());
  // A child that did not exit normally, for example one killed by a signal, gives -1, which
  // matches no expected code.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Library, KitSearchGoesOnToTheExecutablesFolderWhateverTheSearchFailedWith) {
  temp_folder search;
  temp_folder program;
  namespace fs = std::filesystem;
  // The helper is copied into a folder of its own, so its executable folder holds only what each
  // step puts there.
  fs::copy_file(QUILL_CHILD_HELPER, program / "helper");
  // Found by the standard search, but no library: the copy beside the program still loads.
  std::ofstream(search / "libtest_module.so") << "not a shared object";
  // The broken file found by the search fails to load and nothing sits beside the copy, so the
  // exit code is 126. That is the code the missing-library test pairs with the not-found error, so
  // the failure inside the search is not the one reported.
  EXPECT_EQ(load_kit_beside_copy(program.path(), search.path()), 126);
  fs::copy_file(std::string(QUILL_TEST_MODULE_DIR) + "/libtest_module.so",
                program / "libtest_module.so");
  EXPECT_EQ(load_kit_beside_copy(program.path(), search.path()), 0);
  // Nothing found by the search either way.
  temp_folder empty;
  EXPECT_EQ(load_kit_beside_copy(program.path(), empty.path()), 0);
  fs::remove(program / "libtest_module.so");
  std::ofstream(program / "libtest_module.so") << "not a shared object";
  // Now the copy beside the program is broken, and its load failure gives an exit code different
  // from the not-found 126.
  EXPECT_EQ(load_kit_beside_copy(program.path(), empty.path()), 193);
}

TEST(Library, WindowsFolderDefaultsToTheExecutablesFolder) {
  unsetenv("QUILL_SCAN_WINDIR");
  EXPECT_EQ(plat_windows_folder(), plat_executable_folder());
  // The executable path must begin with its folder followed by a slash.
  EXPECT_EQ(plat_executable_path().rfind(plat_executable_folder() + "/", 0), 0u);
  setenv("QUILL_SCAN_WINDIR", "/some/where", 1);
  EXPECT_EQ(plat_windows_folder(), "/some/where");
  unsetenv("QUILL_SCAN_WINDIR");
}

}  // namespace
