#include "service/json/json_writer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "service/api_response.h"
#include "service/json/response_buffer.h"
#include "service/mem_cache.h"
#include "tests/json/test_allocator.h"

namespace {

// Collects the stream writer's output; fails every call from fail_from on.
struct sink {
  std::string text;
  int calls = 0;
  // At -1 the sink never fails; otherwise calls counts only armed calls, so fail_from 2 lets two
  // writes through and fails the third and all later ones.
  int fail_from = -1;

  static int write_text(const char* piece, void* user) {
    auto* s = static_cast<sink*>(user);
    if (s->fail_from >= 0 && ++s->calls > s->fail_from) return -1;
    s->text += piece;
    return 0;
  }
  static int write_char(int byte, void* user) {
    auto* s = static_cast<sink*>(user);
    if (s->fail_from >= 0 && ++s->calls > s->fail_from) return -1;
    s->text += static_cast<char>(byte);
    // A written character returns 1 here and a written text 0; failure is -1 from both.
    return 1;
  }
};

struct stream_fixture {
  failing_allocator heap;
  c_to_json_context ctx{};
  c_to_json_output out{};
  sink target;

  // The allocator must be set before c_to_json_init, which sizes the nesting stack for 10 levels.
  stream_fixture() {
    ctx.allocator = &heap;
    EXPECT_EQ(c_to_json_init(&ctx, 10), 0);
    out.user = &target;
    out.write_text = sink::write_text;
    out.write_char = sink::write_char;
    out.format = c_to_json_default_format_table();
    out.allocator = &heap;
  }
  // The output is released before the context is freed, returning any scratch the writer
  // allocated.
  ~stream_fixture() {
    c_to_json_output_release(&out);
    c_to_json_free(&ctx);
  }
};

std::string escaped(const std::string& text) {
  // Fills with 0xFF so a byte the escape leaves unwritten shows, then expects json_escape to write
  // exactly the measured length; for a"b the measure is 4 and the buffer 5, the last byte for the
  // terminator.
  std::string out(json_escaped_length(text.c_str(), nullptr) + 1, '\xff');
  size_t written = json_escape(out.data(), text.c_str());
  EXPECT_EQ(written + 1, out.size()) << text;
  out.resize(written);
  return out;
}

// Output is compact; c_to_json_member and c_to_json_element place the commas, a double prints with
// six decimals, raw text goes in unchanged, and a null string writes null.
TEST(JsonWriter, CompactObjectsAndArrays) {
  stream_fixture f;
  c_to_json_begin_object(&f.ctx, &f.out);
  c_to_json_member(&f.ctx, &f.out, "a");
  c_to_json_int(&f.ctx, &f.out, 1);
  c_to_json_member(&f.ctx, &f.out, "b");
  c_to_json_string(&f.ctx, &f.out, "x");
  c_to_json_member(&f.ctx, &f.out, "list");
  c_to_json_begin_array(&f.ctx, &f.out);
  c_to_json_element(&f.ctx, &f.out);
  c_to_json_bool(&f.ctx, &f.out, true);
  c_to_json_element(&f.ctx, &f.out);
  c_to_json_double(&f.ctx, &f.out, 0.5);
  c_to_json_element(&f.ctx, &f.out);
  c_to_json_long(&f.ctx, &f.out, -1234567890123L);
  c_to_json_element(&f.ctx, &f.out);
  c_to_json_begin_object(&f.ctx, &f.out);
  c_to_json_end_object(&f.ctx, &f.out);
  c_to_json_element(&f.ctx, &f.out);
  c_to_json_begin_array(&f.ctx, &f.out);
  c_to_json_end_array(&f.ctx, &f.out);
  c_to_json_element(&f.ctx, &f.out);
  c_to_json_raw(&f.ctx, &f.out, "{\"pre\":1}");
  c_to_json_end_array(&f.ctx, &f.out);
  c_to_json_member(&f.ctx, &f.out, "none");
  c_to_json_string(&f.ctx, &f.out, nullptr);
  EXPECT_EQ(c_to_json_end_object(&f.ctx, &f.out), 0);
  EXPECT_EQ(f.target.text,
            "{\"a\":1,\"b\":\"x\",\"list\":[true,0.500000,-1234567890123,{},[],"
            "{\"pre\":1}],\"none\":null}");
  EXPECT_EQ(f.ctx.error, 0);
  // With every container closed the nesting index is back at 0.
  EXPECT_EQ(f.ctx.top, 0);
}

TEST(JsonWriter, DeepNestingGrowsTheCounts) {
  stream_fixture f;
  // 40 levels exceed the 10 the context was built with, so its stack must grow to hold at least 41
  // entries.
  for (int i = 0; i < 40; ++i) {
    c_to_json_begin_array(&f.ctx, &f.out);
    c_to_json_element(&f.ctx, &f.out);
  }
  c_to_json_int(&f.ctx, &f.out, 7);
  for (int i = 0; i < 40; ++i) c_to_json_end_array(&f.ctx, &f.out);
  EXPECT_EQ(f.target.text, std::string(40, '[') + "7" + std::string(40, ']'));
  EXPECT_GE(f.ctx.capacity, 41);
}

TEST(JsonWriter, Escaping) {
  struct {
    std::string in;
    std::string out;
  } rows[] = {
      {"plain 'text' / 123", "plain 'text' / 123"},
      {"q\" b\\ t\t \x07 \x0b \x7f", "q\\\" b\\\\ t\\t \\u0007 \\u000B \x7f"},
      {"\b\f\n\r", "\\b\\f\\n\\r"},
  };
  for (const auto& row : rows) {
    int needs = -1;
    // needs reports 1 only when the escaped form differs from the input.
    json_escaped_length(row.in.c_str(), &needs);
    EXPECT_EQ(needs, row.out != row.in ? 1 : 0) << row.in;
    EXPECT_EQ(escaped(row.in), row.out) << row.in;
  }
}

TEST(JsonWriter, EscapedLengthMatchesForEveryByte) {
  std::string text;
  // Every lead byte from 1 to 255 is paired with ASCII, continuation and lead bytes, so escaped()
  // checks the measured length against the written one for each, and all output must be printable
  // ASCII.
  for (int b = 1; b < 256; ++b) {
    for (int c : {0x41, 0x80, 0x9F, 0xBF, 0xC3})
      text += std::string{static_cast<char>(b), static_cast<char>(c)};
  }
  std::string out = escaped(text);
  for (char c : out)
    EXPECT_TRUE(static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) <= 0x7F)
        << static_cast<int>(c);
}

TEST(JsonWriter, FailedCallbackStopsOutputAndErrorStays) {
  // fail_from 0 to 5 fails the sink at each write of the first three calls; after the failure no
  // later call may reach the sink, and the recorded error must not change.
  for (int fail_from = 0; fail_from < 6; ++fail_from) {
    stream_fixture f;
    f.target.fail_from = fail_from;
    c_to_json_begin_object(&f.ctx, &f.out);
    c_to_json_member(&f.ctx, &f.out, "k");
    c_to_json_int(&f.ctx, &f.out, 1);
    int error = f.ctx.error;
    EXPECT_NE(error, 0) << fail_from;
    std::string before = f.target.text;
    int calls = f.target.calls;
    c_to_json_member(&f.ctx, &f.out, "more");
    c_to_json_string(&f.ctx, &f.out, "\xC3\xA9");
    c_to_json_end_object(&f.ctx, &f.out);
    EXPECT_EQ(f.target.text, before) << fail_from;
    EXPECT_EQ(f.target.calls, calls) << fail_from;
    EXPECT_EQ(f.ctx.error, error) << fail_from;
  }
  stream_fixture f;
  f.target.fail_from = 0;
  // When the very first write fails, the call itself returns CJ_OUTPUT_FAILED and later calls keep
  // that error.
  EXPECT_EQ(c_to_json_begin_object(&f.ctx, &f.out), CJ_OUTPUT_FAILED);
  c_to_json_int(&f.ctx, &f.out, 1);
  EXPECT_EQ(f.ctx.error, CJ_OUTPUT_FAILED);
}

TEST(JsonWriter, ScratchHandedInIsReplacedNotReallocated) {
  failing_allocator heap;
  mem_cache* cache = mem_cache_create(4096, 1024, 0);
  buffer_allocator buffers;
  json_allocator_init(&buffers);
  response_buffer* rb = response_buffer_init(&buffers, 10240, nullptr);
  ASSERT_NE(rb, nullptr);

  api_response response{};
  response.json.allocator = &heap;
  ASSERT_EQ(c_to_json_init(&response.json, 10), 0);
  // Fields in order: the response buffer as user, its two writers, the format table, a 1024-byte
  // scratch from the cache with its size, the allocator, and scratch_owned false since the cache
  // owns that block.
  response.json_output = c_to_json_output{rb,
                                          response_buffer_string_writer(),
                                          response_buffer_char_writer(),
                                          c_to_json_default_format_table(),
                                          static_cast<char*>(mem_cache_alloc(cache, 1024)),
                                          1024,
                                          &heap,
                                          0,
                                          false};
  // 1400 escaped bytes do not fit the 1024-byte scratch, so the writer must take a new block of
  // its own from the heap, marked owned and reported as 1408 bytes, and leave the cache's block
  // alone.
  std::string long_text(700, '\t');  // 1400 bytes escaped
  c_to_json_begin_object(&response.json, &response.json_output);
  c_to_json_member(&response.json, &response.json_output, "text");
  c_to_json_string(&response.json, &response.json_output, long_text.c_str());
  c_to_json_end_object(&response.json, &response.json_output);
  EXPECT_EQ(response.json.error, 0);
  EXPECT_TRUE(response.json_output.scratch_owned);
  EXPECT_EQ(response.json_output.scratch_size, 1408u);
  // The total is read before terminating, since terminating adds the zero byte to it.
  uint32_t length = response_buffer_total(rb);
  ASSERT_EQ(response_buffer_terminate(rb, false), 0);
  std::string expected = "{\"text\":\"";
  for (int i = 0; i < 700; ++i) expected += "\\t";
  expected += "\"}";
  EXPECT_EQ(length, expected.size());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(response_buffer_data(rb))), expected);

  c_to_json_output_release(&response.json_output);
  c_to_json_free(&response.json);
  response_buffer_free(rb);
  mem_cache_free(cache);  // the handed-in scratch dies with its cache
}

TEST(JsonWriter, ScratchFailureGivesNoMemory) {
  stream_fixture f;
  f.heap.fail_at = f.heap.requests + 1;
  // The failed scratch allocation returns CJ_NO_MEMORY from the call, the context records
  // CJ_WRITE_FAILED, and not even the opening quote reaches the sink.
  EXPECT_EQ(c_to_json_string(&f.ctx, &f.out, "needs\tescaping"), CJ_NO_MEMORY);
  EXPECT_EQ(f.ctx.error, CJ_WRITE_FAILED);
  EXPECT_EQ(f.target.text, "");
}

TEST(JsonWriter, InitChecksItsArguments) {
  // A null context or one without an allocator gives CJ_INVALID, and the latter records it in
  // error.
  EXPECT_EQ(c_to_json_init(nullptr, 4), CJ_INVALID);
  c_to_json_context ctx{};
  EXPECT_EQ(c_to_json_init(&ctx, 4), CJ_INVALID);
  EXPECT_EQ(ctx.error, CJ_INVALID);
  failing_allocator heap;
  heap.fail_at = 1;
  ctx.allocator = &heap;
  // With the first request failing, init reports CJ_NO_MEMORY; afterwards a capacity of 0 is
  // raised to 8, and freeing sets top to -1.
  EXPECT_EQ(c_to_json_init(&ctx, 0), CJ_NO_MEMORY);
  heap.fail_at = -1;
  EXPECT_EQ(c_to_json_init(&ctx, 0), 0);
  EXPECT_EQ(ctx.capacity, 8);
  c_to_json_free(&ctx);
  EXPECT_EQ(ctx.top, -1);
}

// The pulse builders' protocol: measure, allocate exactly, write.
std::string two_pass(const char* text, long number) {
  json_allocator heap;
  json_allocator_init(&heap);
  c_to_json_context ctx{};
  ctx.allocator = &heap;
  c_to_json_init(&ctx, 10);
  c_to_json_buffer buf{};
  buf.format = c_to_json_default_format_table();
  // The fixed lengths of the format pieces are worked out once, before either pass.
  c_to_json_format_lengths(&buf);
  std::string result;
  std::string storage;
  for (int pass = 0; pass < 2; ++pass) {
    // The first pass runs with no output and only sums buf.total; the second gets exactly that
    // many bytes, filled with 0xEE so a byte left unwritten shows.
    if (pass == 1) {
      storage.assign(buf.total, '\xee');
      buf.output = storage.data();
    }
    c_to_json_buf_begin(&ctx, &buf);
    c_to_json_buf_begin_object(&ctx, &buf);
    c_to_json_buf_member(&ctx, &buf, "method");
    c_to_json_buf_string(&ctx, &buf, text);
    c_to_json_buf_member(&ctx, &buf, "count");
    c_to_json_buf_int(&ctx, &buf, static_cast<int>(number));
    c_to_json_buf_member(&ctx, &buf, "bytes");
    c_to_json_buf_long(&ctx, &buf, number);
    c_to_json_buf_member(&ctx, &buf, "appref");
    c_to_json_buf_string(&ctx, &buf, nullptr);
    c_to_json_buf_end_object(&ctx, &buf);
    c_to_json_buf_end(&ctx, &buf);
  }
  EXPECT_EQ(ctx.error, 0);
  size_t written = static_cast<size_t>(buf.position - buf.output);
  // The terminator is counted in the measure but not in the position, so written is one less than
  // total.
  EXPECT_EQ(written + 1, buf.total) << text;  // measured exactly, terminator included
  EXPECT_EQ(storage.back(), '\0');
  c_to_json_free(&ctx);
  return std::string(storage.c_str());
}

TEST(JsonWriter, TwoPassMeasuresExactly) {
  EXPECT_EQ(two_pass("scan", 3), "{\"method\":\"scan\",\"count\":3,\"bytes\":3,\"appref\":null}");
  EXPECT_EQ(two_pass("caf\xC3\xA9 \"\xF0\x9F\x98\x80\" end\xF0", -1234567),
            "{\"method\":\"caf\\u00E9 \\\"\\uD83D\\uDE00\\\" end\\uFFFD\",\"count\":-1234567,"
            "\"bytes\":-1234567,\"appref\":null}");
  EXPECT_EQ(two_pass("", 0), "{\"method\":\"\",\"count\":0,\"bytes\":0,\"appref\":null}");
}

// A text's bytes as the writers read them (a file name is bytes, not necessarily UTF-8).
struct utf8_row {
  std::string in;
  std::string out;  // the JSON string's body
};

// Each row's output is the JSON string's body, and the same row runs through json_escape, the
// streaming writer and both passes of the buffer writer.
const utf8_row k_utf8_rows[] = {
    // Well-formed: every character kept, the smallest and largest of each length among them.
    {"\xC2\x80", "\\u0080"},
    {"\xC3\xA9", "\\u00E9"},
    {"\xD0\x96", "\\u0416"},
    {"\xDF\xBF", "\\u07FF"},
    {"\xE0\xA0\x80", "\\u0800"},
    {"\xE2\x82\xAC", "\\u20AC"},
    {"\xED\x9F\xBF", "\\uD7FF"},
    {"\xEE\x80\x80", "\\uE000"},
    {"\xEF\xBF\xBD", "\\uFFFD"},
    {"\xEF\xBF\xBF", "\\uFFFF"},
    {"\xF0\x90\x80\x80", "\\uD800\\uDC00"},
    {"\xF0\x9F\x98\x80", "\\uD83D\\uDE00"},
    {"\xF4\x8F\xBF\xBF", "\\uDBFF\\uDFFF"},
    // Overlong forms: C0 and C1 begin nothing, E0 and F0 take no second byte that makes one.
    {"over\xC0\xAF.png", "over\\uFFFD\\uFFFD.png"},
    {"\xC1\xBF", "\\uFFFD\\uFFFD"},
    {"\xE0\x9F\xBF", "\\uFFFD\\uFFFD\\uFFFD"},
    {"\xF0\x80\x80\x41", "\\uFFFD\\uFFFD\\uFFFDA"},
    // Bytes that never appear in UTF-8.
    {"\xFF\xFE", "\\uFFFD\\uFFFD"},
    {"\xF5\x80", "\\uFFFD\\uFFFD"},
    // Surrogates and code points above U+10FFFF.
    {"\xED\xA0\x80", "\\uFFFD\\uFFFD\\uFFFD"},
    {"\xED\xBF\xBF", "\\uFFFD\\uFFFD\\uFFFD"},
    {"\xF4\x90\x80\x80", "\\uFFFD\\uFFFD\\uFFFD\\uFFFD"},
    // Stray continuation bytes: one each.
    {"\x80", "\\uFFFD"},
    {"\x80z", "\\uFFFDz"},
    {"\x80\xBF", "\\uFFFD\\uFFFD"},
    // Cut sequences: one for the whole start, and what follows stays.
    {"cut\xE2\x82", "cut\\uFFFD"},
    {"end\xF0", "end\\uFFFD"},
    {"\xC3"
     "AB",
     "\\uFFFDAB"},
    {"\xE2"
     "a\xC3\xA9",
     "\\uFFFDa\\u00E9"},
    {"\xF0\x9F"
     "xyz",
     "\\uFFFDxyz"},
    {"\xF1\x80\x80\xE1\x80", "\\uFFFD\\uFFFD"},
    // The Unicode standard's own example of maximal subparts.
    {"a\xF1\x80\x80\xE1\x80\xC2"
     "b\x80"
     "c\x80\xBF"
     "d",
     "a\\uFFFD\\uFFFD\\uFFFDb\\uFFFDc\\uFFFD\\uFFFDd"},
    // A path mixing ASCII, escapes, characters and bytes that are not UTF-8.
    {"/home/me/caf\xC3\xA9 \"\xFF\"\t\xE2\x82\xAC\xED\xA0\x80.png",
     "/home/me/caf\\u00E9 \\\"\\uFFFD\\\"\\t\\u20AC\\uFFFD\\uFFFD\\uFFFD.png"},
};

// Spells each byte as two hex digits and a space, "C3 A9 " for é, so a failing row is traced by
// its bytes; the 4-byte buffer holds the digits, the space and the terminator.
std::string hex(const std::string& text) {
  std::string out;
  char byte[4];
  for (char c : text) {
    std::snprintf(byte, sizeof byte, "%02X ", static_cast<unsigned char>(c));
    out += byte;
  }
  return out;
}

TEST(JsonWriter, BothWritersReadTextsAsUtf8) {
  for (const utf8_row& row : k_utf8_rows) {
    SCOPED_TRACE(hex(row.in));
    EXPECT_EQ(escaped(row.in), row.out);
    stream_fixture f;
    EXPECT_EQ(c_to_json_string(&f.ctx, &f.out, row.in.c_str()), 0);
    EXPECT_EQ(f.target.text, "\"" + row.out + "\"");
    EXPECT_EQ(two_pass(row.in.c_str(), 1),
              "{\"method\":\"" + row.out + "\",\"count\":1,\"bytes\":1,\"appref\":null}");
  }
}

TEST(JsonWriter, FormatLengths) {
  c_to_json_buffer buf{};
  buf.format = c_to_json_default_format_table();
  c_to_json_format_lengths(&buf);
  EXPECT_EQ(buf.lengths[CJ_OBJECT_OPEN], 1u);
  EXPECT_EQ(buf.lengths[CJ_BEFORE_FIRST_MEMBER], 0u);
  // A length of 0 marks a piece whose width depends on its value and is measured each time it is
  // written.
  EXPECT_EQ(buf.lengths[CJ_INT_FORMAT], 0u);  // 1 and 100 differ in length
  EXPECT_EQ(buf.lengths[CJ_DOUBLE_FORMAT], 0u);
}

TEST(JsonWriter, WritingPassCannotOverrunTheBuffer) {
  json_allocator heap;
  json_allocator_init(&heap);
  c_to_json_context ctx{};
  ctx.allocator = &heap;
  c_to_json_init(&ctx, 10);
  c_to_json_buffer buf{};
  buf.format = c_to_json_default_format_table();
  // total is set by hand to 8 bytes with no measuring pass, so the long key cannot fit; the writer
  // must record CJ_INVALID and keep its position inside the buffer.
  char storage[8];
  buf.output = storage;
  buf.total = sizeof storage;
  c_to_json_buf_begin(&ctx, &buf);
  c_to_json_buf_begin_object(&ctx, &buf);
  c_to_json_buf_member(&ctx, &buf, "a key longer than the buffer");
  EXPECT_EQ(ctx.error, CJ_INVALID);
  EXPECT_LT(static_cast<size_t>(buf.position - buf.output), sizeof storage);
  c_to_json_free(&ctx);
}

}  // namespace
