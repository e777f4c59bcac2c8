// Pages imported by the running child are stored only if the child can serve them within the page
// budget: a small TIFF whose page the child could not serve is refused at its import with that
// page's event, and a large page it can serve is stored and served by image/get and the
// thumbnail, the child's own peak memory below the budget either way.
#include "documents/page_cost.h"
#include "tests/e2e/reading_fixture.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace {

// An RGB TIFF of width x height written a row at a time (the test never holds the image), Deflate
// in strips of 16 rows unless told otherwise; every sample 0, or a gradient.
std::string rgb_tiff(const std::string& path, uint32_t width, uint32_t height, bool gradient,
                     uint16_t compression = COMPRESSION_ADOBE_DEFLATE,
                     uint32_t rows_per_strip = 16) {
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  if (tif == nullptr) return {};
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, compression);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rows_per_strip);
  std::vector<uint8_t> row(size_t{width} * 3);
  bool written = true;
  for (uint32_t y = 0; y < height && written; ++y) {
    if (gradient)
      for (size_t i = 0; i < row.size(); ++i)
        row[i] = static_cast<uint8_t>(i % 3 == 0 ? i / 108 : i % 3 == 1 ? y / 36 : 128);
    written = TIFFWriteScanline(tif, row.data(), y, 0) == 1;
  }
  TIFFClose(tif);
  return written ? path : std::string();
}

class PageServing : public reading_fixture {};

// The 16000 x 16000 colour page of a 750 KB file would take the child past 2.5 GB to serve: its
// import says so for that page, the page after it is stored, and the child answers info after.
TEST_F(PageServing, APageTooLargeToServeIsRefusedAtItsImport) {
  ASSERT_NO_FATAL_FAILURE(start_reserved());
  std::string huge = rgb_tiff(files_ + "/huge.tif", 16000, 16000, false);
  ASSERT_FALSE(huge.empty());
  std::string after = rgb_tiff(files_ + "/after.tif", 40, 30, true);
  std::vector<std::string> events = import({huge, after}, "");
  ASSERT_EQ(events.size(), 3u);
  const std::string refusal = import_error_event(
      huge, 1, "image too large to serve: 16000 x 16000 pixels at depth 32 take ");
  const std::string allowed =
      " bytes, more than the " + std::to_string(PAGE_DECODED_MAX_BYTES) + " allowed\"}}";
  EXPECT_EQ(events[0].rfind(refusal.substr(0, refusal.size() - 3), 0), 0u) << events[0];
  EXPECT_EQ(events[0].substr(events[0].size() - allowed.size()), allowed) << events[0];
  EXPECT_EQ(events[1], import_page_event(after, 1, 1));
  EXPECT_EQ(events[2], completed(1));
  expect_service_peak_low("page too large to serve");
  std::optional<raw_http_answer> answer = info();
  ASSERT_TRUE(answer.has_value());
  EXPECT_NE(answer->body.find(R"("method":"info","status":"success")"), std::string::npos)
      << answer->body;
}

// A 9000 x 9000 colour scan as a TIFF.
struct large_scan {
  const char* name;
  uint16_t compression;
  uint32_t rows_per_strip;
};

void PrintTo(const large_scan& scan, std::ostream* out) { *out << scan.name; }

class LargeScanServing : public PageServing, public ::testing::WithParamInterface<large_scan> {};

// The scan is stored, and image/get (as PNG) and the thumbnail serve it, the child's own peak
// below the budget: the page is read from the store a piece at a time and decoded a row at a
// time into the image, whatever its compression and strips (libtiff holds one strip's bytes).
TEST_P(LargeScanServing, IsStoredAndServed) {
  const large_scan& scan = GetParam();
  ASSERT_NO_FATAL_FAILURE(start_reserved());
  std::string large =
      rgb_tiff(files_ + "/large.tif", 9000, 9000, true, scan.compression, scan.rows_per_strip);
  ASSERT_FALSE(large.empty());
  EXPECT_EQ(import({large}, ""),
            (std::vector<std::string>{import_page_event(large, 1, 1), completed(1)}));
  raw_http_answer page = get_page("image/get?number=1");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("Content-Type").value_or(""), "image/png");
  EXPECT_GT(page.body.size(), 1000u);
  raw_http_answer thumbnail = get_page("image/thumbnail?number=1&size=100");
  EXPECT_EQ(thumbnail.status, 200);
  EXPECT_EQ(thumbnail.header("Content-Type").value_or(""), "image/jpeg");
  EXPECT_GT(thumbnail.body.size(), 100u);
  expect_service_peak_low(scan.name);
}

INSTANTIATE_TEST_SUITE_P(
    NineThousandSquare, LargeScanServing,
    ::testing::Values(large_scan{"UncompressedOneStrip", COMPRESSION_NONE, 9000},
                      large_scan{"LzwOneStrip", COMPRESSION_LZW, 9000},
                      large_scan{"DeflateOneStrip", COMPRESSION_ADOBE_DEFLATE, 9000},
                      large_scan{"Deflate16RowStrips", COMPRESSION_ADOBE_DEFLATE, 16}),
    [](const ::testing::TestParamInfo<large_scan>& info) { return std::string(info.param.name); });

}  // namespace
