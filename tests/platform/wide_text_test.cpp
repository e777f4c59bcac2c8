#include "platform/wide_text.h"

#include "platform/error_text.h"
#include "platform/types.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::u16string to_wide(const std::string& text) {
  int size = plat_utf8_to_wide(text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::u16string out(static_cast<size_t>(size), u'\0');
  if (size > 0) plat_utf8_to_wide(text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

std::string to_utf8(const std::u16string& text) {
  int size = plat_wide_to_utf8(text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::string out(static_cast<size_t>(size), '\0');
  if (size > 0) plat_wide_to_utf8(text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

TEST(WideText, RoundTripsEveryPlane) {
  const std::string texts[] = {"plain", "caf\xC3\xA9", "\xE2\x82\xAC 5", "\xF0\x9F\x93\x84 page"};
  const std::u16string wide[] = {u"plain", u"caf\u00e9", u"\u20ac 5", u"\U0001F4C4 page"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(to_wide(texts[i]), wide[i]) << texts[i];
    EXPECT_EQ(to_utf8(wide[i]), texts[i]) << texts[i];
  }
  // The UTF-8 form is longer than the wide count: sizes are in the target's units.
  EXPECT_EQ(plat_wide_to_utf8(u"caf\u00e9", 4, nullptr, 0), 5);
  EXPECT_EQ(plat_utf8_to_wide("\xF0\x9F\x93\x84", 4, nullptr, 0), 2);
}

TEST(WideText, TerminatorIsCountedWithLengthMinusOne) {
  char16_t out[8] = {};
  EXPECT_EQ(plat_utf8_to_wide("ab", -1, out, 8), 3);
  EXPECT_EQ(out[2], 0);
  char bytes[8] = {};
  EXPECT_EQ(plat_wide_to_utf8(u"ab", -1, bytes, 8), 3);
  EXPECT_STREQ(bytes, "ab");
  EXPECT_EQ(plat_wide_length(u"abc"), 3u);
  EXPECT_EQ(plat_wide_length(nullptr), 0u);
}

TEST(WideText, RefusesMalformedTextAndSmallBuffers) {
  const std::string bad[] = {"\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "a\xFF"};
  for (const std::string& text : bad) {
    char16_t out[8];
    EXPECT_EQ(plat_utf8_to_wide(text.data(), static_cast<int>(text.size()), out, 8), 0) << text;
    EXPECT_EQ(plat_last_error(), PLAT_ERR_NO_UNICODE_TRANSLATION);
  }
  const char16_t lone[] = {u'a', 0xD800, u'b'};
  char bytes[8];
  EXPECT_EQ(plat_wide_to_utf8(lone, 3, bytes, 8), 0);
  EXPECT_EQ(plat_last_error(), PLAT_ERR_NO_UNICODE_TRANSLATION);

  char small[4];
  EXPECT_EQ(plat_wide_to_utf8(u"caf\u00e9", 4, small, 4), 0);
  EXPECT_EQ(plat_last_error(), PLAT_ERR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(plat_utf8_to_wide(nullptr, 3, nullptr, 0), 0);
  EXPECT_EQ(plat_last_error(), PLAT_ERR_INVALID_PARAMETER);
}

TEST(WideText, ComponentResultsHaveTexts) {
  EXPECT_STREQ(system_error_text(static_cast<uint32_t>(PLAT_E_FAIL)), "Unspecified error");
  EXPECT_STREQ(system_error_text(static_cast<uint32_t>(PLAT_HRESULT_CANCELLED)),
               "The operation was canceled by the user.");
  EXPECT_STREQ(system_error_text(static_cast<uint32_t>(PLAT_E_OUTOFMEMORY)),
               system_error_text(PLAT_ERR_OUTOFMEMORY));
  EXPECT_EQ(static_cast<long>(PLAT_E_FAIL), -2147467259L);
}

}  // namespace
