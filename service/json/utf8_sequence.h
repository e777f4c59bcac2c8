// Texts read as UTF-8 by the Unicode standard's rules, one sequence at a time, whatever bytes
// they hold (a file name is bytes, not necessarily UTF-8): the JSON writers and the logs read
// their texts so.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// What stands for bytes that are not well-formed UTF-8.
inline constexpr uint32_t UTF8_REPLACEMENT = 0xFFFD;

struct utf8_sequence {
  size_t length;        // bytes taken; 0 only for an empty text
  uint32_t code_point;  // UTF8_REPLACEMENT when not well formed
  bool well_formed;
};

// The sequence that starts text. A byte below 0x80 is one well-formed sequence. Bytes that are
// not well-formed UTF-8 (overlong forms, surrogates, code points above U+10FFFF, stray
// continuation bytes, cut sequences, the bytes C0, C1 and F5..FF) are taken one maximal subpart
// at a time: the longest start of a well-formed sequence, else the one byte.
utf8_sequence utf8_read_sequence(std::string_view text);
