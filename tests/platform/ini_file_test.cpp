/*
 * Checks the ini readers against one hand-written file: integer and string lookups by section and
 * key, the defaults for a missing file, section, key or value, and the cut to the buffer size. The
 * fixture writes k_ini into a fresh temporary folder before each case, so every case reads the
 * same bytes. plat_ini_find is also tried directly on text held in memory.
 */
#include "platform/ini_file.h"
#include "temp_folder.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

// The text starts with a byte-order mark and uses CRLF lines in the first section and LF lines
// after it, so the reader must handle both. The second [loglife] and the ;debug line are there
// only to be skipped.
constexpr char k_ini[] =
    "\xEF\xBB\xBF; written by hand\r\n"
    "[LogLife]\r\n"
    "http = 12abc\r\n"
    "error=abc\r\n"
    "debug=-4\r\n"
    "  HTTP=99\r\n"
    "big=4294967297\r\n"
    "empty=\r\n"
    "plus=+5\r\n"
    ";debug=1\r\n"
    "[ options ]\n"
    "debug = \"yes\" \n"
    "name=  quill scan  \n"
    "quoted='a'b'\n"
    "noequals\n"
    "[loglife]\n"
    "later=1\n";

class IniFile : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = folder_ / "quill_scan.ini";
    // Binary mode writes the bytes of k_ini exactly as they stand, carriage returns included.
    std::ofstream(path_, std::ios::binary) << k_ini;
  }
  temp_folder folder_;
  std::string path_;
};

TEST_F(IniFile, IntegerTable) {
  struct row {
    const char* section;
    const char* key;
    int32_t expected;
  } rows[] = {
      {"loglife", "http", 12},   // leading number, first of two equal keys, names ignore case
      {"LOGLIFE", "error", 0},   // text gives 0
      {"loglife", "debug", -4},  // the sign is kept; ";debug=1" is a comment
      {"loglife", "plus", 5},      {"loglife", "big", 1},  // wraps around at 32 bits
      {"loglife", "empty", 77},                            // empty value: the default
      {"loglife", "missing", 77},                          // missing key
      {"nosuch", "http", 77},                              // missing section
      {"loglife", "later", 77},     // only the first section of a name is searched
      {"options", "noequals", 77},  // a line without "=" is not an entry
  };
  for (const auto& r : rows)
    EXPECT_EQ(plat_ini_read_int(r.section, r.key, 77, path_.c_str()), r.expected)
        << r.section << "/" << r.key;
  // A file that does not exist also gives the default.
  EXPECT_EQ(plat_ini_read_int("loglife", "http", 7, (folder_ / "missing.ini").c_str()), 7);
}

TEST_F(IniFile, StringsLoseBlanksAndOnePairOfQuotes) {
  char text[32];
  EXPECT_EQ(plat_ini_read_string("Options", "DEBUG", "0", text, sizeof text, path_.c_str()), 3u);
  EXPECT_STREQ(text, "yes");
  EXPECT_EQ(plat_ini_read_string("options", "name", "", text, sizeof text, path_.c_str()), 10u);
  EXPECT_STREQ(text, "quill scan");
  plat_ini_read_string("options", "quoted", "", text, sizeof text, path_.c_str());
  EXPECT_STREQ(text, "a'b");
}

TEST_F(IniFile, DefaultsAndTheSizeLimit) {
  char text[8];
  // The default is trimmed like a value from the file: "on  " comes back as "on", and the returned
  // count of 2 leaves out the terminator.
  EXPECT_EQ(plat_ini_read_string("options", "missing", "on  ", text, sizeof text, path_.c_str()),
            2u);
  EXPECT_STREQ(text, "on") << "trailing blanks of the default go";
  EXPECT_EQ(plat_ini_read_string("options", "missing", nullptr, text, sizeof text, path_.c_str()),
            0u);
  EXPECT_STREQ(text, "");
  // A buffer of 4 holds 3 characters of the 10-character value plus the terminator, and the count
  // then reports 3.
  EXPECT_EQ(plat_ini_read_string("options", "name", "", text, 4, path_.c_str()), 3u);
  EXPECT_STREQ(text, "qui");
  EXPECT_EQ(plat_ini_read_string("options", "name", "", text, 0, path_.c_str()), 0u);
  EXPECT_EQ(plat_ini_read_string("options", "debug", "0", text, sizeof text,
                                 (folder_ / "none.ini").c_str()),
            1u);
  EXPECT_STREQ(text, "0");
}

TEST(IniText, SectionWithoutClosingBracketAndEmptyText) {
  std::string value;
  EXPECT_TRUE(plat_ini_find("[options\nx=1\n", "options", "x", &value));
  EXPECT_EQ(value, "1");
  EXPECT_FALSE(plat_ini_find("", "options", "x", &value));
  EXPECT_FALSE(plat_ini_find("x=1\n[options]\n", "options", "x", &value))
      << "entries before any section belong to none";
}

}  // namespace
