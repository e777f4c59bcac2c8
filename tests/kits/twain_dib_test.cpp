// The bitmaps of the simulated scanners.
#include "kits/twain_dib.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Reads a 32-bit field at a byte offset through memcpy, so no aligned or type-punned access is
// needed; the value comes back in host byte order.
uint32_t u32(const std::vector<uint8_t>& b, size_t at) {
  uint32_t v;
  std::memcpy(&v, &b[at], 4);
  return v;
}

// Same as u32 for a 16-bit field; the tests use it for the bit count at offset 14.
uint16_t u16(const std::vector<uint8_t>& b, size_t at) {
  uint16_t v;
  std::memcpy(&v, &b[at], 2);
  return v;
}

// One row of the table below: a format name and the header size, bit depth, compression code and
// extra bytes its DIB must carry after the header.
struct dib_case {
  const char* name;
  uint32_t header;
  uint16_t bits;
  uint32_t compression;
  size_t colours;  // table entries
  size_t masks;    // bytes of masks after the header
};

// Builds each format at 13 by 5 and checks the header fields at their standard offsets (size 0,
// width 4, height 8, bit count 14, compression 16) and the total length.
TEST(twain_dib, headers_colour_tables_and_sizes_follow_the_format) {
  const dib_case cases[] = {
      {"bw", 40, 1, 0, 2, 0},
      {"bw_inverted", 40, 1, 0, 2, 0},
      {"gray4", 40, 4, 0, 16, 0},
      {"gray8", 40, 8, 0, 256, 0},
      {"palette8", 40, 8, 0, 256, 0},
      {"rgb555", 40, 16, 0, 0, 0},
      {"rgb555_bitfields", 40, 16, 3, 0, 12},
      {"rgb565_bitfields", 40, 16, 3, 0, 12},
      {"rgb24", 40, 24, 0, 0, 0},
      {"rgb32", 40, 32, 0, 0, 0},
      {"rgb32_bitfields", 40, 32, 3, 0, 12},
      {"rgb565_bitfields", 124, 16, 3, 0, 0},
      {"bits2", 40, 2, 0, 4, 0},
      {"rle8", 40, 8, 1, 256, 0},
  };
  for (const auto& c : cases) {
    sim_dib_spec spec;
    ASSERT_TRUE(sim_dib_format_from_name(c.name, &spec.format)) << c.name;
    // A width of 13 leaves every depth with row padding, so the stride rule below is really
    // exercised.
    spec.width = 13;
    spec.height = 5;
    spec.header_size = c.header;
    auto dib = sim_dib_build(spec, 1);
    EXPECT_EQ(u32(dib, 0), c.header) << c.name;
    EXPECT_EQ(u32(dib, 4), 13u) << c.name;
    EXPECT_EQ(static_cast<int32_t>(u32(dib, 8)), 5) << c.name;
    EXPECT_EQ(u16(dib, 14), c.bits) << c.name;
    EXPECT_EQ(u32(dib, 16), c.compression) << c.name;
    // Rows round up to whole 32-bit words: at 24 bits (13*24+31)/32 = 10 words = 40 bytes, five
    // rows take 200 and rgb24 totals 240; at 1 bit one word of 4 bytes, 20 for the rows, plus 8 of
    // palette and 40 of header gives 68.
    size_t stride = ((13 * c.bits + 31) / 32) * 4;
    // The run-length case is expected to carry only two bytes of pixel data whatever the image
    // size.
    size_t pixels = c.compression == 1 ? 2 : stride * 5;
    EXPECT_EQ(dib.size(), c.header + c.colours * 4 + c.masks + pixels) << c.name;
  }
}

TEST(twain_dib, masks_sit_after_a_short_header_and_inside_a_long_one) {
  // A 4-by-2 rgb565 image with bitfields behind a 40-byte header, bottom-up.
  sim_dib_spec spec{sim_dib_format::rgb565_bitfields, 4, 2, 40, false};
  auto short_header = sim_dib_build(spec, 1);
  // With the short header the three masks follow it at 40, 44 and 48, so the pixels start at 52.
  EXPECT_EQ(u32(short_header, 40), 0xF800u);
  EXPECT_EQ(u32(short_header, 44), 0x7E0u);
  EXPECT_EQ(u32(short_header, 48), 0x1Fu);
  // The 124-byte header holds the masks at the same offsets inside itself, with a fourth mask slot
  // at 52, and its pixels start at 124.
  spec.header_size = 124;
  auto long_header = sim_dib_build(spec, 1);
  EXPECT_EQ(u32(long_header, 40), 0xF800u);
  EXPECT_EQ(u32(long_header, 52), 0xFF000000u);
  // The same pixels follow either header.
  EXPECT_EQ(std::vector<uint8_t>(short_header.begin() + 52, short_header.end()),
            std::vector<uint8_t>(long_header.begin() + 124, long_header.end()));
}

TEST(twain_dib, top_down_holds_the_rows_of_bottom_up_in_reverse) {
  // 5 pixels at 24 bits give a stride of (120+31)/32 = 4 words = 16 bytes, the value used below.
  sim_dib_spec spec{sim_dib_format::rgb24, 5, 3, 40, false};
  auto up = sim_dib_build(spec, 2);
  spec.top_down = true;
  auto down = sim_dib_build(spec, 2);
  // A top-down DIB is told apart only by its negative height.
  EXPECT_EQ(static_cast<int32_t>(u32(down, 8)), -3);
  size_t stride = 16;
  // Row r of the bottom-up image must equal row 2 - r of the top-down one; both start after the
  // 40-byte header, as rgb24 has no palette.
  for (int row = 0; row < 3; ++row)
    EXPECT_EQ(std::memcmp(&up[40 + stride * row], &down[40 + stride * (2 - row)], stride), 0)
        << row;
}

TEST(twain_dib, pixels_differ_from_sheet_to_sheet_and_palettes_in_order) {
  sim_dib_spec spec{sim_dib_format::gray8, 16, 16, 40, false};
  // The sheet number decides the pixels: two sheets differ, the same sheet rebuilds byte for byte.
  EXPECT_NE(sim_dib_build(spec, 1), sim_dib_build(spec, 2));
  EXPECT_EQ(sim_dib_build(spec, 1), sim_dib_build(spec, 1));
  spec.format = sim_dib_format::bw;
  auto bw = sim_dib_build(spec, 1);
  // The two palette entries follow the header: black then white for bw, swapped for bw_inverted.
  EXPECT_EQ(u32(bw, 40), 0x00000000u);
  EXPECT_EQ(u32(bw, 44), 0x00FFFFFFu);
  spec.format = sim_dib_format::bw_inverted;
  auto inverted = sim_dib_build(spec, 1);
  EXPECT_EQ(u32(inverted, 40), 0x00FFFFFFu);
  EXPECT_EQ(u32(inverted, 44), 0x00000000u);
}

TEST(twain_dib, invalid_variants_carry_what_a_reader_must_refuse) {
  sim_dib_spec spec{sim_dib_format::header12, 6, 4, 40, false};
  auto core = sim_dib_build(spec, 1);
  // header12 writes a 12-byte size into the first field.
  EXPECT_EQ(u32(core, 0), 12u);
  spec.format = sim_dib_format::width0;
  auto empty = sim_dib_build(spec, 1);
  // width0 writes a zero width and no pixel bytes at all, only the 40-byte header, yet describe
  // still reports 24 bits per pixel.
  EXPECT_EQ(u32(empty, 4), 0u);
  EXPECT_EQ(empty.size(), 40u);
  EXPECT_EQ(sim_dib_describe(spec).bits_per_pixel, 24);
  sim_dib_format format;
  EXPECT_FALSE(sim_dib_format_from_name("rgb48", &format));
}

}  // namespace

namespace {

TEST(twain_dib, a_row_of_black_blocks_counts_the_sheet) {
  // 40 by 10 at 24 bits, top-down, so row 3 of the buffer is the fourth row from the top and the
  // stride is 40*3 = 120 bytes.
  sim_dib_spec spec{sim_dib_format::rgb24, 40, 10, 40, true};
  for (int sheet : {1, 3}) {
    auto dib = sim_dib_build(spec, sheet);
    const size_t stride = 120;
    int blocks = 0;
    // Samples column x+2 of each 6-pixel step (columns 2, 8, ..., 38, seven samples) and counts
    // the fully black ones; that count must equal the sheet number.
    for (int x = 0; x < 40; x += 6) {
      const uint8_t* pixel = &dib[40 + stride * 3 + 3 * (x + 2)];
      if (pixel[0] == 0 && pixel[1] == 0 && pixel[2] == 0) ++blocks;
    }
    EXPECT_EQ(blocks, sheet);
  }
}

}  // namespace
