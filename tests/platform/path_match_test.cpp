/*
 * Checks plat_path_matches against a table of names and semicolon-separated wildcard patterns,
 * matched without regard to case against the whole text, and checks that many stars keep the
 * matcher fast.
 */
#include "platform/path_match.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct match_row {
  const char* name;
  const char* patterns;
  bool matches;
};

// In these rows * matches any run of characters, even an empty one, and ? matches exactly one.
// Empty patterns match nothing, and a name with no dot still matches *.*.
constexpr match_row k_rows[] = {
    {"DEBUG.ON", "debug.*", true},
    {"debug", "debug.*", false},
    {"debug.", "debug.*", true},
    {"xdebug.on", "debug.*", false},
    {"a.PNG", "*.tif;*.png", true},
    {"a.png.bak", "*.tif;*.png", false},
    {"a.jpg", "*.tif; *.jpg", true},  // blanks before a pattern are ignored
    {"noext", "*.*", true},
    {"", "*.*", true},
    {"a.b.c", "*.*", true},
    {"/home/u/scan.TIF", "*.tif", true},
    {"/home/u/scan.tif", "scan.tif", false},  // the whole text is matched
    {"restart.now", "re?tart.*", true},
    {"restart.now", "restart.???", true},
    {"restart.no", "restart.???", false},
    {"stop.txt", "start.*;stop.*", true},
    {"stop.txt", "", false},
    {"stop.txt", ";;", false},
    {"stop.txt", "*", true},
    {"stop.txt", "**.txt", true},
    {"abcabd", "*abd", true},
    {"abcab", "*abd", false},
};

TEST(PathMatch, PatternTable) {
  for (const auto& row : k_rows)
    EXPECT_EQ(plat_path_matches(row.name, row.patterns), row.matches)
        << row.name << " ~ " << row.patterns;
}

TEST(PathMatch, ManyStarsStayFast) {
  // A naive back-tracking matcher takes exponential time here.
  std::string name(4000, 'a');
  std::string patterns;
  // The pattern is 200 stars each followed by a, ending in *b, tested against 4000 a's. There is
  // no b in the name, so the answer is false.
  for (int i = 0; i < 200; i++) patterns += "*a";
  patterns += "*b";
  EXPECT_FALSE(plat_path_matches(name, patterns));
}

}  // namespace
