/*
 * Tests the service configuration reader against a temporary folder. read_config_ini fills a
 * service_config with log lifetimes, the base path, log folders under the ini file's folder and
 * listening URLs taken from a reservations file, and free_config empties it again. Each test
 * points the reservations environment variable at its own file, so the reader sees only what the
 * test writes. Path and folder checks go through resolve_config_path and test_folder_access, and
 * parse_truthy is checked on its own.
 */
#include "service/service_config.h"

#include "tests/platform/temp_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

class ServiceConfig : public ::testing::Test {
 protected:
  // Only logs is made here, yet the first test finds each log subfolder as a directory after the
  // read.
  void SetUp() override {
    ASSERT_FALSE(dir.path().empty());
    std::filesystem::create_directories(dir / "logs");
    ini = dir / "quill_scan.ini";
    // Never the user's own reservations.
    ASSERT_EQ(setenv("QUILL_SCAN_URLACL", (dir / "urlacl").c_str(), 1), 0);
  }
  // The temporary stream writes and closes at the end of the statement, before the reader opens
  // the file.
  void write_ini(const std::string& text) { std::ofstream(ini) << text; }
  void write_reservations(const std::string& text) { std::ofstream(dir / "urlacl") << text; }

  temp_folder dir;
  std::string ini;
  service_config config;
  char error[512] = "";
};

TEST_F(ServiceConfig, WithoutIniFileEverythingIsDefault) {
  ASSERT_EQ(read_config_ini(ini.c_str(), &config, error), 0) << error;
  EXPECT_EQ(config.http_days_to_keep, 7);
  EXPECT_EQ(config.error_days_to_keep, 3);
  EXPECT_EQ(config.debug_days_to_keep, 3);
  EXPECT_EQ(config.base_path, "/marlune/");
  // The log folders sit under logs beside the ini path, even when no ini file exists.
  EXPECT_EQ(config.http_log_folder, dir / "logs/http");
  EXPECT_EQ(config.error_log_folder, dir / "logs/errors");
  EXPECT_EQ(config.debug_log_folder, dir / "logs/debug");
  EXPECT_TRUE(std::filesystem::is_directory(config.debug_log_folder));
  // The write test leaves nothing behind.
  EXPECT_TRUE(std::filesystem::is_empty(config.http_log_folder));
  free_config(&config);
  EXPECT_TRUE(config.http_log_folder.empty());
}

TEST_F(ServiceConfig, LoglifeFromIniFile) {
  // Spaces around = are allowed, and http=0 stays 0 rather than falling back to the default.
  // [loglife] has no debug key, so that one stays at 3.
  write_ini("[options]\ndebug=on\n[loglife]\nhttp=0\nerror = 5\n");
  ASSERT_EQ(read_config_ini(ini.c_str(), &config, error), 0) << error;
  EXPECT_EQ(config.http_days_to_keep, 0);
  EXPECT_EQ(config.error_days_to_keep, 5);
  EXPECT_EQ(config.debug_days_to_keep, 3);
}

TEST_F(ServiceConfig, LogFolderThatIsAFileStopsStartUp) {
  struct {
    const char* file;
    const char* text;
  } rows[] = {
      {"logs/http", "read_log_paths http "},
      {"logs/errors", "read_log_paths error "},
      {"logs/debug", "read_log_paths debug "},
  };
  // Each pass rebuilds logs with one of the three log folders replaced by a plain file. The read
  // must then fail with 1 and name that file in the error.
  for (const auto& row : rows) {
    std::filesystem::remove_all(dir / "logs");
    std::filesystem::create_directories(dir / "logs");
    std::ofstream(dir / row.file) << "x";
    error[0] = '\0';
    EXPECT_EQ(read_config_ini(ini.c_str(), &config, error), 1);
    std::string expected =
        std::string(row.text) + (dir / row.file) + " : r-w-d permissions not available";
    EXPECT_EQ(std::string(error), expected);
  }
}

// A null error buffer, an empty ini path and a null config each give 3. Only the empty path is
// checked for its text, because there the error buffer exists.
TEST_F(ServiceConfig, RefusesMissingArguments) {
  EXPECT_EQ(read_config_ini(ini.c_str(), &config, nullptr), 3);
  EXPECT_EQ(read_config_ini("", &config, error), 3);
  EXPECT_STREQ(error, "read_config_ini inifile == NULL || config == NULL");
  EXPECT_EQ(read_config_ini(ini.c_str(), nullptr, error), 3);
}

TEST_F(ServiceConfig, ResolvePath) {
  std::string path;
  // A relative name is resolved against the base path, and the error names the resolved path.
  EXPECT_FALSE(resolve_config_path("./missing", dir.path().c_str(), error, true, false, &path));
  EXPECT_EQ(std::string(error), (dir / "missing") + " : not a valid directory");
  EXPECT_FALSE(resolve_config_path("./file.txt", dir.path().c_str(), error, false, false, &path));
  EXPECT_EQ(std::string(error), (dir / "file.txt") + " : file does not exist");
  std::ofstream(dir / "file.txt") << "x";
  EXPECT_TRUE(resolve_config_path("./file.txt", dir.path().c_str(), error, false, false, &path));
  EXPECT_EQ(path, dir / "file.txt");
  // A 300-character name cannot be resolved, so only the fixed part of the message is checked.
  std::string long_name(300, 'a');
  EXPECT_FALSE(
      resolve_config_path(long_name.c_str(), dir.path().c_str(), error, true, true, &path));
  EXPECT_NE(std::string(error).find(" : could not resolve file with base path "),
            std::string::npos);
  EXPECT_TRUE(test_folder_access(dir.path().c_str()));
  EXPECT_FALSE(test_folder_access((dir / "file.txt").c_str()));
}

TEST(ParseTruthy, Texts) {
  struct {
    const char* text;
    int value;
  } rows[] = {
      {"TRUE", 1}, {"On", 1},      {"1", 1}, {"yes", 1}, {"true", 1},  {"0", 0},
      {"2", 0},    {"enabled", 0}, {"", 0},  {"on ", 0}, {nullptr, 0},
  };
  // Only the listed spellings give 1, in any case (TRUE, On). A trailing space, other numbers,
  // empty text and null all give 0.
  for (const auto& row : rows)
    EXPECT_EQ(parse_truthy(row.text), row.value) << (row.text != nullptr ? row.text : "(none)");
}

TEST_F(ServiceConfig, ListeningUrlsAreTheReservationsOfTheBasePath) {
  write_reservations(
      "http://127.0.0.1:47615/marlune/\n"
      "http://127.0.0.1:47615/marlune/\n"
      "http://127.0.0.1:47616/marlune/\n"
      "https://localhost:47617/marlune/\n"
      "http://localhost:47615/other/\n"
      "http://localhost:47615/marlune/sub/\n"
      "http://localhost:47618/%6Darlune/\n");
  // Duplicates appear once and order is kept. Scheme, host and port may differ, but the path must
  // be the base path exactly: other paths and subpaths are dropped, while the percent-escaped
  // entry is kept as written.
  ASSERT_EQ(read_config_ini(ini.c_str(), &config, error), 0) << error;
  std::vector<std::string> expected = {
      "http://127.0.0.1:47615/marlune/",
      "http://127.0.0.1:47616/marlune/",
      "https://localhost:47617/marlune/",
      "http://localhost:47618/%6Darlune/",
  };
  EXPECT_EQ(config.listen_urls, expected);
}

TEST_F(ServiceConfig, NoReservationsGiveNoUrls) {
  ASSERT_EQ(read_ports_and_bindings(error, &config), 0) << error;
  EXPECT_TRUE(config.listen_urls.empty());
}

TEST_F(ServiceConfig, ReservationLongerThanTheFirstBufferIsRead) {
  // Only the base path is read first, so the reservations are filtered without a full
  // configuration read. Entries over 9000 characters on both sides of the wanted one must neither
  // spill into it nor stop the scan.
  ASSERT_EQ(read_inifile_baseurl(&config, error), 0);
  std::string long_url = "http://127.0.0.1:47615/" + std::string(9000, 'p') + "/marlune/";
  std::string wanted = "http://127.0.0.1:1/marlune/";
  write_reservations(long_url + "\n" + wanted + "\n" + long_url + "\n");
  ASSERT_EQ(read_ports_and_bindings(error, &config), 0) << error;
  ASSERT_EQ(config.listen_urls.size(), 1u);
  EXPECT_EQ(config.listen_urls[0], wanted);
}

TEST_F(ServiceConfig, BrokenReservationStopsStartUp) {
  write_reservations("http://127.0.0.1:47615/marlune/\nhttp:///marlune/\n");
  // The second line has no host. One broken line fails the whole read with 1, and the error names
  // the parser and the line.
  EXPECT_EQ(read_config_ini(ini.c_str(), &config, error), 1);
  EXPECT_EQ(std::string(error).rfind("read_ports_and_bindings error ", 0), 0u) << error;
  EXPECT_NE(std::string(error).find(" from InternetCrackURL http:///marlune/"), std::string::npos)
      << error;
}

}  // namespace
