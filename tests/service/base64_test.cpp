/*
 * Tests the streaming base64 encoder and the decode helpers. The encode helper drives the encoder
 * as a chunked writer would: base64_encode_init cuts input_length to whole 3-byte groups and
 * computes output_size, then each chunk is encoded into a caller buffer while total_in and
 * total_out add up across calls. The decode side is checked for predicted size, validity of
 * alphabet and padding, and round trips of encoder output.
 */
#include "service/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Encodes data in chunks of chunk bytes (a multiple of 3), as the output sources do.
std::string encode(const std::string& data, uint32_t chunk) {
  base64_encoder encoder{};
  // init is given the chunk size, capped at the data size, so output_size is computed for the
  // largest chunk passed.
  encoder.input_length = std::min<uint32_t>(chunk, static_cast<uint32_t>(data.size()));
  EXPECT_EQ(base64_encode_init(&encoder), 0);
  // The extra 4 bytes cover one partial group: for 4072 bytes init cuts to 4071 and gives 5428,
  // but one call on all 4072 bytes writes 1358 groups, which is 5432 characters.
  std::vector<char> out(encoder.output_size + 4);
  std::string text;
  for (size_t offset = 0; offset < data.size(); offset += chunk) {
    encoder.input = reinterpret_cast<const uint8_t*>(data.data()) + offset;
    encoder.input_length = static_cast<uint32_t>(std::min<size_t>(chunk, data.size() - offset));
    encoder.output = out.data();
    // The size is reset on each call, and output_length then tells how much this chunk wrote.
    encoder.output_size = static_cast<uint32_t>(out.size());
    EXPECT_EQ(base64_encode(&encoder), 0);
    text.append(out.data(), encoder.output_length);
  }
  // The totals count every chunk, not only the last.
  EXPECT_EQ(encoder.total_in, data.size());
  EXPECT_EQ(encoder.total_out, text.size());
  return text;
}

// Lengths 1, 2 and 3 show two, one and no '=' characters; the last row checks high bytes and a
// zero byte.
TEST(Base64, KnownTexts) {
  struct {
    std::string in, out;
  } rows[] = {
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xff\xfe\x00", 3), "//4A"},
  };
  for (const auto& row : rows) EXPECT_EQ(encode(row.in, 3072), row.out) << row.in;
}

// Rows are given length, length after init, and output_size. Lengths are cut down to a multiple of
// 3, except that a length under 3 is kept, and output_size is 4 per started group: 4072 becomes
// 4071, 1357 groups, 5428. init leaves output null. A zero length, a null encoder, or encoding
// with no buffers all return 1.
TEST(Base64, InitCutsToWholeGroups) {
  struct {
    uint32_t length, cut, size;
  } rows[] = {{1, 1, 4}, {3, 3, 4}, {4, 3, 4}, {3072, 3072, 4096}, {4072, 4071, 5428}};
  for (const auto& row : rows) {
    base64_encoder encoder{};
    encoder.input_length = row.length;
    ASSERT_EQ(base64_encode_init(&encoder), 0);
    EXPECT_EQ(encoder.input_length, row.cut);
    EXPECT_EQ(encoder.output_size, row.size);
    EXPECT_EQ(encoder.output, nullptr);
  }
  base64_encoder empty{};
  EXPECT_EQ(base64_encode_init(&empty), 1);
  EXPECT_EQ(base64_encode_init(nullptr), 1);
  EXPECT_EQ(base64_encode(&empty), 1);
}

// One call on all 4072 bytes must equal 3072-byte chunks, so no padding may appear between chunks.
TEST(Base64, ChunksEqualOneGo) {
  std::string data(3072 + 1000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + 3);
  EXPECT_EQ(encode(data, 3072), encode(data, static_cast<uint32_t>(data.size())));
}

// Four bytes need 8 characters, so 7 bytes of output is refused, and a null output is refused
// whatever size it claims.
TEST(Base64, RefusesAnOutputTooSmall) {
  const uint8_t bytes[] = {1, 2, 3, 4};
  char out[7];
  base64_encoder encoder{bytes, 4, out, sizeof out, 0, 0, 0};
  EXPECT_EQ(base64_encode(&encoder), 1);
  encoder.output = nullptr;
  encoder.output_size = 100;
  EXPECT_EQ(base64_encode(&encoder), 1);
}

// size is the decoded count: 8 characters hold 6 bytes, less 2 for the two '=', which gives 4.
// length and padding are optional and may be null; a null text, size or error buffer returns 1.
TEST(Base64, DecodeSize) {
  char error[512];
  long size = -1, length = -1;
  int padding = -1;
  ASSERT_EQ(decode_base64_size("Zm9vYg==", &size, &length, &padding, error), 0);
  EXPECT_EQ(size, 4);
  EXPECT_EQ(padding, 2);
  EXPECT_EQ(length, 8);
  ASSERT_EQ(decode_base64_size("Zm9vYmE=", &size, nullptr, nullptr, error), 0);
  EXPECT_EQ(size, 5);
  ASSERT_EQ(decode_base64_size("Zm9vYmFy", &size, nullptr, &padding, error), 0);
  EXPECT_EQ(size, 6);
  EXPECT_EQ(padding, 0);

  struct {
    const char* text;
    const char* message;
  } rows[] = {
      {"Zm9vY", "decode_base64_size len 5 is not a multiple of 4"},
      {"Zm9", "decode_base64_size len < 4"},
      {nullptr, "decode_base64_size base64 == NULL || size == NULL"},
  };
  for (const auto& row : rows) {
    size = -1;
    EXPECT_EQ(decode_base64_size(row.text, &size, nullptr, nullptr, error), 1);
    EXPECT_STREQ(error, row.message);
  }
  EXPECT_EQ(decode_base64_size("Zm9v", nullptr, nullptr, nullptr, error), 1);
  EXPECT_EQ(decode_base64_size("Zm9v", &size, nullptr, nullptr, nullptr), 1);
}

// Valid text is a non-zero multiple of 4 characters from the alphabet with '+' and '/', with '='
// only as one or two final characters.
TEST(Base64, Validity) {
  struct {
    const char* text;
    int valid;
  } rows[] = {
      {"Zm9vYmFy", 1}, {"Zm9vYg==", 1}, {"Zm9vYmE=", 1}, {"ab+/", 1}, {"Zm9vYmF!", 0},
      {"Zm9v.mFy", 0}, {"Zm=vYmFy", 0}, {"Zm9vY===", 0}, {"====", 0}, {"Zm9", 0},
      {"Zm9vY", 0},    {"", 0},         {nullptr, 0},
  };
  for (const auto& row : rows)
    EXPECT_EQ(is_valid_base64(row.text), row.valid) << (row.text ? row.text : "NULL");
}

// Lengths 1 to 5 cover each padding case; the 0xAA fill shows that every byte of the output was
// written.
TEST(Base64, DecodesWhatTheEncoderWrites) {
  std::string data(1000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13 + 5);
  for (size_t size : {size_t{1}, size_t{2}, size_t{3}, size_t{4}, size_t{5}, size_t{1000}}) {
    std::string text = encode(data.substr(0, size), 3072);
    std::vector<uint8_t> out(size, 0xAA);
    long length = -1;
    ASSERT_EQ(decode_base64(text.c_str(), out.data(), &length), 0) << text;
    EXPECT_EQ(length, static_cast<long>(size));
    EXPECT_EQ(std::string(out.begin(), out.end()), data.substr(0, size));
  }
}

// A refused text must return 1 and leave length at -1; the cases are a wrong length, '=' in the
// middle, text after padding, three pads, a space, an empty string and null.
TEST(Base64, DecodeTable) {
  struct {
    const char* text;
    const char* bytes;  // nullptr: refused
  } rows[] = {
      {"QUJDREVG", "ABCDEF"}, {"QUJDREU=", "ABCDE"}, {"QUJDRA==", "ABCD"},
      {"QUJDREV", nullptr},   {"QUJD=EVG", nullptr}, {"QUJDRE==QUJD", nullptr},
      {"QUJDR===", nullptr},  {"QUJD REV", nullptr}, {"", nullptr},
      {nullptr, nullptr},
  };
  for (const auto& row : rows) {
    uint8_t out[16] = {};
    long length = -1;
    int rc = decode_base64(row.text, out, &length);
    if (row.bytes == nullptr) {
      EXPECT_EQ(rc, 1) << (row.text ? row.text : "NULL");
      EXPECT_EQ(length, -1);
    } else {
      ASSERT_EQ(rc, 0) << row.text;
      EXPECT_EQ(std::string(reinterpret_cast<char*>(out), static_cast<size_t>(length)), row.bytes);
    }
  }
}

}  // namespace
