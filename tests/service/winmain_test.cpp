/*
 * Tests start-up helpers. get_file_version is checked with and without a file name and for its
 * buffer checks, create_data_folders is checked under a data root taken from an environment
 * variable, and create_named_event is checked on whether an event of that name existed. Each test
 * aims the variables at a temporary folder.
 */
#include "service/winmain.h"

#include "platform/files.h"
#include "platform/known_folders.h"
#include "platform/sync.h"
#include "tests/platform/temp_folder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

TEST(GetFileVersion, WithoutNameReadsTheExecutablesOwn) {
  char text[VERSION_TEXT_SIZE] = "x";
  // A null name reads the running executable's version, which holds only digits and dots.
  ASSERT_EQ(get_file_version(nullptr, text, sizeof text), 0);
  EXPECT_EQ(std::string(text), plat_executable_version_text());
  EXPECT_EQ(std::string(text).find_first_not_of("0123456789."), std::string::npos) << text;
}

TEST(GetFileVersion, TwentyTwoOnlyForTheBuffer) {
  char text[VERSION_TEXT_SIZE];
  size_t length = plat_executable_version_text().size();
  // A null buffer, a zero or negative size, or a size with no room for the terminator each give
  // 22. One byte more than the text's length is enough.
  EXPECT_EQ(get_file_version(nullptr, nullptr, 128), 22);
  EXPECT_EQ(get_file_version(nullptr, text, 0), 22);
  EXPECT_EQ(get_file_version(nullptr, text, -1), 22);
  EXPECT_EQ(get_file_version(nullptr, text, static_cast<int>(length)), 22);
  EXPECT_EQ(get_file_version(nullptr, text, static_cast<int>(length) + 1), 0);
  // A file that is not there reports the system's error, not a bad argument.
  temp_folder dir;
  EXPECT_EQ(get_file_version((dir / "missing.exe").c_str(), text, sizeof text), 2);
}

TEST(CreateDataFolders, MakesTheLogFoldersAndKeepsWhatIsThere) {
  temp_folder dir;
  ASSERT_EQ(setenv("QUILL_SCAN_APPDATA", dir.path().c_str(), 1), 0);
  std::filesystem::create_directories(dir / "quill_scan/logs/http");
  // This log file must survive the call.
  std::ofstream(dir / "quill_scan/logs/http/20200101.log") << "kept\n";
  std::string folder;
  char error[512] = "";
  ASSERT_EQ(create_data_folders(&folder, error), 0) << error;
  EXPECT_EQ(folder, dir / "quill_scan");
  for (const char* name : {"logs/debug", "logs/errors", "logs/http"})
    EXPECT_TRUE(std::filesystem::is_directory(folder + "/" + name)) << name;
  EXPECT_TRUE(std::filesystem::exists(folder + "/logs/http/20200101.log"));
}

TEST(CreateDataFolders, PathsBeyondTheLimitFail) {
  temp_folder dir;
  // A 250-character folder name pushes the path past the limit, so creating the folders fails with
  // 1.
  std::string deep = dir.path() + "/" + std::string(250, 'd');
  ASSERT_EQ(setenv("QUILL_SCAN_APPDATA", deep.c_str(), 1), 0);
  std::string folder;
  char error[512] = "";
  EXPECT_EQ(create_data_folders(&folder, error), 1);
  EXPECT_EQ(std::string(error).rfind("CreateDirectoryA ", 0), 0u) << error;
}

TEST(CreateNamedEvent, TellsWhetherItExisted) {
  temp_folder dir;
  ASSERT_EQ(setenv("QUILL_SCAN_IPC_DIR", (dir / "ipc").c_str(), 1), 0);
  char error[512] = "";
  bool existed = true;
  // The first call creates the event and the second opens it and sets existed. Both handles close
  // when the test ends.
  plat_unique_handle first(
      create_named_event("Global\\QuillScanTest", true, false, "test", error, &existed));
  ASSERT_TRUE(first) << error;
  EXPECT_FALSE(existed);
  plat_unique_handle second(
      create_named_event("Global\\QuillScanTest", true, false, "test", error, &existed));
  ASSERT_TRUE(second) << error;
  EXPECT_TRUE(existed);
  // An empty name fails, and the error carries the given label and the system code.
  EXPECT_FALSE(create_named_event("", true, false, "empty", error));
  EXPECT_EQ(std::string(error).rfind("WinMain error creating event empty (87) ", 0), 0u) << error;
}

}  // namespace
