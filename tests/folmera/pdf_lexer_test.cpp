// The lexer's scanners and token pumps, token by token.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>

#include "folmera/pdf_document.h"
#include "folmera/pdf_error.h"
#include "folmera/pdf_lexer.h"

namespace {

// Names of the object token types, indexed by type number, so their order has to follow the
// numbering the object map gives its tokens; describe() looks a type up here directly.
const char* k_object_names[] = {
    "END",  "OBJNUM", "GENNUM",      "OBJ",       "ENDOBJ", "R",       "REAL", "INTEGER",
    "NULL", "TRUE",   "FALSE",       "STRING",    "NAME",   "<<",      ">>",   "[",
    "]",    "STREAM", "STREAM_DATA", "ENDSTREAM", "XREF",   "TRAILER", "EOL",  "EMPTY_SUBSECTION",
    "FREE", "INUSE"};
// Names of the content token types, indexed the same way by the content map's numbers, which
// differ from the object map's.
const char* k_content_names[] = {"END",     "<<",   ">>",   "NAME",  "[",      "]",       "REAL",
                                 "INTEGER", "NULL", "TRUE", "FALSE", "STRING", "OPERATOR"};

// Renders one token as its type name plus, for tokens that carry a value, that value in
// parentheses. ERR and EOF are answered before the table lookup because they have no entry in
// either table.
std::string describe(const pdfToken& token, bool content) {
  if (token.type == TOKEN_ERR) return "ERR";
  if (token.type == TOKEN_EOF) return "EOF";
  std::string name = content ? k_content_names[token.type] : k_object_names[token.type];
  // Stays empty for tokens with no value, so the final concatenation yields the bare name, as with
  // "<<" or "R".
  char value[64] = "";
  const int32_t t = token.type;
  // The same kind of token has a different number in each map, so the type numbers to compare
  // against are chosen by mode first.
  const int32_t integer = content ? int32_t{CSTOKEN_INTEGER} : int32_t{PDFTOKEN_INTEGER};
  const int32_t name_type = content ? int32_t{CSTOKEN_NAME} : int32_t{PDFTOKEN_NAME};
  const int32_t string_type = content ? int32_t{CSTOKEN_STRING} : int32_t{PDFTOKEN_STRING};
  // Integers, object and generation numbers and operators all print their integer value. For an
  // operator that value is its code, so "Tf" prints as OPERATOR(58).
  if (t == integer || (!content && (t == PDFTOKEN_OBJNUM || t == PDFTOKEN_GENNUM)) ||
      (content && t == PDFTOKEN_OPERATOR))
    snprintf(value, sizeof value, "(%d)", token.value.integer);
  else if (t == (content ? int32_t{CSTOKEN_REAL} : int32_t{PDFTOKEN_REAL}))
    snprintf(value, sizeof value, "(%g)", token.value.real);
  else if (t == name_type)
    return name + "(" + token.value.text + ")";
  else if (t == string_type)
    return name + "(" + std::string(token.value.text, static_cast<size_t>(token.length)) + ")";
  return name + value;
}

// All tokens of a text up to the end of input or the first error, as the driver would pump
// them: the object pump, or the table pump once xref was seen.
std::string tokens_of(const std::string& text, int mode) {
  // The document record is used only for the memory reader that prepare_memory_input sets up over
  // the text; the text must outlive the loop.
  pdfFile document{};
  prepare_memory_input(&document, reinterpret_cast<const uint8_t*>(text.data()),
                       static_cast<uint32_t>(text.size()));
  pdfCtx ctx;
  prepare_pdfparse_context(&ctx, 0);
  const bool content = mode == PDFMODE_CONTENT;
  // The token map decides which numbering the pumps hand out, and that has to match the table
  // describe() reads.
  set_token_map(&ctx, content ? PDF_TOKEN_MAP_CONTENT : PDF_TOKEN_MAP_OBJECT);
  ctx.mode = mode;
  ctx.reader = &document.memory_reader;
  pdfToken token{};
  // The pumps write each token into the record that ctx.current points at, which is where
  // describe() then reads it.
  ctx.current = &token;
  std::string out;
  // At most 100 tokens are taken, so a pump that never reaches the end cannot hang the test. Each
  // case stays well under that, and a long string is still one token.
  for (int guard = 0; guard < 100; ++guard) {
    // The pump is chosen again on every round because the mode can change after an XREF token.
    int32_t type = ctx.mode == PDFMODE_XREF ? pump_xref_tokens(&ctx) : pump_object_tokens(&ctx);
    // The end of input is not written out, so no expected string contains EOF.
    if (type == TOKEN_EOF) break;
    if (!out.empty()) out += ' ';
    // Signals do not always pass through the token record.
    out += type == TOKEN_ERR ? "ERR" : describe(token, content);
    // Each token's payload is freed before the next pump, so a text or string value is never
    // carried into the next token.
    free_token_payload(&ctx, &token);
    // Stops after any non-positive type once it has been recorded, END among them, since END has
    // index 0.
    if (type <= 0) break;
    // From the xref keyword on, the table pump takes over. Only it produces EOL, FREE, INUSE and
    // EMPTY_SUBSECTION.
    if (type == PDFTOKEN_XREF && !content) ctx.mode = PDFMODE_XREF;
  }
  // Frees what the context allocated for its text buffer, including the buffer grown by a long
  // string.
  destroy_parse_context(&ctx);
  return out;
}

// One case: the input text, and the space-separated rendering tokens_of() is expected to return
// for it.
struct lexer_case {
  const char* text;
  const char* tokens;
};

// The name a case gives its test: the start of its text with every byte but letters and digits
// as '_', and a hash of the whole text, so that names stay the same from build to build.
void PrintTo(const lexer_case& c, std::ostream* out) {
  // 32-bit FNV-1a: start from the offset basis, and for each byte xor it in and then multiply by
  // the prime. The result depends only on the text.
  uint32_t hash = 2166136261u;
  std::string label;
  for (const char* p = c.text; *p; ++p) {
    hash = (hash ^ static_cast<uint8_t>(*p)) * 16777619u;
    // The label keeps at most the first 24 bytes. The cast to unsigned char keeps isalnum defined
    // for bytes above 127, such as the \xff in an inline-image case.
    if (label.size() < 24) label += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  }
  char suffix[16];
  // An underscore and eight hex digits: ten characters and the terminator fit in the 16 bytes.
  snprintf(suffix, sizeof suffix, "_%08x", hash);
  *out << label << suffix;
}

class object_tokens : public ::testing::TestWithParam<lexer_case> {};

TEST_P(object_tokens, Scan) {
  // PDFMODE_UNKNOWN starts in the object pump. The text is printed on failure because the case
  // names carry only part of it.
  EXPECT_EQ(tokens_of(GetParam().text, PDFMODE_UNKNOWN), GetParam().tokens) << GetParam().text;
}

// Among these cases: two integers followed by R or obj become OBJNUM and GENNUM, while a lone
// integer before them stays INTEGER ("5 1 0 R"). A lone "-" gives INTEGER(0), and numbers beyond
// 32 bits clamp to the int32 limits. An odd count of hex digits acts as if a 0 followed, so
// "<414>" gives the bytes 0x41 0x40. "#00" in a name is dropped, and a single ">" still closes a
// dictionary.
INSTANTIATE_TEST_SUITE_P(
    lexer, object_tokens,
    ::testing::Values(
        lexer_case{"12 0 obj << /Length 5 0 R >>",
                   "OBJNUM(12) GENNUM(0) OBJ << NAME(Length) OBJNUM(5) GENNUM(0) R >>"},
        lexer_case{"[1 2 3]", "[ INTEGER(1) INTEGER(2) INTEGER(3) ]"},
        lexer_case{"5 1 0 R", "INTEGER(5) OBJNUM(1) GENNUM(0) R"},
        lexer_case{"-.5 4. +7 - 0.25", "REAL(-0.5) REAL(4) INTEGER(7) INTEGER(0) REAL(0.25)"},
        lexer_case{"3000000000 -3000000000", "INTEGER(2147483647) INTEGER(-2147483648)"},
        lexer_case{"(a(b)c)", "STRING(a(b)c)"},
        lexer_case{"(a\\\nb) (\\101\\0610) (x\\)\\q)", "STRING(ab) STRING(A10) STRING(x)q)"},
        lexer_case{"(a\r\nb\rc)", "STRING(a\nb\nc)"}, lexer_case{"(open", "ERR"},
        lexer_case{")", "ERR"}, lexer_case{"<414> <4a4B>", "STRING(A@) STRING(JK)"},
        lexer_case{"<41 42>", "STRING(AB)"}, lexer_case{"<4\t1\r\n4\f2 >", "STRING(AB)"},
        lexer_case{"<41 4x>", "ERR"}, lexer_case{"<41 4", "ERR"},
        lexer_case{"/A#20B /A#00B /N(x)", "NAME(A B) NAME(AB) NAME(N) STRING(x)"},
        lexer_case{"/A#G0", "ERR"}, lexer_case{"true/N false null", "TRUE NAME(N) FALSE NULL"},
        lexer_case{"truex", "ERR"}, lexer_case{"stream \n", "ERR"},
        lexer_case{"endobj endstream", "ENDOBJ ENDSTREAM"}, lexer_case{"endxtream", "ERR"},
        lexer_case{"% comment\r\n5 %another\n6", "INTEGER(5) INTEGER(6)"},
        lexer_case{"<< >", "<< >>"}, lexer_case{"<<>>", "<< >>"}, lexer_case{"Tf", "ERR"}));

class content_tokens : public ::testing::TestWithParam<lexer_case> {};

TEST_P(content_tokens, Scan) {
  // The same driver in content mode: the content map is used, and operator words become OPERATOR
  // tokens instead of errors.
  EXPECT_EQ(tokens_of(GetParam().text, PDFMODE_CONTENT), GetParam().tokens) << GetParam().text;
}

// "1 0 R" fails at R because references do not exist in content streams and R is no operator. In
// the last case "EIx" has no white space after EI, so the image data runs to the end of input and
// the pump reports an error.
INSTANTIATE_TEST_SUITE_P(
    lexer, content_tokens,
    ::testing::Values(
        lexer_case{"/F1 12 Tf", "NAME(F1) INTEGER(12) OPERATOR(58)"},
        lexer_case{"true false null", "TRUE FALSE NULL"}, lexer_case{"foo", "ERR"},
        lexer_case{
            "1 0 0 1 50 50 cm",
            "INTEGER(1) INTEGER(0) INTEGER(0) INTEGER(1) INTEGER(50) INTEGER(50) OPERATOR(11)"},
        lexer_case{"1 0 R", "INTEGER(1) INTEGER(0) ERR"},
        lexer_case{"(x)' 1 2(y)\" T* d0 BDC W* /Im1 Do",
                   "STRING(x) OPERATOR(72) INTEGER(1) INTEGER(2) STRING(y) OPERATOR(73) "
                   "OPERATOR(54) OPERATOR(15) OPERATOR(5) OPERATOR(70) NAME(Im1) OPERATOR(17)"},
        lexer_case{"q[1]TJ<<>>BDC", "OPERATOR(41) [ INTEGER(1) ] OPERATOR(60) << >> OPERATOR(5)"},
        // An inline image's data is passed over up to the EI between white space (or the end).
        lexer_case{"BI /W 2 /H 1 /CS /G /BPC 8 ID (\xff<EI> EIQ\nEI Q",
                   "OPERATOR(6) NAME(W) INTEGER(2) NAME(H) INTEGER(1) NAME(CS) NAME(G) NAME(BPC) "
                   "INTEGER(8) OPERATOR(31) OPERATOR(19) OPERATOR(42)"},
        lexer_case{"ID\nxEI EI", "OPERATOR(31) OPERATOR(19)"},
        lexer_case{"ID EI q", "OPERATOR(31) OPERATOR(19) OPERATOR(41)"},
        lexer_case{"BI ID \x01\x02 EIx", "OPERATOR(6) ERR"}));

// Zero bytes inside inline image data: data like any other, and white space around EI.
TEST(lexer, InlineImageDataWithZeroBytes) {
  // The literal is split after \x01 because a hex escape takes every hex digit that follows, and
  // "\x01E" would merge into one escape. The first EI is preceded by \x01, which is not white
  // space, so only the second EI ends the data.
  static const char text[] =
      "ID \0\x01"
      "EI\0\nEI\0Q";
  // The length is given explicitly so the zero bytes stay in the string; sizeof less one drops the
  // literal's terminator.
  EXPECT_EQ(tokens_of(std::string(text, sizeof text - 1), PDFMODE_CONTENT),
            "OPERATOR(31) OPERATOR(19) OPERATOR(42)");
}

class xref_tokens : public ::testing::TestWithParam<lexer_case> {};

TEST_P(xref_tokens, Scan) {
  // Starts in object mode like the object cases; the XREF token then switches tokens_of() to the
  // table pump.
  EXPECT_EQ(tokens_of(GetParam().text, PDFMODE_UNKNOWN), GetParam().tokens) << GetParam().text;
}

// A subsection of count 0 yields EMPTY_SUBSECTION after its EOL. An entry flag other than f or n,
// or a third number on a subsection line, leaves the numbers as plain INTEGERs and ends in ERR.
INSTANTIATE_TEST_SUITE_P(
    lexer, xref_tokens,
    ::testing::Values(
        lexer_case{"xref\n0 2\n0000000000 65535 f \n0000000015 00000 n \ntrailer",
                   "XREF INTEGER(0) INTEGER(2) EOL OBJNUM(0) GENNUM(65535) FREE EOL OBJNUM(15) "
                   "GENNUM(0) INUSE EOL "
                   "TRAILER"},
        lexer_case{"xref\n5 0\ntrailer", "XREF INTEGER(5) INTEGER(0) EOL EMPTY_SUBSECTION TRAILER"},
        lexer_case{"xref\r\n0 1\r\n0000000000 65535 f\r\n3 1\r\n0000000099 00002 n\r\ntrailer",
                   "XREF INTEGER(0) INTEGER(1) EOL OBJNUM(0) GENNUM(65535) FREE EOL INTEGER(3) "
                   "INTEGER(1) EOL "
                   "OBJNUM(99) GENNUM(2) INUSE EOL TRAILER"},
        lexer_case{"xref\n0 1\n0000000000 65535 x \n",
                   "XREF INTEGER(0) INTEGER(1) EOL INTEGER(0) INTEGER(65535) ERR"},
        lexer_case{"xref\n0 1 2\n", "XREF INTEGER(0) INTEGER(1) EOL INTEGER(2) ERR"}));

// Lookups are case-sensitive ("SCN" and "scn" differ), and an unknown word, embedded space or
// empty word gives 0.
TEST(lexer, OperatorTable) {
  EXPECT_EQ(lookup_operator("b"), 1);
  EXPECT_EQ(lookup_operator("SCN"), 51);
  EXPECT_EQ(lookup_operator("scn"), 52);
  EXPECT_EQ(lookup_operator("y"), 71);
  EXPECT_EQ(lookup_operator("null"), 76);
  EXPECT_EQ(lookup_operator("Tx"), 0);
  EXPECT_EQ(lookup_operator("S C"), 0);
  EXPECT_EQ(lookup_operator(""), 0);
}

TEST(lexer, OperatorCategories) {
  struct row {
    const char* word;
    int32_t category;
  };
  // "true" and "null" have category 0 even though "null" has operator code 76; category 0 is also
  // the answer for no operator.
  const row rows[] = {{"cm", 1},  {"ri", 1},  {"scn", 2},  {"Tz", 3},  {"ET", 4},
                      {"T*", 5},  {"'", 6},   {"\"", 6},   {"B*", 7},  {"re", 8},
                      {"W*", 9},  {"Do", 10}, {"ID", 11},  {"EX", 12}, {"sh", 13},
                      {"MP", 14}, {"d1", 15}, {"true", 0}, {"null", 0}};
  for (const row& r : rows)
    EXPECT_EQ(operator_category(lookup_operator(r.word)), r.category) << r.word;
  EXPECT_EQ(operator_category(0), 0);
  // Codes outside the table, just past 76 or below 1, map to category 0 like code 0.
  EXPECT_EQ(operator_category(77), 0);
  EXPECT_EQ(operator_category(-1), 0);
}

TEST(lexer, CharacterClasses) {
  // The expected class numbers are taken as given. The zero byte has its own class, and bytes
  // above 127 share the class of 'y' and '{'.
  EXPECT_EQ(char_class(0), 0);
  EXPECT_EQ(char_class('R'), 12);
  EXPECT_EQ(char_class('x'), 11);
  EXPECT_EQ(char_class('y'), 1);
  EXPECT_EQ(char_class('{'), 1);
  EXPECT_EQ(char_class(255), 1);
  EXPECT_EQ(char_class('%'), 10);
  EXPECT_EQ(char_class('.'), 2);
}

// Strings longer than the context's text buffer make it grow.
TEST(lexer, LongStringGrowsTheTextBuffer) {
  std::string body(20000, 'z');
  // Also shows that a string token keeps every byte it was given, however long.
  EXPECT_EQ(tokens_of("(" + body + ")", PDFMODE_UNKNOWN), "STRING(" + body + ")");
}

}  // namespace
