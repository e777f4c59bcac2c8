/*
 * Splits a NUL-terminated text into JSON tokens, one per json_lexer_next call, with a lenient mode
 * that also takes signed numbers and bare identifiers. json_lexer_create allocates the lexer and
 * its growable text buffer through the allocator. A new lexer starts finished, so
 * json_lexer_set_text must come before the first json_lexer_next. Each call skips blanks and both
 * comment styles, records the token's start, row, column and length in the bound position, and
 * leaves string or identifier text in buffer and numbers in number_value. END or NONE latches the
 * lexer until the next set_text.
 */
#include "service/json/json_lexer.h"

#include <cmath>
#include <cstring>

namespace {

// Serves as both the buffer's initial capacity and the extra room added each time it grows.
constexpr size_t k_buffer_step = 128;
// The number recogniser's stack holds 100 entries and each fraction digit takes one.
constexpr size_t k_max_fraction_digits_after_integer = 97;
// A number with no integer part may take one more fraction digit than one that has an integer
// part.
constexpr size_t k_max_fraction_digits_alone = 98;

bool is_whitespace(int c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

bool is_word_byte(int c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_digit(int c) { return c >= '0' && c <= '9'; }

int hex_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Bytes that continue a number: digits, '.', exponent marks, 'x' and the other hex letters.
bool is_number_byte(int c) { return hex_value(c) >= 0 || c == '.' || c == 'x' || c == 'X'; }

// Reads the byte as unsigned, so bytes above 0x7F never come back negative and only the terminator
// reads as 0.
int peek(const json_lexer* lx) { return static_cast<unsigned char>(lx->text[lx->read]); }

int peek_second(const json_lexer* lx) {
  // At the terminator this yields 0 without reading past the end of the text.
  return lx->text[lx->read] != '\0' ? static_cast<unsigned char>(lx->text[lx->read + 1]) : 0;
}

// Takes the next byte; never moves past the terminator.
int take(json_lexer* lx) {
  int c = peek(lx);
  if (c == 0) return 0;
  ++lx->read;
  ++lx->token_length;
  if (c == '\n') {
    // Columns are 1-based and count each byte; a newline gets the column after its line's last
    // byte. For "ab\nc": a is 1, b is 2, the newline is 3 and then the row advances, and c is 1.
    lx->column = lx->column_counter + 1;
    ++lx->row;
    lx->column_counter = 0;
  } else {
    lx->column = ++lx->column_counter;
  }
  return c;
}

void save_position(json_lexer* lx) {
  if (lx->saved_count < 3)
    lx->saved[lx->saved_count] = {lx->read, lx->row, lx->column, lx->column_counter};
  // The count goes up even past three, so each restore_position still pairs with its save; the
  // unstored ones restore nothing.
  ++lx->saved_count;
}

// Puts the saved position back (restore set) or only discards it.
void restore_position(json_lexer* lx, bool restore) {
  if (lx->saved_count == 0) return;
  --lx->saved_count;
  if (restore && lx->saved_count < 3) {
    const json_lexer_mark& mark = lx->saved[lx->saved_count];
    // A rewound lookahead is taken back out of the token's length, so the skipped bytes never
    // lengthen the reported token.
    lx->token_length -= lx->read - mark.read;
    lx->read = mark.read;
    lx->row = mark.row;
    lx->column = mark.column;
    lx->column_counter = mark.column_counter;
  }
}

bool buffer_append(json_lexer* lx, const char* bytes, size_t n) {
  // The +1 keeps room for the terminator. For example, with capacity 128 and length 127, one more
  // byte needs 129, so the buffer grows to 256; a run of n bytes grows it by n+128.
  if (lx->buffer_length + n + 1 > lx->buffer_capacity) {
    size_t capacity = lx->buffer_capacity + (n == 1 ? k_buffer_step : n + k_buffer_step);
    auto* grown =
        static_cast<char*>(lx->allocator->reallocate(lx->allocator, lx->buffer, capacity));
    if (grown == nullptr) {
      // The old buffer stays valid after a failed reallocate, so the caller sees false and
      // out_of_memory while the text collected so far remains intact.
      lx->out_of_memory = true;
      return false;
    }
    lx->buffer = grown;
    lx->buffer_capacity = capacity;
  }
  std::memcpy(lx->buffer + lx->buffer_length, bytes, n);
  lx->buffer_length += n;
  lx->buffer[lx->buffer_length] = '\0';
  return true;
}

bool buffer_append_byte(json_lexer* lx, int c) {
  char byte = static_cast<char>(c);
  return buffer_append(lx, &byte, 1);
}

bool append_utf8(json_lexer* lx, uint32_t code_point) {
  char bytes[3];
  size_t n;
  // Encodes code points up to 0xFFFF in one to three bytes; four-byte forms come only from
  // surrogate pairs. For example, 0xE9 becomes C3 A9.
  if (code_point < 0x80) {
    bytes[0] = static_cast<char>(code_point);
    n = 1;
  } else if (code_point < 0x800) {
    bytes[0] = static_cast<char>(0xC0 | (code_point >> 6));
    bytes[1] = static_cast<char>(0x80 | (code_point & 0x3F));
    n = 2;
  } else {
    bytes[0] = static_cast<char>(0xE0 | (code_point >> 12));
    bytes[1] = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    bytes[2] = static_cast<char>(0x80 | (code_point & 0x3F));
    n = 3;
  }
  return buffer_append(lx, bytes, n);
}

// Four hexadecimal digits, or -1.
long take_hex4(json_lexer* lx) {
  long value = 0;
  for (int i = 0; i < 4; ++i) {
    int digit = hex_value(peek(lx));
    if (digit < 0) return -1;
    take(lx);
    value = value * 16 + digit;
  }
  return value;
}

// The escape after a backslash; false on an error (or when the buffer cannot grow).
bool lex_escape(json_lexer* lx) {
  // At the end of the text, take returns 0, which falls to default and fails.
  int e = take(lx);
  switch (e) {
    case '"':
    case '\'':
    case '?':
    case '\\':
      return buffer_append_byte(lx, e);
    case 'a':
      return buffer_append_byte(lx, 7);
    case 'b':
      return buffer_append_byte(lx, 8);
    case 'f':
      return buffer_append_byte(lx, 12);
    case 'n':
      return buffer_append_byte(lx, 10);
    case 'r':
      return buffer_append_byte(lx, 13);
    case 't':
      return buffer_append_byte(lx, 9);
    case 'v':
      return buffer_append_byte(lx, 11);
    case 'x': {
      int value = 0;
      int digits = 0;
      while (digits < 2 && hex_value(peek(lx)) >= 0) {
        value = value * 16 + hex_value(take(lx));
        ++digits;
      }
      // One or two hex digits are read, so "\x7" gives byte 7; no digits at all, or a value of 0,
      // is refused.
      if (digits == 0 || value == 0) return false;
      return buffer_append_byte(lx, value);
    }
    case 'u': {
      long high = take_hex4(lx);
      if (high < 0) return false;
      // A value outside the high-surrogate range, a lone low surrogate included, is encoded as it
      // stands.
      if (high < 0xD800 || high > 0xDBFF) return append_utf8(lx, static_cast<uint32_t>(high));
      if (peek(lx) != '\\' || peek_second(lx) != 'u') return false;
      take(lx);
      take(lx);
      long low = take_hex4(lx);
      if (low < 0) return false;
      // The low half is taken without a range check; unsigned arithmetic keeps a stray
      // value well defined.
      uint32_t cp = 0x10000u + ((static_cast<uint32_t>(high) - 0xD800u) << 10) +
                    (static_cast<uint32_t>(low) - 0xDC00u);
      char bytes[4] = {static_cast<char>(0xF0 | ((cp >> 18) & 0x07)),
                       static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
                       static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                       static_cast<char>(0x80 | (cp & 0x3F))};
      return buffer_append(lx, bytes, 4);
    }
    default:
      if (e >= '0' && e <= '7') {
        int value = e - '0';
        // Takes at most three octal digits, and the 0xFF mask keeps "\777" (511) to a single byte.
        for (int digits = 1; digits < 3 && peek(lx) >= '0' && peek(lx) <= '7'; ++digits)
          value = value * 8 + (take(lx) - '0');
        return buffer_append_byte(lx, value & 0xFF);
      }
      return false;  // also \/ and a backslash at the end of the text
  }
}

// After a closing quote: true when another literal follows on the same line (blanks and
// same-line block comments between), with its opening quote taken.
bool joins_next_literal(json_lexer* lx) {
  // Saves the position so that a failed join rewinds rows, columns and read position back to just
  // after the closing quote.
  save_position(lx);
  for (;;) {
    int c = peek(lx);
    if (is_whitespace(c)) {
      take(lx);
    } else if (c == '/' && peek_second(lx) == '*') {
      take(lx);
      take(lx);
      for (;;) {
        c = peek(lx);
        // A block comment that reaches a line end or the text's end stops the join.
        if (c == 0 || c == '\n') {
          restore_position(lx, true);
          return false;
        }
        take(lx);
        if (c == '*' && peek(lx) == '/') {
          take(lx);
          break;
        }
      }
    } else if (c == '"') {
      restore_position(lx, false);
      take(lx);
      return true;
    } else {
      restore_position(lx, true);
      return false;
    }
  }
}

int lex_string(json_lexer* lx) {
  // The buffer is reset for every string token; plain bytes are copied in runs rather than one at
  // a time.
  lx->buffer_length = 0;
  lx->buffer[0] = '\0';
  for (;;) {
    size_t run_start = lx->read;
    while (peek(lx) != '"' && peek(lx) != '\\' && peek(lx) != 0) take(lx);
    // The run before the escape or quote is flushed first, which keeps the bytes in order.
    if (lx->read > run_start && !buffer_append(lx, lx->text + run_start, lx->read - run_start))
      return JTOK_NONE;
    int c = take(lx);
    if (c == '\\') {
      if (!lex_escape(lx)) return JTOK_NONE;
    } else if (c == '"') {
      // Another literal on the same line continues this token instead of ending it.
      if (!joins_next_literal(lx)) return JTOK_STRING;
    } else {
      return JTOK_NONE;  // the text ended inside the string
    }
  }
}

// Digit runs are read as they stand, never wrapped: a number too large for where it is bound must
// be seen to be so. Values are exact up to 2^53; past that only their size matters.
double accumulate(double value, int base, int digit) { return value * base + digit; }

// Reads the number in s[0, n) (after any sign). leading_zero: s[0] is the number's very first
// byte. Returns false when it is malformed.
bool recognise_number(const char* s, size_t n, bool leading_zero, double* value, bool* real) {
  *real = std::memchr(s, '.', n) != nullptr;
  size_t i = 0;
  // Hex and octal apply only when the '0' is the number's first byte, so "-017" is read as decimal
  // 17.
  if (leading_zero && n > 0 && s[0] == '0') {
    if (n >= 2 && (s[1] == 'x' || s[1] == 'X')) {
      // "0x" with no digits fails, as does any non-hex byte after it, '.' included.
      if (n == 2) return false;
      double v = 0;
      for (i = 2; i < n; ++i) {
        int digit = hex_value(static_cast<unsigned char>(s[i]));
        if (digit < 0) return false;
        v = accumulate(v, 16, digit);
      }
      *value = v;
      return true;
    }
    size_t end = 1;
    bool octal = true;
    // For example, "017" is octal 15, "019" fails, and "019.5" falls through as decimal 19.5,
    // because i stays 0 and the run is re-read in base 10.
    while (end < n && is_digit(s[end])) {
      octal = octal && s[end] <= '7';
      ++end;
    }
    if (end == n) {
      if (!octal) return false;  // 08 alone: nothing proves it decimal
      double v = 0;
      for (size_t k = 1; k < n; ++k) v = accumulate(v, 8, s[k] - '0');
      *value = v;
      return true;
    }
    // A leading-zero run ended by any other number byte fails, for example "07a".
    if (s[end] != '.' && s[end] != 'e' && s[end] != 'E') return false;
    // Followed by '.' or an exponent: the run is decimal; fall through.
  }
  double integer = 0;
  size_t integer_digits = 0;
  while (i < n && is_digit(s[i])) {
    integer = accumulate(integer, 10, s[i] - '0');
    ++i;
    ++integer_digits;
  }
  double mantissa = integer;
  if (i < n && s[i] == '.') {
    ++i;
    size_t first = i;
    while (i < n && is_digit(s[i])) ++i;
    size_t fraction_digits = i - first;
    // A lone "." fails, while ".5" and "5." are both accepted.
    if (integer_digits == 0 && fraction_digits == 0) return false;
    if (fraction_digits >
        (integer_digits > 0 ? k_max_fraction_digits_after_integer : k_max_fraction_digits_alone))
      return false;
    double fraction = 0;
    // Builds the fraction from the last digit back: for ".25", 5 gives 0.5, then (2 + 0.5) / 10
    // gives 0.25.
    for (size_t k = i; k > first; --k) fraction = (s[k - 1] - '0' + fraction) / 10;
    mantissa += fraction;
  } else if (integer_digits == 0) {
    return false;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < n && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    // "1e" and "1e+" fail, and the exponent may contain only digits.
    if (i == n) return false;
    double exponent = 0;
    for (; i < n; ++i) {
      if (!is_digit(s[i])) return false;
      exponent = accumulate(exponent, 10, s[i] - '0');
    }
    // 0 stays 0 whatever the exponent (0 times an infinite power would be NaN).
    if (mantissa != 0) mantissa *= std::pow(10.0, negative ? -exponent : exponent);
  }
  // Leftover bytes make the number malformed; in "1.2.3" the second '.' remains.
  if (i != n) return false;
  *value = mantissa;
  return true;
}

int lex_number(json_lexer* lx, int first) {
  bool negative = false;
  bool leading_zero = first == '0';
  // take has already consumed first, so start points at the number's first byte after any sign.
  size_t start = lx->read - 1;
  if (first == '+' || first == '-') {
    negative = first == '-';
    start = lx->read;
  }
  // In hex, 'e' is a digit, so a sign after it must end the number rather than be read as an
  // exponent sign.
  bool hex = leading_zero && (lx->text[start + 1] == 'x' || lx->text[start + 1] == 'X');
  for (;;) {
    int c = peek(lx);
    int before = lx->read > start ? static_cast<unsigned char>(lx->text[lx->read - 1]) : 0;
    // For example, "1e-5" is read whole, while "0x1e-5" stops before the '-'.
    bool exponent_sign = (c == '+' || c == '-') && !hex && (before == 'e' || before == 'E');
    if (!is_number_byte(c) && !exponent_sign) break;
    take(lx);
  }
  double value = 0;
  bool real = false;
  if (!recognise_number(lx->text + start, lx->read - start, leading_zero, &value, &real))
    return JTOK_NONE;
  if (negative) value = -value;
  // An exponent can carry a value past what an integer holds (1e30) or below one (5e-1); such a
  // number keeps its value as a real instead of wrapping to an unrelated integer.
  bool exponent = !hex && (std::memchr(lx->text + start, 'e', lx->read - start) != nullptr ||
                           std::memchr(lx->text + start, 'E', lx->read - start) != nullptr);
  // For example, "1e30" and "5e-1" become REAL, while "2e3" stays INTEGER 2000; a number
  // containing '.' is already real.
  if (!real && exponent &&
      (value < -2147483648.0 || value > 2147483647.0 || value != std::trunc(value)))
    real = true;
  lx->number_value = value;
  lx->number_real = real;
  // number_out is set through json_lexer_bind and receives each number as well.
  if (lx->number_out != nullptr) *lx->number_out = value;
  return real ? JTOK_REAL : JTOK_INTEGER;
}

int lex_word(json_lexer* lx, size_t start) {
  while (is_word_byte(peek(lx))) take(lx);
  // Keywords match only at their full length, so "nullx" is not null; strict mode rejects every
  // other word.
  size_t length = lx->read - start;
  static const struct {
    const char* word;
    int kind;
  } keywords[] = {{"null", JTOK_NULL}, {"true", JTOK_TRUE}, {"false", JTOK_FALSE}};
  for (const auto& keyword : keywords) {
    if (std::strlen(keyword.word) == length &&
        std::memcmp(lx->text + start, keyword.word, length) == 0)
      return keyword.kind;
  }
  if (!lx->lenient) return JTOK_NONE;
  lx->buffer_length = 0;
  // The copy begins at start, so a word opened by '/' keeps it: "/abc" gives the identifier /abc.
  if (!buffer_append(lx, lx->text + start, length)) return JTOK_NONE;
  return JTOK_IDENTIFIER;
}

int lex_token(json_lexer* lx) {
  for (;;) {
    // These are rewritten on each pass, so after blanks and comments they describe the token
    // actually returned.
    lx->position->token_start = lx->read;
    lx->position->row = lx->row;
    lx->position->column = lx->column;
    lx->token_length = 0;
    size_t start = lx->read;
    int c = take(lx);
    switch (c) {
      case 0:
        return JTOK_END;
      case '\t':
      case '\n':
      case '\r':
      case ' ':
        while (is_whitespace(peek(lx))) take(lx);
        continue;
      case '"':
        return lex_string(lx);
      case ',':
        return JTOK_COMMA;
      case ':':
        return JTOK_COLON;
      case '[':
        return JTOK_LBRACKET;
      case ']':
        return JTOK_RBRACKET;
      case '{':
        return JTOK_LBRACE;
      case '}':
        return JTOK_RBRACE;
      case '/':
        if (peek(lx) == '/') {
          while (c != 0 && c != '\n') c = take(lx);
          // A line comment is skipped up to and including its newline; one that runs to the end of
          // the text gives END.
          if (c == 0) return JTOK_END;
          continue;
        }
        if (peek(lx) == '*') {
          take(lx);
          for (;;) {
            c = take(lx);
            // An unterminated block comment is an error.
            if (c == 0) return JTOK_NONE;
            if (c == '*' && peek(lx) == '/') {
              take(lx);
              break;
            }
          }
          continue;
        }
        // A '/' that starts no comment begins a bare word in lenient mode.
        return lx->lenient ? lex_word(lx, start) : JTOK_NONE;
      default:
        break;
    }
    // A leading sign starts a number only in lenient mode.
    if (c == '+' || c == '-') return lx->lenient ? lex_number(lx, c) : JTOK_NONE;
    // A leading '.' starts a number, so ".5" lexes as the real 0.5.
    if (c == '.' || is_digit(c)) return lex_number(lx, c);
    // Strict mode lets a word start only with the first letters of the three keywords; digits
    // never start a word because they went to lex_number.
    bool word = lx->lenient ? ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_')
                            : (c == 'f' || c == 'n' || c == 't');
    return word ? lex_word(lx, start) : JTOK_NONE;
  }
}

}  // namespace

json_lexer* json_lexer_create(json_allocator* allocator) {
  if (allocator == nullptr) return nullptr;
  auto* lx = static_cast<json_lexer*>(allocator->allocate(allocator, sizeof(json_lexer)));
  if (lx == nullptr) return nullptr;
  std::memset(lx, 0, sizeof(json_lexer));
  lx->allocator = allocator;
  lx->buffer = static_cast<char*>(allocator->allocate(allocator, k_buffer_step));
  // If the buffer cannot be allocated, the zeroed lexer is freed again and creation fails.
  if (lx->buffer == nullptr) {
    allocator->free(allocator, lx);
    return nullptr;
  }
  lx->buffer[0] = '\0';
  lx->buffer_capacity = k_buffer_step;
  lx->position = &lx->own_position;
  lx->text = "";
  // Starts finished, so json_lexer_next returns NONE until json_lexer_set_text supplies a text.
  lx->finished = true;
  return lx;
}

void json_lexer_free(json_lexer* lexer) {
  if (lexer == nullptr) return;
  json_allocator* allocator = lexer->allocator;
  // Both blocks go back through the allocator that made them.
  allocator->free(allocator, lexer->buffer);
  allocator->free(allocator, lexer);
}

void json_lexer_bind(json_lexer* lexer, double* number_out, json_position* position) {
  lexer->number_out = number_out;
  // Passing nullptr switches back to the lexer's own position record.
  lexer->position = position != nullptr ? position : &lexer->own_position;
}

void json_lexer_set_text(json_lexer* lexer, const char* text, bool lenient) {
  // The pointer is kept rather than copied, so the text must outlive the tokens read from it;
  // nullptr lexes as empty text, giving END.
  lexer->text = text != nullptr ? text : "";
  lexer->read = 0;
  lexer->token_length = 0;
  lexer->previous_kind = JTOK_NONE;
  lexer->kind = JTOK_NONE;
  lexer->row = 0;
  lexer->column = 0;
  lexer->column_counter = 0;
  // Discards any save left over from an earlier text.
  lexer->saved_count = 0;
  lexer->lenient = lenient;
  lexer->finished = false;
  lexer->out_of_memory = false;
}

int json_lexer_next(json_lexer* lexer) {
  if (lexer == nullptr || lexer->finished) return JTOK_NONE;
  int kind = lex_token(lexer);
  // The length counts every byte taken for the token, both quotes and anything between joined
  // literals included.
  lexer->position->length = lexer->token_length;
  lexer->previous_kind = lexer->kind;
  lexer->kind = kind;
  // Both END and NONE latch, so every later call returns NONE.
  if (kind == JTOK_END || kind == JTOK_NONE) lexer->finished = true;
  return kind;
}
