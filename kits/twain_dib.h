// Packed device-independent bitmaps as a scanner hands them over in a native transfer: the
// header, the colour table or channel masks, then the rows. The simulated scanners make their
// pages here, and tests make the same bytes to compare with what a transfer delivered.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

enum class sim_dib_format {
  bw,                // 1 bit, colour 0 black
  bw_inverted,       // 1 bit, colour 0 white
  gray4,             // 4 bits, 16 grey entries
  gray8,             // 8 bits, 256 grey entries (colour count 0 in the header)
  palette8,          // 8 bits, a colour palette
  rgb555,            // 16 bits without masks (5-5-5 by definition)
  rgb555_bitfields,  // 16 bits with 5-5-5 masks
  rgb565_bitfields,  // 16 bits with 5-6-5 masks
  rgb24,
  rgb32,            // 32 bits without masks
  rgb32_bitfields,  // 32 bits with 8-8-8 masks
  // Bitmaps a careful reader still takes.
  bw_clrused16,    // 1 bit with a colour count of 16 and a table of 16 entries
  gray8_2entries,  // 8 bits with a table of 2 entries, pixels using indexes up to 255
  // Bitmaps a reader must refuse.
  header12,    // the old 12-byte core header
  bits2,       // 2 bits per pixel
  width0,      // no columns
  rle8,        // run-length compressed
  short_rows,  // 24 bits whose block ends before its last row
  huge,        // a header alone, of 70000 x 70000 pixels
};

// The size the header of a huge bitmap claims.
inline constexpr int32_t SIM_DIB_HUGE_SIDE = 70000;

struct sim_dib_spec {
  sim_dib_format format = sim_dib_format::rgb24;
  int32_t width = 200;
  int32_t height = 260;
  uint32_t header_size = 40;  // 40, 108 or 124
  bool top_down = false;
};

// What the image information of a transfer says about a page of this spec. The picture is the
// same whatever the format: bw and bw_inverted, bottom-up and top-down bitmaps show one image.
struct sim_dib_facts {
  int16_t bits_per_pixel;
  int16_t samples_per_pixel;
  int16_t bits_per_sample[3];
  int16_t pixel_type;  // TWPT_ value
};

bool sim_dib_format_from_name(std::string_view name, sim_dib_format* out);
const char* sim_dib_format_name(sim_dib_format format);
sim_dib_facts sim_dib_describe(const sim_dib_spec& spec);
// The bitmap of one sheet (1 upwards): deterministic pixels that differ from sheet to sheet.
std::vector<uint8_t> sim_dib_build(const sim_dib_spec& spec, int sheet);
