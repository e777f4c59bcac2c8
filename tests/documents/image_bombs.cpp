#include "tests/documents/image_bombs.h"

#include <zlib.h>

#include <algorithm>
#include <string>
#include <vector>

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
  return png_of(colour ? png_kind::rgb : png_kind::gray, width, height, whole);
}

bytes png_of(png_kind kind, uint32_t width, uint32_t height, bool whole, int damaged_chunks) {
  struct form {
    uint8_t type, depth, channels;
  };
  form f = kind == png_kind::gray         ? form{0, 8, 1}
           : kind == png_kind::rgb        ? form{2, 8, 3}
           : kind == png_kind::palette    ? form{3, 8, 1}
           : kind == png_kind::rgba       ? form{6, 8, 4}
           : kind == png_kind::gray_alpha ? form{4, 8, 2}
                                          : form{0, 1, 1};
  bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  bytes header;
  put_be32(header, width);
  put_be32(header, height);
  header.push_back(f.depth);
  header.push_back(f.type);
  header.insert(header.end(), 3, 0);  // deflate, adaptive filters, not interlaced
  png_chunk(out, "IHDR", header);
  for (int i = 0; i < damaged_chunks; ++i) {
    png_chunk(out, "tEXt", {'N', 'o', 't', 'e', 0, 'x'});
    out.back() ^= 0xFF;
  }
  if (kind == png_kind::palette)  // red first: every pixel is red
    png_chunk(out, "PLTE", {255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255});
  if (kind == png_kind::bitonal_transparent) png_chunk(out, "tRNS", {0, 0});
  // Each row: its filter byte, then its samples.
  uint64_t row = 1 + (uint64_t{width} * f.channels * f.depth + 7) / 8;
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

bytes gif_whole(uint16_t width, uint16_t height) {
  bytes out = {'G', 'I', 'F', '8', '9', 'a'};
  put_le16(out, width);
  put_le16(out, height);
  out.insert(out.end(), {0xF7, 0, 0});  // a table of 256 colours
  for (int i = 0; i < 256; ++i)
    out.insert(out.end(), {static_cast<uint8_t>(i), static_cast<uint8_t>(255 - i),
                           static_cast<uint8_t>(i * 7)});
  out.push_back(0x2C);
  put_le16(out, 0);
  put_le16(out, 0);
  put_le16(out, width);
  put_le16(out, height);
  out.push_back(0);
  out.push_back(8);  // the smallest code size
  // Every pixel is colour 0. The codes are those giflib writes: the longest run of zeros the
  // table holds, each code adding a run one longer; a full table is cleared.
  constexpr uint32_t k_clear = 256, k_end = 257, k_full = 4095;
  bytes codes;
  uint32_t held = 0, held_bits = 0, width_bits = 9, next_code = 258, limit = 512;
  auto emit = [&](uint32_t code) {
    held |= code << held_bits;
    held_bits += width_bits;
    while (held_bits >= 8) {
      codes.push_back(static_cast<uint8_t>(held));
      held >>= 8;
      held_bits -= 8;
    }
    if (next_code >= limit && code <= k_full) limit = 1u << ++width_bits;
  };
  std::vector<uint32_t> code_of_run(k_full + 2, 0);  // run length -> its code (runs of 2 on)
  auto code_for = [&](uint64_t run) { return run == 1 ? 0u : code_of_run[run]; };
  uint64_t longest = 1;
  uint64_t left = uint64_t{width} * height - 1;
  uint64_t run = 1;
  emit(k_clear);
  while (left > 0) {
    uint64_t longer = std::min<uint64_t>(longest - run, left);
    run += longer;
    left -= longer;
    if (left == 0) break;
    emit(code_for(run));
    if (next_code >= k_full) {
      emit(k_clear);
      next_code = 258;
      width_bits = 9;
      limit = 512;
      longest = 1;
    } else {
      code_of_run[run + 1] = next_code++;
      longest = run + 1;
    }
    run = 1;
    left -= 1;
  }
  emit(code_for(run));
  emit(k_end);
  if (held_bits > 0) codes.push_back(static_cast<uint8_t>(held));
  for (size_t at = 0; at < codes.size(); at += 255) {
    size_t size = std::min<size_t>(255, codes.size() - at);
    out.push_back(static_cast<uint8_t>(size));
    out.insert(out.end(), codes.begin() + static_cast<std::ptrdiff_t>(at),
               codes.begin() + static_cast<std::ptrdiff_t>(at + size));
  }
  out.push_back(0);
  out.push_back(0x3B);
  return out;
}

namespace {

void put_be16(bytes& out, uint32_t value) {
  out.push_back(static_cast<uint8_t>(value >> 8));
  out.push_back(static_cast<uint8_t>(value));
}

// Entropy-coded JPEG bits, highest first, a 0 stuffed after each 0xFF byte.
class jpeg_bits {
 public:
  explicit jpeg_bits(bytes& out) : out_(out) {}
  void put(uint32_t value, int count) {
    for (int i = count - 1; i >= 0; --i) bit((value >> i) & 1);
  }
  void zero_bits(uint64_t count) {
    while (count > 0 && used_ != 0) {
      bit(0);
      --count;
    }
    out_.resize(out_.size() + static_cast<size_t>(count / 8), 0);
    for (uint64_t i = 0; i < count % 8; ++i) bit(0);
  }
  // The last byte is filled with ones.
  void finish() {
    while (used_ != 0) bit(1);
  }

 private:
  void bit(uint32_t value) {
    byte_ = static_cast<uint8_t>(byte_ << 1 | value);
    if (++used_ < 8) return;
    out_.push_back(byte_);
    if (byte_ == 0xFF) out_.push_back(0);
    byte_ = 0;
    used_ = 0;
  }
  bytes& out_;
  uint8_t byte_ = 0;
  int used_ = 0;
};

void jpeg_segment(bytes& out, uint8_t marker, const bytes& body) {
  out.push_back(0xFF);
  out.push_back(marker);
  put_be16(out, static_cast<uint32_t>(body.size() + 2));
  out.insert(out.end(), body.begin(), body.end());
}

}  // namespace

bytes progressive_jpeg(uint16_t width, uint16_t height, size_t keep, int ac_scans) {
  bytes out = {0xFF, 0xD8};
  bytes tables = {0};
  tables.insert(tables.end(), 64, 1);
  jpeg_segment(out, 0xDB, tables);
  bytes frame = {8};
  put_be16(frame, height);
  put_be16(frame, width);
  frame.insert(frame.end(), {1, 1, 0x11, 0});
  jpeg_segment(out, 0xC2, frame);
  // DC: one code of one bit, difference 0. AC: runs of empty blocks, 2^r + r more bits, for r
  // 0 to 14, each a code of four bits.
  bytes dc = {0x00, 1};
  dc.insert(dc.end(), 15, 0);
  dc.push_back(0);
  jpeg_segment(out, 0xC4, dc);
  bytes ac = {0x10, 0, 0, 0, 15};
  ac.insert(ac.end(), 12, 0);
  for (uint8_t r = 0; r < 15; ++r) ac.push_back(static_cast<uint8_t>(r << 4));
  jpeg_segment(out, 0xC4, ac);
  uint64_t blocks = uint64_t{(width + 7u) / 8u} * ((height + 7u) / 8u);
  jpeg_segment(out, 0xDA, {1, 1, 0x00, 0, 0, 0});
  jpeg_bits dc_scan(out);
  dc_scan.zero_bits(blocks);
  dc_scan.finish();
  for (int scan = 0; scan < ac_scans; ++scan) {
    jpeg_segment(out, 0xDA, {1, 1, 0x00, 1, 63, 0});
    jpeg_bits ac_scan(out);
    for (uint64_t left = blocks; left > 0;) {
      uint32_t run = static_cast<uint32_t>(std::min<uint64_t>(left, 32767));
      int r = 0;
      while ((2u << r) <= run) ++r;
      ac_scan.put(static_cast<uint32_t>(r), 4);
      ac_scan.put(run - (1u << r), r);
      left -= run;
    }
    ac_scan.finish();
  }
  out.insert(out.end(), {0xFF, 0xD9});
  if (keep > 0 && keep < out.size()) out.resize(keep);
  return out;
}

bytes webp_lossless(uint32_t width, uint32_t height) {
  bytes stream;
  bit_writer writer(stream);
  writer.bits(0x2F, 8);
  writer.bits(width - 1, 14);
  writer.bits(height - 1, 14);
  writer.bits(0, 1);  // no alpha
  writer.bits(0, 3);  // version
  writer.bits(0, 1);  // no transform
  writer.bits(0, 1);  // no colour cache
  writer.bits(0, 1);  // one group of codes
  // Green, red, blue, alpha and distance: each a simple code of one symbol, which costs no bits.
  for (int code = 0; code < 5; ++code) {
    writer.bits(1, 1);
    writer.bits(0, 1);
    if (code == 3) {
      writer.bits(1, 1);
      writer.bits(255, 8);
    } else {
      writer.bits(0, 2);
    }
  }
  stream.insert(stream.end(), 32, 0);  // what the decoder's reader fetches ahead
  bytes out = {'R', 'I', 'F', 'F'};
  put_le32(out, static_cast<uint32_t>(12 + stream.size() + stream.size() % 2));
  out.insert(out.end(), {'W', 'E', 'B', 'P', 'V', 'P', '8', 'L'});
  put_le32(out, static_cast<uint32_t>(stream.size()));
  out.insert(out.end(), stream.begin(), stream.end());
  if (stream.size() % 2 != 0) out.push_back(0);
  return out;
}

bytes j2k_gray(uint32_t width, uint32_t height) {
  bytes out = {0xFF, 0x4F, 0xFF, 0x51};
  put_be16(out, 41);
  put_be16(out, 0);
  for (uint32_t value : {width, height, 0u, 0u, width, height, 0u, 0u}) put_be32(out, value);
  put_be16(out, 1);
  out.insert(out.end(), {7, 1, 1});  // 8-bit unsigned, not subsampled
  // One layer, no decomposition, 64 x 64 code blocks, the reversible transform; no quantisation.
  out.insert(out.end(), {0xFF, 0x52, 0, 12, 0, 0, 0, 1, 0, 0, 4, 4, 0, 1});
  out.insert(out.end(), {0xFF, 0x5C, 0, 4, 0x40, 0x40});
  out.insert(out.end(), {0xFF, 0x90, 0, 10, 0, 0});
  put_be32(out, 15);  // the tile part: this segment, the data marker and one empty packet
  out.insert(out.end(), {0, 1, 0xFF, 0x93, 0x00, 0xFF, 0xD9});
  return out;
}

bytes bigtiff_loop(bool to_first) {
  bytes out = {'I', 'I', 43, 0, 8, 0, 0, 0};
  auto put64 = [&out](uint64_t value) {
    put_le32(out, static_cast<uint32_t>(value));
    put_le32(out, static_cast<uint32_t>(value >> 32));
  };
  constexpr uint64_t k_first = 16, k_second = 212, k_strip = 408, k_bomb_strip = 472;
  put64(k_first);
  struct entry {
    uint16_t tag, type;
    uint64_t count, value;
  };
  auto directory = [&](const std::vector<entry>& entries, uint64_t next) {
    put64(entries.size());
    for (const entry& e : entries) {
      put_le16(out, e.tag);
      put_le16(out, e.type);
      put64(e.count);
      put64(e.value);
    }
    put64(next);
  };
  directory({{256, 4, 1, 8},
             {257, 4, 1, 8},
             {258, 3, 1, 8},
             {259, 3, 1, 1},
             {262, 3, 1, 1},
             {273, 4, 1, k_strip},
             {277, 3, 1, 1},
             {278, 4, 1, 8},
             {279, 4, 1, 64}},
            k_second);
  // Three SHORT values 8 lie in the entry's own eight bytes.
  directory({{256, 4, 1, 100000},
             {257, 4, 1, 100000},
             {258, 3, 3, 0x000800080008},
             {259, 3, 1, 1},
             {262, 3, 1, 2},
             {273, 4, 1, k_bomb_strip},
             {277, 3, 1, 3},
             {278, 4, 1, 100000},
             {279, 4, 1, 16}},
            to_first ? k_first : k_second);
  for (int i = 0; i < 64; ++i) out.push_back(static_cast<uint8_t>(i * 4));
  out.insert(out.end(), 16, 0);
  return out;
}

bytes bigtiff(const bytes& data, const std::vector<std::vector<big_entry>>& directories) {
  bytes out = {'I', 'I', 43, 0, 8, 0, 0, 0};
  auto put64 = [&out](uint64_t value) {
    put_le32(out, static_cast<uint32_t>(value));
    put_le32(out, static_cast<uint32_t>(value >> 32));
  };
  put64(16 + data.size());
  out.insert(out.end(), data.begin(), data.end());
  for (size_t d = 0; d < directories.size(); ++d) {
    const std::vector<big_entry>& entries = directories[d];
    put64(entries.size());
    for (const big_entry& e : entries) {
      put_le16(out, e.tag);
      put_le16(out, e.type);
      put64(e.count);
      put64(e.value);
    }
    put64(d + 1 < directories.size() ? out.size() + 8 : 0);
  }
  return out;
}

bytes bigtiff_pages(int pages) {
  bytes data(static_cast<size_t>(pages));
  std::vector<std::vector<big_entry>> directories;
  for (int p = 0; p < pages; ++p) {
    data[static_cast<size_t>(p)] = static_cast<uint8_t>(p * 37);
    directories.push_back({{256, 4, 1, 1},
                           {257, 4, 1, 1},
                           {258, 3, 1, 8},
                           {259, 3, 1, 1},
                           {262, 3, 1, 1},
                           {273, 16, 1, 16 + static_cast<uint64_t>(p)},
                           {277, 3, 1, 1},
                           {278, 4, 1, 1},
                           {279, 16, 1, 1}});
  }
  return bigtiff(data, directories);
}

bytes bigtiff_repeated_counts(int repeats, uint64_t entries) {
  bytes data(64 + 8 * entries, 0);  // the first page's strip, then the array
  for (size_t i = 0; i < 64; ++i) data[i] = static_cast<uint8_t>(i * 4);
  for (uint64_t i = 0; i < entries; ++i) data[64 + 8 * i] = 64;
  std::vector<big_entry> first = {{256, 4, 1, 8}, {257, 4, 1, 8}, {258, 3, 1, 8},
                                  {259, 3, 1, 1}, {262, 3, 1, 1}, {273, 16, 1, 16},
                                  {277, 3, 1, 1}, {278, 4, 1, 8}, {279, 16, 1, 64}};
  std::vector<big_entry> second = {{256, 4, 1, 8}, {257, 4, 1, 8}, {258, 3, 1, 8},
                                   {259, 3, 1, 1}, {262, 3, 1, 1}, {273, 16, 1, 16},
                                   {277, 3, 1, 1}, {278, 4, 1, 8}};
  for (int r = 0; r < repeats; ++r) second.push_back({279, 16, entries, 16 + 64});
  return bigtiff(data, {first, second});
}

bytes bmp32(int32_t width, int32_t height) {
  uint64_t pixels = bmp32_file_size(width, height) - 54;
  bytes out = {'B', 'M'};
  put_le32(out, static_cast<uint32_t>(bmp32_file_size(width, height)));
  put_le32(out, 0);
  put_le32(out, 54);
  put_le32(out, 40);
  put_le32(out, static_cast<uint32_t>(width));
  put_le32(out, static_cast<uint32_t>(height));
  put_le16(out, 1);
  put_le16(out, 32);
  put_le32(out, 0);  // no compression
  put_le32(out, static_cast<uint32_t>(pixels));
  put_le32(out, 11811);  // 300 dpi
  put_le32(out, 11811);
  put_le32(out, 0);
  put_le32(out, 0);
  return out;
}

uint64_t bmp32_file_size(int32_t width, int32_t height) {
  auto magnitude = [](int32_t v) { return static_cast<uint64_t>(v < 0 ? -int64_t{v} : v); };
  return 54 + 4 * magnitude(width) * magnitude(height);
}

std::string refusal(const std::string& size, int depth, const std::string& decoded) {
  return "image too large to decode: " + size + " pixels at depth " + std::to_string(depth) +
         " take " + decoded + " bytes, more than the 1073741824 allowed";
}

}  // namespace bombs
