/*
 * Turns bytes from a pdfInputStream into pdfToken records in three settings: object syntax,
 * content streams (where bare words become operator codes) and cross-reference tables. scan_into
 * reads the first byte and uses its char_class to pick a scanner. The string and name scanners
 * gather bytes in the context's growable text buffer and hand each token its own copy. The pumps
 * sit above the scanners and look ahead through ctx->queue, rewriting "N G obj" and "N G R" so
 * their two integers become OBJNUM and GENNUM. The push_ and queue_ functions add tokens that are
 * not in the input (stream data, object headers, end markers) to that same queue, and queue_take
 * moves its front record into ctx->current.
 */
#include "folmera/pdf_lexer.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <initializer_list>

#include "folmera/pdf_alloc.h"
#include "folmera/pdf_error.h"
#include "folmera/pdf_stream.h"
#include "folmera/pdf_value.h"

namespace {

// Builds char_class's table at compile time. Every byte starts as class 1 (regular), then the
// loops overwrite white space, number starts, delimiters, keyword initials and R. The size 121
// reaches 'x' (120), the highest byte with another class; char_class treats anything above it as
// regular.
constexpr std::array<uint8_t, 121> make_classes() {
  std::array<uint8_t, 121> classes{};
  for (auto& c : classes) c = 1;
  // The NUL byte counts as white space, along with tab, line feed, form feed, carriage return and
  // space.
  for (int c : {0, int{'\t'}, int{'\n'}, int{'\f'}, int{'\r'}, int{' '}}) classes[c] = 0;
  // Sign and point are number starts, so ".5" and "-3" both go to scan_number.
  for (char c : {'+', '-', '.'}) classes[static_cast<size_t>(c)] = 2;
  for (int c = '0'; c <= '9'; ++c) classes[c] = 2;
  classes['('] = 3;
  classes[')'] = 4;
  classes['<'] = 5;
  classes['>'] = 6;
  classes['/'] = 7;
  classes['['] = 8;
  classes[']'] = 9;
  classes['%'] = 10;
  // These are the first letters of endobj/endstream, false, null, obj, stream, true and xref, the
  // cases scan_keyword switches on.
  for (char c : {'e', 'f', 'n', 'o', 's', 't', 'x'}) classes[static_cast<size_t>(c)] = 11;
  classes['R'] = 12;
  return classes;
}

constexpr std::array<uint8_t, 121> k_char_classes = make_classes();

// Each operator with its code and the category the page analysis counts it under.
struct operator_row {
  // The operator's exact bytes; matching is case-sensitive, so "B" and "b" are different rows.
  std::string_view word;
  // Must lie in 1..PDFOP_COUNT, because make_operator_categories uses it as an index into an array
  // of PDFOP_COUNT + 1 slots.
  int32_t code;
  // The slot of the analysis counters that operator_category returns for this code.
  int32_t category;
};

// Rows are listed by ascending code, from 1 to 76 with no gaps, which fills the array exactly.
// true, false and null appear here because content mode sends every word to scan_operator, and
// that function turns these three codes back into value tokens.
constexpr std::array<operator_row, PDFOP_COUNT> k_operators_in_code_order = {{
    {"b", 1, 7},     {"B", 2, 7},    {"b*", 3, 7},   {"B*", 4, 7},    {"BDC", 5, 14},
    {"BI", 6, 11},   {"BMC", 7, 14}, {"BT", 8, 4},   {"BX", 9, 12},   {"c", 10, 8},
    {"cm", 11, 1},   {"CS", 12, 2},  {"cs", 13, 2},  {"d", 14, 1},    {"d0", 15, 15},
    {"d1", 16, 15},  {"Do", 17, 10}, {"DP", 18, 14}, {"EI", 19, 11},  {"EMC", 20, 14},
    {"ET", 21, 4},   {"EX", 22, 12}, {"f", 23, 7},   {"F", 24, 7},    {"f*", 25, 7},
    {"G", 26, 2},    {"g", 27, 2},   {"gs", 28, 1},  {"h", 29, 8},    {"i", 30, 1},
    {"ID", 31, 11},  {"j", 32, 1},   {"J", 33, 1},   {"K", 34, 2},    {"k", 35, 2},
    {"l", 36, 8},    {"m", 37, 8},   {"M", 38, 1},   {"MP", 39, 14},  {"n", 40, 7},
    {"q", 41, 1},    {"Q", 42, 1},   {"re", 43, 8},  {"RG", 44, 2},   {"rg", 45, 2},
    {"ri", 46, 1},   {"s", 47, 7},   {"S", 48, 7},   {"SC", 49, 2},   {"sc", 50, 2},
    {"SCN", 51, 2},  {"scn", 52, 2}, {"sh", 53, 13}, {"T*", 54, 5},   {"Tc", 55, 3},
    {"Td", 56, 5},   {"TD", 57, 5},  {"Tf", 58, 3},  {"Tj", 59, 6},   {"TJ", 60, 6},
    {"TL", 61, 3},   {"Tm", 62, 5},  {"Tr", 63, 3},  {"Ts", 64, 3},   {"Tw", 65, 3},
    {"Tz", 66, 3},   {"v", 67, 8},   {"w", 68, 1},   {"W", 69, 9},    {"W*", 70, 9},
    {"y", 71, 8},    {"'", 72, 6},   {"\"", 73, 6},  {"true", 74, 0}, {"false", 75, 0},
    {"null", 76, 0},
}};

// Sorted by bytes, for a binary search per lookup.
constexpr std::array<operator_row, PDFOP_COUNT> make_operator_index() {
  // Works on a copy, so the code-ordered table keeps its order for make_operator_categories.
  auto rows = k_operators_in_code_order;
  // string_view comparison is bytewise, so uppercase sorts before lowercase ("B" before "b").
  // lookup_operator's lower_bound must use the same ordering.
  std::sort(rows.begin(), rows.end(),
            [](const operator_row& a, const operator_row& b) { return a.word < b.word; });
  return rows;
}

constexpr std::array<operator_row, PDFOP_COUNT> k_operator_index = make_operator_index();

// Slot 0 stays 0, so code 0 (a word that is no operator) falls in category 0.
constexpr std::array<int32_t, PDFOP_COUNT + 1> make_operator_categories() {
  std::array<int32_t, PDFOP_COUNT + 1> categories{};
  for (const operator_row& row : k_operators_in_code_order)
    categories[static_cast<size_t>(row.code)] = row.category;
  return categories;
}

constexpr std::array<int32_t, PDFOP_COUNT + 1> operator_categories = make_operator_categories();
// The length of "false", the longest word in the table. scan_operator's buffer holds this many
// bytes plus one.
constexpr size_t k_longest_operator = 5;

// The outcome of reading one character.
enum class got { character, end, failed };

// Folds next_char's result into three outcomes. c is written only when a character was read, and
// stays unchanged on end or failure.
got read_char(pdfInputStream* reader, int& c) {
  if (!next_char(reader)) return got::failed;
  if (reader->end) return got::end;
  c = reader->last_char;
  return got::character;
}

// Puts back a character just read. A zero byte cannot go through the push-back area, so it
// is taken back from the buffer where it still lies.
void unread_char(pdfInputStream* reader, int c) {
  // This happens only when nothing is pushed back and the cursor has a byte behind it. Then
  // stepping the cursor back and growing available puts the zero byte back. In every other case
  // the character goes through push_back_char.
  if (c == 0 && reader->pushback_count == 0 && reader->cursor > reader->buffer) {
    --reader->cursor;
    ++reader->available;
    return;
  }
  push_back_char(reader, c);
}

bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Callers treat -1 as "not a hex digit" and reject the input on it.
int hex_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Keeps the allocation; only the fill length and write position start over.
void text_reset(pdfCtx* ctx) {
  ctx->text_length = 0;
  ctx->text_cursor = ctx->text;
}

bool text_append(pdfCtx* ctx, int byte) {
  // This also covers the first use, when no buffer exists yet and pdf_realloc starts from null.
  if (!ctx->text || ctx->text_cursor >= ctx->text_end) {
    // This stops the doubling below from overflowing int32_t.
    if (ctx->text_capacity > INT32_MAX / 2) return false;
    int32_t capacity = ctx->text_capacity ? ctx->text_capacity * 2 : PDF_TEXT_CAPACITY;
    auto* text = static_cast<char*>(pdf_realloc(ctx->text, static_cast<size_t>(capacity)));
    if (!text) {
      pdf_set_error(PDFERR_MEMORY, "scan_pdf_token", "error allocating buffer of size %d",
                    capacity);
      return false;
    }
    ctx->text = text;
    ctx->text_cursor = text + ctx->text_length;
    ctx->text_capacity = capacity;
    // text_end sits two bytes short of the capacity, so the buffer grows once capacity - 2 bytes
    // are stored. With a capacity of 64 it grows after 62 bytes.
    ctx->text_end = text + capacity - 2;
  }
  *ctx->text_cursor++ = static_cast<char>(byte);
  ++ctx->text_length;
  return true;
}

// Hands the text gathered so far to the token as its own zero-terminated copy.
int32_t text_to_token(pdfCtx* ctx, pdfToken* token, int32_t type, bool with_length) {
  // Allocates one byte more than the length for the terminator. The copy belongs to the token, and
  // the shared text buffer is reused by the next scan.
  auto* copy = static_cast<char*>(pdf_malloc(static_cast<size_t>(ctx->text_length) + 1));
  if (!copy) {
    pdf_set_error(PDFERR_MEMORY, "scan_pdf_token", "error allocating %d bytes",
                  ctx->text_length + 1);
    return token->type = TOKEN_ERR;
  }
  if (ctx->text_length) memcpy(copy, ctx->text, static_cast<size_t>(ctx->text_length));
  copy[ctx->text_length] = '\0';
  token->value.text = copy;
  // Strings record their byte count, because they can hold zero bytes. Names pass false and get
  // length 0.
  token->length = with_length ? ctx->text_length : 0;
  return token->type = type;
}

// Numbers: an optional sign, digits, and a fraction after a point. Digits beyond the 32-bit
// range saturate instead of overflowing.
int32_t scan_number(pdfCtx* ctx, pdfToken* token, int c) {
  // Example: "-12.5" sets negative, whole 12 and fraction 0.5, and yields the real -12.5. A lone
  // "-" followed by a blank yields the integer 0.
  pdfInputStream* reader = ctx->reader;
  bool negative = false;
  bool real = false;
  double whole = 0;
  float fraction = 0;
  float scale = 1;
  got g = got::character;
  // The sign is consumed here; a sign that ends the input leaves g as end and the value 0.
  if (c == '-' || c == '+') {
    negative = c == '-';
    g = read_char(reader, c);
  }
  while (g == got::character && is_digit(c)) {
    // Past 1e18 further digits are still read but no longer added, so whole stays finite. The
    // clamp below then maps it to INT32_MAX or INT32_MIN, for example "99999999999" to 2147483647.
    if (whole < 1e18) whole = whole * 10 + (c - '0');
    g = read_char(reader, c);
  }
  if (g == got::character && c == '.') {
    real = true;
    g = read_char(reader, c);
    while (g == got::character && is_digit(c)) {
      scale *= 10;
      // Each fraction digit is weighted by a growing power of ten: ".25" adds 0.2 and then 0.05,
      // in float precision.
      fraction += static_cast<float>(c - '0') / scale;
      g = read_char(reader, c);
    }
  }
  // The byte that ended the number goes back so that the next scan sees it. Nothing is pushed back
  // at end of input or after a failed read.
  if (g == got::character) unread_char(reader, c);
  if (real) {
    float value = static_cast<float>(whole) + fraction;
    token->value.real = negative ? -value : value;
    // token_map lets the context choose the type number returned for each kind of token.
    return token->type = ctx->token_map[TOKMAP_REAL];
  }
  double value = negative ? -whole : whole;
  value = std::clamp(value, static_cast<double>(INT32_MIN), static_cast<double>(INT32_MAX));
  token->value.integer = static_cast<int32_t>(value);
  return token->type = ctx->token_map[TOKMAP_INTEGER];
}

// The opening "(" has already been consumed by scan_into. depth counts unescaped "(" that are
// still open: balanced inner parentheses are kept in the text, and only a ")" at depth 0 ends the
// string.
int32_t scan_literal_string(pdfCtx* ctx, pdfToken* token) {
  pdfInputStream* reader = ctx->reader;
  int depth = 0;
  int c = 0;
  int pending = -1;  // a character read ahead and not yet examined
  // next returns the look-ahead byte first when there is one. It returns false on end of input as
  // well as on a failed read.
  auto next = [&](int& out) {
    if (pending >= 0) {
      out = pending;
      pending = -1;
      return true;
    }
    return read_char(reader, out) == got::character;
  };
  for (;;) {
    if (!next(c)) return token->type = TOKEN_ERR;  // not closed before the end of input
    int byte = c;
    if (c == '\\') {
      int e;
      if (!next(e)) return token->type = TOKEN_ERR;
      switch (e) {
        case 'n':
          byte = '\n';
          break;
        case 'r':
          byte = '\r';
          break;
        case 't':
          byte = '\t';
          break;
        case 'b':
          byte = '\b';
          break;
        case 'f':
          byte = '\f';
          break;
        // A backslash before CR, or before CR LF, is a line continuation and appends nothing. A
        // byte after the CR that is not LF is kept in pending for the next round.
        case '\r': {
          int d;
          if (next(d) && d != '\n') pending = d;
          continue;
        }
        case '\n':
          continue;
        default:
          // Up to three octal digits make one byte: "\101" gives 1*64 + 0*8 + 1 = 65. In "\0a" the
          // "a" ends the escape and is kept in pending.
          if (e >= '0' && e <= '7') {
            byte = e - '0';
            for (int i = 0; i < 2; ++i) {
              int d;
              if (!next(d)) break;
              if (d < '0' || d > '7') {
                pending = d;
                break;
              }
              byte = byte * 8 + (d - '0');
            }
            // Keeps three-digit values inside a byte: "\777" is 511 and becomes 255.
            byte &= 0xff;
          } else {
            byte = e;  // "(", ")", "\" and any other character stand for themselves
          }
          break;
      }
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      // The closing parenthesis is not stored.
      if (depth == 0) break;
      --depth;
    } else if (c == '\r') {
      int d;
      if (next(d) && d != '\n') pending = d;
      byte = '\n';
    }
    if (!text_append(ctx, byte)) return token->type = TOKEN_ERR;
  }
  return text_to_token(ctx, token, ctx->token_map[TOKMAP_LITERAL_STRING], true);
}

// scan_into consumed the "<" and pushed back the byte after it. Digit pairs form bytes: "<48 65>"
// gives 0x48 and 0x65. Any byte that is neither white space nor a hex digit, and end of input
// before ">", make the token an error.
int32_t scan_hex_string(pdfCtx* ctx, pdfToken* token) {
  int high = -1;
  int c;
  for (;;) {
    if (read_char(ctx->reader, c) != got::character) return token->type = TOKEN_ERR;
    if (c == '>') break;
    if (char_class(c) == 0) continue;  // white space between the digits means nothing
    int v = hex_value(c);
    if (v < 0) return token->type = TOKEN_ERR;
    if (high < 0) {
      high = v;
    } else {
      if (!text_append(ctx, high * 16 + v)) return token->type = TOKEN_ERR;
      high = -1;
    }
  }
  // An odd count pads the last digit with zero: "<123>" gives 0x12 and 0x30.
  if (high >= 0 && !text_append(ctx, high * 16)) return token->type = TOKEN_ERR;
  return text_to_token(ctx, token, ctx->token_map[TOKMAP_HEX_STRING], true);
}

// The "/" has already been consumed. Numbers, keyword initials and R continue a name, for example
// "/F1". White space and the delimiters of classes 3 to 10 end it and go back. End of input also
// ends it without error.
int32_t scan_name(pdfCtx* ctx, pdfToken* token) {
  pdfInputStream* reader = ctx->reader;
  int c;
  for (;;) {
    got g = read_char(reader, c);
    if (g == got::end) break;
    if (g == got::failed) return token->type = TOKEN_ERR;
    int cls = char_class(c);
    if (cls == 0 || (cls >= 3 && cls <= 10)) {
      unread_char(reader, c);
      break;
    }
    // "#" followed by two hex digits stands for one byte: "/A#20B" gives "A B". A "#00" escape is
    // dropped, so it adds nothing to the name.
    if (c == '#') {
      int h, l;
      if (read_char(reader, h) != got::character || read_char(reader, l) != got::character)
        return token->type = TOKEN_ERR;
      if (hex_value(h) < 0 || hex_value(l) < 0) return token->type = TOKEN_ERR;
      c = hex_value(h) * 16 + hex_value(l);
      if (c == 0) continue;
    }
    if (!text_append(ctx, c)) return token->type = TOKEN_ERR;
  }
  return text_to_token(ctx, token, ctx->token_map[TOKMAP_NAME], false);
}

// White space and classes 5 to 10; "(" and ")" are not in this set.
bool is_keyword_delimiter(int c) {
  int cls = char_class(c);
  return cls == 0 || (cls >= 5 && cls <= 10);
}

// Compares the rest of a keyword, character by character.
bool match_rest(pdfInputStream* reader, const char* rest) {
  for (; *rest; ++rest) {
    int c;
    if (read_char(reader, c) != got::character || c != *rest) return false;
  }
  return true;
}

// The first letter was read by scan_into, and its class is 11.
int32_t scan_keyword(pdfCtx* ctx, pdfToken* token, int c) {
  pdfInputStream* reader = ctx->reader;
  const char* rest = nullptr;
  int32_t type = TOKEN_ERR;
  switch (c) {
    case 'e': {
      int d;
      // "end" is shared by two keywords, so the next letter picks one: "o" for endobj, "s" for
      // endstream.
      if (!match_rest(reader, "nd") || read_char(reader, d) != got::character)
        return token->type = TOKEN_ERR;
      if (d == 'o') {
        rest = "bj";
        type = PDFTOKEN_ENDOBJ;
      } else if (d == 's') {
        rest = "tream";
        type = PDFTOKEN_ENDSTREAM;
      } else {
        return token->type = TOKEN_ERR;
      }
      break;
    }
    case 'f':
      rest = "alse";
      type = PDFTOKEN_FALSE;
      break;
    case 'n':
      rest = "ull";
      type = PDFTOKEN_NULL;
      break;
    case 'o':
      rest = "bj";
      type = PDFTOKEN_OBJ;
      break;
    case 's':
      rest = "tream";
      type = PDFTOKEN_STREAM;
      break;
    case 't':
      rest = "rue";
      type = PDFTOKEN_TRUE;
      break;
    case 'x':
      rest = "ref";
      type = PDFTOKEN_XREF;
      break;
    default:
      return token->type = TOKEN_ERR;
  }
  if (!match_rest(reader, rest)) return token->type = TOKEN_ERR;
  int d;
  got g = read_char(reader, d);
  // The next byte decides how the keyword ends. For stream it is checked here; for the other
  // keywords it is checked below.
  if (type == PDFTOKEN_STREAM) {
    // The data starts after the end of line that follows the keyword.
    if (g != got::character) return token->type = TOKEN_ERR;
    // CR alone or CR LF ends the line; a byte after the CR that is not LF goes back, because it is
    // already stream data. A blank after "stream" is an error.
    if (d == '\r') {
      int e;
      got h = read_char(reader, e);
      if (h == got::character && e != '\n') unread_char(reader, e);
    } else if (d != '\n') {
      return token->type = TOKEN_ERR;
    }
    return token->type = type;
  }
  // The other keywords may end the input. Otherwise the byte after them must be a keyword
  // delimiter, so "nullx" is an error. That byte goes back to the reader.
  if (g == got::character) {
    if (!is_keyword_delimiter(d)) return token->type = TOKEN_ERR;
    unread_char(reader, d);
  }
  return token->type = type;
}

// Skips the binary data of an inline image, up to the EI that follows white space and is
// followed by white space or the end; EI goes back to the reader so that it is scanned next.
// `after_white` tells whether white space ended the word ID. False when no EI ends the data.
bool skip_inline_image_data(pdfInputStream* reader, bool after_white) {
  int c;
  for (;;) {
    if (read_char(reader, c) != got::character) return false;
    if (after_white && c == 'E') {
      if (read_char(reader, c) != got::character) return false;
      if (c == 'I') {
        got g = read_char(reader, c);
        if (g == got::failed) return false;
        // The byte after "I" must be white space or the end of input, so data that contains "EIx"
        // keeps going.
        if (g == got::end || char_class(c) == 0) {
          // The push-back area is a stack: the blank comes out last. At the end of the input
          // the end is found again once EI has been read.
          if (g == got::character)
            push_back_char(reader, ' ');
          else
            reader->end = 0;
          push_back_char(reader, 'I');
          push_back_char(reader, 'E');
          return true;
        }
      }
    }
    after_white = char_class(c) == 0;
  }
}

// Reads a content word of up to k_longest_operator bytes; a longer word is flagged and maps to
// code 0. The word ends at end of input, at white space (consumed, recorded in after_white) or at
// a delimiter of classes 3 to 10 (pushed back). Number characters continue the word, so "d0" and
// "T*" are read whole.
int32_t scan_operator(pdfCtx* ctx, pdfToken* token, int c) {
  pdfInputStream* reader = ctx->reader;
  char word[k_longest_operator + 1];
  size_t length = 0;
  bool too_long = false;
  bool after_white = false;
  for (;;) {
    if (length < k_longest_operator)
      word[length++] = static_cast<char>(c);
    else
      too_long = true;
    if (read_char(reader, c) != got::character) break;
    int cls = char_class(c);
    if (cls == 0) {
      after_white = true;
      break;
    }
    if (cls >= 3 && cls <= 10) {
      unread_char(reader, c);
      break;
    }
  }
  // A read failure also ends the word, and whatever was gathered is still looked up.
  int32_t code = too_long ? 0 : lookup_operator(std::string_view(word, length));
  // An inline image's data is no text: it is passed over whole, and EI is the next token.
  if (code == PDFOP_ID && !skip_inline_image_data(reader, after_white))
    return token->type = TOKEN_ERR;
  switch (code) {
    case 0:
      return token->type = TOKEN_ERR;
    case PDFOP_TRUE:
      return token->type = PDFTOKEN_TRUE;
    case PDFOP_FALSE:
      return token->type = PDFTOKEN_FALSE;
    case PDFOP_NULL:
      return token->type = PDFTOKEN_NULL;
    // Every other operator is returned as the context's operator token, with its code in
    // value.integer.
    default:
      token->value.integer = code;
      return token->type = ctx->token_map[TOKMAP_OPERATOR];
  }
}

// Skips white space; the first other character goes back. TOKEN_EOF when the input ended,
// TOKEN_ERR when a read failed, 0 otherwise.
int32_t skip_white_space(pdfInputStream* reader) {
  int c;
  for (;;) {
    got g = read_char(reader, c);
    if (g == got::end) return TOKEN_EOF;
    if (g == got::failed) return TOKEN_ERR;
    if (char_class(c) != 0) {
      unread_char(reader, c);
      return 0;
    }
  }
}

// Zeroing the token leaves no stale payload pointer or length from the previous token.
void clear_token(pdfCtx* ctx, pdfToken* token) {
  memset(token, 0, sizeof *token);
  text_reset(ctx);
}

// The loop restarts after white space and comments. offset is taken again on each pass, so it ends
// up at the token's first byte.
int32_t scan_into(pdfCtx* ctx, pdfToken* token) {
  pdfInputStream* reader = ctx->reader;
  clear_token(ctx, token);
  // Without a reader there is nothing to scan, and the result is the end marker rather than an
  // error.
  if (!reader) return token->type = TOKEN_END_MARKER;
  for (;;) {
    token->offset = reader_position(reader);
    // A failed read also yields TOKEN_END_MARKER, not TOKEN_ERR.
    if (!next_char(reader)) return token->type = TOKEN_END_MARKER;
    if (reader->end) return token->type = TOKEN_EOF;
    int c = reader->last_char;
    int cls = char_class(c);
    // In content mode every word, including "R", "true" and "Tj", goes to scan_operator. Numbers
    // and delimiters are handled as in object syntax.
    if (ctx->mode == PDFMODE_CONTENT && (cls == 1 || cls == 11 || cls == 12))
      return scan_operator(ctx, token, c);
    switch (cls) {
      case 0: {
        int32_t status = skip_white_space(reader);
        if (status) return token->type = status;
        continue;
      }
      case 10: {
        // A comment runs to the end of its line.
        for (;;) {
          // Input that ends inside a comment ends the scan with TOKEN_EOF.
          if (read_char(reader, c) != got::character) return token->type = TOKEN_EOF;
          if (c == '\n') break;
          if (c == '\r') {
            int d;
            // A CR LF pair ends the comment as one line end; a byte after a lone CR goes back.
            if (read_char(reader, d) == got::character && d != '\n') unread_char(reader, d);
            break;
          }
        }
        continue;
      }
      case 2:
        return scan_number(ctx, token, c);
      case 3:
        return scan_literal_string(ctx, token);
      case 4:
        return token->type = TOKEN_ERR;
      // "<<" starts a dictionary. Any other byte after "<" goes back and begins a hex string.
      case 5: {
        int d;
        if (read_char(reader, d) != got::character) return token->type = TOKEN_ERR;
        if (d == '<') return token->type = ctx->token_map[TOKMAP_START_DICTIONARY];
        unread_char(reader, d);
        return scan_hex_string(ctx, token);
      }
      case 6: {
        int d;
        // ">>" ends a dictionary. A single ">" is read the same way, and the byte after it goes
        // back.
        if (read_char(reader, d) == got::character && d != '>') unread_char(reader, d);
        return token->type = ctx->token_map[TOKMAP_END_DICTIONARY];
      }
      case 7:
        return scan_name(ctx, token);
      case 8:
        return token->type = ctx->token_map[TOKMAP_START_ARRAY];
      case 9:
        return token->type = ctx->token_map[TOKMAP_END_ARRAY];
      case 11:
        return scan_keyword(ctx, token, c);
      case 12:
        return token->type = PDFTOKEN_TOKEN_R;
      // Reached by regular characters (class 1) in object syntax.
      default:
        return token->type = TOKEN_ERR;
    }
  }
}

// Scans exactly one token per call. A run of white space, of any kind, comes back as a single
// PDFTOKEN_EOL. This lets pump_xref_tokens count a table line's fields and blanks alike.
int32_t scan_xref_into(pdfCtx* ctx, pdfToken* token) {
  pdfInputStream* reader = ctx->reader;
  clear_token(ctx, token);
  if (!reader) return token->type = TOKEN_ERR;
  token->offset = reader_position(reader);
  int c;
  got g = read_char(reader, c);
  if (g == got::end) return token->type = TOKEN_EOF;
  if (g == got::failed) return token->type = TOKEN_ERR;
  int cls = char_class(c);
  if (cls == 0) {
    int32_t status = skip_white_space(reader);
    return token->type = status ? status : PDFTOKEN_EOL;
  }
  if (cls == 2) {
    int32_t type = scan_number(ctx, token, c);
    // The table's numbers keep their fixed codes whatever map the context uses.
    return token->type = type == ctx->token_map[TOKMAP_REAL] ? PDFTOKEN_REAL : PDFTOKEN_INTEGER;
  }
  // The entry letters must be followed by white space. That byte goes back so it becomes the next
  // EOL token.
  if (c == 'f' || c == 'n') {
    int d;
    if (read_char(reader, d) != got::character || char_class(d) != 0)
      return token->type = TOKEN_ERR;
    unread_char(reader, d);
    return token->type = c == 'f' ? PDFTOKEN_FREE : PDFTOKEN_INUSE;
  }
  if (c == 't') {
    if (!match_rest(reader, "railer")) return token->type = TOKEN_ERR;
    int d;
    if (read_char(reader, d) == got::character) {
      if (!is_keyword_delimiter(d)) return token->type = TOKEN_ERR;
      unread_char(reader, d);
    }
    return token->type = PDFTOKEN_TRAILER;
  }
  return token->type = TOKEN_ERR;
}

// The token queue: records from queue_first, queue_count of them.
bool queue_add(pdfCtx* ctx, pdfToken* token) {
  if (ctx->queue_first + ctx->queue_count >= PDF_TOKEN_QUEUE_SIZE && ctx->queue_first > 0) {
    memmove(ctx->queue, ctx->queue + ctx->queue_first,
            sizeof(pdfToken) * static_cast<size_t>(ctx->queue_count));
    ctx->queue_first = 0;
  }
  if (ctx->queue_count >= PDF_TOKEN_QUEUE_SIZE) {
    free_token_payload(ctx, token);
    return false;
  }
  // The record is copied by value, and ownership of its payload passes to the queue.
  ctx->queue[ctx->queue_first + ctx->queue_count++] = *token;
  return true;
}

// Queues a token that is not in the input and carries no payload. Its offset is the reader's
// current position, or 0 without a reader.
bool queue_signal(pdfCtx* ctx, int32_t type, int32_t integer) {
  pdfToken token{};
  token.type = type;
  token.value.integer = integer;
  if (ctx->reader) token.offset = reader_position(ctx->reader);
  return queue_add(ctx, &token);
}

// index counts from the front of the queue and must be below queue_count.
pdfToken& queued(pdfCtx* ctx, int32_t index) { return ctx->queue[ctx->queue_first + index]; }

// The caller receives the front record and its payload in ctx->current. The start index goes back
// to 0 once the queue is empty.
int32_t queue_take(pdfCtx* ctx) {
  *ctx->current = ctx->queue[ctx->queue_first];
  --ctx->queue_count;
  ctx->queue_first = ctx->queue_count ? ctx->queue_first + 1 : 0;
  return ctx->current->type;
}

// Only the first call records the consumed count; later calls keep it until something resets
// consumed_noted.
void note_consumed(pdfCtx* ctx) {
  if (ctx->consumed_noted || !ctx->reader) return;
  ctx->consumed = reader_consumed(ctx->reader);
  ctx->consumed_noted = 1;
}

// Moves the reader past a stream's data, inside its buffer when the data ends there.
bool skip_stream_data(pdfInputStream* reader, uint64_t target) {
  if (!reader || !reader->stream) return false;
  uint64_t start = reader->buffer_offset;
  uint64_t valid_end =
      start + static_cast<uint64_t>(reader->cursor - reader->buffer) + reader->available;
  if (reader->filled > 0 && target >= start && target <= valid_end) {
    reader->cursor = reader->buffer + (target - start);
    reader->available = static_cast<uint32_t>(valid_end - target);
    reader->pushback_count = 0;
    return true;
  }
  // Targets out of reach of the buffer are read again from the absolute offset. Offsets above
  // UINT32_MAX are refused.
  if (target > UINT32_MAX) return false;
  fill_input_stream(reader, PDF_SEEK_BEGIN, static_cast<int64_t>(target));
  return reader->error == 0;
}

// The info keeps where the data lies (source, offset, length), and the reader moves past the data.
// The queued STREAM_DATA token owns the info. The sum is formed in 64 bits, so offset plus length
// cannot wrap around. The function returns 0 on success.
int32_t queue_stream_data(pdfCtx* ctx, const char* fn, pdfInputStream* source, uint32_t data_offset,
                          int32_t length) {
  if (length < 0) {
    // A negative Length would move the reader backwards over what it has parsed.
    pdf_set_error(PDFERR_GENERAL, fn, "Length is negative %d", length);
    return TOKEN_ERR;
  }
  auto* info = static_cast<pdfStreamInfo*>(pdf_calloc(1, sizeof(pdfStreamInfo)));
  if (!info) {
    pdf_set_error(PDFERR_MEMORY, fn, "error allocating pdfStreamInfo");
    return TOKEN_ERR;
  }
  info->reader = source;
  info->data_offset = data_offset;
  info->length = length;
  uint64_t data_end = static_cast<uint64_t>(data_offset) + static_cast<uint64_t>(length);
  if (!skip_stream_data(ctx->reader, data_end)) {
    pdf_free(info);
    pdf_set_error(PDFERR_GENERAL, fn, "error refilling stream at offset %lld",
                  static_cast<long long>(data_end));
    return TOKEN_ERR;
  }
  pdfToken token{};
  token.type = PDFTOKEN_STREAM_DATA;
  token.offset = data_offset;
  token.value.stream = info;
  return queue_add(ctx, &token) ? 0 : TOKEN_ERR;
}

}  // namespace

int char_class(int character) {
  // Negative values, such as a sign-extended char, count as regular, as do values above the table.
  if (character < 0) return 1;
  return character < static_cast<int>(k_char_classes.size())
             ? k_char_classes[static_cast<size_t>(character)]
             : 1;
}

// A binary search over the byte-sorted index that needs an exact match: "Tj" gives 59, "tj" gives
// 0.
int32_t lookup_operator(std::string_view word) {
  auto it =
      std::lower_bound(k_operator_index.begin(), k_operator_index.end(), word,
                       [](const operator_row& row, std::string_view w) { return row.word < w; });
  return it != k_operator_index.end() && it->word == word ? it->code : 0;
}

int32_t operator_category(int32_t code) {
  if (code < 0 || code > PDFOP_COUNT) return 0;
  return operator_categories[static_cast<size_t>(code)];
}

int32_t scan_pdf_token(pdfCtx* context) { return scan_into(context, context->current); }

int32_t scan_xref_token(pdfCtx* context) { return scan_xref_into(context, context->current); }

// With an empty queue a non-integer is returned directly, unqueued. An integer triggers up to two
// more scans so that "12 0 obj" or "12 0 R" can be recognised. Outside content mode those two
// integers are then retyped OBJNUM and GENNUM. The queue front is then returned and the rest
// waits.
int32_t pump_object_tokens(pdfCtx* ctx) {
  const bool content = ctx->mode == PDFMODE_CONTENT;
  const int32_t integer = ctx->token_map[TOKMAP_INTEGER];
  auto reference_or_object = [](int32_t type) {
    return type == PDFTOKEN_OBJ || type == PDFTOKEN_TOKEN_R;
  };
  if (ctx->queue_count == 0) {
    int32_t type = scan_into(ctx, ctx->current);
    if (type != integer) return type;
    if (!queue_add(ctx, ctx->current)) return TOKEN_ERR;
    pdfToken second;
    // The type is taken from second.type afterwards; the return value is not needed.
    scan_into(ctx, &second);
    if (!queue_add(ctx, &second)) return TOKEN_ERR;
    if (second.type == integer) {
      pdfToken third;
      scan_into(ctx, &third);
      if (!queue_add(ctx, &third)) return TOKEN_ERR;
      if (!content && reference_or_object(third.type)) {
        queued(ctx, 0).type = PDFTOKEN_OBJNUM;
        queued(ctx, 1).type = PDFTOKEN_GENNUM;
      }
    }
    return queue_take(ctx);
  }
  // On later calls the look-ahead resumes only when the queue ends in two integers. Example: "[1 2
  // 3 R]" leaves "2 3" queued after the front is taken, and scanning "R" marks them as OBJNUM and
  // GENNUM.
  int32_t n = ctx->queue_count;
  // Once queue_end_marker has set end_pending, no further input is scanned.
  if (!ctx->end_pending && n >= 2 && queued(ctx, n - 1).type == integer &&
      queued(ctx, n - 2).type == integer) {
    // Moves the live records to the front so the look-ahead token has room at the array's end.
    if (ctx->queue_first > 0) {
      memmove(ctx->queue, ctx->queue + ctx->queue_first, sizeof(pdfToken) * static_cast<size_t>(n));
      ctx->queue_first = 0;
    }
    // No look-ahead when a third integer precedes the pair.
    if (!content && (n < 3 || queued(ctx, n - 3).type != integer)) {
      pdfToken next;
      scan_into(ctx, &next);
      if (!queue_add(ctx, &next)) return TOKEN_ERR;
      if (reference_or_object(next.type)) {
        queued(ctx, n - 2).type = PDFTOKEN_OBJNUM;
        queued(ctx, n - 1).type = PDFTOKEN_GENNUM;
      }
    }
  }
  return queue_take(ctx);
}

// Queued tokens are delivered first; taking a TRAILER ends the table. In START the first line end
// moves the state to TABLE; anything else before it is returned as is. END hands out one TOKEN_EOF
// and moves to DONE. DONE, FAILED and unknown states give TOKEN_ERR.
int32_t pump_xref_tokens(pdfCtx* ctx) {
  if (ctx->queue_count > 0) {
    int32_t type = queue_take(ctx);
    if (type == PDFTOKEN_TRAILER) ctx->xref_state = XREFPUMP_END;
    return type;
  }
  switch (ctx->xref_state) {
    case XREFPUMP_START: {
      int32_t type = scan_xref_into(ctx, ctx->current);
      if (type != PDFTOKEN_EOL) return type;
      ctx->xref_state = XREFPUMP_TABLE;
      break;
    }
    case XREFPUMP_TABLE:
    case XREFPUMP_TRAILER_SEEN:
      break;
    case XREFPUMP_END:
      memset(ctx->current, 0, sizeof *ctx->current);
      ctx->xref_state = XREFPUMP_DONE;
      return TOKEN_EOF;
    default:
      return TOKEN_ERR;
  }
  // One line: an entry (number, space, number, space, letter, end of line) inside a
  // subsection, a subsection header (first object, space, count, end of line) outside.
  pdfToken token;
  // A line that starts with "trailer" ends the table, and the trailer token is returned at once.
  int32_t type = scan_xref_into(ctx, &token);
  if (type == PDFTOKEN_TRAILER) {
    *ctx->current = token;
    ctx->xref_state = XREFPUMP_END;
    return type;
  }
  // Inside a subsection a line has six tokens (number, blank, number, blank, letter, line end). A
  // subsection header has four (number, blank, number, line end).
  const bool entry = ctx->entries_left > 0;
  const int expected = entry ? 6 : 4;
  const int32_t first_index = ctx->queue_count;
  int read = 0;
  bool complete = false;
  for (;;) {
    ++read;
    if (type == PDFTOKEN_INTEGER || type == PDFTOKEN_TRAILER || type == PDFTOKEN_FREE ||
        type == PDFTOKEN_INUSE) {
      if (!queue_add(ctx, &token)) {
        ctx->xref_state = XREFPUMP_FAILED;
        break;
      }
    } else if (type == PDFTOKEN_EOL) {
      // Blank EOL tokens inside the line are dropped; only the line-ending EOL is queued.
      if (read == expected) {
        queue_add(ctx, &token);
        complete = true;
        break;
      }
    } else {
      free_token_payload(ctx, &token);
      ctx->xref_state = XREFPUMP_FAILED;
      break;
    }
    if (read == expected) {
      // The line's last token must be its end.
      ctx->xref_state = XREFPUMP_FAILED;
      break;
    }
    type = scan_xref_into(ctx, &token);
  }
  if (complete) {
    // Example: "0000000017 00000 n" queues INTEGER, INTEGER, INUSE and EOL, and the two integers
    // become OBJNUM and GENNUM.
    if (entry) {
      --ctx->entries_left;
      for (int32_t i = 0; i < 2 && first_index + i < ctx->queue_count; ++i) {
        pdfToken& field = queued(ctx, first_index + i);
        if (field.type == PDFTOKEN_INTEGER) field.type = i == 0 ? PDFTOKEN_OBJNUM : PDFTOKEN_GENNUM;
      }
    } else {
      // A header "12 3" sets entries_left to 3, so the next three lines are read as entries. A
      // count of 0 queues PDFTOKEN_EMPTY_SUBSECTION instead.
      ctx->entries_left =
          ctx->queue_count > first_index + 1 ? queued(ctx, first_index + 1).value.integer : 0;
      if (ctx->entries_left == 0) queue_signal(ctx, PDFTOKEN_EMPTY_SUBSECTION, 0);
    }
  }
  // The recursive call delivers the first queued token of the line. Tokens queued before a failure
  // are still delivered, and the next empty-queue call reports the failure.
  if (ctx->queue_count == 0) return TOKEN_ERR;
  return pump_xref_tokens(ctx);
}

// Called after the stream keyword. The stream's dictionary is taken from the top of dict_stack. An
// integer Length queues the data at once, from the current position. A reference Length saves that
// position in ctx->data_offset and queues TOKEN_LENGTH_PENDING. The caller then resolves the
// reference and calls push_stream_length_tokens.
int32_t push_stream_tokens(pdfCtx* ctx) {
  const char* fn = "push_stream_tokens";
  pdfInputStream* reader = ctx->reader;
  if (!reader) return TOKEN_ERR;
  ctx->consumed = reader_consumed(reader);
  ctx->consumed_noted = 1;
  pdfValue* dictionary = nullptr;
  if (ctx->dict_depth >= 0 && ctx->dict_depth < PDF_DICT_STACK_SIZE)
    dictionary = ctx->dict_stack[ctx->dict_depth];
  pdfValue* length = pdf_dictionary_get(dictionary, "Length");
  if (!length) {
    pdf_set_error(PDFERR_GENERAL, fn, "Length entry not found");
    return TOKEN_ERR;
  }
  if (length->kind == PDFTYPE_INTEGER)
    return queue_stream_data(ctx, fn, reader, reader_position(reader), length->u.integer);
  if (length->kind == PDFTYPE_REFERENCE) {
    ctx->data_offset = reader_position(reader);
    return queue_signal(ctx, TOKEN_LENGTH_PENDING, 0) ? 0 : TOKEN_ERR;
  }
  pdf_set_error(PDFERR_GENERAL, fn, "Length is not Integer or Reference but %d", length->kind);
  return TOKEN_ERR;
}

// Finishes the pending case with the resolved Length. It uses the offset that push_stream_tokens
// saved, and the info gets no source reader.
int32_t push_stream_length_tokens(pdfCtx* ctx, const pdfValue* length) {
  const char* fn = "push_stream_length_tokens";
  if (!length || length->kind != PDFTYPE_INTEGER) {
    pdf_set_error(PDFERR_PARAMETER, fn, "length is null or not integer");
    return TOKEN_ERR;
  }
  return queue_stream_data(ctx, fn, nullptr, ctx->data_offset, length->u.integer);
}

// Produces the header "N 0 obj" for an object that has none in the input, with generation 0. It
// switches the context to object stream member mode.
void queue_object_header(pdfCtx* ctx, int32_t object_number) {
  queue_signal(ctx, PDFTOKEN_OBJNUM, object_number);
  queue_signal(ctx, PDFTOKEN_GENNUM, 0);
  queue_signal(ctx, PDFTOKEN_OBJ, 0);
  ctx->mode = PDFMODE_OBJSTM_MEMBER;
}

// ENDOBJ and then TOKEN_EOF, so a parser reading the member sees the object close and then the
// input end.
void queue_object_end(pdfCtx* ctx) {
  queue_signal(ctx, PDFTOKEN_ENDOBJ, 0);
  queue_signal(ctx, TOKEN_EOF, 0);
  note_consumed(ctx);
}

// end_pending stops pump_object_tokens from scanning past this marker.
void queue_end_marker(pdfCtx* ctx) {
  queue_signal(ctx, TOKEN_END_MARKER, 0);
  note_consumed(ctx);
  ctx->end_pending = 1;
}
