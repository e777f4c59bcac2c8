/*
 * Splits a query string into one heap buffer of NUL-terminated key and value texts, decoding "+"
 * to a space and %XY escapes while copying. A first pass refuses any byte outside "!" to "~" and
 * counts ampersands to size the buffer. A second pass writes the pairs, treats runs of "&" as one
 * separator, and gives a key with no "=" an empty value.
 */
#include "service/query_string.h"

#include <cstdlib>
#include <cstring>

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

int url_decode_hex(const char* position, const char* end, unsigned char* byte) {
  if (end - position < 3 || position[0] != '%') return 1;
  int high = hex_digit(position[1]);
  int low = hex_digit(position[2]);
  if (high < 0 || low < 0) return 1;
  *byte = static_cast<unsigned char>(high * 16 + low);
  return 3;
}

int parse_http_query_string(const char* text, int length, char** pairs, int* count) {
  *pairs = nullptr;
  *count = 0;
  if (text == nullptr || length <= 0) return 0;
  const char* begin = text;
  const char* end = text + length;
  if (*begin == '?') ++begin;
  size_t ampersands = 0;
  for (const char* c = begin; c < end; ++c) {
    auto byte = static_cast<unsigned char>(*c);
    if (byte < '!' || byte > '~') return 22;
    if (byte == '&') ++ampersands;
  }
  while (begin < end && *begin == '&') ++begin;
  while (end > begin && end[-1] == '&') --end;
  if (begin == end) return 0;
  // Each pair adds at most one NUL more than the separator it replaces, so input length plus one
  // per ampersand plus one is enough: "a&b" (length 3, one "&") needs 6 bytes and writes a, NUL,
  // NUL, b, NUL, NUL.
  size_t size = (ampersands + 1) + static_cast<size_t>(length) + 1;
  auto* out = static_cast<char*>(std::calloc(size, 1));
  if (out == nullptr) return 12;
  char* write = out;
  bool in_key = true;
  int pairs_done = 0;
  const char* c = begin;
  while (c < end) {
    if (*c == '&') {
      if (in_key) *write++ = '\0';  // a key without "=" gets an empty value
      *write++ = '\0';
      ++pairs_done;
      in_key = true;
      while (c < end && *c == '&') ++c;
      continue;
    }
    if (*c == '=' && in_key) {
      *write++ = '\0';
      in_key = false;
      ++c;
      continue;
    }
    if (*c == '%') {
      unsigned char byte = 0;
      int used = url_decode_hex(c, end, &byte);
      // A "%" not followed by two hex digits falls through and is copied as a literal "%".
      if (used == 3) {
        if (byte == 0) {
          std::free(out);
          return 22;
        }
        *write++ = static_cast<char>(byte);
        c += 3;
        continue;
      }
    }
    *write++ = *c == '+' ? ' ' : *c;
    ++c;
  }
  if (in_key) *write++ = '\0';
  *write++ = '\0';
  ++pairs_done;
  *pairs = out;
  *count = pairs_done;
  return 0;
}
