// The JPEG reader of the thumbnails: libjpeg straight from the stored bytes must give the image
// Leptonica's reader gives for the same bytes and reduction (pixels, depth, resolution, comment),
// for the kinds of JPEG pages there are, and fail where it fails, on damaged pages too.
#include "documents/image_thumbnail.h"
#include "tests/documents/page_images.h"

#include <gtest/gtest.h>
#include <leptonica/allheaders.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

// After <cstdio>: libjpeg's header needs FILE and size_t declared.
#include <jpeglib.h>

namespace {

// How a test page is written by libjpeg.
struct jpeg_plan {
  // Shown by SCOPED_TRACE, so a failing comparison names the kind of page it came from.
  const char* name;
  int width;
  int height;
  // Also sets the component count in write_jpeg: 1 for gray, 3 for RGB, 4 for anything else.
  J_COLOR_SPACE input;   // JCS_GRAYSCALE, JCS_RGB or JCS_CMYK samples
  // Given to jpeg_set_colorspace; only gray and YCbCr files get a JFIF header, so the others carry
  // no density from it.
  J_COLOR_SPACE stored;  // the colour space of the file
  // When set, every component's sampling factors become 1 after the colour space is chosen,
  // because jpeg_set_colorspace resets them.
  bool full_chroma;      // no chroma subsampling
  bool progressive;
  int density_unit;  // 0 none, 1 per inch, 2 per centimetre
  // Written with y_density into the JFIF header, and only when one is written; the progressive
  // page, for example, gives 118 and 47 per centimetre.
  int x_density;
  int y_density;
  // Kept as std::string and written with its full size, so it may hold zero bytes.
  std::string comment;  // none when empty
};

// Gradients, a dark block and grain, so that every reduction has detail to keep.
uint8_t sample(int x, int y, int channel, int width, int height) {
  // Mixes both coordinates by multiplication so that neighbouring pixels differ; only bits 7 and
  // up are used, folded into 0..24 below.
  uint32_t grain = (static_cast<uint32_t>(x) * 2654435761u) ^ (static_cast<uint32_t>(y) * 40503u);
  // Each channel gets its own pattern: horizontal and vertical ramps below 230, a diagonal that
  // repeats every 230 steps, and a checker of 9 by 13 cells at 0 or 120. For x = 100 on a 333-wide
  // page, channel 0 is 23000 / 333 = 69.
  int value = channel == 0   ? (x * 230) / width
              : channel == 1 ? (y * 230) / height
              : channel == 2 ? ((x + y) * 3) % 230
                             : ((x / 9 + y / 13) % 2) * 120;
  value += static_cast<int>((grain >> 7) % 25);
  // This is the dark block: on the 333 by 251 page, x from 84 to 165 and y from 84 to 124 keep a
  // third of their value.
  if (x > width / 4 && x < width / 2 && y > height / 3 && y < height / 2) value /= 3;
  // Ramps stay below 230 and the grain adds at most 24, so the clamp keeps every value within one
  // byte.
  return static_cast<uint8_t>(std::min(value, 255));
}

// Compresses one page into memory. jpeg_std_error's handler ends the process on any libjpeg error,
// so only valid plans may be given.
std::string write_jpeg(const jpeg_plan& plan) {
  jpeg_compress_struct info{};
  jpeg_error_mgr errors{};
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  unsigned char* out = nullptr;
  unsigned long out_size = 0;
  // libjpeg allocates and grows the output buffer itself; out and out_size are only final after
  // jpeg_finish_compress.
  jpeg_mem_dest(&info, &out, &out_size);
  info.image_width = static_cast<JDIMENSION>(plan.width);
  info.image_height = static_cast<JDIMENSION>(plan.height);
  info.input_components = plan.input == JCS_GRAYSCALE ? 1 : plan.input == JCS_RGB ? 3 : 4;
  info.in_color_space = plan.input;
  // in_color_space must be set before jpeg_set_defaults, which picks its defaults from it.
  jpeg_set_defaults(&info);
  // For stored RGB, CMYK and YCCK, libjpeg writes Adobe's marker. This call also resets the
  // sampling factors, which is why the full-chroma loop comes after it.
  jpeg_set_colorspace(&info, plan.stored);
  jpeg_set_quality(&info, 92, TRUE);
  if (plan.full_chroma)
    for (int i = 0; i < info.num_components; ++i)
      info.comp_info[i].h_samp_factor = info.comp_info[i].v_samp_factor = 1;
  // The progression script depends on the component count, so it follows the colour space.
  if (plan.progressive) jpeg_simple_progression(&info);
  info.write_JFIF_header = plan.stored == JCS_GRAYSCALE || plan.stored == JCS_YCbCr;
  info.density_unit = static_cast<UINT8>(plan.density_unit);
  info.X_density = static_cast<UINT16>(plan.x_density);
  info.Y_density = static_cast<UINT16>(plan.y_density);
  // Extra markers such as the comment must be written after jpeg_start_compress and before the
  // first scanline.
  jpeg_start_compress(&info, TRUE);
  if (!plan.comment.empty())
    jpeg_write_marker(&info, JPEG_COM, reinterpret_cast<const JOCTET*>(plan.comment.data()),
                      static_cast<unsigned int>(plan.comment.size()));
  // One row of interleaved samples, width times components long, refilled for every scanline.
  std::vector<JSAMPLE> row(static_cast<size_t>(plan.width * info.input_components));
  while (info.next_scanline < info.image_height) {
    int y = static_cast<int>(info.next_scanline);
    for (int x = 0; x < plan.width; ++x)
      for (int c = 0; c < info.input_components; ++c)
        row[static_cast<size_t>(x * info.input_components + c)] =
            sample(x, y, c, plan.width, plan.height);
    JSAMPROW rows[1] = {row.data()};
    // Advances next_scanline by one, which ends the loop after the last row.
    jpeg_write_scanlines(&info, rows, 1);
  }
  jpeg_finish_compress(&info);
  // Copied before the compressor is destroyed; the buffer from jpeg_mem_dest is then released with
  // std::free.
  std::string jpeg(reinterpret_cast<const char*>(out), out_size);
  jpeg_destroy_compress(&info);
  std::free(out);
  return jpeg;
}

// Null when thumbnail_read_jpeg refuses the bytes or the reduction; unique_pix owns the result
// either way.
unique_pix ours(const std::string& jpeg, int reduction) {
  return unique_pix(
      thumbnail_read_jpeg(reinterpret_cast<const uint8_t*>(jpeg.data()), jpeg.size(), reduction));
}

// Leptonica's reader, given no colour map flag, the same reduction, no warning count and no hint.
unique_pix leptonica(const std::string& jpeg, int reduction) {
  return unique_pix(pixReadMemJpeg(reinterpret_cast<const l_uint8*>(jpeg.data()), jpeg.size(), 0,
                                   reduction, nullptr, 0));
}

// Both readers fail, or both give the same image.
void expect_same_image(const std::string& jpeg, int reduction) {
  SCOPED_TRACE("reduction " + std::to_string(reduction));
  unique_pix a = ours(jpeg, reduction);
  unique_pix b = leptonica(jpeg, reduction);
  // A mismatch stops here, so the checks below never reach a null image; the message says which
  // reader stood alone.
  ASSERT_EQ(a == nullptr, b == nullptr) << (a == nullptr ? "only ours failed" : "only ours read");
  if (a == nullptr) return;
  EXPECT_EQ(pixGetWidth(a.get()), pixGetWidth(b.get()));
  EXPECT_EQ(pixGetHeight(a.get()), pixGetHeight(b.get()));
  // Asserted so that a depth mismatch ends the test before the pixel comparison.
  ASSERT_EQ(pixGetDepth(a.get()), pixGetDepth(b.get()));
  EXPECT_EQ(pixGetSpp(a.get()), pixGetSpp(b.get()));
  EXPECT_EQ(pixGetXRes(a.get()), pixGetXRes(b.get()));
  EXPECT_EQ(pixGetYRes(a.get()), pixGetYRes(b.get()));
  EXPECT_EQ(pixGetInputFormat(a.get()), pixGetInputFormat(b.get()));
  // pixGetText is null when no comment was read; both nulls map to the same placeholder, so only a
  // real difference fails.
  const char* text_a = pixGetText(a.get());
  const char* text_b = pixGetText(b.get());
  EXPECT_EQ(std::string(text_a != nullptr ? text_a : "(none)"),
            std::string(text_b != nullptr ? text_b : "(none)"));
  l_int32 same = 0;
  // pixEqual returns 0 when it could compare, and writes 1 into same only when the images match.
  ASSERT_EQ(pixEqual(a.get(), b.get(), &same), 0);
  EXPECT_EQ(same, 1) << "the pixels differ";
}

class ThumbnailJpegReader : public ::testing::Test {
 protected:
  // Leptonica's complaints about the damaged pages would only fill the log.
  void SetUp() override { severity_ = setMsgSeverity(L_SEVERITY_NONE); }
  void TearDown() override { setMsgSeverity(severity_); }

 private:
  // The severity in force before the test, as returned by setMsgSeverity and put back in TearDown.
  l_int32 severity_ = 0;
};

// Indices matter: the size and reduction tests use page 0, and the damage test uses pages 0, 2 and
// 4.
const jpeg_plan k_pages[] = {
    {"colour, chroma halved, sides not a multiple of 16", 333, 251, JCS_RGB, JCS_YCbCr, false,
     false, 1, 300, 300, ""},
    {"colour, full chroma, a comment", 260, 190, JCS_RGB, JCS_YCbCr, true, false, 1, 200, 100,
     "scanned by the test"},
    {"colour, progressive, dots per centimetre", 301, 207, JCS_RGB, JCS_YCbCr, false, true, 2, 118,
     47, ""},
    {"colour stored as RGB (Adobe, no transform)", 170, 121, JCS_RGB, JCS_RGB, true, false, 0, 0, 0,
     ""},
    {"gray, a comment with a zero byte in it", 411, 299, JCS_GRAYSCALE, JCS_GRAYSCALE, false, false,
     1, 300, 300, std::string("first part\0second part", 22)},
    {"gray, progressive, one pixel wide", 1, 97, JCS_GRAYSCALE, JCS_GRAYSCALE, false, true, 0, 0, 0,
     ""},
    {"CMYK with Adobe's marker", 150, 110, JCS_CMYK, JCS_CMYK, true, false, 0, 0, 0, ""},
    {"YCCK with Adobe's marker", 149, 111, JCS_CMYK, JCS_YCCK, false, false, 0, 0, 0, ""},
};

// Reductions 1, 2, 4 and 8 are the scale denominators libjpeg can apply while decoding.
TEST_F(ThumbnailJpegReader, GivesLeptonicasImageForEveryKindOfPageAndReduction) {
  for (const jpeg_plan& plan : k_pages) {
    SCOPED_TRACE(plan.name);
    std::string jpeg = write_jpeg(plan);
    for (int reduction : {1, 2, 4, 8}) expect_same_image(jpeg, reduction);
  }
}

TEST_F(ThumbnailJpegReader, ReadsTheSizeInTheHeader) {
  std::string jpeg = write_jpeg(k_pages[0]);
  int32_t width = 0, height = 0;
  ASSERT_TRUE(thumbnail_jpeg_size(reinterpret_cast<const uint8_t*>(jpeg.data()), jpeg.size(),
                                  &width, &height));
  EXPECT_EQ(width, 333);
  EXPECT_EQ(height, 251);
  // No start marker at all.
  std::string junk(500, 'x');
  EXPECT_FALSE(thumbnail_jpeg_size(reinterpret_cast<const uint8_t*>(junk.data()), junk.size(),
                                   &width, &height));
  // Twenty bytes end well before the frame header that carries the size, which follows the
  // quantisation tables.
  std::string header_cut = jpeg.substr(0, 20);
  EXPECT_FALSE(thumbnail_jpeg_size(reinterpret_cast<const uint8_t*>(header_cut.data()),
                                   header_cut.size(), &width, &height));
  // A valid pointer with a size of zero must fail as well.
  EXPECT_FALSE(
      thumbnail_jpeg_size(reinterpret_cast<const uint8_t*>(jpeg.data()), 0, &width, &height));
}

TEST_F(ThumbnailJpegReader, RefusesReductionsLibjpegDoesNotMake) {
  std::string jpeg = write_jpeg(k_pages[0]);
  // Only 1, 2, 4 and 8 are libjpeg's reductions; zero, three, sixteen and a negative value must
  // give null.
  for (int reduction : {0, 3, 16, -8}) EXPECT_EQ(ours(jpeg, reduction), nullptr) << reduction;
}

// Offset of the first segment with this marker, or npos.
size_t find_segment(const std::string& jpeg, unsigned char marker) {
  // Starts after the two-byte start marker and needs four bytes for a marker and its length. The
  // big-endian length counts itself but not the marker, so a segment at 2 with length 16 puts the
  // next marker at 20.
  for (size_t at = 2; at + 4 <= jpeg.size();) {
    // Landing on anything but 0xff means the walk has left the marker sequence, as it does in junk
    // bytes.
    if (static_cast<unsigned char>(jpeg[at]) != 0xff) return std::string::npos;
    if (static_cast<unsigned char>(jpeg[at + 1]) == marker) return at;
    at += 2 + ((static_cast<size_t>(static_cast<unsigned char>(jpeg[at + 2])) << 8) |
               static_cast<unsigned char>(jpeg[at + 3]));
  }
  return std::string::npos;
}

// The frame header: baseline, extended or progressive.
size_t find_frame(const std::string& jpeg) {
  for (unsigned char marker : {0xc0, 0xc1, 0xc2}) {
    size_t at = find_segment(jpeg, marker);
    if (at != std::string::npos) return at;
  }
  return std::string::npos;
}

// The offset just past the segment at at, by the same length rule as find_segment; at must point
// to a marker whose length bytes lie inside the string.
size_t segment_end(const std::string& jpeg, size_t at) {
  return at + 2 +
         ((static_cast<size_t>(static_cast<unsigned char>(jpeg[at + 2])) << 8) |
          static_cast<unsigned char>(jpeg[at + 3]));
}

// Damaged and altered pages: both readers refuse a page libjpeg warns about before its last row
// or gives up on, keep one whose only fault comes after it, and take the comment from the header
// only; neither ever ends the process.
TEST_F(ThumbnailJpegReader, DamagedPagesGiveWhatLeptonicaGives) {
  // A named alteration applied to a whole page's bytes.
  struct damage {
    const char* name;
    std::function<std::string(const std::string&)> apply;
  };
  const damage damages[] = {
      {"cut in the middle of the scan",
       [](const std::string& j) { return j.substr(0, j.size() / 2); }},
      {"cut just after the scan header",
       [](const std::string& j) { return j.substr(0, segment_end(j, find_segment(j, 0xda))); }},
      {"cut inside the frame header",
       [](const std::string& j) { return j.substr(0, find_frame(j) + 6); }},
      {"scan bytes overwritten",
       [](const std::string& j) {
         std::string d = j;
         // Two hundred bytes into the data after the first scan header.
         size_t start = segment_end(j, find_segment(j, 0xda)) + 200;
         // Stops two bytes short of the end so the end marker survives, and stops early on short
         // pages.
         for (size_t i = start; i < start + 300 && i + 2 < d.size(); ++i)
           d[i] = static_cast<char>(static_cast<unsigned char>(d[i]) ^ 0x5a);
         return d;
       }},
      {"a second frame header before the end",
       [](const std::string& j) {
         // The frame header is copied whole and inserted before the last two bytes, which are the
         // end marker.
         size_t sof = find_frame(j);
         std::string frame = j.substr(sof, segment_end(j, sof) - sof);
         return j.substr(0, j.size() - 2) + frame + j.substr(j.size() - 2);
       }},
      {"bytes between the last scan and the end marker",
       [](const std::string& j) {
         return j.substr(0, j.size() - 2) + "\x01\x02\x03" + j.substr(j.size() - 2);
       }},
      {"a comment after the first scan",
       [](const std::string& j) {
         // The next scan header, or else the end marker: entropy-coded data never holds 0xff
         // followed by a marker's code.
         size_t next = j.find("\xff\xda", segment_end(j, find_segment(j, 0xda)));
         // A single-scan page has no later scan header, so the comment goes just before the end
         // marker.
         if (next == std::string::npos) next = j.size() - 2;
         // Marker 0xfffe with length 7, covering the two length bytes and the five letters of
         // later: nine bytes in all.
         return j.substr(0, next) + std::string("\xff\xfe\x00\x07later", 9) + j.substr(next);
       }},
      {"no image at all", [](const std::string&) { return std::string(500, 'x'); }},
      {"only the start marker", [](const std::string& j) { return j.substr(0, 2); }},
  };
  for (int page : {0, 2, 4}) {  // baseline colour, progressive colour, gray
    const jpeg_plan& plan = k_pages[page];
    std::string jpeg = write_jpeg(plan);
    // The lambdas' substr arithmetic needs both offsets to be real; npos would wrap around.
    ASSERT_NE(find_frame(jpeg), std::string::npos);
    ASSERT_NE(find_segment(jpeg, 0xda), std::string::npos);
    for (const damage& d : damages) {
      SCOPED_TRACE(std::string(plan.name) + ", " + d.name);
      std::string damaged = d.apply(jpeg);
      // The smallest and the largest reduction.
      for (int reduction : {1, 8}) expect_same_image(damaged, reduction);
    }
  }
}

}  // namespace
