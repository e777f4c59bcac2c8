#include "service/json/utf8_sequence.h"

namespace {

// A lead byte's sequence length and the range its second byte must lie in; the bytes after that
// take 80..BF.
struct lead_row {
  size_t length;  // 0: the byte begins no sequence
  unsigned char low;
  unsigned char high;
};

lead_row lead_of(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return {2, 0x80, 0xBF};
  if (lead == 0xE0) return {3, 0xA0, 0xBF};  // no overlong forms
  if (lead == 0xED) return {3, 0x80, 0x9F};  // no surrogates
  if (lead >= 0xE1 && lead <= 0xEF) return {3, 0x80, 0xBF};
  if (lead == 0xF0) return {4, 0x90, 0xBF};  // no overlong forms
  if (lead >= 0xF1 && lead <= 0xF3) return {4, 0x80, 0xBF};
  if (lead == 0xF4) return {4, 0x80, 0x8F};  // nothing past U+10FFFF
  return {0, 0, 0};
}

}  // namespace

utf8_sequence utf8_read_sequence(std::string_view text) {
  if (text.empty()) return {0, UTF8_REPLACEMENT, false};
  auto at = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = at(0);
  if (lead < 0x80) return {1, lead, true};
  lead_row row = lead_of(lead);
  if (row.length == 0) return {1, UTF8_REPLACEMENT, false};
  uint32_t code_point = lead & (0x7Fu >> row.length);
  for (size_t i = 1; i < row.length; ++i) {
    unsigned char low = i == 1 ? row.low : 0x80;
    unsigned char high = i == 1 ? row.high : 0xBF;
    // The bytes before this one are the maximal subpart.
    if (i >= text.size() || at(i) < low || at(i) > high) return {i, UTF8_REPLACEMENT, false};
    code_point = (code_point << 6) | (at(i) & 0x3Fu);
  }
  return {row.length, code_point, true};
}
