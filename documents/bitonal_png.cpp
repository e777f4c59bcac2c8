#include "documents/bitonal_png.h"

#include <libdeflate.h>

#include <cstring>
#include <string_view>
#include <vector>

namespace {

constexpr uint8_t k_signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
constexpr int k_compression_level = 1;
// The text chunk's keyword, as Leptonica writes the image's text.
constexpr std::string_view k_comment = "Comment";
constexpr uint32_t k_largest_chunk = 0x7fffffff;
// Length, type and CRC around a chunk's data.
constexpr size_t k_chunk_frame = 12;

struct compressor_release {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

void put32(uint8_t* at, uint32_t value) {
  at[0] = static_cast<uint8_t>(value >> 24);
  at[1] = static_cast<uint8_t>(value >> 16);
  at[2] = static_cast<uint8_t>(value >> 8);
  at[3] = static_cast<uint8_t>(value);
}

// Writes the frame of a chunk whose data of length bytes is already in place after its type:
// the position after the chunk.
size_t close_chunk(uint8_t* png, size_t at, const char* type, uint32_t length) {
  put32(png + at, length);
  std::memcpy(png + at + 4, type, 4);
  put32(png + at + 8 + length, libdeflate_crc32(0, png + at + 4, 4 + size_t{length}));
  return at + k_chunk_frame + length;
}

size_t put_chunk(uint8_t* png, size_t at, const char* type, const uint8_t* data, uint32_t length) {
  if (length > 0) std::memcpy(png + at + 8, data, length);
  return close_chunk(png, at, type, length);
}

// Pixels per metre from dots per inch, rounded as Leptonica rounds them.
uint32_t per_metre(l_int32 dpi) {
  return static_cast<uint32_t>(39.37 * static_cast<l_float32>(dpi) + 0.5);
}

// The rows as PNG wants them: a filter byte (0, none) before each row, pixels from the most
// significant bit on. Without a colormap PNG's 0 is black, Leptonica's 1: the bits are inverted,
// and so are the bits past the last pixel (0 in Leptonica's image, as pixWriteMemPng leaves
// them). The buffer has 4 bytes to spare: a row's last word may pass its end.
std::vector<uint8_t> png_rows(PIX* image, bool invert) {
  const uint32_t width = static_cast<uint32_t>(pixGetWidth(image));
  const uint32_t height = static_cast<uint32_t>(pixGetHeight(image));
  const size_t row_bytes = (size_t{width} + 7) / 8;
  const size_t words = (row_bytes + 3) / 4;
  const l_int32 wpl = pixGetWpl(image);
  const l_uint32* data = pixGetData(image);
  const uint32_t flip = invert ? 0xffffffffu : 0;
  const uint8_t pad = static_cast<uint8_t>(width % 8 == 0 ? 0 : 0xff >> (width % 8));
  std::vector<uint8_t> rows(height * (row_bytes + 1) + 4);
  uint8_t* out = rows.data();
  for (uint32_t y = 0; y < height; ++y) {
    const l_uint32* line = data + static_cast<size_t>(y) * static_cast<size_t>(wpl);
    out[0] = 0;
    for (size_t i = 0; i < words; ++i) {
      uint32_t big_endian = __builtin_bswap32(line[i] ^ flip);
      std::memcpy(out + 1 + 4 * i, &big_endian, 4);
    }
    if (pad != 0) {
      uint8_t& last = out[row_bytes];
      last = invert ? static_cast<uint8_t>(last | pad) : static_cast<uint8_t>(last & ~pad);
    }
    out += row_bytes + 1;
  }
  rows.resize(rows.size() - 4);
  return rows;
}

}  // namespace

int encode_bitonal_png(PIX* image, png_bytes* png, size_t* size) {
  *size = 0;
  png->reset();
  if (image == nullptr || pixGetDepth(image) != 1) return 1;
  const uint32_t width = static_cast<uint32_t>(pixGetWidth(image));
  const uint32_t height = static_cast<uint32_t>(pixGetHeight(image));
  if (width == 0 || height == 0 || width > k_largest_chunk || height > k_largest_chunk ||
      (size_t{width} + 7) / 8 + 1 > k_largest_chunk / height)
    return 1;

  PIXCMAP* colormap = pixGetColormap(image);
  uint8_t palette[3 * 2] = {};
  uint8_t alpha[2] = {};
  l_int32 colours = 0;
  bool opaque = true;
  if (colormap != nullptr) {
    colours = std::min<l_int32>(pixcmapGetCount(colormap), 2);
    for (l_int32 i = 0; i < colours; ++i) {
      l_int32 r = 0, g = 0, b = 0, a = 255;
      pixcmapGetRGBA(colormap, i, &r, &g, &b, &a);
      palette[3 * i] = static_cast<uint8_t>(r);
      palette[3 * i + 1] = static_cast<uint8_t>(g);
      palette[3 * i + 2] = static_cast<uint8_t>(b);
      alpha[i] = static_cast<uint8_t>(a);
      opaque = opaque && a == 255;
    }
  }
  const char* text = pixGetText(image);
  const size_t text_length = text != nullptr ? std::strlen(text) : 0;
  if (text_length > k_largest_chunk - k_comment.size() - 1) return 1;

  std::vector<uint8_t> rows;
  try {
    rows = png_rows(image, colormap == nullptr);
  } catch (const std::bad_alloc&) {
    return 2;
  }
  std::unique_ptr<libdeflate_compressor, compressor_release> compressor(
      libdeflate_alloc_compressor(k_compression_level));
  if (compressor == nullptr) return 2;
  const size_t bound = libdeflate_zlib_compress_bound(compressor.get(), rows.size());
  const size_t capacity = sizeof k_signature + 7 * k_chunk_frame + 13 + sizeof palette +
                          sizeof alpha + 9 + k_comment.size() + 1 + text_length + bound;
  png->reset(static_cast<uint8_t*>(std::malloc(capacity)));
  if (*png == nullptr) return 2;
  uint8_t* out = png->get();

  std::memcpy(out, k_signature, sizeof k_signature);
  size_t at = sizeof k_signature;
  uint8_t header[13] = {};
  put32(header, width);
  put32(header + 4, height);
  header[8] = 1;                            // bit depth
  header[9] = colormap != nullptr ? 3 : 0;  // palette or gray
  at = put_chunk(out, at, "IHDR", header, sizeof header);
  if (colormap != nullptr) {
    at = put_chunk(out, at, "PLTE", palette, static_cast<uint32_t>(3 * colours));
    if (!opaque) at = put_chunk(out, at, "tRNS", alpha, static_cast<uint32_t>(colours));
  }
  uint8_t physical[9] = {};
  uint32_t x = per_metre(pixGetXRes(image));
  uint32_t y = per_metre(pixGetYRes(image));
  if (x != 0 && y != 0) {
    put32(physical, x);
    put32(physical + 4, y);
    physical[8] = 1;  // per metre
  }
  at = put_chunk(out, at, "pHYs", physical, sizeof physical);
  if (text != nullptr) {
    std::memcpy(out + at + 8, k_comment.data(), k_comment.size());
    out[at + 8 + k_comment.size()] = 0;
    if (text_length > 0) std::memcpy(out + at + 9 + k_comment.size(), text, text_length);
    at = close_chunk(out, at, "tEXt", static_cast<uint32_t>(k_comment.size() + 1 + text_length));
  }
  size_t compressed =
      libdeflate_zlib_compress(compressor.get(), rows.data(), rows.size(), out + at + 8, bound);
  if (compressed == 0 || compressed > k_largest_chunk) {
    png->reset();
    return 1;
  }
  at = close_chunk(out, at, "IDAT", static_cast<uint32_t>(compressed));
  at = close_chunk(out, at, "IEND", 0);
  *size = at;
  return 0;
}
