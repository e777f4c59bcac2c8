/*
 * Tests template expansion in two passes. template_expanded_length measures the output length and
 * the scratch size system values need, then expand_template writes into buffers of those sizes.
 * The expand helper runs both passes on a writable copy and checks after each that the template
 * reads as before. It also checks that the output fits the measured length.
 */
#include "service/text_template.h"
#include "tests/service/fake_system_values.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

const template_system_values& k_system_values = FAKE_SYSTEM_VALUES;

struct expansion {
  int result = 0;
  std::string text;
  std::string error;
  size_t length = 0;
  int scratch_size = 0;
};

expansion expand(const std::string& source, std::vector<key_value_pair> pairs = {}) {
  std::vector<char> text(source.begin(), source.end());
  text.push_back('\0');
  expansion e;
  char error[512] = "stale";
  e.result = template_expanded_length(text.data(), pairs.data(), static_cast<int>(pairs.size()),
                                      &e.length, &e.scratch_size, error, &k_system_values);
  EXPECT_EQ(std::string(text.data()), source);  // restored
  if (e.result != 0) {
    e.error = error;
    return e;
  }
  // The non-zero fill keeps a missing terminator from being hidden by zeroed memory.
  std::vector<char> output(e.length, '\x7f');
  std::vector<char> scratch(static_cast<size_t>(e.scratch_size) + 1);
  e.result =
      expand_template(text.data(), pairs.data(), static_cast<int>(pairs.size()), output.data(),
                      output.size(), scratch.data(), e.scratch_size, error, &k_system_values);
  EXPECT_EQ(std::string(text.data()), source);
  e.error = error;
  if (e.result == 0) {
    e.text = output.data();
    EXPECT_LE(e.text.size() + 1, e.length);
  }
  return e;
}

char* text(const char* literal) { return const_cast<char*>(literal); }

TEST(TextTemplate, Expansions) {
  // The unnamed pair is skipped and a null value expands to nothing. Names are case-sensitive, and
  // the first of the two PAGE entries wins.
  std::vector<key_value_pair> pairs = {
      {text("PAGE"), text("3")},      {nullptr, text("skipped")},    {text("EMPTY"), nullptr},
      {text("PAGE"), text("second")}, {text("page"), text("lower")},
  };
  struct {
    const char* in;
    const char* out;
  } rows[] = {
      {"Page %PAGE% of %TOTAL%", "Page 3 of %TOTAL%"},
      {"50\\% and\\n", "50% and\n"},
      {"a\\\\b\\rc", "a\\b\rc"},
      {"keep \\q \\", "keep \\q \\"},
      {"[%EMPTY%]", "[]"},
      {"%page%/%PAGE%", "lower/3"},
      {"unclosed %PAGE", "unclosed %PAGE"},
      {"host %host%!", "host scanner-01!"},
      {"%nope%PAGE%", "%nope%PAGE%"},
      {"", ""},
  };
  // Unknown and unclosed variables stay as written. Backslash escapes for percent, n, backslash
  // and r are translated, while an unknown escape or a trailing backslash is kept. In %nope%PAGE%
  // the unknown name keeps its closing percent, so PAGE is never read as a name.
  for (const auto& row : rows) {
    expansion e = expand(row.in, pairs);
    EXPECT_EQ(e.result, 0) << row.in << ": " << e.error;
    EXPECT_EQ(e.text, row.out) << row.in;
  }
}

TEST(TextTemplate, LengthCountsAsDocumented) {
  std::vector<key_value_pair> pairs = {{text("PAGE"), text("123")}};
  struct {
    const char* in;
    size_t length;
    int scratch;
  } rows[] = {
      {"abc", 4, 0},
      {"\\%\\q", 4, 0},  // one kept escape, two for an unknown one, terminator
      {"%PAGE%", 4, 0},
      {"%host%", 12, 11},  // the system value's size includes its terminator
      {"%unknown%", 10, 0},
  };
  // abc is 3 + 1 = 4. %PAGE% becomes 123, so 3 + 1 = 4. %unknown% stays 9 + 1 = 10. %host%
  // measures 11, plus 1 = 12, and needs 11 bytes of scratch.
  for (const auto& row : rows) {
    expansion e = expand(row.in, pairs);
    EXPECT_EQ(e.length, row.length) << row.in;
    EXPECT_EQ(e.scratch_size, row.scratch) << row.in;
  }
}

// Positions count from 0 and point at the offending character, such as the backslash at 5. A
// failing system value passes its own message up.
TEST(TextTemplate, Failures) {
  struct {
    const char* in;
    std::string error;
  } rows[] = {
      {"%%", "empty variable name at position 1"},
      {"ab %%", "empty variable name at position 4"},
      {"x %na\\me%", "escape character not allowed within variable name at position 5"},
      {"%fail%", "sysinfo_value : no IPV4 info available"},
  };
  for (const auto& row : rows) {
    expansion e = expand(row.in);
    EXPECT_EQ(e.result, 1) << row.in;
    EXPECT_EQ(e.error, row.error) << row.in;
  }
}

TEST(TextTemplate, OutputAndScratchAreBounded) {
  char source[] = "value %PAGE% and %host%";
  key_value_pair pair{text("PAGE"), text("a long value")};
  char error[512];
  char output[10];
  char scratch[32];
  // The literal text plus the 12-character value already passes 10 bytes.
  EXPECT_EQ(expand_template(source, &pair, 1, output, sizeof output, scratch, sizeof scratch, error,
                            &k_system_values),
            1);
  EXPECT_STREQ(error, "expand_template output size 10 too small");
  char big[64];
  // With room for output, 4 bytes of scratch cannot hold the 11-byte system value; a null scratch
  // fails too.
  EXPECT_EQ(expand_template(source, &pair, 1, big, sizeof big, scratch, 4, error, &k_system_values),
            1);
  EXPECT_STREQ(error, "sysinfo_value : buffer size 4 too small, need 11");
  EXPECT_EQ(expand_template(source, &pair, 1, big, sizeof big, nullptr, 0, error, &k_system_values),
            1);
  // Without system values, %host% is left as written.
  EXPECT_EQ(
      expand_template(source, &pair, 1, big, sizeof big, scratch, sizeof scratch, error, nullptr),
      0);
  EXPECT_STREQ(big, "value a long value and %host%");
  EXPECT_STREQ(source, "value %PAGE% and %host%");
}

}  // namespace
