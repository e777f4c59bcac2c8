/*
 * Converts between UTF-8 and UTF-16 with count-then-fill sizing rules. Each converter checks its
 * arguments and decodes one code point at a time with a strict decoder. It encodes each code point
 * into a unit_sink, which writes only while room remains but counts every unit. finish then turns
 * that count into the result: the count itself, or 0 with the last error when out is too small or
 * the count exceeds INT32_MAX. With length -1 the terminator is converted and counted too.
 */
#include "platform/wide_text.h"

#include "platform/error_text.h"
#include "platform/types.h"

#include <cstdint>
#include <cstring>

namespace {

// One code point from UTF-8 at text[*at]; false for anything malformed.
bool next_utf8(const unsigned char* text, size_t length, size_t* at, uint32_t* code) {
  unsigned char lead = text[*at];
  if (lead < 0x80) {
    *code = lead;
    ++*at;
    return true;
  }
  int extra = 0;
  uint32_t value = 0;
  uint32_t smallest = 0;
  // Lead bytes 110xxxxx, 1110xxxx and 11110xxx start two-, three- and four-byte sequences; a stray
  // continuation byte or a lead of 0xF8 and above fails.
  if ((lead & 0xE0) == 0xC0) {
    extra = 1;
    value = lead & 0x1F;
    smallest = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    extra = 2;
    value = lead & 0x0F;
    smallest = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    extra = 3;
    value = lead & 0x07;
    smallest = 0x10000;
  } else {
    return false;
  }
  // All continuation bytes must lie inside length: at 0 with one extra byte needs a length of at
  // least 2.
  if (*at + static_cast<size_t>(extra) >= length) return false;
  for (int i = 1; i <= extra; ++i) {
    unsigned char next = text[*at + static_cast<size_t>(i)];
    if ((next & 0xC0) != 0x80) return false;
    value = (value << 6) | (next & 0x3F);
  }
  // Rejects overlong forms (C0 80 decodes to 0, below 0x80), values past U+10FFFF and surrogate
  // code points.
  if (value < smallest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
  *at += static_cast<size_t>(extra) + 1;
  *code = value;
  return true;
}

// One code point from UTF-16; false for a lone surrogate.
bool next_wide(const char16_t* text, size_t length, size_t* at, uint32_t* code) {
  uint32_t unit = text[*at];
  // A high surrogate must be followed by a low one: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200
  // = U+1F600.
  if (unit >= 0xD800 && unit <= 0xDBFF) {
    if (*at + 1 >= length) return false;
    uint32_t low = text[*at + 1];
    if (low < 0xDC00 || low > 0xDFFF) return false;
    *code = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    *at += 2;
    return true;
  }
  // A low surrogate without a high one before it is rejected.
  if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
  *code = unit;
  ++*at;
  return true;
}

// Appends units to out while room remains; counts them all.
template <typename Unit>
class unit_sink {
 public:
  unit_sink(Unit* out, int size) : out_(out), size_(size) {}
  void put(uint32_t unit) {
    // Units past size_ are counted but not stored, so the final count is the size the full output
    // needs; with size 0 nothing is written.
    if (size_ > 0 && used_ < static_cast<size_t>(size_)) out_[used_] = static_cast<Unit>(unit);
    ++used_;
  }
  size_t used() const { return used_; }

 private:
  Unit* out_;
  int size_;
  size_t used_ = 0;
};

int finish(size_t used, int out_size) {
  if (used > static_cast<size_t>(INT32_MAX)) {
    plat_set_last_error(PLAT_ERR_INVALID_PARAMETER);
    return 0;
  }
  // An out_size of 0 is a size query and returns the count; otherwise a count above out_size
  // fails, after whatever fitted was already written.
  if (out_size != 0 && used > static_cast<size_t>(out_size)) {
    plat_set_last_error(PLAT_ERR_INSUFFICIENT_BUFFER);
    return 0;
  }
  return static_cast<int>(used);
}

template <typename Unit>
bool bad_arguments(const Unit* text, int length, const void* out, int out_size) {
  // A length of 0 is rejected, as is a nonzero out_size with a null out.
  if (text == nullptr || length < -1 || length == 0 || out_size < 0 ||
      (out_size > 0 && out == nullptr)) {
    plat_set_last_error(PLAT_ERR_INVALID_PARAMETER);
    return true;
  }
  return false;
}

}  // namespace

size_t plat_wide_length(const char16_t* text) {
  size_t length = 0;
  if (text != nullptr)
    while (text[length] != 0) ++length;
  return length;
}

int plat_utf8_to_wide(const char* text, int length, char16_t* out, int out_size) {
  if (bad_arguments(text, length, out, out_size)) return 0;
  // With -1 the terminator is included, so "ab" converts 3 units.
  size_t count = length < 0 ? std::strlen(text) + 1 : static_cast<size_t>(length);
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  unit_sink<char16_t> sink(out, out_size);
  for (size_t at = 0; at < count;) {
    uint32_t code = 0;
    if (!next_utf8(bytes, count, &at, &code)) {
      plat_set_last_error(PLAT_ERR_NO_UNICODE_TRANSLATION);
      return 0;
    }
    // Code points above the BMP become a surrogate pair: U+1F600 gives D83D then DE00.
    if (code >= 0x10000) {
      sink.put(0xD800 + ((code - 0x10000) >> 10));
      sink.put(0xDC00 + ((code - 0x10000) & 0x3FF));
    } else {
      sink.put(code);
    }
  }
  return finish(sink.used(), out_size);
}

int plat_wide_to_utf8(const char16_t* text, int length, char* out, int out_size) {
  if (bad_arguments(text, length, out, out_size)) return 0;
  size_t count = length < 0 ? plat_wide_length(text) + 1 : static_cast<size_t>(length);
  unit_sink<char> sink(out, out_size);
  for (size_t at = 0; at < count;) {
    uint32_t code = 0;
    if (!next_wide(text, count, &at, &code)) {
      plat_set_last_error(PLAT_ERR_NO_UNICODE_TRANSLATION);
      return 0;
    }
    if (code < 0x80) {
      sink.put(code);
    } else if (code < 0x800) {
      // Two-byte form: U+00E9 gives C3 A9.
      sink.put(0xC0 | (code >> 6));
      sink.put(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      sink.put(0xE0 | (code >> 12));
      sink.put(0x80 | ((code >> 6) & 0x3F));
      sink.put(0x80 | (code & 0x3F));
    } else {
      // Four-byte form for code points from U+10000, which reach here only from valid surrogate
      // pairs.
      sink.put(0xF0 | (code >> 18));
      sink.put(0x80 | ((code >> 12) & 0x3F));
      sink.put(0x80 | ((code >> 6) & 0x3F));
      sink.put(0x80 | (code & 0x3F));
    }
  }
  return finish(sink.used(), out_size);
}
