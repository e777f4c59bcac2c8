// The parser driver with the object and content grammars, and the file's frame.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "folmera/pdf_alloc.h"
#include "folmera/pdf_error.h"
#include "folmera/pdf_grammar.h"
#include "folmera/pdf_lexer.h"
#include "folmera/pdf_parser.h"
#include "folmera/pdf_value.h"
#include "folmera_test_document.h"

using folmera_test::last_error_text;
using folmera_test::open_document;
using folmera_test::temp_folder;
using folmera_test::write_file;

namespace {

class parser_test : public ::testing::Test {
 protected:
  void SetUp() override { pdf_clear_error(); }
  // Turns off any injected allocation failure after each test, so it cannot reach later tests.
  void TearDown() override { pdf_alloc_fail_at(0); }

  // Opens the text as a file without reading a header; reader A stands at offset.
  pdfFile* load(const std::string& text, uint32_t offset = 0) {
    // Each load gets its own file name, so earlier documents stay valid while later ones are
    // loaded.
    std::string path = folder.file("t" + std::to_string(files++) + ".pdf");
    write_file(path, text);
    // The fixture keeps every document open until it ends, so the returned pointer stays usable
    // through the test.
    documents.emplace_back(std::make_unique<open_document>());
    EXPECT_EQ(documents.back()->open(path, false), 0) << last_error_text();
    pdfFile* doc = documents.back()->get();
    position(doc, offset);
    return doc;
  }
  // Resets reader A and fills it from the given offset, which is where the next run_parser starts.
  static void position(pdfFile* doc, uint32_t offset) {
    reset_input_stream(&doc->reader_a);
    fill_input_stream(&doc->reader_a, PDF_SEEK_BEGIN, offset);
  }
  // Parses one thing at offset 0 and hands the value over.
  pdfValue* parse(const std::string& text, int32_t* status = nullptr, int32_t* kind = nullptr) {
    pdfFile* doc = load(text);
    int32_t result = run_parser(doc, nullptr, 0);
    if (status) *status = result;
    if (kind) *kind = doc->context0.result_kind;
    pdfValue* value = doc->context0.result;
    // Taking the value out of the context leaves it to the caller alone to free.
    doc->context0.result = nullptr;
    return value;
  }

  temp_folder folder;
  int files = 0;
  std::vector<std::unique_ptr<open_document>> documents;
};

// Builds depth copies of open, then inner, then depth copies of close; nested("[", "1", "]", 2)
// gives "[[1]]".
std::string nested(const std::string& open, const std::string& inner, const std::string& close,
                   int depth) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += open;
  text += inner;
  for (int i = 0; i < depth; ++i) text += close;
  return text;
}

TEST_F(parser_test, IndirectObjectWithDictionaryArrayAndReference) {
  int32_t status, kind;
  // An "obj ... endobj" frame gives PDFRESULT_OBJECT with the object and generation numbers on the
  // value itself.
  pdfValue* value = parse("3 0 obj << /A [1 2.5 (x)] /B 4 0 R >> endobj", &status, &kind);
  ASSERT_EQ(status, 0) << last_error_text();
  EXPECT_EQ(kind, PDFRESULT_OBJECT);
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(value->object_number, 3);
  EXPECT_EQ(value->generation, 0);
  ASSERT_EQ(value->kind, PDFTYPE_DICTIONARY);
  EXPECT_EQ(value->u.dictionary->count, 2);
  pdfValue* a = pdf_dictionary_get_kind(value, "A", PDFTYPE_ARRAY);
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(a->u.array->count, 3);
  EXPECT_EQ(a->u.array->items[0]->u.integer, 1);
  EXPECT_FLOAT_EQ(a->u.array->items[1]->u.real, 2.5f);
  EXPECT_EQ(a->u.array->items[2]->u.string->length, 1);
  pdfValue* b = pdf_dictionary_get_kind(value, "B", PDFTYPE_REFERENCE);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->u.reference->object_number, 4);
  free_pdf_value(value);
}

TEST_F(parser_test, RepeatedKeyKeepsTheSecondValue) {
  int32_t status, kind;
  // The second /K replaces the first, so the dictionary has one entry and it is the string.
  pdfValue* value = parse("<< /K 1 /K (two) >>", &status, &kind);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(kind, PDFRESULT_DICTIONARY);
  EXPECT_EQ(value->u.dictionary->count, 1);
  EXPECT_NE(pdf_dictionary_get_kind(value, "K", PDFTYPE_STRING), nullptr);
  free_pdf_value(value);
}

// A bare dictionary ends at its outermost ">>", whatever follows it.
TEST_F(parser_test, BareDictionaryEndsAtItsOwnEnd) {
  int32_t status, kind;
  pdfValue* value =
      parse("<< /A << /B << /C 1 >> >> /D [<< >>] >>\nstartxref\n0\n%%EOF", &status, &kind);
  ASSERT_EQ(status, 0) << last_error_text();
  EXPECT_EQ(kind, PDFRESULT_DICTIONARY);
  EXPECT_EQ(value->u.dictionary->count, 2);
  free_pdf_value(value);
}

// data_offset is the first byte after "stream\r\n". The length comes from /Length 10, and other
// stream keys stay readable.
TEST_F(parser_test, StreamTakesItsDataPlaceFromTheLength) {
  const std::string text =
      "1 0 obj\n<< /Length 10 /F /X >>\nstream\r\n0123456789\r\nendstream\nendobj\n";
  pdfFile* doc = load(text);
  ASSERT_EQ(run_parser(doc, nullptr, 0), 0) << last_error_text();
  pdfValue* stream = doc->context0.result;
  ASSERT_EQ(stream->kind, PDFTYPE_STREAM);
  EXPECT_EQ(stream->object_number, 1);
  EXPECT_EQ(stream->u.stream->data_offset, static_cast<int32_t>(text.find("0123")));
  EXPECT_EQ(stream->u.stream->length, 10);
  EXPECT_EQ(stream->u.stream->source, &doc->reader_a);
  EXPECT_NE(pdf_stream_get_kind(stream, "F", PDFTYPE_NAME), nullptr);
  // A stream's parse counts as consumed up to the end of line after the keyword stream.
  EXPECT_EQ(doc->context0.consumed, static_cast<uint32_t>(text.find("0123")));
}

// After a lone carriage return the data may begin with any byte, a zero byte included.
TEST_F(parser_test, StreamAfterALoneCarriageReturn) {
  std::string text = "1 0 obj << /Length 3 >> stream\r";
  text += std::string("\0ab", 3);
  text += "endstream endobj";
  pdfFile* doc = load(text);
  ASSERT_EQ(run_parser(doc, nullptr, 0), 0) << last_error_text();
  EXPECT_EQ(doc->context0.result->u.stream->data_offset,
            static_cast<int32_t>(text.find("stream\r") + 7));
}

TEST_F(parser_test, StreamDataBeyondTheBuffer) {
  // 100000 bytes of data reach past what the reader buffers. The Length alone places the endstream
  // that follows.
  std::string data(100000, 'd');
  std::string text = "7 0 obj << /Length " + std::to_string(data.size()) + " >> stream\n" + data +
                     "\nendstream endobj";
  pdfFile* doc = load(text);
  ASSERT_EQ(run_parser(doc, nullptr, 0), 0) << last_error_text();
  EXPECT_EQ(doc->context0.result->u.stream->length, 100000);
}

// A negative Length is refused instead of moving the reader backwards.
TEST_F(parser_test, NegativeLengthIsAnError) {
  pdfFile* doc = load("1 0 obj << /Length -40 >> stream\nabc\nendstream endobj");
  EXPECT_EQ(run_parser(doc, nullptr, 0), 1);
  EXPECT_EQ(last_error_text(), "push_stream_tokens : Length is negative -40");
  // After the error the context is no longer marked in use, so it can be run again.
  EXPECT_EQ(doc->context0.in_use, 0);
}

TEST_F(parser_test, LengthPastTheEndOfTheFileIsAnError) {
  pdfFile* doc = load("1 0 obj << /Length 4000 >> stream\nabc\nendstream endobj");
  EXPECT_EQ(run_parser(doc, nullptr, 0), 1);
  // The data starts at offset 34, after "1 0 obj << /Length 4000 >> stream\n", and 34 + 4000 gives
  // the 4034 in the message.
  EXPECT_EQ(last_error_text(), "push_stream_tokens : error refilling stream at offset 4034");
}

TEST_F(parser_test, StreamLengthErrors) {
  pdfFile* doc = load("1 0 obj << /L 3 >> stream\nabc\nendstream endobj");
  EXPECT_EQ(run_parser(doc, nullptr, 0), 1);
  EXPECT_EQ(last_error_text(), "push_stream_tokens : Length entry not found");
  // A name for Length is rejected, and the message gives the value's kind by number.
  doc = load("1 0 obj << /Length /Three >> stream\nabc\nendstream endobj");
  EXPECT_EQ(run_parser(doc, nullptr, 0), 1);
  EXPECT_EQ(last_error_text(), "push_stream_tokens : Length is not Integer or Reference but 7");
}

// A Length held in another object suspends the parse until the caller has fetched it.
TEST_F(parser_test, IndirectLengthSuspendsAndResumes) {
  const std::string text = "4 0 obj << /Length 9 0 R >> stream\nABCDE\nendstream endobj";
  pdfFile* doc = load(text);
  // The first run returns 0 but leaves the context suspended and in use until resume_parser
  // supplies the Length.
  ASSERT_EQ(run_parser(doc, nullptr, 0), 0);
  EXPECT_EQ(doc->context0.suspended, 1);
  EXPECT_EQ(doc->context0.in_use, 1);
  // A second run while suspended is refused with status 1 and a general error.
  EXPECT_EQ(run_parser(doc, nullptr, 0), 1);
  EXPECT_EQ(last_error_text(), "pdfparser run_parser : parser at index 0 is in use");
  EXPECT_EQ(pdf_get_error(nullptr), PDFERR_GENERAL);
  pdfValue* length = new_pdf_integer(0, 0, 5);
  ASSERT_EQ(resume_parser(doc, 0, length), 0) << last_error_text();
  free_pdf_value(length);
  EXPECT_EQ(doc->context0.in_use, 0);
  pdfValue* stream = doc->context0.result;
  ASSERT_EQ(stream->kind, PDFTYPE_STREAM);
  EXPECT_EQ(stream->u.stream->length, 5);
  EXPECT_EQ(stream->u.stream->data_offset, static_cast<int32_t>(text.find("ABCDE")));
  EXPECT_EQ(stream->object_number, 4);

  // Length 3 ends the data after "ABC". The next token is then "DE" rather than endstream, so
  // resuming fails.
  doc = load(text);
  ASSERT_EQ(run_parser(doc, nullptr, 0), 0);
  length = new_pdf_integer(0, 0, 3);
  pdf_clear_error();
  EXPECT_EQ(resume_parser(doc, 0, length), 1);
  free_pdf_value(length);
  EXPECT_EQ(last_error_text(),
            "pdfparser resume_parser : Got Error Token. Context is 3 : length may be incorrect");
  // After that failure the context is no longer in use, so a further resume is refused.
  EXPECT_EQ(resume_parser(doc, 0, nullptr), 1);
  EXPECT_EQ(last_error_text(), "pdfparser resume_parser : parser at index 0 is not in use");
}

TEST_F(parser_test, SyntaxErrorIsReportedWithTheContext) {
  int32_t status;
  // "]" cannot start anything, so the parse fails at the first token.
  pdfValue* value = parse("] endobj", &status);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(value, nullptr);
  EXPECT_EQ(last_error_text(),
            "pdfparser run_parser : Expected Type 0 Num_Tokens 1 Last Token Offset 0");
  value = parse("1 0 obj << /A >> endobj", &status);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(pdf_get_error(nullptr), PDFERR_GENERAL);
}

TEST_F(parser_test, LexicalErrorIsReportedWithTheContext) {
  int32_t status;
  // "#x" is no valid token. The five tokens 1, 0, obj, << and /A came before it, and 14 is where
  // "#x" starts.
  parse("1 0 obj << /A #x >> endobj", &status);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(last_error_text(),
            "pdfparser run_parser : Got Error Token. Context is Expected Type 3 Num_Tokens 5 "
            "Last Token Offset 14");
}

TEST_F(parser_test, DictionaryDepthIsLimitedTo31) {
  int32_t status;
  // 31 nested dictionaries parse and 32 are refused with their own message, before the stack limit
  // is reached.
  pdfValue* value = parse("1 0 obj " + nested("<< /A ", "1", " >>", 31) + " endobj", &status);
  EXPECT_EQ(status, 0) << last_error_text();
  free_pdf_value(value);
  value = parse("1 0 obj " + nested("<< /A ", "1", " >>", 32) + " endobj", &status);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(value, nullptr);
  EXPECT_EQ(last_error_text(), "parser : max dictionary depth reached");
}

// Arrays nest until the grammar's stack of 100 entries is full; the partial parse is dropped
// whole (the leak check sees to the strings left on the stack).
TEST_F(parser_test, StackOverflowDropsTheParse) {
  int32_t status;
  pdfValue* value = parse("1 0 obj " + nested("[(s) ", "(t)", "]", 45) + " endobj", &status);
  EXPECT_EQ(status, 0) << last_error_text();
  free_pdf_value(value);
  value = parse("1 0 obj " + nested("[(s) ", "(t)", "]", 60) + " endobj", &status);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(value, nullptr);
  EXPECT_EQ(last_error_text(), "parser : parser stack overflow");
}

TEST_F(parser_test, CrossReferenceTableIsStoredWhileParsed) {
  // Two subsections: objects 0 to 2, and object 7 alone. Object 5 belongs to neither, so its
  // attribute stays unknown.
  const std::string text =
      "xref\n0 3\n0000000000 65535 f \n0000000015 00000 n \n0000000099 00002 n \n7 1\n0000000200 "
      "00000 n \n"
      "trailer\n<< /Size 8 >>\n";
  pdfFile* doc = load(text);
  // The table needs room for all 8 objects and must be initialised before the xref is parsed into
  // it.
  ASSERT_EQ(set_pdf_num_objects(doc, 8), 0);
  ASSERT_EQ(init_xref(doc), 0);
  ASSERT_EQ(run_parser(doc, nullptr, 0), 0) << last_error_text();
  EXPECT_EQ(doc->context0.result_kind, PDFRESULT_XREF);
  ASSERT_EQ(doc->section_count, 1);
  EXPECT_EQ(doc->sections[0]->key, 0);
  EXPECT_EQ(doc->sections[0]->range_count, 2);
  EXPECT_EQ(get_object_attribute(doc, 0), PDFATTR_FREE);
  EXPECT_EQ(get_object_attribute(doc, 2), PDFATTR_INUSE);
  EXPECT_EQ(get_object_attribute(doc, 5), PDFATTR_UNKNOWN);
  // The generation 00002 of object 2's entry is kept as 2.
  EXPECT_EQ(doc->generations[2], 2);
  int32_t offset = 0;
  ASSERT_EQ(xref_get_object_offset(doc, 7, &offset), 0);
  EXPECT_EQ(offset, 200);
  // The trailer dictionary follows where the table ended.
  ASSERT_EQ(run_parser(doc, nullptr, 0), 0) << last_error_text();
  EXPECT_EQ(doc->context0.result_kind, PDFRESULT_DICTIONARY);
}

TEST_F(parser_test, ScanOnlyTableStoresNothing) {
  pdfFile* doc = load("xref\n0 2\n0000000000 65535 f \n0000000015 00000 n \ntrailer\n<< >>");
  // Scan-only still parses the table to its end but stores no section and leaves start_offset at
  // 0.
  doc->context0.scan_only = 1;
  ASSERT_EQ(run_parser(doc, nullptr, 0), 0) << last_error_text();
  EXPECT_EQ(doc->context0.result_kind, PDFRESULT_XREF);
  EXPECT_EQ(doc->section_count, 0);
  EXPECT_EQ(doc->context0.start_offset, 0u);
}

TEST_F(parser_test, ObjectStreamMemberIsWrappedAndEndsWithItsLimit) {
  const std::string text = "junk << /A 1 /B [2] >> more junk";
  pdfFile* doc = load(text, 0);
  reset_input_stream(&doc->reader_a);
  // The limit and the start offset 5 frame the dictionary, so the "more junk" after it is never
  // read.
  doc->reader_a.limit = 18;
  fill_input_stream(&doc->reader_a, PDF_SEEK_BEGIN, 5);
  int32_t member = 12;
  // The member number wraps the bare dictionary as object 12 without any obj keywords.
  ASSERT_EQ(run_parser(doc, &member, 0), 0) << last_error_text();
  EXPECT_EQ(doc->context0.result_kind, PDFRESULT_OBJECT);
  EXPECT_EQ(doc->context0.result->object_number, 12);
  EXPECT_EQ(doc->context0.result->u.dictionary->count, 2);
}

TEST_F(parser_test, HeaderLines) {
  struct row {
    std::string text;
    int32_t major, minor;
  };
  // The rows show a plain header with a binary comment, a header after a PostScript prefix, and a
  // header found after leading bytes, followed by a lone carriage return.
  const row rows[] = {{"%PDF-1.7\n%\xE2\xE3\xCF\xD3\n1 0 obj 5 endobj", 1, 7},
                      {"%!PS-Adobe-3.0 PDF-1.4\r\n1 0 obj 5 endobj", 1, 4},
                      {"garbage%P %PDF-1.5 extra\r\xE2\xE3\xCF\xD3\n1 0 obj 5 endobj", 1, 5}};
  for (const row& r : rows) {
    pdfFile* doc = load(r.text);
    ASSERT_EQ(parse_pdf_header(&doc->reader_a, &doc->major, &doc->minor), 0)
        << r.text << last_error_text();
    EXPECT_EQ(doc->major, r.major);
    EXPECT_EQ(doc->minor, r.minor);
    // The first object follows the header and its binary comment.
    ASSERT_EQ(run_parser(doc, nullptr, 0), 0) << r.text << last_error_text();
    EXPECT_EQ(doc->context0.result->u.integer, 5);
  }
  pdfFile* doc = load("no header here, only text that goes on\n");
  EXPECT_EQ(parse_pdf_header(&doc->reader_a, &doc->major, &doc->minor), PDFERR_GENERAL);
  EXPECT_EQ(last_error_text(), "parse_pdf_header : unabled to parse pdf header");
  // A header with nothing after it fails while skipping the binary comment.
  doc = load("%PDF-1.4\n");
  EXPECT_EQ(parse_pdf_header(&doc->reader_a, &doc->major, &doc->minor), PDFERR_GENERAL);
  EXPECT_EQ(last_error_text(), "parse_pdf_header : error skipping binary after header");
  doc = load("");
  EXPECT_NE(parse_pdf_header(&doc->reader_a, &doc->major, &doc->minor), 0);
}

TEST_F(parser_test, FileTailGivesTheStartxrefOffset) {
  struct row {
    std::string tail;
    int32_t found, offset;
  };
  const row rows[] = {{"startxref\n116\n%%EOF\n", 1, 116},
                      {"startxref\r\n116  \r\n\r\n %%EOF", 1, 116},
                      {"startxref\n50\n%%EOF\nmore%%EOF\n", 1, 50},
                      {"startxref\n50\n%%EOF\nstartxref\n70\n%%EOF\n", 1, 70},
                      {"startxref 99999999999 %%EOF", 1, INT32_MAX},
                      {"no marker at all", 0, 0},
                      {"xstartxre 5 %%EOF", 0, 0}};
  for (const row& r : rows) {
    // 70000 spaces put the tail well away from the start of the file. The rows show the last
    // startxref winning, overflow clamping to INT32_MAX, and a missing marker returning 0 with the
    // offset left as it was.
    pdfFile* doc = load("%PDF-1.4\n" + std::string(70000, ' ') + r.tail);
    int32_t offset = 0;
    EXPECT_EQ(read_file_tail(&doc->reader_a, &offset), r.found) << r.tail;
    EXPECT_EQ(offset, r.offset) << r.tail;
  }
}

TEST_F(parser_test, ContentStreamOneOperationPerCall) {
  pdfFile* doc = load("");
  static const char content[] = "q 1 0 0 1 50 50 cm";
  prepare_memory_input(doc, reinterpret_cast<const uint8_t*>(content), sizeof content - 1);
  // Each call parses exactly one operation. "q" has no operands, so its operand pointer is null.
  ASSERT_EQ(run_csparser(doc), 0) << last_error_text();
  pdfOperation* op = doc->content_context.last_operation;
  ASSERT_NE(op, nullptr);
  EXPECT_EQ(op->code, 41);
  EXPECT_EQ(op->operands, nullptr);
  ASSERT_EQ(run_csparser(doc), 0) << last_error_text();
  op = doc->content_context.last_operation;
  ASSERT_NE(op, nullptr);
  EXPECT_EQ(op->code, 11);
  ASSERT_NE(op->operands, nullptr);
  EXPECT_EQ(op->operands->u.array->count, 6);
  EXPECT_EQ(op->operands->u.array->items[4]->u.integer, 50);
  // At the end of input a call still returns 0 but takes no tokens, leaves no operation and frees
  // the context.
  ASSERT_EQ(run_csparser(doc), 0) << last_error_text();
  EXPECT_EQ(doc->content_context.token_count, 0);
  EXPECT_EQ(doc->content_context.last_operation, nullptr);
  EXPECT_EQ(doc->content_context.in_use, 0);
}

TEST_F(parser_test, ContentOperandsOfEveryKind) {
  pdfFile* doc = load("");
  static const char content[] = "/Span << /ActualText (x) /N [1 2.5 true null] >> BDC";
  prepare_memory_input(doc, reinterpret_cast<const uint8_t*>(content), sizeof content - 1);
  ASSERT_EQ(run_csparser(doc), 0) << last_error_text();
  pdfOperation* op = doc->content_context.last_operation;
  EXPECT_EQ(op->code, 5);
  ASSERT_EQ(op->operands->u.array->count, 2);
  EXPECT_EQ(op->operands->u.array->items[1]->kind, PDFTYPE_DICTIONARY);
  static const char bad[] = "1 2 foo";
  // The same document takes new content input. An unknown operator fails with PDFERR_GENERAL and
  // leaves the context free.
  prepare_memory_input(doc, reinterpret_cast<const uint8_t*>(bad), sizeof bad - 1);
  EXPECT_EQ(run_csparser(doc), PDFERR_GENERAL);
  EXPECT_EQ(doc->content_context.in_use, 0);
}

// After a syntax error the grammar reports the next one only once three tokens were shifted;
// the end marker after an error drops the whole stack.
TEST(grammar, ErrorCountSuppressesFollowingErrors) {
  pdfCtx ctx;
  ASSERT_EQ(prepare_pdfparse_context(&ctx, 0), 0);
  pdfGrammarParser* grammar = new_grammar_parser(PDFGRAMMAR_OBJECT);
  ASSERT_NE(grammar, nullptr);
  pdfToken token{};
  // The token is zeroed for every feed. Text is duplicated with pdf_strdup so the grammar gets its
  // own copy to keep or free.
  auto feed = [&](int32_t type, const char* text = nullptr) {
    token = pdfToken{};
    token.type = type;
    if (text) token.value.text = pdf_strdup(text);
    parse_object_token(grammar, type, token, &ctx);
  };
  feed(PDFTOKEN_END_ARRAY);
  EXPECT_EQ(ctx.syntax_error, 1);
  ctx.syntax_error = 0;
  // Right after the first error, ENDOBJ is not reported because no three tokens have been shifted
  // yet.
  feed(PDFTOKEN_ENDOBJ);
  EXPECT_EQ(ctx.syntax_error, 0);
  feed(PDFTOKEN_START_DICTIONARY);
  feed(PDFTOKEN_NAME, "A");
  feed(PDFTOKEN_STRING, "kept on the stack");
  // "<<", "/A" and the string were shifted, so this "]" is reported again.
  feed(PDFTOKEN_END_ARRAY);
  EXPECT_EQ(ctx.syntax_error, 1);
  ctx.syntax_error = 0;
  feed(TOKEN_END_MARKER);
  EXPECT_EQ(ctx.result_kind, PDFRESULT_NONE);
  // The parser is empty again: a whole dictionary now parses.
  ctx.syntax_error = 0;
  feed(PDFTOKEN_START_DICTIONARY);
  feed(PDFTOKEN_END_DICTIONARY);
  feed(TOKEN_END_MARKER);
  EXPECT_EQ(ctx.syntax_error, 0);
  EXPECT_EQ(ctx.result_kind, PDFRESULT_DICTIONARY);
  free_parse_result(&ctx);
  // Arrays nest until the stack of 100 entries overflows; everything on it is freed.
  feed(PDFTOKEN_OBJNUM);
  feed(PDFTOKEN_GENNUM);
  feed(PDFTOKEN_OBJ);
  int arrays = 0;
  // Array openings are fed after the obj header until the overflow flag comes up, which happens on
  // the 49th. Overflow also sets the error flag.
  while (arrays < 100 && !ctx.stack_overflow) {
    feed(PDFTOKEN_START_ARRAY);
    ++arrays;
  }
  EXPECT_EQ(ctx.syntax_error, 0);
  EXPECT_EQ(arrays, 49);
  EXPECT_EQ(ctx.stack_overflow, 1);
  EXPECT_EQ(ctx.error, 1);
  free_grammar_parser(grammar);
  destroy_parse_context(&ctx);
}

// Every allocation of a parse can fail: the parse then fails with an out-of-memory or parse
// message, never crashes, and leaves nothing allocated.
TEST_F(parser_test, EveryAllocationFailureOfAParseIsReported) {
  const std::string object =
      "9 0 obj << /A [1 2.5 (x) /N true false null 3 0 R] /B << /C <41> >> /Length 3 >> "
      "stream\nabc\nendstream endobj";
  const std::string table =
      "xref\n0 2\n0000000000 65535 f \n0000000015 00000 n \n4 1\n0000000020 00000 n \ntrailer";
  static const char content[] = "/P << /MCID 0 >> BDC [(a) 1 (b)] TJ";
  int successes = 0;
  // For n from 1 to 199, the n-th allocation of each of three parses is made to fail: an object
  // with a stream, an xref table, and two content operations. Once n passes the number of
  // allocations a parse makes, it succeeds and counts as a success.
  for (unsigned long n = 1; n < 200; ++n) {
    for (int what = 0; what < 3; ++what) {
      pdfFile* doc = load(what == 0 ? object : what == 1 ? table : "");
      if (what == 1) {
        // The table parse needs an xref table with room for objects 0 to 4.
        set_pdf_num_objects(doc, 5);
        init_xref(doc);
      }
      // The memory input is prepared before failure injection starts, so its allocations are not
      // counted against n.
      prepare_memory_input(doc, reinterpret_cast<const uint8_t*>(content), sizeof content - 1);
      pdf_clear_error();
      pdf_alloc_fail_at(n);
      int32_t status = what == 2 ? (run_csparser(doc) != 0 || run_csparser(doc) != 0)
                                 : run_parser(doc, nullptr, 0);
      // The parse reached the n-th allocation exactly when the count is at least n, and only then
      // did an allocation fail.
      bool failed_allocation = pdf_alloc_count() >= n;
      pdf_alloc_fail_at(0);
      // A failed allocation is never reported as success, and nothing else fails.
      EXPECT_EQ(status != 0, failed_allocation) << what << " " << n;
      if (status) {
        EXPECT_NE(pdf_get_error(nullptr), 0) << what << " " << n;
      }
      if (!failed_allocation) ++successes;
      // Every document is closed after each run, so any value a failed parse left allocated would
      // show up here.
      documents.clear();
    }
  }
  EXPECT_GT(successes, 0);
}

}  // namespace
