/*
 * Drives the JSON lexer token by token and checks kinds, texts, numbers and positions. lex_all
 * makes a lexer on one allocator, binds a number slot and a position that each json_lexer_next
 * call fills, and copies token text out of lexer->buffer; it stops at END or NONE. The cases cover
 * lenient extras such as bare words, comments, joined string literals, C-style escapes, and hex
 * and octal numbers, and what strict mode refuses.
 */
#include "service/json/json_lexer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

struct lexed {
  std::vector<int> kinds;
  std::vector<std::string> texts;  // of STRING and IDENTIFIER tokens
  std::vector<double> numbers;
};

lexed lex_all(const std::string& text, bool lenient = true) {
  json_allocator heap;
  json_allocator_init(&heap);
  json_lexer* lexer = json_lexer_create(&heap);
  double number = 0;
  json_position position{};
  // Each call writes a number token's value into number and the token's starting row and column
  // into position.
  json_lexer_bind(lexer, &number, &position);
  json_lexer_set_text(lexer, text.c_str(), lenient);
  lexed out;
  for (;;) {
    int kind = json_lexer_next(lexer);
    out.kinds.push_back(kind);
    // buffer is read as a C string, so captured text ends at its first zero byte.
    if (kind == JTOK_STRING || kind == JTOK_IDENTIFIER) out.texts.emplace_back(lexer->buffer);
    if (kind == JTOK_INTEGER || kind == JTOK_REAL) out.numbers.push_back(number);
    // NONE marks a lexing error and ends the run just as END does.
    if (kind == JTOK_END || kind == JTOK_NONE) break;
  }
  // Once END or NONE has come, further calls return NONE.
  EXPECT_EQ(json_lexer_next(lexer), JTOK_NONE);  // nothing after the end
  json_lexer_free(lexer);
  return out;
}

TEST(JsonLexer, BareAndQuotedKeys) {
  lexed out = lex_all("{a_1: 1, \"b\": 2}");
  EXPECT_EQ(out.kinds,
            (std::vector<int>{JTOK_LBRACE, JTOK_IDENTIFIER, JTOK_COLON, JTOK_INTEGER, JTOK_COMMA,
                              JTOK_STRING, JTOK_COLON, JTOK_INTEGER, JTOK_RBRACE, JTOK_END}));
  EXPECT_EQ(out.texts, (std::vector<std::string>{"a_1", "b"}));
}

TEST(JsonLexer, WordsAndKeywords) {
  struct {
    const char* text;
    std::vector<int> kinds;
  } rows[] = {
      {"null true false", {JTOK_NULL, JTOK_TRUE, JTOK_FALSE, JTOK_END}},
      {"TRUE True nullx", {JTOK_IDENTIFIER, JTOK_IDENTIFIER, JTOK_IDENTIFIER, JTOK_END}},
      {"/a", {JTOK_IDENTIFIER, JTOK_END}},
      {"#", {JTOK_NONE}},
      {"\x80", {JTOK_NONE}},
  };
  // Keywords match only in lowercase and as whole words; any other word, even one starting with a
  // slash, is an IDENTIFIER in lenient mode, while # and a high byte are refused.
  for (const auto& row : rows) EXPECT_EQ(lex_all(row.text).kinds, row.kinds) << row.text;
  EXPECT_EQ(lex_all("/a").texts, std::vector<std::string>{"/a"});
  // Strict mode: words are keywords or nothing, and a sign is no number.
  EXPECT_EQ(lex_all("null", false).kinds, (std::vector<int>{JTOK_NULL, JTOK_END}));
  // nullx is refused as a whole rather than split into null and x.
  EXPECT_EQ(lex_all("nullx", false).kinds, std::vector<int>{JTOK_NONE});
  EXPECT_EQ(lex_all("abc", false).kinds, std::vector<int>{JTOK_NONE});
  EXPECT_EQ(lex_all("-1", false).kinds, std::vector<int>{JTOK_NONE});
}

TEST(JsonLexer, CommentsAndJoinedLiterals) {
  struct {
    const char* text;
    std::vector<int> kinds;
    std::vector<std::string> texts;
  } rows[] = {
      {"\"a\" /* c */ \"b\"", {JTOK_STRING, JTOK_END}, {"ab"}},
      {"\"a\"  \"b\"\t\"c\"", {JTOK_STRING, JTOK_END}, {"abc"}},
      {"\"a\" // c\n\"b\"", {JTOK_STRING, JTOK_STRING, JTOK_END}, {"a", "b"}},
      {"\"a\" /* c\n */ \"b\"", {JTOK_STRING, JTOK_STRING, JTOK_END}, {"a", "b"}},
      {"\"a\", \"b\"", {JTOK_STRING, JTOK_COMMA, JTOK_STRING, JTOK_END}, {"a", "b"}},
      {"/* a **/ 1", {JTOK_INTEGER, JTOK_END}, {}},
      {"1 // tail", {JTOK_INTEGER, JTOK_END}, {}},
      {"1 /* open", {JTOK_INTEGER, JTOK_NONE}, {}},
      {"\"open", {JTOK_NONE}, {}},
      {"\"a\" /* open", {JTOK_STRING, JTOK_NONE}, {"a"}},
  };
  // Strings separated only by spaces, tabs or a one-line block comment join into one token; a
  // newline between them, inside a line or block comment, keeps them apart. An unclosed comment or
  // string gives NONE after the tokens before it.
  for (const auto& row : rows) {
    lexed out = lex_all(row.text);
    EXPECT_EQ(out.kinds, row.kinds) << row.text;
    EXPECT_EQ(out.texts, row.texts) << row.text;
  }
}

TEST(JsonLexer, Escapes) {
  struct {
    const char* text;
    bool ok;
    std::string value;
  } rows[] = {
      {R"("\x41\101")", true, "AA"},
      {R"("\"\'\?\\")", true, "\"'?\\"},
      {R"("\a\b\f\n\r\t\v")", true, "\a\b\f\n\r\t\v"},
      {R"("\x4g")", true, "\x04g"},
      {R"("\1234")", true, "S4"},
      {R"("\777")", true, "\xFF"},
      {R"("\u0041\u00e9\u20AC")", true, "A\xC3\xA9\xE2\x82\xAC"},
      {R"("\uD83D\uDE00")", true, "\xF0\x9F\x98\x80"},
      {R"("a\u0000b")", true, "a"},
      {R"("a\0b")", true, "a"},
      {R"("\x00")", false, ""},
      {R"("\xg")", false, ""},
      {R"("\q")", false, ""},
      {R"("\/")", false, ""},
      {R"("\u12")", false, ""},
      {R"("\uD83D")", false, ""},
      {R"("\uD83Dx")", false, ""},
      {"\"\\", false, ""},
      {"\"line\nbreak\x01\xC3\xA9\"", true, "line\nbreak\x01\xC3\xA9"},
  };
  for (const auto& row : rows) {
    lexed out = lex_all(row.text);
    if (row.ok) {
      ASSERT_EQ(out.kinds, (std::vector<int>{JTOK_STRING, JTOK_END})) << row.text;
      EXPECT_EQ(out.texts[0], row.value) << row.text;
    } else {
      EXPECT_EQ(out.kinds, std::vector<int>{JTOK_NONE}) << row.text;
    }
  }
}

TEST(JsonLexer, Numbers) {
  struct {
    const char* text;
    int kind;
    double value;
  } rows[] = {
      {".5", JTOK_REAL, 0.5},
      {"-.5", JTOK_REAL, -0.5},
      {"+.5", JTOK_REAL, 0.5},
      {"1.5", JTOK_REAL, 1.5},
      {"1.", JTOK_REAL, 1.0},
      {"1e3", JTOK_INTEGER, 1000},
      {"0x10", JTOK_INTEGER, 16},
      {"0X1f", JTOK_INTEGER, 31},
      {"010", JTOK_INTEGER, 8},
      {"017", JTOK_INTEGER, 15},
      {"0", JTOK_INTEGER, 0},
      {"-0", JTOK_INTEGER, 0},
      {"08.5", JTOK_REAL, 8.5},
      {"017.5", JTOK_REAL, 17.5},
      {"-010", JTOK_INTEGER, -10},
      {"0189e0", JTOK_INTEGER, 189},
      {"1.0e-5", JTOK_REAL, 0.00001},
      {"2.5E+2", JTOK_REAL, 250},
      {"1e-5", JTOK_REAL, 0.00001},
      {"2E+3", JTOK_INTEGER, 2000},
      // An exponent that leaves the integers keeps the value as a real instead of wrapping.
      {"1e30", JTOK_REAL, 1e30},
      {"-3e9", JTOK_REAL, -3e9},
      {"2e9", JTOK_INTEGER, 2e9},
      {"25e-1", JTOK_REAL, 2.5},
      {"0x1e30", JTOK_INTEGER, 0x1e30},
      {"-12", JTOK_INTEGER, -12},
      // Digit runs are never wrapped: a number past 32 bits keeps its size, to be refused.
      {"2147483648", JTOK_INTEGER, 2147483648.0},
      {"4294967297", JTOK_INTEGER, 4294967297.0},
      {"-4294967386", JTOK_INTEGER, -4294967386.0},
      {"0x100000001", JTOK_INTEGER, 4294967297.0},
      {"040000000001", JTOK_INTEGER, 4294967297.0},
      {"4294967297.5", JTOK_REAL, 4294967297.5},
      {"1e4294967297", JTOK_REAL, HUGE_VAL},
      {"0e4294967297", JTOK_INTEGER, 0},
      {"1.5e-4294967297", JTOK_REAL, 0},
      {"0.25", JTOK_REAL, 0.25},
  };
  // A leading 0 means octal unless a fraction or exponent follows, as 08.5 and 0189e0 show; hex
  // digits include e, so 0x1e30 has no exponent; an exponent giving a whole number that fits, as
  // in 1e3 and 2e9, keeps the token INTEGER.
  for (const auto& row : rows) {
    lexed out = lex_all(row.text);
    ASSERT_EQ(out.kinds, (std::vector<int>{row.kind, JTOK_END})) << row.text;
    EXPECT_DOUBLE_EQ(out.numbers[0], row.value) << row.text;
  }
  // Refused: 8 or 9 after a leading zero with no fraction or exponent, a hex prefix without digits
  // or with a fraction, a sign before hex, a lone dot or sign, an unfinished exponent, and letters
  // inside a number.
  for (const char* bad : {"08", "0189", "0x", "0x1.5", ".", "-", "+", "1a", "1e", "1e+", ".e5",
                          "1x2", "-0x10", "1.5.5", "09"}) {
    EXPECT_EQ(lex_all(bad).kinds, std::vector<int>{JTOK_NONE}) << bad;
  }
  // The number ends at a byte that cannot continue it.
  EXPECT_EQ(lex_all("12,").kinds, (std::vector<int>{JTOK_INTEGER, JTOK_COMMA, JTOK_END}));
  // The minus starts a new number, so this reads as 1 then -2.
  EXPECT_EQ(lex_all("1-2").kinds, (std::vector<int>{JTOK_INTEGER, JTOK_INTEGER, JTOK_END}));
}

TEST(JsonLexer, FractionDigitLimit) {
  // 97 fraction digits after 1 and 98 after a bare dot are both accepted, 98 digits in all either
  // way; one digit more is refused.
  std::string after_integer = "1." + std::string(97, '5');
  std::string alone = "." + std::string(98, '5');
  EXPECT_EQ(lex_all(after_integer).kinds, (std::vector<int>{JTOK_REAL, JTOK_END}));
  EXPECT_EQ(lex_all(alone).kinds, (std::vector<int>{JTOK_REAL, JTOK_END}));
  EXPECT_EQ(lex_all(after_integer + "5").kinds, std::vector<int>{JTOK_NONE});
  EXPECT_EQ(lex_all(alone + "5").kinds, std::vector<int>{JTOK_NONE});
}

TEST(JsonLexer, PositionsAndLongTokens) {
  json_allocator heap;
  json_allocator_init(&heap);
  json_lexer* lexer = json_lexer_create(&heap);
  json_position position{};
  // The number slot may be null when only positions are wanted.
  json_lexer_bind(lexer, nullptr, &position);
  std::string long_text(1000, 'x');
  std::string text = "[1,\n  \"" + long_text + "\"]";
  json_lexer_set_text(lexer, text.c_str(), true);
  struct {
    int kind, row, column;
  } expected[] = {
      {JTOK_LBRACKET, 0, 0}, {JTOK_INTEGER, 0, 1},     {JTOK_COMMA, 0, 2},
      {JTOK_STRING, 1, 2},   {JTOK_RBRACKET, 1, 1004}, {JTOK_END, 1, 1005},
  };
  for (const auto& e : expected) {
    EXPECT_EQ(json_lexer_next(lexer), e.kind);
    EXPECT_EQ(position.row, e.row) << e.kind;
    EXPECT_EQ(position.column, e.column) << e.kind;
  }
  // The 1000-byte string still sits in buffer after the later ] and END tokens.
  EXPECT_EQ(std::string(lexer->buffer), long_text);
  json_lexer_free(lexer);
}

}  // namespace
