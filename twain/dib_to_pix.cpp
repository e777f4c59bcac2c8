/*
 * Turns a packed DIB into a Leptonica Pix. It reads the header, checks the bit count, the size and
 * the compression, and bounds the pixel count and the image bytes. Then it finds the channel masks
 * or the colour table and refuses any block too short for the header, the masks, the table and
 * every row. It builds a colour map for 1- to 8-bit pages, copies each row into the image top row
 * first, and turns a mapped 1-bit image into a plain binary one.
 */
#include "twain/dib_to_pix.h"

#include "service/error_text.h"

#include <leptonica/allheaders.h>

#include <algorithm>
#include <cstdint>

namespace {

constexpr uint32_t k_info_header_size = 40;
constexpr uint32_t k_header_with_masks = 52;  // holds the red, green and blue masks
// biCompression values: uncompressed rows, and rows read through channel masks.
constexpr uint32_t k_bi_rgb = 0;
constexpr uint32_t k_bi_bitfields = 3;
// Pages are counted in signed 32-bit pixels, and Leptonica keeps an image below 2 GiB.
constexpr uint64_t k_most_pixels = (uint64_t{1} << 31) - 1;
constexpr uint64_t k_most_image_bytes = (uint64_t{1} << 31) - 1;

// Little-endian reads byte by byte, whatever the host's byte order or the pointer's alignment.
uint16_t u16_at(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint32_t u32_at(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Shifts move red and green down to bit 0 (blue already sits there in every known layout);
// green_bits gives the green width for widen.
struct channel_masks {
  uint32_t red = 0, green = 0, blue = 0;
  int red_shift = 0, green_shift = 0;
  int green_bits = 8;
};

// The masks the program takes: 5-5-5 and 5-6-5 for 16 bits, 8-8-8 for 32 bits.
bool known_masks(int bits, channel_masks* m) {
  if (bits == 16 && m->red == 0x7C00 && m->green == 0x3E0 && m->blue == 0x1F) {
    m->red_shift = 10;
    m->green_shift = 5;
    m->green_bits = 5;
    return true;
  }
  if (bits == 16 && m->red == 0xF800 && m->green == 0x7E0 && m->blue == 0x1F) {
    m->red_shift = 11;
    m->green_shift = 5;
    m->green_bits = 6;
    return true;
  }
  if (bits == 32 && m->red == 0xFF0000 && m->green == 0xFF00 && m->blue == 0xFF) {
    m->red_shift = 16;
    m->green_shift = 8;
    m->green_bits = 8;
    return true;
  }
  return false;
}

// A 5- or 6-bit channel spread over 8 bits by repeating its high bits, so that full scale stays
// full scale.
uint32_t widen(uint32_t value, int bits) {
  // Example: 5-bit 31 becomes 248 | 7 = 255, and 16 becomes 128 | 4 = 132.
  if (bits == 5) return (value << 3) | (value >> 2);
  if (bits == 6) return (value << 2) | (value >> 4);
  return value;
}

bool refuse_short(size_t size, uint64_t needed, char* error) {
  error_text_set(error, "dib of %zu bytes is shorter than the %llu bytes it needs", size,
                 static_cast<unsigned long long>(needed));
  return false;
}

}  // namespace

Pix* dib_to_pix(const void* dib, size_t size, char* error) {
  const auto* p = static_cast<const uint8_t*>(dib);
  // A null block is taken as zero bytes, so the size check below refuses it.
  if (p == nullptr) size = 0;
  if (size < 4) {
    refuse_short(size, k_info_header_size, error);
    return nullptr;
  }
  const uint32_t header_size = u32_at(p);
  if (header_size < k_info_header_size) {
    error_text_set(error, "biSize is not %d but %d", static_cast<int>(k_info_header_size),
                   static_cast<int>(header_size));
    return nullptr;
  }
  if (size < header_size) {
    refuse_short(size, header_size, error);
    return nullptr;
  }
  // Width, height, bit count, compression and colours used sit at offsets 4, 8, 14, 16 and 32 of
  // the header.
  const int32_t width = static_cast<int32_t>(u32_at(p + 4));
  const int32_t height = static_cast<int32_t>(u32_at(p + 8));
  const int bits = u16_at(p + 14);
  const uint32_t compression = u32_at(p + 16);
  const uint32_t colours_used = u32_at(p + 32);
  if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32) {
    error_text_set(error, "biBitCount %d not valid", bits);
    return nullptr;
  }
  if (width <= 0 || height == 0) {
    error_text_set(error, "width %d height %d not valid", width, height);
    return nullptr;
  }
  if (compression != k_bi_rgb && compression != k_bi_bitfields) {
    error_text_set(error, "Compression %d not supported", static_cast<int>(compression));
    return nullptr;
  }
  // Negating in 64 bits keeps a height of INT32_MIN from overflowing; its 2147483648 rows then
  // fail the pixel bound.
  const uint64_t rows = height < 0 ? -static_cast<int64_t>(height) : height;
  // 16-, 24- and 32-bit pages all become 32-bit RGB images.
  const int depth = bits >= 16 ? 32 : bits;
  // Rows padded to 32-bit words: width 100 at depth 1 takes (100 + 31) / 32 * 4 = 16 bytes.
  const uint64_t pix_row_bytes = (static_cast<uint64_t>(width) * depth + 31) / 32 * 4;
  if (static_cast<uint64_t>(width) * rows > k_most_pixels ||
      pix_row_bytes * rows > k_most_image_bytes) {
    error_text_set(error, "dib of width %d height %d bits %d is too large", width, height, bits);
    return nullptr;
  }

  // What lies between the header and the rows: the masks after a short header, the colour table.
  channel_masks masks;
  uint64_t masks_after_header = 0;
  if (compression == k_bi_bitfields) {
    if (header_size >= k_header_with_masks) {
      masks.red = u32_at(p + 40);
      masks.green = u32_at(p + 44);
      masks.blue = u32_at(p + 48);
    } else {
      // A short header is followed by three 4-byte masks, which then sit before any table.
      masks_after_header = 12;
      if (size < header_size + masks_after_header) {
        refuse_short(size, header_size + masks_after_header, error);
        return nullptr;
      }
      masks.red = u32_at(p + header_size);
      masks.green = u32_at(p + header_size + 4);
      masks.blue = u32_at(p + header_size + 8);
    }
    if (bits != 16 && bits != 32) {
      error_text_set(error, "bi_bitfields supported only for 16/32 bits; not %d", bits);
      return nullptr;
    }
    if (!known_masks(bits, &masks)) {
      error_text_set(error, "bi_bitfields bitcount %d unsupported red %x green %x blue %x masks",
                     bits, masks.red, masks.green, masks.blue);
      return nullptr;
    }
  } else if (bits == 16) {
    masks.red = 0x7C00;
    masks.green = 0x3E0;
    masks.blue = 0x1F;
    // Default masks go through known_masks only to set the shifts; 24-bit pages pass 32 because
    // only that layout matches, though their bytes are read directly.
    known_masks(bits, &masks);
  } else if (bits >= 24) {
    masks.red = 0xFF0000;
    masks.green = 0xFF00;
    masks.blue = 0xFF;
    known_masks(32, &masks);
  }
  uint64_t table_entries = 0;
  if (compression == k_bi_rgb && bits <= 8)
    table_entries = colours_used != 0 ? colours_used : (uint64_t{1} << bits);
  const uint64_t table_at = static_cast<uint64_t>(header_size) + masks_after_header;
  const uint64_t pixels_at = table_at + table_entries * 4;
  // DIB rows are padded to 4 bytes: 24 bits at width 3 take 9 bytes plus 3 of padding, 12.
  const uint64_t row_bytes = (static_cast<uint64_t>(width) * bits + 31) / 32 * 4;
  const uint64_t needed = pixels_at + row_bytes * rows;
  if (size < needed) {
    refuse_short(size, needed, error);
    return nullptr;
  }

  PIXCMAP* cmap = nullptr;
  if (table_entries > 0) {
    cmap = pixcmapCreate(bits);
    if (cmap == nullptr) {
      error_text_set(error, "error creating cmap of depth %d", bits);
      return nullptr;
    }
    // The table is opaque. (A longer header's alpha mask speaks of pixel values, not of the
    // table: taken for the table, its usual 0xFF000000 would make every colour transparent and
    // a grey page a colour one.)
    const int alpha = 255;
    // No more entries than the pixels can address, and every index they can hold has one.
    const uint64_t usable = std::min<uint64_t>(table_entries, uint64_t{1} << bits);
    // The map always gets 2^bits entries, so every pixel index has a colour; indices past the
    // table are black. Table bytes read lie inside the needed size checked above.
    for (uint64_t i = 0; i < (uint64_t{1} << bits); ++i) {
      const uint8_t* entry = p + table_at + 4 * i;
      if (i < usable)
        pixcmapAddRGBA(cmap, entry[2], entry[1], entry[0], alpha);
      else
        pixcmapAddRGBA(cmap, 0, 0, 0, alpha);
    }
  }
  // Every word of the image is written below.
  PIX* pix = pixCreateNoInit(width, static_cast<int>(rows), depth);
  if (pix == nullptr) {
    // The map is not yet owned by any image, so it is freed here.
    pixcmapDestroy(&cmap);
    error_text_set(error, "error allocating pix of width %d height %d depth %d", width, height,
                   depth);
    return nullptr;
  }
  if (cmap != nullptr) pixSetColormap(pix, cmap);

  l_uint32* data = pixGetData(pix);
  const int wpl = pixGetWpl(pix);
  for (uint64_t y = 0; y < rows; ++y) {
    // A positive height stores the bottom row first.
    const uint64_t from = height > 0 ? rows - 1 - y : y;
    const uint8_t* src = p + pixels_at + row_bytes * from;
    l_uint32* line = data + static_cast<size_t>(wpl) * y;
    // Here the image depth equals the DIB's bit count, so both rows have the same padded length
    // and whole words can be copied.
    if (bits <= 8) {
      // The DIB's bytes run left to right; a Leptonica word holds its leftmost byte highest.
      for (int j = 0; j < wpl; ++j) {
        const uint8_t* b = src + 4 * static_cast<size_t>(j);
        line[j] = (static_cast<l_uint32>(b[0]) << 24) | (static_cast<l_uint32>(b[1]) << 16) |
                  (static_cast<l_uint32>(b[2]) << 8) | b[3];
      }
      continue;
    }
    for (int32_t x = 0; x < width; ++x) {
      uint32_t r, g, b;
      if (bits == 24) {
        const uint8_t* px = src + 3 * static_cast<size_t>(x);
        b = px[0];
        g = px[1];
        r = px[2];
      } else {
        uint32_t v = bits == 16 ? u16_at(src + 2 * static_cast<size_t>(x))
                                : u32_at(src + 4 * static_cast<size_t>(x));
        r = (v & masks.red) >> masks.red_shift;
        g = (v & masks.green) >> masks.green_shift;
        b = v & masks.blue;
        if (bits == 16) {
          r = widen(r, 5);
          g = widen(g, masks.green_bits);
          b = widen(b, 5);
        }
      }
      line[x] = (r << L_RED_SHIFT) | (g << L_GREEN_SHIFT) | (b << L_BLUE_SHIFT);
    }
  }
  // Bits past the width in each row's last word came from DIB padding and are cleared.
  if (bits <= 8) pixSetPadBits(pix, 0);
  // Every uncompressed 1-bit page carries a table, so its mapped image is turned into a binary one
  // and the mapped one is freed.
  if (bits == 1 && pixGetColormap(pix) != nullptr) {
    PIX* binary = pixRemoveColormap(pix, REMOVE_CMAP_TO_BINARY);
    pixDestroy(&pix);
    if (binary == nullptr) {
      error_text_set(error, "error removing the colour map of width %d height %d", width, height);
      return nullptr;
    }
    pix = binary;
  }
  return pix;
}
