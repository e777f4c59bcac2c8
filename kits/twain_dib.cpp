// The bitmap generator of the simulated scanners.
#include "kits/twain_dib.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

namespace {

// Each row gives the bit depth, the compression code, the number of colour-table entries actually
// written (colours) and the count stored in the header (colours_in_header). The two counts differ
// for gray8 and rle8: their headers say 0 while 256 entries follow.
struct format_row {
  sim_dib_format format;
  const char* name;
  uint16_t bits;
  uint32_t compression;  // 0 plain, 1 RLE8, 3 bit fields
  uint32_t colours;      // colour table entries
  uint32_t colours_in_header;
  std::array<uint32_t, 3> masks;
  // bw_clrused16 sets 2, so its 1-bit pixels reach only 2 of its 16 entries. gray8_2entries sets
  // 256, so its indexes run far past its 2-entry table.
  uint32_t indexes = 0;  // how many palette indexes the pixels use (0: the table's size, or 256)
};

// Values written into the header's compression field at offset 16.
constexpr uint32_t k_rgb = 0;
constexpr uint32_t k_rle8 = 1;
constexpr uint32_t k_bitfields = 3;

// Every enum value has exactly one row. The name column is what sim_dib_format_from_name matches,
// so short_rows is spelled "short". Row order matters: row_of falls back to index 8, the rgb24
// row.
constexpr format_row k_formats[] = {
    {sim_dib_format::bw, "bw", 1, k_rgb, 2, 2, {}},
    {sim_dib_format::bw_inverted, "bw_inverted", 1, k_rgb, 2, 2, {}},
    {sim_dib_format::gray4, "gray4", 4, k_rgb, 16, 16, {}},
    {sim_dib_format::gray8, "gray8", 8, k_rgb, 256, 0, {}},
    {sim_dib_format::palette8, "palette8", 8, k_rgb, 256, 256, {}},
    {sim_dib_format::rgb555, "rgb555", 16, k_rgb, 0, 0, {}},
    {sim_dib_format::rgb555_bitfields,
     "rgb555_bitfields",
     16,
     k_bitfields,
     0,
     0,
     {0x7C00, 0x3E0, 0x1F}},
    {sim_dib_format::rgb565_bitfields,
     "rgb565_bitfields",
     16,
     k_bitfields,
     0,
     0,
     {0xF800, 0x7E0, 0x1F}},
    {sim_dib_format::rgb24, "rgb24", 24, k_rgb, 0, 0, {}},
    {sim_dib_format::rgb32, "rgb32", 32, k_rgb, 0, 0, {}},
    {sim_dib_format::rgb32_bitfields,
     "rgb32_bitfields",
     32,
     k_bitfields,
     0,
     0,
     {0xFF0000, 0xFF00, 0xFF}},
    {sim_dib_format::bw_clrused16, "bw_clrused16", 1, k_rgb, 16, 16, {}, 2},
    {sim_dib_format::gray8_2entries, "gray8_2entries", 8, k_rgb, 2, 2, {}, 256},
    {sim_dib_format::header12, "header12", 24, k_rgb, 0, 0, {}},
    {sim_dib_format::bits2, "bits2", 2, k_rgb, 4, 4, {}},
    {sim_dib_format::width0, "width0", 24, k_rgb, 0, 0, {}},
    {sim_dib_format::rle8, "rle8", 8, k_rle8, 256, 0, {}},
    {sim_dib_format::short_rows, "short", 24, k_rgb, 0, 0, {}},
    {sim_dib_format::huge, "huge", 24, k_rgb, 0, 0, {}},
};

// Linear search. A value missing from the table gets the rgb24 row.
const format_row& row_of(sim_dib_format format) {
  for (const auto& row : k_formats)
    if (row.format == format) return row;
  return k_formats[8];
}

// Writes the low 16 bits least significant first. at + 1 must lie inside out, because operator[]
// does not check.
void put16(std::vector<uint8_t>& out, size_t at, uint32_t v) {
  out[at] = static_cast<uint8_t>(v);
  out[at + 1] = static_cast<uint8_t>(v >> 8);
}

// Writes four bytes least significant first, so at + 3 must lie inside out.
void put32(std::vector<uint8_t>& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// The picture: colour channels and a palette index that depend on the position and the sheet.
struct rgb {
  uint8_t r, g, b;
};

// A row of marks near the top-left corner counts the sheet: one 4 x 4 block per sheet.
bool sheet_mark(int x, int y, int sheet) {
  // With sheet 2 the marks cover x 1..4 and 7..10 for y 2..5: two 4 x 4 blocks two columns apart.
  // Sheet 0 has no marks.
  return y >= 2 && y < 6 && x % 6 >= 1 && x % 6 < 5 && x / 6 < sheet;
}

// The uint8_t casts wrap each channel modulo 256. For example, x 10, y 0, sheet 1 gives r 110, g
// 20, b 90. Marked pixels are black in every direct-colour format.
rgb colour_at(int x, int y, int sheet) {
  if (sheet_mark(x, y, sheet)) return {0, 0, 0};
  return {static_cast<uint8_t>(x * 7 + sheet * 40), static_cast<uint8_t>(y * 5 + sheet * 20),
          static_cast<uint8_t>((x + y) * 3 + sheet * 60)};
}

// The modulo keeps every index below colours. Example: x 9, y 5, sheet 1 with 16 colours gives 2 +
// 1 + 1 = 4. Marks take index 0, which is black in each palette that reaches here.
uint32_t index_at(sim_dib_format format, int x, int y, int sheet, uint32_t colours) {
  // Indexes far past a table of two entries, 200 among them.
  if (format == sim_dib_format::gray8_2entries)
    return static_cast<uint32_t>(x * 5 + y * 3 + sheet) % colours;
  // bw_inverted reaches the flip with colours 2, so 1 - index stays 0 or 1.
  uint32_t index =
      sheet_mark(x, y, sheet) ? 0 : static_cast<uint32_t>(x / 4 + y / 4 + sheet) % colours;
  // The inverted palette swaps black and white: the indexes swap with it, the picture stays.
  return format == sim_dib_format::bw_inverted ? 1 - index : index;
}

std::array<uint8_t, 4> palette_entry(sim_dib_format format, uint32_t i) {
  // Blue, green, red, reserved.
  switch (format) {
    case sim_dib_format::bw:
    case sim_dib_format::gray8_2entries:
      // gray8_2entries shares bw's two entries: black, then white.
      return i == 0 ? std::array<uint8_t, 4>{0, 0, 0, 0} : std::array<uint8_t, 4>{255, 255, 255, 0};
    case sim_dib_format::bw_clrused16: {
      // The two entries a 1-bit pixel reaches, then entries nothing may read.
      if (i < 2)
        return i == 0 ? std::array<uint8_t, 4>{0, 0, 0, 0}
                      : std::array<uint8_t, 4>{255, 255, 255, 0};
      // Entries 2 to 15 are red: blue 0, green 0, red 255.
      return {0, 0, 255, 0};
    }
    case sim_dib_format::bw_inverted:
      return i == 0 ? std::array<uint8_t, 4>{255, 255, 255, 0} : std::array<uint8_t, 4>{0, 0, 0, 0};
    case sim_dib_format::gray4: {
      // 15 * 17 = 255, so the 16 entries run evenly from black to white.
      auto v = static_cast<uint8_t>(i * 17);
      return {v, v, v, 0};
    }
    case sim_dib_format::palette8:
      // Index 0 stays black so the sheet marks show. Other entries wrap: i 40 gives blue 280 mod
      // 256 = 24.
      if (i == 0) return {0, 0, 0, 0};
      return {static_cast<uint8_t>(i * 7), static_cast<uint8_t>(255 - i), static_cast<uint8_t>(i),
              0};
    case sim_dib_format::bits2: {
      // 3 * 85 = 255, so the four entries span black to white.
      auto v = static_cast<uint8_t>(i * 85);
      return {v, v, v, 0};
    }
    // Reached by gray8 and rle8, whose 256 entries make index i the grey level i.
    default: {
      auto v = static_cast<uint8_t>(i);
      return {v, v, v, 0};
    }
  }
}

}  // namespace

// Matches a row's name exactly. With no match it returns false and leaves *out untouched.
bool sim_dib_format_from_name(std::string_view name, sim_dib_format* out) {
  for (const auto& row : k_formats)
    if (name == row.name) {
      *out = row.format;
      return true;
    }
  return false;
}

// An unknown value reads as "rgb24" through row_of's fallback.
const char* sim_dib_format_name(sim_dib_format format) { return row_of(format).name; }

// Only the format matters here; width, height, header size and direction change nothing.
sim_dib_facts sim_dib_describe(const sim_dib_spec& spec) {
  const format_row& row = row_of(spec.format);
  sim_dib_facts facts{};
  facts.bits_per_pixel = static_cast<int16_t>(row.bits);
  if (row.bits <= 8) {
    facts.samples_per_pixel = 1;
    facts.bits_per_sample[0] = static_cast<int16_t>(row.bits);
    // Pixel types in TWAIN's numbering: 0 black-and-white for every 1-bit format, 3 palette for
    // palette8, and 1 grey for the other indexed formats (including bits2 and gray8_2entries).
    facts.pixel_type = row.bits == 1 ? 0 : (spec.format == sim_dib_format::palette8 ? 3 : 1);
  } else {
    facts.samples_per_pixel = 3;
    // rgb565_bitfields gives 5-6-5, the other 16-bit formats 5-5-5, and 24 and 32 bits give 8-8-8.
    int16_t green = spec.format == sim_dib_format::rgb565_bitfields ? 6 : (row.bits == 16 ? 5 : 8);
    int16_t other = row.bits == 16 ? 5 : 8;
    facts.bits_per_sample[0] = other;
    facts.bits_per_sample[1] = green;
    facts.bits_per_sample[2] = other;
    facts.pixel_type = 2;
  }
  return facts;
}

std::vector<uint8_t> sim_dib_build(const sim_dib_spec& spec, int sheet) {
  const format_row& row = row_of(spec.format);
  // width0 forces a width of 0, so the stride is 0 and no row has bytes. Any other width below 1
  // becomes 1.
  const int32_t width = spec.format == sim_dib_format::width0 ? 0 : std::max(spec.width, 1);
  // The sign is dropped: only top_down chooses the direction.
  const int32_t height = std::max(std::abs(spec.height), 1);
  // Every other format keeps spec.header_size.
  const uint32_t header = spec.format == sim_dib_format::header12 ? 12 : spec.header_size;
  // A 40-byte header has no mask fields, so the three masks follow it as 12 extra bytes. A 108- or
  // 124-byte header holds them at offsets 40 to 51.
  const bool masks_after_header = row.compression == k_bitfields && header == 40;
  // Rows are padded to a multiple of 4 bytes. Width 200 at 24 bits gives (4800 + 31) / 32 * 4 =
  // 600, width 201 gives 604, and width 200 at 1 bit gives 28.
  const size_t stride = ((static_cast<size_t>(width) * row.bits + 31) / 32) * 4;
  // palette8 with a 40-byte header starts its pixels at 40 + 256 * 4 = 1064. rgb565_bitfields with
  // a 40-byte header starts at 40 + 0 + 12 = 52.
  const size_t pixels_at = header + row.colours * 4 + (masks_after_header ? 12 : 0);
  // An rle8 image is only its 2-byte end-of-bitmap code.
  const size_t image_size = spec.format == sim_dib_format::rle8 ? 2 : stride * height;

  // The huge format writes only the header fields up to the bit count, with no colour table and no
  // pixels.
  if (spec.format == sim_dib_format::huge) {
    std::vector<uint8_t> out(header, 0);
    put32(out, 0, header);
    put32(out, 4, static_cast<uint32_t>(SIM_DIB_HUGE_SIDE));
    put32(out, 8, static_cast<uint32_t>(SIM_DIB_HUGE_SIDE));
    put16(out, 12, 1);
    put16(out, 14, row.bits);
    return out;
  }
  // The buffer starts zeroed, so padding, reserved bytes and every bit not ORed in below stay 0.
  // The index packing depends on this.
  std::vector<uint8_t> out(pixels_at + image_size, 0);
  put32(out, 0, header);
  // Reached whenever the header is 12 bytes. Width and height are 16-bit here, and the header has
  // no compression or colour-count fields.
  if (header == 12) {
    put16(out, 4, static_cast<uint32_t>(width));
    put16(out, 6, static_cast<uint32_t>(height));
    put16(out, 8, 1);
    put16(out, 10, row.bits);
  } else {
    put32(out, 4, static_cast<uint32_t>(width));
    // A negative height marks a top-down bitmap; the cast keeps its two's-complement bits.
    put32(out, 8, static_cast<uint32_t>(spec.top_down ? -height : height));
    put16(out, 12, 1);
    put16(out, 14, row.bits);
    put32(out, 16, row.compression);
    // The default rgb24 spec gives 600 * 260 = 156000.
    put32(out, 20, static_cast<uint32_t>(image_size));
    put32(out, 24, 11811);  // 300 dpi in pixels per metre
    put32(out, 28, 11811);
    put32(out, 32, row.colours_in_header);
    // For a 40-byte header these writes land in the 12 bytes that pixels_at reserved after the
    // header.
    if (row.compression == k_bitfields) {
      for (int i = 0; i < 3; ++i)
        put32(out, 40 + 4 * i, row.masks[i]);  // after the short header, or its own fields
      if (!masks_after_header) put32(out, 52, 0xFF000000u);  // alpha mask of the longer header
    }
    // Longer headers without bit fields keep mask fields 40 to 51 at zero, with only the alpha
    // mask set.
    if (header >= 108 && row.compression != k_bitfields) put32(out, 52, 0xFF000000u);
  }
  // The colour table starts right after the header. Bit-field rows have no entries, so their masks
  // stay next to the header.
  for (uint32_t i = 0; i < row.colours; ++i) {
    auto entry = palette_entry(spec.format, i);
    std::memcpy(&out[header + 4 * i], entry.data(), 4);
  }
  // The colour table is written, then only the end code, with no pixel rows.
  if (spec.format == sim_dib_format::rle8) {
    out[pixels_at] = 0;
    out[pixels_at + 1] = 1;  // end of bitmap
    return out;
  }

  for (int32_t y = 0; y < height; ++y) {
    // Row y of the picture (top first) sits at the end of the data in a bottom-up bitmap.
    size_t at = pixels_at + stride * static_cast<size_t>(spec.top_down ? y : height - 1 - y);
    // In a bottom-up bitmap of height 260, picture row 0 lands at pixels_at + 259 * stride.
    uint8_t* line = &out[at];
    for (int32_t x = 0; x < width; ++x) {
      rgb c = colour_at(x, y, sheet);
      switch (row.bits) {
        case 1:
        case 2:
        case 4:
        case 8: {
          // The colour count for index_at: the row's indexes value first, then its table size,
          // then 256 when the table is empty.
          uint32_t colours =
              row.indexes != 0 ? row.indexes : (row.colours == 0 ? 256 : row.colours);
          uint32_t v = index_at(spec.format, x, y, sheet, colours);
          size_t bit = static_cast<size_t>(x) * row.bits;
          // The first pixel takes the high bits. At 4 bits, x 3 gives bit 12 and shift 8 - 4 - 4 =
          // 0: the low nibble of byte 1. At 1 bit, x 0 gives shift 7.
          int shift = 8 - row.bits - static_cast<int>(bit % 8);
          // Each index stays below 2 to the power of bits, because no row's colour count exceeds
          // it, so the OR never spills into a neighbour pixel.
          line[bit / 8] = static_cast<uint8_t>(line[bit / 8] | (v << shift));
          break;
        }
        case 16: {
          // c (110, 20, 90) packs as 13 << 11 | 5 << 5 | 11 = 26795 in 5-6-5, and as 13 << 10 | 2
          // << 5 | 11 = 13387 in 5-5-5. rgb555 and rgb555_bitfields share that layout.
          uint32_t v = spec.format == sim_dib_format::rgb565_bitfields
                           ? ((c.r >> 3) << 11) | ((c.g >> 2) << 5) | (c.b >> 3)
                           : ((c.r >> 3) << 10) | ((c.g >> 3) << 5) | (c.b >> 3);
          line[2 * x] = static_cast<uint8_t>(v);
          line[2 * x + 1] = static_cast<uint8_t>(v >> 8);
          break;
        }
        case 24:
          // Bytes in each pixel go blue, green, red.
          line[3 * x] = c.b;
          line[3 * x + 1] = c.g;
          line[3 * x + 2] = c.r;
          break;
        case 32:
          line[4 * x] = c.b;
          line[4 * x + 1] = c.g;
          line[4 * x + 2] = c.r;
          line[4 * x + 3] = 0;
          break;
        // Every row in k_formats has one of the depths above, so no pixel reaches this.
        default:
          break;
      }
    }
  }
  // The last row is missing.
  if (spec.format == sim_dib_format::short_rows) out.resize(out.size() - stride);
  return out;
}
