/*
 * Checks parse_http_query_string. The decode helper walks the returned block of count key and
 * value texts, each ending in a terminator and stored back to back, then frees it.
 */
#include "service/query_string.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct decoded {
  int result;
  std::vector<std::string> texts;  // key, value, key, value ...
};

decoded decode(const std::string& text) {
  char* pairs = nullptr;
  int count = -1;
  decoded out{parse_http_query_string(text.c_str(), static_cast<int>(text.size()), &pairs, &count),
              {}};
  const char* cursor = pairs;
  // It reads at most 2×count texts, moving past each text's terminator.
  for (int i = 0; i < count * 2 && cursor != nullptr; ++i) {
    out.texts.emplace_back(cursor);
    cursor += out.texts.back().size() + 1;
  }
  std::free(pairs);
  return out;
}

using texts = std::vector<std::string>;

// A leading "?" is skipped, empty segments are dropped, and a key without "=" gets an empty value.
// Only the first "=" splits a pair, "+" becomes a space, and %xx decodes in either case, while
// incomplete or non-hex escapes stay literal.
TEST(QueryString, DecodesPairs) {
  struct row {
    const char* text;
    texts pairs;
  } rows[] = {
      {"?a=1&&b=x%41+y&c", {"a", "1", "b", "xA y", "c", ""}},
      {"a=b=c", {"a", "b=c"}},
      {"&&&x=%4a%4A&&", {"x", "JJ"}},
      {"k=%4", {"k", "%4"}},
      {"k=%zz%", {"k", "%zz%"}},
      {"%3D=%26", {"=", "&"}},
      {"&&&", {}},
      {"?", {}},
      {"", {}},
  };
  for (const row& r : rows) {
    decoded d = decode(r.text);
    EXPECT_EQ(d.result, 0) << r.text;
    EXPECT_EQ(d.texts, r.pairs) << r.text;
  }
}

// High bytes, space, tab and %00 in a key or value each make the whole parse return 22.
TEST(QueryString, RefusesBytesOutsideThePrintableRangeAndTheZeroEscape) {
  for (const char* text : {"a=\xC3\xA9", "a=b c", "a=\t", "a=%00", "%00=b", "a=1&b=%00&c=2"})
    EXPECT_EQ(decode(text).result, 22) << text;
}

}  // namespace
