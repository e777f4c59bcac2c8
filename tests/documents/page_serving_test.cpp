// What serving a stored page holds: the page as its decoder reads it (against what Leptonica
// decodes), the check before a page is stored, and every road that decodes a stored page in the
// service over a store of pages made here: a page too large to serve is refused by each without
// being decoded (the process's peak stays far below what decoding it takes), honest large pages
// are served by each, each road's peak within what that road is priced at, and a transform of a
// page too large to serve is refused with its reason, the page left as it was. Peaks are asserted
// in the Release build (tests/documents/resident_peak.h).
#include "documents/page_serving.h"

#include "documents/bitonal_png.h"
#include "documents/converted_page_source.h"
#include "documents/document_store.h"
#include "documents/image_header.h"
#include "documents/image_info_level.h"
#include "documents/image_requests.h"
#include "documents/image_thumbnail.h"
#include "documents/image_transform.h"
#include "documents/output_create.h"
#include "documents/pdfoutput_glue.h"
#include "documents/transform_cost.h"
#include "documents/vistransform_glue.h"
#include "service/error_text.h"
#include "service/json/json_allocator.h"
#include "service/request_context.h"
#include "service/routes.h"
#include "tests/documents/page_images.h"
#include "tests/documents/peak_within_price.h"
#include "tests/documents/resident_peak.h"
#include "tests/documents/served_answer.h"
#include "tests/documents/store_fixture.h"
#include "tests/documents/tiff_fixtures.h"

#include <gtest/gtest.h>
#include <leptonica/allheaders.h>
#include <tiffio.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr uint64_t k_budget = PAGE_DECODED_MAX_BYTES;
// What a refused road may hold at the most: nothing of the page's decoding.
constexpr long long k_refusal_peak = 128LL << 20;

std::string bin_folder() {
  const char* bin = std::getenv("QUILL_TEST_BIN");
  return bin != nullptr ? bin : "";
}

std::string as_string(const fixtures::bytes& data) {
  return std::string(reinterpret_cast<const char*>(data.data()), data.size());
}

// A page of width x height with a pattern at the depth (1, 8, 16 or 32).
unique_pix pattern(int width, int height, int depth) {
  unique_pix pix(pixCreate(width, height, depth));
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      l_uint32 value = static_cast<l_uint32>((x * 7 + y * 3) % 251);
      if (depth == 1) value = (x / 3 + y / 5) % 2;
      if (depth == 32) composeRGBPixel(value, (x * 5) % 256, (y * 9) % 256, &value);
      pixSetPixel(pix.get(), x, y, value);
    }
  pixSetResolution(pix.get(), 300, 300);
  return pix;
}

// A TIFF page written by libtiff a row at a time (the rows are never held whole), every sample 0
// unless row says otherwise.
struct tiff_plan {
  uint32_t width;
  uint32_t height;
  uint16_t samples = 3;
  uint16_t bits = 8;
  uint16_t compression = COMPRESSION_ADOBE_DEFLATE;
  uint16_t photometric = PHOTOMETRIC_RGB;
  uint32_t rows_per_strip = 16;
  bool colour_table = false;  // a palette whose second entry is red
  uint16_t orientation = 0;   // 0: no tag
};

using row_maker = std::function<void(uint32_t y, std::vector<uint8_t>* row)>;

std::string streamed_tiff(const tiff_plan& plan, const row_maker& make_row = {}) {
  char path[] = "/tmp/quill_serving_XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return {};
  close(fd);
  TIFF* tif = TIFFOpen(path, "w");
  if (tif == nullptr) return {};
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, plan.width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, plan.height);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, plan.samples);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, plan.bits);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, plan.compression);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, plan.photometric);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, plan.rows_per_strip);
  TIFFSetField(tif, TIFFTAG_XRESOLUTION, 300.0);
  TIFFSetField(tif, TIFFTAG_YRESOLUTION, 300.0);
  TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
  if (plan.samples == 4) {
    uint16_t extra = EXTRASAMPLE_UNASSALPHA;
    TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &extra);
  }
  if (plan.colour_table) {
    std::vector<uint16_t> red(size_t{1} << plan.bits), green(red.size()), blue(red.size());
    for (size_t i = 0; i < red.size(); ++i)
      red[i] = green[i] = blue[i] = static_cast<uint16_t>(i * 65535 / (red.size() - 1));
    red[1] = 65535;
    green[1] = blue[1] = 0;
    TIFFSetField(tif, TIFFTAG_COLORMAP, red.data(), green.data(), blue.data());
  }
  if (plan.orientation != 0) TIFFSetField(tif, TIFFTAG_ORIENTATION, plan.orientation);
  if (plan.compression == COMPRESSION_JPEG) {
    TIFFSetField(tif, TIFFTAG_JPEGQUALITY, 90);
    if (plan.photometric == PHOTOMETRIC_YCBCR) {
      TIFFSetField(tif, TIFFTAG_YCBCRSUBSAMPLING, 2, 2);
      TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    }
  }
  std::vector<uint8_t> row(static_cast<size_t>(TIFFScanlineSize(tif)));
  bool written = true;
  for (uint32_t y = 0; y < plan.height && written; ++y) {
    if (make_row) make_row(y, &row);
    written = TIFFWriteScanline(tif, row.data(), y, 0) == 1;
  }
  TIFFClose(tif);
  std::string bytes = as_string(fixtures::read_file(path));
  std::remove(path);
  return written ? bytes : std::string();
}

// The page that took the service to 2.7 GB: 16000 x 16000 RGB, Deflate, every pixel 0 (a few
// hundred KB); one strip, as such files come.
std::string zero_16000_rgb() {
  return streamed_tiff(
      {16000, 16000, 3, 8, COMPRESSION_ADOBE_DEFLATE, PHOTOMETRIC_RGB, 16000, false, 0});
}

// A 9000 x 9000 colour page as a scanner writes it (a gradient), in the compression and strips
// given; by default Deflate, 16 rows a strip.
std::string honest_9000_rgb(uint16_t compression = COMPRESSION_ADOBE_DEFLATE,
                            uint32_t rows_per_strip = 16) {
  const uint16_t photometric =
      compression == COMPRESSION_JPEG ? PHOTOMETRIC_YCBCR : PHOTOMETRIC_RGB;
  // The row libtiff is handed stays between rows: it changes only every 36 rows.
  return streamed_tiff(
      {9000, 9000, 3, 8, compression, photometric, rows_per_strip, false, 0},
      [](uint32_t y, std::vector<uint8_t>* row) {
        if (y % 36 != 0) return;
        for (size_t i = 0; i < row->size(); ++i)
          (*row)[i] = static_cast<uint8_t>(i % 3 == 0 ? i / 108 : i % 3 == 1 ? y / 36 : 128);
      });
}

// The honest 9000 x 9000 colour scans a TIFF holds: uncompressed, LZW and Deflate, each in one
// strip and in strips of 16 rows, and JPEG-compressed YCbCr.
struct honest_scan {
  const char* name;
  uint16_t compression;
  uint32_t rows_per_strip;
};
const honest_scan k_honest_scans[] = {
    {"uncompressed, one strip", COMPRESSION_NONE, 9000},
    {"uncompressed, 16-row strips", COMPRESSION_NONE, 16},
    {"LZW, one strip", COMPRESSION_LZW, 9000},
    {"LZW, 16-row strips", COMPRESSION_LZW, 16},
    {"Deflate, one strip", COMPRESSION_ADOBE_DEFLATE, 9000},
    {"Deflate, 16-row strips", COMPRESSION_ADOBE_DEFLATE, 16},
    {"JPEG-in-TIFF", COMPRESSION_JPEG, 16},
};

// A page's bytes read a piece at a time, as the roads that read a stored TIFF page so read it.
byte_source pieces_of(const std::string& bytes) {
  return byte_source::in_pieces(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

const char* const k_too_large = "image too large to serve: ";
const char* const k_allowed = " bytes, more than the 1073741824 allowed";

}  // namespace

// What the page's decoder reads of it is what Leptonica decodes: the depth, the colour table and
// the pixels, whatever the page declares elsewhere.
TEST(PageServingForm, FormsAreWhatLeptonicaDecodes) {
  unique_pix bitonal = pattern(96, 64, 1);
  unique_pix gray = pattern(96, 64, 8);
  unique_pix wide_gray = pattern(96, 64, 16);
  unique_pix colour = pattern(96, 64, 32);
  unique_pix palette = pattern(96, 64, 8);
  PIXCMAP* colours = pixcmapCreateRandom(8, 0, 0);
  pixSetColormap(palette.get(), colours);
  unique_pix transparent = pattern(96, 64, 1);
  PIXCMAP* two = pixcmapCreate(1);
  pixcmapAddRGBA(two, 255, 255, 255, 0);
  pixcmapAddRGBA(two, 0, 0, 0, 255);
  pixSetColormap(transparent.get(), two);
  png_bytes bitonal_png;
  size_t bitonal_png_size = 0;
  ASSERT_EQ(encode_bitonal_png(bitonal.get(), &bitonal_png, &bitonal_png_size), 0);

  struct row {
    const char* name;
    int32_t encoding;
    std::string bytes;
  };
  const row rows[] = {
      {"gray JPEG", DOCUMENT_ENCODING_JPEG, jpeg_of(gray.get())},
      {"colour JPEG", DOCUMENT_ENCODING_JPEG, jpeg_of(colour.get())},
      {"progressive colour JPEG", DOCUMENT_ENCODING_JPEG, jpeg_of(colour.get(), 1)},
      {"the store's 1-bit PNG", DOCUMENT_ENCODING_PNG,
       std::string(reinterpret_cast<const char*>(bitonal_png.get()), bitonal_png_size)},
      {"1-bit PNG with a transparent colour", DOCUMENT_ENCODING_PNG, png_of(transparent.get())},
      {"8-bit palette PNG", DOCUMENT_ENCODING_PNG, png_of(palette.get())},
      {"16-bit gray PNG", DOCUMENT_ENCODING_PNG, png_of(wide_gray.get())},
      {"G4 TIFF", DOCUMENT_ENCODING_TIFF, tiff_of(bitonal.get(), IFF_TIFF_G4)},
      {"8-bit gray LZW TIFF", DOCUMENT_ENCODING_TIFF, tiff_of(gray.get(), IFF_TIFF_LZW)},
      {"16-bit gray TIFF", DOCUMENT_ENCODING_TIFF, tiff_of(wide_gray.get(), IFF_TIFF_ZIP)},
      {"8-bit palette TIFF", DOCUMENT_ENCODING_TIFF, tiff_of(palette.get(), IFF_TIFF_LZW)},
      {"RGB Deflate TIFF", DOCUMENT_ENCODING_TIFF, tiff_of(colour.get(), IFF_TIFF_ZIP)},
      {"JPEG-in-TIFF", DOCUMENT_ENCODING_TIFF, tiff_of(colour.get(), IFF_TIFF_JPEG)},
      {"YCbCr JPEG-in-TIFF", DOCUMENT_ENCODING_TIFF,
       as_string(fixtures::libtiff_file(false,
                                        {{96, 64, fixtures::codec::jpeg_ycbcr, 16, false, 3, 1}}))},
      {"RGBA TIFF", DOCUMENT_ENCODING_TIFF,
       streamed_tiff({96, 64, 4, 8, COMPRESSION_ADOBE_DEFLATE, PHOTOMETRIC_RGB, 16, false, 0})},
      {"1-bit TIFF with a colour palette", DOCUMENT_ENCODING_TIFF,
       streamed_tiff({96, 64, 1, 1, COMPRESSION_PACKBITS, PHOTOMETRIC_PALETTE, 16, true, 0})},
      {"TIFF turned a quarter by its orientation", DOCUMENT_ENCODING_TIFF,
       streamed_tiff({96, 64, 1, 8, COMPRESSION_LZW, PHOTOMETRIC_MINISBLACK, 16, false,
                      ORIENTATION_RIGHTTOP})},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_FALSE(r.bytes.empty());
    unique_pix decoded(
        pixReadMem(reinterpret_cast<const l_uint8*>(r.bytes.data()), r.bytes.size()));
    ASSERT_NE(decoded, nullptr);
    stored_page_form form;
    char error[ERROR_TEXT_SIZE] = "";
    ASSERT_EQ(read_stored_page_form(r.encoding, r.bytes.data(),
                                    static_cast<uint32_t>(r.bytes.size()), &form, error),
              0)
        << error;
    EXPECT_EQ(form.depth, pixGetDepth(decoded.get()));
    EXPECT_EQ(form.colormap, pixGetColormap(decoded.get()) != nullptr);
    EXPECT_EQ(uint64_t{form.width} * form.height,
              uint64_t(pixGetWidth(decoded.get())) * uint64_t(pixGetHeight(decoded.get())));
    EXPECT_GE(form.decoding, form_image_bytes(form, form.depth));
    // Serving holds the page as the road keeps it, the image, and its own buffers beside the
    // image: image/get's PNG rows with their filter bytes, at the least.
    const uint64_t png_row_bits = uint64_t{form.width} * (form.depth == 32 ? 24 : form.depth);
    const uint64_t png_rows = uint64_t{form.height} * ((png_row_bits + 7) / 8 + 1);
    EXPECT_GE(page_serving_bytes(form, r.bytes.size()),
              r.bytes.size() + form_image_bytes(form, form.depth) + png_rows);
  }
}

// The check before a page is stored reads the page from its bytes: what a record says is not
// used, pages that their decoder does not read as the record's encoding are refused, and what
// counts is the most a road holds at once, not every buffer added up.
TEST(PageServingForm, PagesServedOrRefusedByWhatTheirDecoderReads) {
  const std::string huge = zero_16000_rgb();
  const std::string tall_bitonal = streamed_tiff(
      {20000, 20000, 1, 1, COMPRESSION_CCITTFAX4, PHOTOMETRIC_MINISWHITE, 20000, false, 0});
  const std::string coloured_bitonal =
      streamed_tiff({20000, 20000, 1, 1, COMPRESSION_PACKBITS, PHOTOMETRIC_PALETTE, 256, true, 0});
  unique_pix small = pattern(40, 30, 32);
  const std::string small_png = png_of(small.get());
  struct row {
    const char* name;
    document_info record;
    std::string bytes;
    std::string refusal;  // empty: served
  };
  const row rows[] = {
      {"16000 x 16000 RGB Deflate TIFF",
       {16000, 16000, 8, 3, 300, 300, DOCUMENT_ENCODING_TIFF, 8},
       huge,
       std::string(k_too_large) + "16000 x 16000 pixels at depth 32 take "},
      {"the same whose record says 10 x 10 1-bit",
       {10, 10, 1, 1, 0, 0, DOCUMENT_ENCODING_TIFF, 4},
       huge,
       std::string(k_too_large) + "16000 x 16000 pixels at depth 32 take "},
      {"9000 x 9000 RGB Deflate TIFF",
       {9000, 9000, 8, 3, 300, 300, DOCUMENT_ENCODING_TIFF, 8},
       honest_9000_rgb(),
       ""},
      {"9000 x 9000 colour JPEG",
       {9000, 9000, 32, 3, 300, 300, DOCUMENT_ENCODING_JPEG, 0},
       as_string(fixtures::make_jpeg(9000, 9000)),
       ""},
      {"A4 colour JPEG at 600 dpi",
       {4960, 7016, 32, 3, 600, 600, DOCUMENT_ENCODING_JPEG, 0},
       as_string(fixtures::make_jpeg(4960, 7016, true)),
       ""},
      {"20000 x 20000 G4 page",
       {20000, 20000, 1, 1, 300, 300, DOCUMENT_ENCODING_TIFF, 4},
       tall_bitonal,
       ""},
      {"the same 1-bit page with a colour palette (32-bit once decoded)",
       {20000, 20000, 1, 1, 300, 300, DOCUMENT_ENCODING_TIFF, 32773},
       coloured_bitonal,
       std::string(k_too_large) + "20000 x 20000 pixels at depth 32 take "},
      {"a PNG whose record says JPEG",
       {40, 30, 32, 3, 0, 0, DOCUMENT_ENCODING_JPEG, 0},
       small_png,
       "the stored page is not the JPEG its record says"},
      {"a JPEG cut in its header",
       {40, 30, 32, 3, 0, 0, DOCUMENT_ENCODING_JPEG, 0},
       jpeg_of(small.get()).substr(0, 100),
       "the JPEG page does not read: its decoder refuses its header"},
      {"a TIFF header alone",
       {40, 30, 8, 1, 0, 0, DOCUMENT_ENCODING_TIFF, 1},
       std::string("II*\0\x08\0\0\0\0\0\0\0\0\0\0\0", 16),
       "the TIFF page does not read: its decoder refuses its header"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_GT(r.bytes.size(), 0u);
    char error[ERROR_TEXT_SIZE] = "";
    int rc = page_too_large_to_serve(r.record, r.bytes.data(),
                                     static_cast<uint32_t>(r.bytes.size()), error);
    if (r.refusal.empty()) {
      EXPECT_EQ(rc, 0) << error;
      continue;
    }
    EXPECT_EQ(rc, 1);
    std::string text = error;
    EXPECT_EQ(text.substr(0, r.refusal.size()), r.refusal);
    if (r.refusal.rfind(k_too_large, 0) == 0) {
      ASSERT_GT(text.size(), std::strlen(k_allowed));
      EXPECT_EQ(text.substr(text.size() - std::strlen(k_allowed)), k_allowed);
    }
  }
  // The honest 9000 x 9000 colour scans, whatever their compression and strips, are served: the
  // decoder of stored pages holds the image and a few rows, and libtiff one strip at a time.
  for (const honest_scan& scan : k_honest_scans) {
    SCOPED_TRACE(scan.name);
    const std::string bytes = honest_9000_rgb(scan.compression, scan.rows_per_strip);
    ASSERT_FALSE(bytes.empty());
    char error[ERROR_TEXT_SIZE] = "";
    EXPECT_EQ(page_too_large_to_serve(
                  {9000, 9000, 8, 3, 300, 300, DOCUMENT_ENCODING_TIFF, scan.compression},
                  bytes.data(), static_cast<uint32_t>(bytes.size()), error),
              0)
        << error;
    // What importing it and serving it by pieces take, for the guide's figures.
    image_header split{};
    ASSERT_EQ(read_split_page_header(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                                     &split),
              0);
    stored_page_form served;
    ASSERT_EQ(read_stored_tiff_form(pieces_of(bytes), &served, error), 0) << error;
    std::printf(
        "9000 x 9000 colour, %s: %zu bytes, importing takes %llu, serving %llu\n", scan.name,
        bytes.size(), static_cast<unsigned long long>(split.cost_bytes),
        static_cast<unsigned long long>(page_serving_bytes(served, STORED_PAGE_PIECES_HELD)));
  }
  // Held at once: the honest 9000 x 9000 page is served though every buffer its roads ever make
  // (its decoding, then as large as the image again its PNG, output/create's copy and the JPEG
  // it writes) adds up to more than the budget.
  stored_page_form form;
  char error[ERROR_TEXT_SIZE] = "";
  const std::string honest = honest_9000_rgb();
  ASSERT_EQ(read_stored_page_form(DOCUMENT_ENCODING_TIFF, honest.data(),
                                  static_cast<uint32_t>(honest.size()), &form, error),
            0);
  EXPECT_LE(page_serving_bytes(form, honest.size()), k_budget);
  EXPECT_GT(form.decoding + 3 * form_image_bytes(form, 32), k_budget);
}

namespace {

// The roads over a store of real pages, each request run and answered as the service does.
class PageServingRoads : public open_store_test {
 protected:
  void SetUp() override {
    measure_resident_as_held();
    open_store_test::SetUp();
    json_allocator_init(&allocator_);
    init_json_allocators(&allocator_);
    int available = 0;
    ASSERT_EQ(VisTransformInitInstance(bin_folder().c_str(), &available, error_), 0) << error_;
    ASSERT_EQ(available, 1);
    ASSERT_EQ(pdfoutput_init(bin_folder().c_str(), &available, error_), 0) << error_;
    ASSERT_EQ(available, 1);
  }
  void TearDown() override {
    vistransform_unload();
    open_store_test::TearDown();
  }

  void store(const std::string& bytes, const document_info& info) {
    ASSERT_EQ(add_new_document(info.encoding, bytes.data(), static_cast<uint32_t>(bytes.size()),
                               &info, sizeof info, nullptr, 0, error_),
              0)
        << error_;
  }

  using answer = served_answer;

  // One request of a road, answered whole: the answer's bytes are read and dropped as the server
  // sends them, but for their first few.
  template <class F>
  answer serve(int method, F handler) {
    return serve_request(method, handler, 4096);
  }

  answer image_get(int number) {
    image_get_request_data data{number, nullptr};
    return serve(METHOD_IMAGE_GET, [&](request_context* c, request_status* s, api_response* r) {
      return w3Tessivar_image(c, &data, s, r);
    });
  }
  answer thumbnail(int number) {
    thumbnail_request_data data{number, 100, nullptr};
    return serve(METHOD_IMAGE_THUMBNAIL,
                 [&](request_context* c, request_status* s, api_response* r) {
                   return quillscan_thumbnail(c, &data, s, r);
                 });
  }
  answer black_percent(int number) {
    image_info_request_data data{number, IMAGEINFO_LEVEL_BLACKPIXELCOUNT, nullptr};
    return serve(METHOD_IMAGE_INFO, [&](request_context* c, request_status* s, api_response* r) {
      return quillscan_imageinfo(c, &data, s, r);
    });
  }
  answer output(int number, int32_t format, bool stamped) {
    int32_t images[1] = {number};
    char name[] = "out";
    char text[] = "Page %PAGE%";
    stamping_info stamp{};
    stamp.text = text;
    stamp.xpos = 0.1f;
    stamp.ypos = 0.1f;
    saveoutput_request request{
        1, images, format, name, OUTPUT_DEFAULT_JPEG_QUALITY, stamped ? &stamp : nullptr,
        1, nullptr};
    return serve(METHOD_OUTPUT_CREATE, [&](request_context* c, request_status* s, api_response* r) {
      return quillscan_saveoutput(c, &request, s, r);
    });
  }
  static transform_request_data transform_request(int number, int32_t operation) {
    transform_request_data data{};
    data.number = number;
    data.operation = operation;
    // The checker's defaults.
    data.angle = 90;
    data.despeckle_mode = 1;
    data.despeckle_quality = 10;
    data.deskew_max_angle = 10;
    return data;
  }
  answer transform(int number, int32_t operation) {
    transform_request_data data = transform_request(number, operation);
    return serve(METHOD_IMAGE_TRANSFORM,
                 [&](request_context* c, request_status* s, api_response* r) {
                   return quillscan_transform(c, &data, s, r);
                 });
  }

  // Every road that decodes a stored page, by name.
  struct road {
    const char* name;
    std::function<answer(int number)> ask;
  };
  std::vector<road> roads() {
    return {
        {"image/get", [this](int n) { return image_get(n); }},
        {"image/thumbnail", [this](int n) { return thumbnail(n); }},
        {"image/info blackpixelcount", [this](int n) { return black_percent(n); }},
        {"output/create TIFF", [this](int n) { return output(n, OUTPUT_FORMAT_TIFF, false); }},
        {"output/create PDF", [this](int n) { return output(n, OUTPUT_FORMAT_PDF, false); }},
        {"output/create stamped", [this](int n) { return output(n, OUTPUT_FORMAT_TIFF, true); }},
        {"image/transform rotate", [this](int n) { return transform(n, TRANSFORM_ROTATE); }},
        {"image/transform dilate", [this](int n) { return transform(n, TRANSFORM_DILATE); }},
    };
  }

  std::string page_bytes(int index) {
    uint32_t size = 0;
    EXPECT_EQ(get_document_size(index, nullptr, &size, nullptr, nullptr, error_), 0);
    std::string bytes(size, '\0');
    EXPECT_EQ(get_document(index, bytes.data(), size, error_), 0);
    return bytes;
  }

  // Page `number` as `decoder` reads it when a road holds it whole.
  stored_page_form whole_form(int number, page_decoder decoder, std::string* bytes,
                              document_info* info) {
    EXPECT_EQ(get_document_info(number - 1, info, sizeof *info, error_), 0);
    *bytes = page_bytes(number - 1);
    stored_page_form form;
    EXPECT_EQ(read_stored_page_form(info->encoding, bytes->data(),
                                    static_cast<uint32_t>(bytes->size()), &form, error_, decoder),
              0)
        << error_;
    return form;
  }

  // What `road` holds for page `number` as the service prices it, the page read as that road reads
  // it: a TIFF page a piece at a time by image/get, the thumbnail and output/create (the pieces
  // held), by the imaging kit's reader whole for its count, any other page whole. `encoded`: what
  // the road's encoder made of the page, when the answer says (at its worst otherwise).
  uint64_t road_price(int number, serving_road road, uint64_t encoded = SERVING_ENCODED_AT_WORST) {
    document_info info{};
    std::string bytes;
    const page_decoder decoder =
        road == serving_road::black_count ? page_decoder::imaging_kit : page_decoder::service;
    stored_page_form form = whole_form(number, decoder, &bytes, &info);
    if (info.encoding != DOCUMENT_ENCODING_TIFF || road == serving_road::black_count)
      return serving_road_bytes(form, bytes.size(), road, encoded);
    EXPECT_EQ(read_stored_tiff_form(pieces_of(bytes), &form, error_), 0) << error_;
    return serving_road_bytes(form, STORED_PAGE_PIECES_HELD, road, encoded);
  }
  // What a road's answer says its encoder made of the page: image/get's PNG, the file
  // output/create wrote ("size"); nothing for the others.
  static uint64_t encoded_by(serving_road road, const answer& a) {
    if (road == serving_road::image_get) return a.length;
    if (road != serving_road::output && road != serving_road::stamped_output)
      return SERVING_ENCODED_AT_WORST;
    const std::string key = R"("size":)";
    const size_t at = a.body.find(key);
    EXPECT_NE(at, std::string::npos) << a.body;
    return at == std::string::npos ? SERVING_ENCODED_AT_WORST
                                   : std::strtoull(a.body.c_str() + at + key.size(), nullptr, 10);
  }
  // What `road` held for page `number` at the most, its encoded page as its answer says.
  uint64_t road_holds(int number, serving_road road, const answer& a) {
    return road_price(number, road, encoded_by(road, a));
  }
  // What the transform of page `number` holds as the service prices it, the page read by the
  // decoder of the operation's road.
  uint64_t transform_price(int number, int32_t operation) {
    const transform_request_data request = transform_request(number, operation);
    document_info info{};
    std::string bytes;
    const stored_page_form form =
        whole_form(number,
                   transform_road_of(operation) == transform_road::kit ? page_decoder::imaging_kit
                                                                       : page_decoder::service,
                   &bytes, &info);
    return transform_bytes(form, bytes.size(), request, info.xresolution, info.yresolution);
  }

  json_allocator allocator_{};
};

}  // namespace

// The 16000 x 16000 page on every road: its record says 1-bit (so that image/info counts it), every
// road answers a failure with the reason and decodes nothing (the process's peak rises by far less
// than the 2.7 GB its decoding takes), and nothing is stored or made.
TEST_F(PageServingRoads, APageTooLargeToServeIsRefusedByEveryRoadWithoutBeingDecoded) {
  const std::string huge = zero_16000_rgb();
  ASSERT_FALSE(huge.empty());
  ASSERT_LT(huge.size(), 2u << 20);
  store(huge, {16000, 16000, 1, 1, 300, 300, DOCUMENT_ENCODING_TIFF, 8});
  const std::string failure = R"("status":"failure","description":")";
  for (const road& r : roads()) {
    SCOPED_TRACE(r.name);
    resident_peak peak;
    answer a = r.ask(1);
    EXPECT_RESIDENT_LT(peak.rise(), k_refusal_peak);
    ASSERT_EQ(a.rc, 0) << a.error;
    EXPECT_EQ(a.status, REQUEST_FAILURE);
    EXPECT_EQ(a.content_type, "application/json");
    size_t at = a.body.find(failure);
    ASSERT_NE(at, std::string::npos) << a.body;
    std::string description = a.body.substr(at + failure.size());
    if (std::string(r.name).rfind("output", 0) == 0) {
      EXPECT_EQ(
          description.rfind(
              std::string("page 1: ") + k_too_large + "16000 x 16000 pixels at depth 32 take ", 0),
          0u)
          << description;
    } else {
      EXPECT_EQ(
          description.rfind(std::string(k_too_large) + "16000 x 16000 pixels at depth 32 take ", 0),
          0u)
          << description;
    }
    EXPECT_NE(description.find(std::string(k_allowed) + "\"}"), std::string::npos) << description;
  }
  EXPECT_EQ(get_document_count(), 1);
  EXPECT_EQ(page_bytes(0), huge);
  plat_handle file = nullptr;
  ASSERT_EQ(get_output_handle_format("out", &file, nullptr, error_), 0);
  EXPECT_EQ(file, nullptr);
}

// Honest large pages are served by every road, each road's resident peak within what that road is
// priced at (a road that held more than its own price, though less than the page budget, would
// fail here): an A4 colour page at 600 dpi and a 9000 x 9000 colour page as JPEG, the same page as
// a TIFF (answered as PNG by image/get), an A4 1-bit page at 600 dpi through the imaging kit. Each
// road takes the largest pages it serves (decoding a page of 81 million pixels takes seconds). The
// same scan as TIFFs of every compression and strip layout: PageServingScans below.
TEST_F(PageServingRoads, HonestLargePagesAreServedByEveryRoadWithinTheirPrices) {
  store(as_string(fixtures::make_jpeg(4960, 7016)),
        {4960, 7016, 32, 3, 600, 600, DOCUMENT_ENCODING_JPEG, 0});
  store(as_string(fixtures::make_jpeg(9000, 9000)),
        {9000, 9000, 32, 3, 300, 300, DOCUMENT_ENCODING_JPEG, 0});
  store(honest_9000_rgb(), {9000, 9000, 8, 3, 300, 300, DOCUMENT_ENCODING_TIFF, 8});
  unique_pix text_page(pixCreate(4960, 7016, 1));
  for (int y = 300; y < 6700; y += 60)
    pixRasterop(text_page.get(), 300, y, 4300, 30, PIX_SET, nullptr, 0, 0);
  pixSetResolution(text_page.get(), 600, 600);
  store(tiff_of(text_page.get(), IFF_TIFF_G4),
        {4960, 7016, 1, 1, 600, 600, DOCUMENT_ENCODING_TIFF, 4});
  text_page.reset();
  const int a4 = 1, square = 2, square_tiff = 3, bitonal = 4;

  // price: what the road is priced at; holds: what it holds at the most, as its answer shows.
  struct row {
    int number;
    const char* road;
    std::function<answer(int number)> ask;
    std::function<uint64_t(int number)> price;
    std::function<uint64_t(int number, const answer& a)> holds;
    const char* content_type;  // nullptr: JSON
  };
  auto serving = [this](serving_road road) {
    return [this, road](int n) { return road_price(n, road); };
  };
  auto served = [this](serving_road road) {
    return [this, road](int n, const answer& a) { return road_holds(n, road, a); };
  };
  auto transforming = [this](int operation) {
    return [this, operation](int n) { return transform(n, operation); };
  };
  auto transform_priced = [this](int operation) {
    return [this, operation](int n) { return transform_price(n, operation); };
  };
  auto transformed = [this](int operation) {
    return [this, operation](int n, const answer&) { return transform_price(n, operation); };
  };
  const row rows[] = {
      {square_tiff, "image/get", [this](int n) { return image_get(n); },
       serving(serving_road::image_get), served(serving_road::image_get), "image/png"},
      {bitonal, "image/get", [this](int n) { return image_get(n); },
       serving(serving_road::image_get), served(serving_road::image_get), "image/png"},
      {a4, "image/thumbnail", [this](int n) { return thumbnail(n); },
       serving(serving_road::thumbnail), served(serving_road::thumbnail), "image/jpeg"},
      {square, "image/thumbnail", [this](int n) { return thumbnail(n); },
       serving(serving_road::thumbnail), served(serving_road::thumbnail), "image/jpeg"},
      {bitonal, "image/info blackpixelcount", [this](int n) { return black_percent(n); },
       serving(serving_road::black_count), served(serving_road::black_count), nullptr},
      {a4, "output/create TIFF", [this](int n) { return output(n, OUTPUT_FORMAT_TIFF, false); },
       serving(serving_road::output), served(serving_road::output), nullptr},
      {square, "output/create PDF", [this](int n) { return output(n, OUTPUT_FORMAT_PDF, false); },
       serving(serving_road::output), served(serving_road::output), nullptr},
      {a4, "output/create stamped", [this](int n) { return output(n, OUTPUT_FORMAT_TIFF, true); },
       serving(serving_road::stamped_output), served(serving_road::stamped_output), nullptr},
      {a4, "image/transform rotate", transforming(TRANSFORM_ROTATE),
       transform_priced(TRANSFORM_ROTATE), transformed(TRANSFORM_ROTATE), nullptr},
      {bitonal, "image/transform despeckle", transforming(TRANSFORM_DESPECKLE),
       transform_priced(TRANSFORM_DESPECKLE), transformed(TRANSFORM_DESPECKLE), nullptr},
      {bitonal, "image/transform deskew", transforming(TRANSFORM_DESKEW),
       transform_priced(TRANSFORM_DESKEW), transformed(TRANSFORM_DESKEW), nullptr},
  };
  int stored = get_document_count();
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.road) + " of page " + std::to_string(r.number));
    const uint64_t price = r.price(r.number);
    EXPECT_LE(price, k_budget);
    resident_peak peak;
    answer a = r.ask(r.number);
    const long long rise = peak.rise();
    ASSERT_EQ(a.rc, 0) << a.error;
    const uint64_t holds = r.holds(r.number, a);
    std::printf("%s of page %d: priced at %llu, holds %llu, resident peak rose by %lld\n", r.road,
                r.number, static_cast<unsigned long long>(price),
                static_cast<unsigned long long>(holds), rise);
    EXPECT_LE(holds, price);
    EXPECT_RESIDENT_LE(rise, peak_bound(holds));
    EXPECT_EQ(a.status, REQUEST_SUCCESS) << a.body;
    EXPECT_EQ(a.content_type, r.content_type != nullptr ? r.content_type : "application/json");
    EXPECT_GT(a.length, 0u);
    if (std::string(r.road).rfind("image/transform", 0) == 0) ++stored;
  }
  EXPECT_EQ(get_document_count(), stored);
}

namespace {

// The largest strip of a TIFF's first page, as libtiff reads its directory.
uint64_t largest_strip(const std::string& tiff) {
  char path[] = "/tmp/quill_strips_XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return 0;
  close(fd);
  { std::ofstream(path, std::ios::binary) << tiff; }
  uint64_t largest = 0;
  if (TIFF* tif = TIFFOpen(path, "r"); tif != nullptr) {
    for (uint32_t s = 0; s < TIFFNumberOfStrips(tif); ++s)
      largest = std::max<uint64_t>(largest, TIFFGetStrileByteCount(tif, s));
    TIFFClose(tif);
  }
  std::remove(path);
  return largest;
}

}  // namespace

// The imaging kit reads a stored TIFF page with Leptonica's reader over memory, which libtiff does
// not map: libtiff copies each strip it decodes into a buffer of its own, whole. A 1-bit page of
// noise in one LZW strip (larger than its image, as such strips are) is priced with that copy on
// the kit's roads, the count of black pixels and a transform, and each holds within its price.
TEST_F(PageServingRoads, TheImagingKitsRoadsCountLibtiffsCopyOfEachStrip) {
  constexpr uint32_t k_side = 12000;
  std::mt19937 random(k_side);
  const std::string page = streamed_tiff(
      {k_side, k_side, 1, 1, COMPRESSION_LZW, PHOTOMETRIC_MINISWHITE, k_side, false, 0},
      [&random](uint32_t, std::vector<uint8_t>* row) {
        for (uint8_t& byte : *row) byte = static_cast<uint8_t>(random());
      });
  ASSERT_FALSE(page.empty());
  const uint64_t strip = largest_strip(page);
  const uint64_t image = image_bytes(k_side, k_side, 1);
  ASSERT_GT(strip, image);
  store(page, {k_side, k_side, 1, 1, 300, 300, DOCUMENT_ENCODING_TIFF, COMPRESSION_LZW});

  struct row {
    const char* road;
    std::function<answer(int number)> ask;
    uint64_t price;
  };
  const row rows[] = {
      {"image/info blackpixelcount", [this](int n) { return black_percent(n); },
       road_price(1, serving_road::black_count)},
      {"image/transform fillcolor", [this](int n) { return transform(n, TRANSFORM_FILLCOLOR); },
       transform_price(1, TRANSFORM_FILLCOLOR)},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.road);
    // The page held, libtiff's copy of its strip as it grows it, and the image decoded from it.
    EXPECT_GE(r.price, page.size() + TIFF_STRIP_COPIES * strip + image);
    resident_peak peak;
    answer a = r.ask(1);
    const long long rise = peak.rise();
    std::printf("%s of a %zu-byte one-strip LZW page: priced at %llu, resident peak rose by %lld\n",
                r.road, page.size(), static_cast<unsigned long long>(r.price), rise);
    EXPECT_RESIDENT_LE(rise, peak_bound(r.price));
    ASSERT_EQ(a.rc, 0) << a.error;
    EXPECT_EQ(a.status, REQUEST_SUCCESS) << a.body;
  }
}

namespace {

// The 9000 x 9000 colour scan as a TIFF (a name of k_honest_scans), and the roads that serve it
// in its test.
struct scan_roads {
  const char* scan;
  std::vector<const char*> roads;
};

void PrintTo(const scan_roads& s, std::ostream* out) { *out << s.scan; }

class PageServingScans : public PageServingRoads,
                         public ::testing::WithParamInterface<scan_roads> {};

}  // namespace

// The scan, stored as a TIFF, is served by image/get, image/thumbnail and output/create (TIFF and
// PDF), each road's resident peak within what that road is priced at: uncompressed, LZW and
// Deflate, each in one strip and in 16-row strips, and JPEG-compressed. A decode of 81 million
// pixels takes seconds, so the layouts are spread over the roads, each road seeing the one-strip
// LZW scan, whose strip libtiff holds whole while it decodes it.
TEST_P(PageServingScans, AreServedByEveryRoad) {
  const scan_roads& s = GetParam();
  const honest_scan* scan = nullptr;
  for (const honest_scan& h : k_honest_scans)
    if (std::string(h.name) == s.scan) scan = &h;
  ASSERT_NE(scan, nullptr) << s.scan;
  {
    std::string bytes = honest_9000_rgb(scan->compression, scan->rows_per_strip);
    ASSERT_FALSE(bytes.empty());
    store(bytes, {9000, 9000, 8, 3, 300, 300, DOCUMENT_ENCODING_TIFF, scan->compression});
  }
  struct priced_road {
    const char* name;
    std::function<answer(int number)> ask;
    serving_road road;
  };
  const std::vector<priced_road> every = {
      {"image/get", [this](int n) { return image_get(n); }, serving_road::image_get},
      {"image/thumbnail", [this](int n) { return thumbnail(n); }, serving_road::thumbnail},
      {"output/create TIFF", [this](int n) { return output(n, OUTPUT_FORMAT_TIFF, false); },
       serving_road::output},
      {"output/create PDF", [this](int n) { return output(n, OUTPUT_FORMAT_PDF, false); },
       serving_road::output},
  };
  for (const char* name : s.roads) {
    SCOPED_TRACE(name);
    const priced_road* r = nullptr;
    for (const priced_road& each : every)
      if (std::string(each.name) == name) r = &each;
    ASSERT_NE(r, nullptr) << name;
    const uint64_t price = road_price(1, r->road);
    resident_peak peak;
    answer a = r->ask(1);
    const long long rise = peak.rise();
    ASSERT_EQ(a.rc, 0) << a.error;
    const uint64_t holds = road_holds(1, r->road, a);
    std::printf("%s of the scan %s: priced at %llu, holds %llu, resident peak rose by %lld\n", name,
                s.scan, static_cast<unsigned long long>(price),
                static_cast<unsigned long long>(holds), rise);
    EXPECT_LE(holds, price);
    EXPECT_RESIDENT_LE(rise, peak_bound(holds));
    EXPECT_EQ(a.status, REQUEST_SUCCESS) << a.body;
    EXPECT_GT(a.length, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    NineThousandSquare, PageServingScans,
    ::testing::Values(
        scan_roads{"uncompressed, one strip", {"image/get", "output/create PDF"}},
        scan_roads{"uncompressed, 16-row strips", {"image/thumbnail"}},
        scan_roads{"LZW, one strip",
                   {"image/get", "image/thumbnail", "output/create TIFF", "output/create PDF"}},
        scan_roads{"LZW, 16-row strips", {"output/create TIFF"}},
        scan_roads{"Deflate, one strip", {"image/thumbnail", "output/create TIFF"}},
        scan_roads{"Deflate, 16-row strips", {"output/create PDF"}},
        scan_roads{"JPEG-in-TIFF", {"image/get", "image/thumbnail", "output/create PDF"}}),
    [](const ::testing::TestParamInfo<scan_roads>& info) {
      std::string name;
      for (char c : std::string(info.param.scan))
        if (std::isalnum(static_cast<unsigned char>(c))) name += c;
      return name;
    });
