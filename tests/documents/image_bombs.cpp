#include "tests/documents/image_bombs.h"

#include <zlib.h>

#include <string>

namespace bombs {

namespace {

void put_be32(bytes& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

void put_le16(bytes& out, uint32_t value) {
  out.push_back(static_cast<uint8_t>(value));
  out.push_back(static_cast<uint8_t>(value >> 8));
}

void put_le32(bytes& out, uint32_t value) {
  put_le16(out, value & 0xFFFF);
  put_le16(out, value >> 16);
}

// Bits of a deflate stream, first bit in the lowest bit of each byte.
class bit_writer {
 public:
  explicit bit_writer(bytes& out) : out_(out) {}
  // value's count low bits, lowest first (header fields, extra bits).
  void bits(uint32_t value, int count) {
    for (int i = 0; i < count; ++i) bit((value >> i) & 1);
  }
  // A Huffman code of that length, highest bit first.
  void code(uint32_t value, int length) {
    for (int i = length - 1; i >= 0; --i) bit((value >> i) & 1);
  }
  // count zero bits at once.
  void zeros(uint64_t count) {
    used_ += count;
    out_.resize(start_ + static_cast<size_t>((used_ + 7) / 8), 0);
  }
  void mark_start() { start_ = out_.size(); }

 private:
  void bit(uint32_t value) {
    if (used_ % 8 == 0) out_.push_back(0);
    if (value != 0) out_.back() = static_cast<uint8_t>(out_.back() | 1u << (used_ % 8));
    ++used_;
  }
  bytes& out_;
  size_t start_ = 0;
  uint64_t used_ = 0;
};

// A zlib stream of count zero bytes in one dynamic block whose codes say little else: literal 0
// and the end of the block in two bits, "258 bytes again" and distance 1 in one bit each. After
// one literal 0 every 258 bytes cost two zero bits.
bytes zeros_zlib(uint64_t count) {
  bytes out = {0x78, 0x01};
  bit_writer writer(out);
  writer.mark_start();
  writer.bits(1, 1);   // the last block
  writer.bits(2, 2);   // dynamic codes
  writer.bits(29, 5);  // 286 literal/length codes
  writer.bits(0, 5);   // 1 distance code
  writer.bits(14, 4);  // 18 code length codes
  // Code lengths of the code length alphabet, in its order 16 17 18 0 8 7 9 6 10 5 11 4 12 3 13
  // 2 14 1: 18 (a run of zeros) one bit, 1 and 2 two bits.
  const int order_lengths[18] = {0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 2};
  for (int length : order_lengths) writer.bits(static_cast<uint32_t>(length), 3);
  // Their codes: 18 is 0, 1 is 10, 2 is 11.
  auto length_1 = [&] { writer.code(2, 2); };
  auto length_2 = [&] { writer.code(3, 2); };
  auto zero_run = [&](uint32_t run) {
    writer.code(0, 1);
    writer.bits(run - 11, 7);
  };
  length_2();  // literal 0
  zero_run(138);
  zero_run(117);  // literals 1 to 255
  length_2();     // end of block
  zero_run(28);   // lengths 257 to 284
  length_1();     // length 258
  length_1();     // distance 1
  // Literal/length codes: 285 is 0, literal 0 is 10, the end of block 11; distance 1 is 0.
  auto literal_zero = [&] { writer.code(2, 2); };
  literal_zero();
  uint64_t left = count - 1;
  writer.zeros(left / 258 * 2);
  for (uint64_t i = 0; i < left % 258; ++i) literal_zero();
  writer.code(3, 2);
  // Adler-32 of zeros: the sum stays 1, the second sum counts the bytes.
  put_be32(out, static_cast<uint32_t>((count % 65521) << 16 | 1));
  return out;
}

void png_chunk(bytes& out, const char* type, const bytes& data) {
  put_be32(out, static_cast<uint32_t>(data.size()));
  size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  uLong crc = crc32(0, out.data() + start, static_cast<uInt>(out.size() - start));
  put_be32(out, static_cast<uint32_t>(crc));
}

}  // namespace

bytes png(uint32_t width, uint32_t height, bool colour, bool whole) {
  bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  bytes header;
  put_be32(header, width);
  put_be32(header, height);
  header.push_back(8);                // bits per sample
  header.push_back(colour ? 2 : 0);   // RGB or gray
  header.insert(header.end(), 3, 0);  // deflate, adaptive filters, not interlaced
  png_chunk(out, "IHDR", header);
  // Each row: its filter byte, then its samples.
  uint64_t row = 1 + uint64_t{width} * (colour ? 3 : 1);
  bytes data = zeros_zlib(row * height);
  if (!whole && data.size() > 4096) data.resize(4096);
  png_chunk(out, "IDAT", data);
  png_chunk(out, "IEND", {});
  return out;
}

bytes jpeg(uint16_t width, uint16_t height, uint32_t made_width, uint32_t made_height) {
  bytes data = fixtures::make_jpeg(made_width, made_height);
  size_t frame = fixtures::find_marker(data, 0xC0);
  if (frame == std::string::npos) return {};
  // Marker, length, precision, then height and width.
  data[frame + 5] = static_cast<uint8_t>(height >> 8);
  data[frame + 6] = static_cast<uint8_t>(height);
  data[frame + 7] = static_cast<uint8_t>(width >> 8);
  data[frame + 8] = static_cast<uint8_t>(width);
  return data;
}

fixtures::page tiff_page(uint32_t width, uint32_t height) {
  fixtures::page page;
  page.tags = {{256, 4, {width}}, {257, 4, {height}}, {258, 3, {8, 8, 8}}, {259, 3, {1}},
               {262, 3, {2}},     {277, 3, {3}},      {278, 4, {height}}};
  page.strips = {bytes(16, 0)};
  return page;
}

bytes gif(uint16_t width, uint16_t height, int frames) {
  bytes out = {'G', 'I', 'F', '8', '9', 'a'};
  put_le16(out, width);
  put_le16(out, height);
  out.insert(out.end(), {0x80, 0, 0});  // a table of two colours
  out.insert(out.end(), {0, 0, 0, 255, 255, 255});
  for (int i = 0; i < frames; ++i) {
    out.push_back(0x2C);
    put_le16(out, 0);
    put_le16(out, 0);
    put_le16(out, width);
    put_le16(out, height);
    out.push_back(0);
    // Code size 2, then a clear code and pixels of colour 0 in one block.
    out.insert(out.end(), {2, 2, 0x44, 0x01, 0});
  }
  out.push_back(0x3B);
  return out;
}

bytes bmp(int32_t width, int32_t height) {
  bytes out = {'B', 'M'};
  put_le32(out, 54);
  put_le32(out, 0);
  put_le32(out, 54);  // where the pixels would begin
  put_le32(out, 40);
  put_le32(out, static_cast<uint32_t>(width));
  put_le32(out, static_cast<uint32_t>(height));
  put_le16(out, 1);
  put_le16(out, 24);
  out.insert(out.end(), 24, 0);
  return out;
}

bytes ppm(uint32_t width, uint32_t height) {
  std::string head = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
  bytes out(head.begin(), head.end());
  out.insert(out.end(), 30, 0x7F);
  return out;
}

std::string refusal(const std::string& size, int depth, const std::string& decoded) {
  return "image too large to decode: " + size + " pixels at depth " + std::to_string(depth) +
         " take " + decoded + " bytes, more than the 1073741824 allowed";
}

}  // namespace bombs
