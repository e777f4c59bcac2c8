// The image requests in process over pages stored in an open store: thumbnails, the converted
// TIFF page, the image/info level and the imported-file requests.
#include "documents/image_requests.h"
#include "documents/converted_page_source.h"
#include "documents/document_store.h"
#include "documents/document_store_test_hooks.h"
#include "documents/image_info_level.h"
#include "documents/image_thumbnail.h"
#include "documents/imported_image_requests.h"
#include "documents/output_get.h"
#include "platform/sync.h"
#include "platform/threads.h"
#include "service/error_text.h"
#include "service/json/json_allocator.h"
#include "service/pulse_events.h"
#include "service/request_context.h"
#include "service/routes.h"
#include "tests/documents/page_images.h"
#include "tests/documents/served_answer.h"
#include "tests/documents/store_fixture.h"
#include "twain/request_helpers.h"
#include "twain/twain_thread.h"

#include <gtest/gtest.h>
#include <leptonica/allheaders.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string g4_of(PIX* pix) { return tiff_of(pix, IFF_TIFF_G4); }

using answer = served_answer;

// Each test starts on the open store the base fixture prepares. The helpers store pages, fill one
// request's data and run that request's handler through serve_request. They return the served
// answer, whose rc, status, error text, content type, length, chunk sizes and body the tests
// check.
class ImageRequests : public open_store_test {
 protected:
  void SetUp() override {
    // The base SetUp runs first so the store is open before any page is added; the JSON allocators
    // are set up after it, before any handler builds an answer body.
    open_store_test::SetUp();
    json_allocator_init(&allocator_);
    init_json_allocators(&allocator_);
  }

  // The fields of document_info, as every caller fills them, are width, height, bits per sample,
  // samples per pixel, x and y resolution, and encoding, then a last field that callers set to 4
  // for G4 TIFF and 0 otherwise. Pages are numbered from 1 in the order stored. A failed ASSERT
  // here returns only from this helper, so the calling test carries on.
  void store(const std::string& bytes, document_info info) {
    ASSERT_EQ(add_new_document(info.encoding, bytes.data(), static_cast<uint32_t>(bytes.size()),
                               &info, sizeof info, nullptr, 0, error_),
              0)
        << error_;
  }

  template <class F>
  answer serve(int method, F handler) {
    // Only forwards to serve_request. Each request helper below builds its data on its own stack
    // and captures it by reference, so the handler must run before serve returns.
    return serve_request(method, handler);
  }

  answer thumbnail(int number, int size) {
    // The last field is left null for thumbnail requests.
    thumbnail_request_data data{number, size, nullptr};
    return serve(METHOD_IMAGE_THUMBNAIL,
                 [&](request_context* c, request_status* s, api_response* r) {
                   return quillscan_thumbnail(c, &data, s, r);
                 });
  }

  answer converted(int index) {
    return serve(METHOD_IMAGE_GET, [&](request_context* c, request_status* s, api_response* r) {
      // prepare_tiff_data_source only readies the body source, so the lambda marks the status
      // itself when it returns 0. Its index counts from 0: converted(1) answers the second stored
      // page, the A4 TIFF.
      int rc = prepare_tiff_data_source(c, r, index);
      if (rc == 0) s->status = REQUEST_SUCCESS;
      return rc;
    });
  }

  answer imported_info(int number, const char* appref = nullptr) {
    // The request data holds plain char pointers, hence the const_cast. A null appref means the
    // request carries none, and the JSON answer then has no appref field.
    importedimage_info_request_data data{number, 0, const_cast<char*>(appref)};
    return serve(METHOD_IMPORTEDIMAGE_INFO,
                 [&](request_context* c, request_status* s, api_response* r) {
                   return quillscan_importedimageinfo(c, &data, s, r);
                 });
  }

  answer imported_get(int number) {
    importedimage_request_data data{number, nullptr};
    return serve(METHOD_IMPORTEDIMAGE_GET,
                 [&](request_context* c, request_status* s, api_response* r) {
                   return quillscan_importedimage(c, &data, s, r);
                 });
  }

  answer image_get(int number) {
    // Unlike converted, image/get takes the page number counted from 1: image_get(2) is the A4
    // TIFF page.
    image_get_request_data data{number, nullptr};
    return serve(METHOD_IMAGE_GET, [&](request_context* c, request_status* s, api_response* r) {
      return w3Tessivar_image(c, &data, s, r);
    });
  }

  answer image_info(int number, int32_t level) {
    // The level decides whether the black percent is added to the answer (see
    // ImageInfoAddsTheBlackPercentOnlyWithTheLevel).
    image_info_request_data data{number, level, nullptr};
    return serve(METHOD_IMAGE_INFO, [&](request_context* c, request_status* s, api_response* r) {
      return quillscan_imageinfo(c, &data, s, r);
    });
  }

  // A file of ten bytes in the test's folder, for import records; "" when it cannot be written.
  std::string small_file(const char* name) {
    std::string path = tmp_ / name;
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return "";
    bool written = std::fputs("0123456789", file) >= 0;
    // fclose is checked as well as fputs, because buffered bytes reach the file only when it is
    // flushed, and a failure there shows up only in fclose's result.
    return std::fclose(file) == 0 && written ? path : "";
  }

  answer output_get(const char* name, bool base64, const char* appref = nullptr) {
    getoutput_request_data data{const_cast<char*>(name), base64 ? 1 : 0, const_cast<char*>(appref)};
    return serve(METHOD_OUTPUT_GET, [&](request_context* c, request_status* s, api_response* r) {
      return quillscan_getoutput(c, &data, s, r);
    });
  }

  void register_output(const char* name, const std::string& bytes, int32_t format) {
    // The output's bytes go to "<name>.out" in the test folder. add_output then registers that
    // path under the name with its format, and output/get answers from that registration.
    std::string path = tmp_ / (std::string(name) + ".out");
    std::FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
    ASSERT_EQ(add_output(name, path.c_str(), format, error_), 0) << error_;
  }

  // Three pages: a 1-bit 100 x 80 PNG, a 1-bit A4 G4 TIFF at 300 dpi, a colour 100 x 80 JPEG.
  void store_three_pages() {
    // The stored order fixes the numbers the tests use: 1 is this PNG, 2 the A4 TIFF, 3 the colour
    // JPEG. The pixels are kept so answers can be compared with them.
    small_bitonal_ = bitonal_page(100, 80);
    png_ = png_of(small_bitonal_.get());
    store(png_, {100, 80, 1, 1, 300, 300, DOCUMENT_ENCODING_PNG, 0});
    // 2480 x 3508 is A4 at 300 dpi, large enough that every thumbnail size has to shrink it.
    a4_ = bitonal_page(2480, 3508);
    store(g4_of(a4_.get()), {2480, 3508, 1, 1, 300, 300, DOCUMENT_ENCODING_TIFF, 4});
    colour_ = colour_page(100, 80);
    store(jpeg_of(colour_.get()), {100, 80, 8, 3, 96, 96, DOCUMENT_ENCODING_JPEG, 0});
  }

  json_allocator allocator_{};
  unique_pix small_bitonal_;
  unique_pix a4_;
  unique_pix colour_;
  std::string png_;
};

// Three pages are stored, so 4 is past the end. The table shows that the number is checked before
// the size: {4, 10} has a bad size too, but reports only the number.
TEST_F(ImageRequests, ThumbnailRequestChecksNumberThenSize) {
  store_three_pages();
  struct row {
    int number;
    int size;
    int rc;
    const char* text;
  };
  // Sizes 30 and 120 are both accepted; 29 and 121 fall just outside that range.
  const row rows[] = {
      {0, 50, 4, "image/thumbnail : number cannot be <= 0"},
      {-3, 50, 4, "image/thumbnail : number cannot be <= 0"},
      {4, 50, 4, "image/thumbnail invalid number"},
      {4, 10, 4, "image/thumbnail invalid number"},
      {1, 29, 4, "thumbnail_request size cannot be less than 30"},
      {1, 121, 4, "thumbnail_request size cannot be greater than 120"},
      {1, 30, 0, ""},
      {3, 120, 0, ""},
  };
  for (const row& r : rows) {
    thumbnail_request_data data{r.number, r.size, nullptr};
    // The error buffer starts empty, so rows that pass must leave it untouched for the STREQ
    // against "" to hold.
    char error[ERROR_TEXT_SIZE] = "";
    EXPECT_EQ(thumbnail_request("image/thumbnail", nullptr, 0, &data, 0, error), r.rc)
        << r.number << " " << r.size;
    EXPECT_STREQ(error, r.text);
  }
}

// At size 120 both 100 x 80 pages already fit, so they are not scaled. The PNG comes back byte for
// byte as stored. The JPEG is checked only by its decoded size and its format.
TEST_F(ImageRequests, SmallPagesComeBackAtTheirOwnSize) {
  store_three_pages();
  answer png = thumbnail(1, 120);
  ASSERT_EQ(png.rc, 0) << png.error;
  EXPECT_EQ(png.status, REQUEST_SUCCESS);
  EXPECT_EQ(png.content_type, "image/png");
  EXPECT_EQ(png.body, png_);
  EXPECT_EQ(png.content_length, png_.size());

  answer jpeg = thumbnail(3, 120);
  ASSERT_EQ(jpeg.rc, 0) << jpeg.error;
  EXPECT_EQ(jpeg.content_type, "image/jpeg");
  EXPECT_EQ(jpeg.content_length, jpeg.body.size());
  unique_pix image = decode(jpeg.body);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(pixGetWidth(image.get()), 100);
  EXPECT_EQ(pixGetHeight(image.get()), 80);
  l_int32 format = 0;
  // findFileFormatBuffer sniffs the body's bytes, so this checks the actual encoding and not only
  // the content type.
  findFileFormatBuffer(reinterpret_cast<const l_uint8*>(jpeg.body.data()), &format);
  EXPECT_EQ(format, IFF_JFIF_JPEG);
}

// Worked numbers: the A4 page's long side is 3508, so size 100 gives a factor of about 0.0285 and
// a width of 2480 x 0.0285, about 70.7. The tolerance of 2 allows either rounding. At size 30 the
// width is 2480 x 30 / 3508, about 21.2.
TEST_F(ImageRequests, LargePagesShrinkToTheSizeAsJpeg) {
  store_three_pages();
  answer a4 = thumbnail(2, 100);
  ASSERT_EQ(a4.rc, 0) << a4.error;
  EXPECT_EQ(a4.content_type, "image/jpeg");
  unique_pix gray = decode(a4.body);
  ASSERT_NE(gray, nullptr);
  // The 1-bit page comes back as an 8-bit gray JPEG, not as 1-bit.
  EXPECT_EQ(pixGetDepth(gray.get()), 8);
  EXPECT_NEAR(pixGetWidth(gray.get()), 70, 2);
  EXPECT_NEAR(pixGetHeight(gray.get()), 100, 2);

  answer tiny = thumbnail(2, 30);  // a factor far below 1/16
  ASSERT_EQ(tiny.rc, 0) << tiny.error;
  unique_pix tiny_gray = decode(tiny.body);
  ASSERT_NE(tiny_gray, nullptr);
  EXPECT_NEAR(pixGetWidth(tiny_gray.get()), 21, 2);
  EXPECT_NEAR(pixGetHeight(tiny_gray.get()), 30, 2);

  answer png_page = thumbnail(1, 30);  // the PNG page is larger than 30: a JPEG
  ASSERT_EQ(png_page.rc, 0) << png_page.error;
  EXPECT_EQ(png_page.content_type, "image/jpeg");
  unique_pix small = decode(png_page.body);
  ASSERT_NE(small, nullptr);
  // 100 x 80 at size 30 is a factor of 0.3: 30 x 24.
  EXPECT_NEAR(pixGetWidth(small.get()), 30, 1);
  EXPECT_NEAR(pixGetHeight(small.get()), 24, 1);

  answer colour = thumbnail(3, 50);
  ASSERT_EQ(colour.rc, 0) << colour.error;
  unique_pix scaled = decode(colour.body);
  ASSERT_NE(scaled, nullptr);
  // The colour page stays 32-bit, and 100 x 80 at size 50 is a factor of 0.5: exactly 50 x 40.
  EXPECT_EQ(pixGetDepth(scaled.get()), 32);
  EXPECT_EQ(pixGetWidth(scaled.get()), 50);
  EXPECT_EQ(pixGetHeight(scaled.get()), 40);
}

// A page of the depth whose first half along its long side is black and the rest white.
unique_pix half_black_page(int width, int height, int depth) {
  // pixCreate starts with every sample 0. For 1 bit that is white; for 8 and 32 bits it is black.
  // So each branch below ends with the first half black and the second half white.
  unique_pix pix(pixCreate(width, height, depth));
  // A square page counts as wide and is split across its width.
  const bool wide = width >= height;
  // 1-bit pixels are white at 0, the others black.
  if (depth == 1)
    pixRasterop(pix.get(), 0, 0, wide ? width / 2 : width, wide ? height : height / 2, PIX_SET,
                nullptr, 0, 0);
  else
    pixRasterop(pix.get(), wide ? width / 2 : 0, wide ? 0 : height / 2,
                wide ? width - width / 2 : width, wide ? height : height - height / 2, PIX_SET,
                nullptr, 0, 0);
  // The thumbnail cases store the page at 300 dpi, matching this resolution.
  pixSetResolution(pix.get(), 300, 300);
  return pix;
}

// Reads one pixel as a gray level from 0 to 255, for 8-bit or 32-bit pixels.
l_uint32 gray_at(PIX* pix, int x, int y) {
  l_uint32 value = 0;
  pixGetPixel(pix, x, y, &value);
  // In Leptonica's 32-bit layout red is the top byte, so shifting by 24 gives red. On a page that
  // is only black and white, any one channel shows whether the pixel is dark or light.
  return pixGetDepth(pix) == 32 ? value >> 24 : value;
}

// A page far longer than it is wide gets a thumbnail of at least one pixel on each side, with
// its two halves where they were: on every road (1-bit, gray and colour decoded whole, a JPEG
// decoded reduced, a TIFF page), both ways round.
TEST_F(ImageRequests, ThinPagesGetAThumbnailOfAtLeastAPixelEachWay) {
  struct page_case {
    const char* name;
    int width;
    int height;
    int depth;
    int32_t encoding;
  } pages[] = {
      {"1-bit PNG", 33, 60000, 1, DOCUMENT_ENCODING_PNG},
      {"1-bit PNG", 60000, 33, 1, DOCUMENT_ENCODING_PNG},
      {"1-bit PNG", 3, 200000, 1, DOCUMENT_ENCODING_PNG},
      {"1-bit PNG", 300, 60000, 1, DOCUMENT_ENCODING_PNG},
      {"1-bit G4 TIFF", 3, 200000, 1, DOCUMENT_ENCODING_TIFF},
      {"1-bit G4 TIFF", 200000, 40, 1, DOCUMENT_ENCODING_TIFF},
      {"gray PNG", 33, 60000, 8, DOCUMENT_ENCODING_PNG},
      {"gray PNG", 3, 200000, 8, DOCUMENT_ENCODING_PNG},
      {"colour PNG", 2, 2000, 32, DOCUMENT_ENCODING_PNG},
      {"colour JPEG", 33, 60000, 32, DOCUMENT_ENCODING_JPEG},
      {"colour JPEG", 60000, 33, 32, DOCUMENT_ENCODING_JPEG},
      {"gray JPEG", 10, 300, 8, DOCUMENT_ENCODING_JPEG},
  };
  // Numbers follow the store order, one page per case, starting at 1.
  int number = 0;
  for (const page_case& p : pages) {
    unique_pix page = half_black_page(p.width, p.height, p.depth);
    std::string bytes = p.encoding == DOCUMENT_ENCODING_PNG    ? png_of(page.get())
                        : p.encoding == DOCUMENT_ENCODING_JPEG ? jpeg_of(page.get())
                                                               : g4_of(page.get());
    // 32-bit cases are stored as 8 bits per sample with 3 samples; the rest as one sample of their
    // own depth.
    const int spp = p.depth == 32 ? 3 : 1;
    store(bytes, {p.width, p.height, p.depth == 32 ? 8 : p.depth, spp, 300, 300, p.encoding,
                  p.encoding == DOCUMENT_ENCODING_TIFF ? 4 : 0});
    ++number;
    for (int size : {120, 30}) {
      SCOPED_TRACE(std::string(p.name) + " " + std::to_string(p.width) + " x " +
                   std::to_string(p.height) + ", size " + std::to_string(size));
      // Worked numbers: 33 x 60000 at size 120 gives a factor of 0.002. The width is 33 x 0.002 +
      // 0.5, which truncates to 0, so the max makes it 1; the height is 120. Wide pages mirror
      // this.
      const double factor = static_cast<double>(size) / std::max(p.width, p.height);
      const int width = std::max(1, static_cast<int>(factor * p.width + 0.5));
      const int height = std::max(1, static_cast<int>(factor * p.height + 0.5));
      answer thumb = thumbnail(number, size);
      ASSERT_EQ(thumb.rc, 0) << thumb.error;
      EXPECT_EQ(thumb.status, REQUEST_SUCCESS);
      EXPECT_EQ(thumb.content_type, "image/jpeg");
      unique_pix image = decode(thumb.body);
      ASSERT_NE(image, nullptr);
      ASSERT_EQ(pixGetWidth(image.get()), width);
      ASSERT_EQ(pixGetHeight(image.get()), height);
      // The top-left pixel lies in the black half and the bottom-right in the white half, for tall
      // and wide pages alike. Below 64 and above 191 leave room for JPEG blur at the boundary.
      EXPECT_LT(gray_at(image.get(), 0, 0), 64u);
      EXPECT_GT(gray_at(image.get(), width - 1, height - 1), 191u);
    }
  }
}

// A scanned photograph or a gray scan at 300 dpi: gradients, waves, a dark block and grain.
unique_pix scanned_page(int width, int height, int depth) {
  // The content varies in every direction so that scalers and reduced decodes give visibly
  // different results if they differ.
  unique_pix pix(pixCreate(width, height, depth));
  uint32_t seed = 99;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      // A linear congruential step from a fixed seed of 99. Every call builds the same grain, so a
      // page rebuilt later is identical.
      seed = seed * 1103515245u + 12345u;
      int grain = static_cast<int>((seed >> 16) % 16);
      int r = (x * 200) / width + grain;
      int g = (y * 200) / height + grain;
      int b = static_cast<int>(100 + 80 * std::sin(x / 50.0) * std::cos(y / 70.0)) + grain;
      // A block about a fifth to a half across and a third to a half down is darkened to a
      // quarter, giving a sharp edge.
      if (x > width / 5 && x < width / 2 && y > height / 3 && y < height / 2) {
        r /= 4;
        g /= 4;
        b /= 4;
      }
      l_uint32 value = 0;
      if (depth == 32)
        composeRGBPixel(std::min(r, 255), std::min(g, 255), std::min(b, 255), &value);
      else
        value = static_cast<l_uint32>(std::min(255, (r + g + b) / 3));
      pixSetPixel(pix.get(), x, y, value);
    }
  pixSetResolution(pix.get(), 300, 300);
  return pix;
}

// The thumbnail as the whole page decoded, scaled and encoded gives it.
unique_pix whole_page_thumbnail(const std::string& jpeg, int size) {
  // The reference thumbnail: the page decoded at full size, scaled by one factor on both axes, and
  // JPEG-encoded at the default quality, then decoded so pixels can be compared.
  unique_pix page = decode(jpeg);
  int longer = std::max(pixGetWidth(page.get()), pixGetHeight(page.get()));
  l_float32 factor = static_cast<l_float32>(size) / static_cast<l_float32>(longer);
  unique_pix scaled(pixScale(page.get(), factor, factor));
  l_uint8* data = nullptr;
  size_t bytes = 0;
  EXPECT_EQ(pixWriteMemJpeg(&data, &bytes, scaled.get(), 0, 0), 0);
  return decode(take_lept(data, bytes));
}

// Mean absolute difference per 8-bit sample, read over a's size; b must be at least as large.
double mean_sample_difference(PIX* a, PIX* b) {
  double sum = 0;
  long samples = 0;
  for (int y = 0; y < pixGetHeight(a); ++y)
    for (int x = 0; x < pixGetWidth(a); ++x) {
      l_uint32 va = 0, vb = 0;
      pixGetPixel(a, x, y, &va);
      pixGetPixel(b, x, y, &vb);
      // For 32-bit pixels the three colour bytes at shifts 24, 16 and 8 are compared and the low
      // byte is skipped; gray pixels give one sample each.
      for (int shift : pixGetDepth(a) == 32 ? std::vector<int>{24, 16, 8} : std::vector<int>{0}) {
        sum += std::abs(static_cast<int>((va >> shift) & 0xff) -
                        static_cast<int>((vb >> shift) & 0xff));
        ++samples;
      }
    }
  // An empty image gives 0 instead of dividing by zero.
  return samples > 0 ? sum / static_cast<double>(samples) : 0;
}

// The thumbnail as Leptonica's reader gives the page at that reduction, scaled to the size the
// whole page would be scaled to (by Leptonica's smoothing or its general scaler) and encoded.
std::string reduced_road_thumbnail(const std::string& jpeg, int width, int height, int size,
                                   int reduction, bool smooth) {
  // The target size is the whole page's size at the thumbnail factor, rounded to the nearest
  // pixel, so the reduced decode must land on the same dimensions as the whole page.
  l_float32 factor = static_cast<l_float32>(size) / static_cast<l_float32>(std::max(width, height));
  auto target_width = static_cast<l_int32>(factor * static_cast<l_float32>(width) + 0.5);
  auto target_height = static_cast<l_int32>(factor * static_cast<l_float32>(height) + 0.5);
  // The reduction argument makes libjpeg decode directly at 1/reduction of the full size.
  unique_pix reduced(pixReadMemJpeg(reinterpret_cast<const l_uint8*>(jpeg.data()), jpeg.size(), 0,
                                    reduction, nullptr, 0));
  if (reduced == nullptr) return {};
  // Each axis gets its own factor from the reduced size to the target. The reduced decode's sides
  // can round differently, and separate factors still land exactly on the target.
  l_float32 scale_x =
      static_cast<l_float32>(target_width) / static_cast<l_float32>(pixGetWidth(reduced.get()));
  l_float32 scale_y =
      static_cast<l_float32>(target_height) / static_cast<l_float32>(pixGetHeight(reduced.get()));
  // Smoothing is used for the smallest sizes, the general scaler otherwise, per the size table in
  // the test.
  unique_pix scaled(smooth ? pixScaleSmooth(reduced.get(), scale_x, scale_y)
                           : pixScaleGeneral(reduced.get(), scale_x, scale_y, 0.0f, 0));
  // An empty result never equals a JPEG body, so a failure here shows up as a mismatch in the
  // test.
  if (scaled == nullptr) return {};
  l_uint8* data = nullptr;
  size_t bytes = 0;
  EXPECT_EQ(pixWriteMemJpeg(&data, &bytes, scaled.get(), 0, 0), 0);
  return take_lept(data, bytes);
}

TEST_F(ImageRequests, JpegPageThumbnailsKeepTheWholePageSizeAndLook) {
  struct page_case {
    const char* name;
    int width;
    int height;
    int depth;
  };
  const page_case pages[] = {
      {"colour A4", 2480, 3508, 32},
      {"gray Letter landscape, sides not a multiple of 8", 3299, 2551, 8},
  };
  // Both pages are decoded at the same reduction for each size, and scaled from there by
  // smoothing below a factor of 1/50.
  struct size_case {
    int size;
    int reduction;
    bool smooth;
  };
  // Worked numbers for the A4 page, long side 3508: size 45 is a factor of about 0.0128, below
  // 1/50, and is smoothed; size 100 is about 0.0285, above 1/50, and goes through the general
  // scaler.
  const size_case sizes[] = {{30, 4, true}, {45, 4, true}, {100, 8, false}, {120, 8, false}};
  int number = 0;
  for (const page_case& p : pages) {
    unique_pix page = scanned_page(p.width, p.height, p.depth);
    // The page's comment goes into the thumbnails the general scaler makes.
    pixSetText(page.get(), "a scanned page");
    l_uint8* data = nullptr;
    size_t bytes = 0;
    // Quality 100 keeps compression loss in the stored page small, so the comparisons below
    // measure the thumbnail roads and not the source.
    ASSERT_EQ(pixWriteMemJpeg(&data, &bytes, page.get(), 100, 0), 0);
    std::string jpeg = take_lept(data, bytes);
    store(jpeg,
          {p.width, p.height, p.depth, p.depth == 32 ? 3 : 1, 300, 300, DOCUMENT_ENCODING_JPEG, 0});
    ++number;
    for (const size_case& s : sizes) {
      const int size = s.size;
      SCOPED_TRACE(std::string(p.name) + ", size " + std::to_string(size));
      answer thumb = thumbnail(number, size);
      ASSERT_EQ(thumb.rc, 0) << thumb.error;
      EXPECT_EQ(thumb.content_type, "image/jpeg");
      unique_pix ours = decode(thumb.body);
      unique_pix whole = whole_page_thumbnail(jpeg, size);
      ASSERT_NE(ours, nullptr);
      ASSERT_NE(whole, nullptr);
      // Width, height and depth must all match the whole-page reference before the pixel
      // difference is meaningful.
      ASSERT_EQ(pixGetWidth(ours.get()), pixGetWidth(whole.get()));
      ASSERT_EQ(pixGetHeight(ours.get()), pixGetHeight(whole.get()));
      ASSERT_EQ(pixGetDepth(ours.get()), pixGetDepth(whole.get()));
      // As a person would not see: at most 2 of 255 on average per sample.
      EXPECT_LE(mean_sample_difference(ours.get(), whole.get()), 2.0);
      // And byte for byte what Leptonica's reader gives at that reduction.
      EXPECT_TRUE(thumb.body ==
                  reduced_road_thumbnail(jpeg, p.width, p.height, size, s.reduction, s.smooth))
          << "the thumbnail differs from Leptonica's reduced decode, scaled and encoded alike";
    }
  }
}

// A 400 x 300 page at size 100 scales by 0.25. Here the answer must equal the whole-page thumbnail
// pixel for pixel, not just come close.
TEST_F(ImageRequests, JpegPagesLittleLargerThanTheThumbnailAreDecodedWhole) {
  unique_pix page = scanned_page(400, 300, 32);
  l_uint8* data = nullptr;
  size_t bytes = 0;
  ASSERT_EQ(pixWriteMemJpeg(&data, &bytes, page.get(), 100, 0), 0);
  std::string jpeg = take_lept(data, bytes);
  store(jpeg, {400, 300, 32, 3, 300, 300, DOCUMENT_ENCODING_JPEG, 0});
  // A factor of 0.25: the whole-page road sharpens, and so does the answer.
  answer thumb = thumbnail(1, 100);
  ASSERT_EQ(thumb.rc, 0) << thumb.error;
  unique_pix whole = whole_page_thumbnail(jpeg, 100);
  unique_pix ours = decode(thumb.body);
  ASSERT_NE(ours, nullptr);
  l_int32 same = 0;
  // pixEqual sets same to 1 only when both images have the same size, depth and samples.
  pixEqual(ours.get(), whole.get(), &same);
  EXPECT_EQ(same, 1);
}

TEST_F(ImageRequests, PagesThatDoNotDecodeFailWithTheirTexts) {
  // The same 500 junk bytes are stored three ways: a small JPEG, a large JPEG and a G4 TIFF. Each
  // road's own failure text can then be pinned.
  std::string junk(500, 'x');
  store(junk, {100, 80, 8, 1, 300, 300, DOCUMENT_ENCODING_JPEG, 0});
  store(junk, {1000, 800, 8, 1, 300, 300, DOCUMENT_ENCODING_JPEG, 0});
  store(junk, {1000, 800, 1, 1, 300, 300, DOCUMENT_ENCODING_TIFF, 4});
  // The 100 x 80 page fits size 120 and takes the small-page road. Its failure text is the one
  // expected even though the page is a JPEG.
  answer small = thumbnail(1, 120);
  EXPECT_EQ(small.rc, 1);
  EXPECT_EQ(small.error, "w3Tessivar_thumbnail : error reading tiff image buffer size 500");
  answer large = thumbnail(2, 120);
  EXPECT_EQ(large.rc, 1);
  EXPECT_EQ(large.error, "quillscan_thumbnail error loading image of size 500");
  // Index 2 counts from 0, so this is the third page, the junk TIFF.
  answer tiff = converted(2);
  EXPECT_EQ(tiff.rc, 1);
  EXPECT_EQ(tiff.error, "prepare_tiff_data_source : error reading tiff image buffer size 500");
  // There is no page at index 7, and the code for that differs from a page that fails to decode.
  answer none = converted(7);
  EXPECT_EQ(none.rc, 3);
}

// A JPEG page that libjpeg warns about before its last row, or gives up on, fails with the text of
// a page that does not decode, on both roads; one whose only fault follows its scan is answered;
// nothing crashes.
TEST_F(ImageRequests, DamagedJpegPagesFailWithTheTextOfAPageThatDoesNotDecode) {
  std::string jpeg = jpeg_of(colour_page(800, 600).get());
  // The encoder's output must end in the JPEG end-of-image marker, since the cases below split the
  // body from these last two bytes.
  ASSERT_EQ(jpeg.substr(jpeg.size() - 2), "\xff\xd9");
  // Walks the marker segments from just after the start marker. Each segment is its 2-byte marker
  // plus a big-endian length that counts its own two bytes. The walk stops at the baseline frame
  // header, marker 0xc0.
  size_t frame = 2;
  while (frame + 4 < jpeg.size() && static_cast<unsigned char>(jpeg[frame + 1]) != 0xc0)
    frame += 2 + ((static_cast<size_t>(static_cast<unsigned char>(jpeg[frame + 2])) << 8) |
                  static_cast<unsigned char>(jpeg[frame + 3]));
  ASSERT_LT(frame + 4, jpeg.size());
  // The frame header's full size, marker included, so it can be copied whole into a second header.
  size_t frame_size = 2 + ((static_cast<size_t>(static_cast<unsigned char>(jpeg[frame + 2])) << 8) |
                           static_cast<unsigned char>(jpeg[frame + 3]));
  const std::string end = jpeg.substr(jpeg.size() - 2);
  const std::string body = jpeg.substr(0, jpeg.size() - 2);
  struct page_case {
    const char* name;
    std::string bytes;
    bool answered;
  };
  // Only the last case is answered, because its damage comes after the scan data. The cut page and
  // the repeated frame header must both fail.
  const page_case pages[] = {
      {"cut in the middle of its scan", jpeg.substr(0, jpeg.size() / 2), false},
      {"a second frame header before the end", body + jpeg.substr(frame, frame_size) + end, false},
      {"bytes between the scan and the end marker", body + "\x01\x02\x03" + end, true},
  };
  int number = 0;
  for (const page_case& p : pages) {
    store(p.bytes, {800, 600, 8, 3, 150, 150, DOCUMENT_ENCODING_JPEG, 0});
    ++number;
    // Worked numbers for the answered case: 800 x 600 at 120 is 120 x 90, and at 60 it is 60 x 45,
    // hence size * 3 / 4.
    for (int size : {120, 60}) {  // decoded at 1/4 and at 1/8
      SCOPED_TRACE(std::string(p.name) + ", size " + std::to_string(size));
      answer thumb = thumbnail(number, size);
      if (p.answered) {
        ASSERT_EQ(thumb.rc, 0) << thumb.error;
        unique_pix image = decode(thumb.body);
        ASSERT_NE(image, nullptr);
        EXPECT_EQ(pixGetWidth(image.get()), size);
        EXPECT_EQ(pixGetHeight(image.get()), size * 3 / 4);
      } else {
        EXPECT_EQ(thumb.rc, 1);
        // The expected text ends with the stored page's own byte count, which differs between the
        // cases.
        EXPECT_EQ(thumb.error, "quillscan_thumbnail error loading image of size " +
                                   std::to_string(p.bytes.size()));
      }
    }
  }
}

// converted(1) is the A4 G4 page. It is answered as PNG, and its pixels must equal the 1-bit page
// it was encoded from.
TEST_F(ImageRequests, TiffPagesAreAnsweredAsPngOfTheSamePixels) {
  store_three_pages();
  answer page = converted(1);
  ASSERT_EQ(page.rc, 0) << page.error;
  EXPECT_EQ(page.content_type, "image/png");
  EXPECT_EQ(page.content_length, page.body.size());
  ASSERT_FALSE(page.chunks.empty());
  // The body arrives in chunks of 16384 bytes, and only the last may be shorter.
  for (size_t i = 0; i + 1 < page.chunks.size(); ++i) EXPECT_EQ(page.chunks[i], 16384u);
  EXPECT_LE(page.chunks.back(), 16384u);
  unique_pix image = decode(page.body);
  ASSERT_NE(image, nullptr);
  l_int32 same = 0;
  ASSERT_EQ(pixEqual(image.get(), a4_.get(), &same), 0);
  EXPECT_EQ(same, 1);
}

TEST_F(ImageRequests, ImageGetAnswersTiffPagesAsPng) {
  store_three_pages();
  answer page = image_get(2);
  ASSERT_EQ(page.rc, 0) << page.error;
  EXPECT_EQ(page.status, REQUEST_SUCCESS);
  EXPECT_EQ(page.content_type, "image/png");
  EXPECT_EQ(page.content_length, page.body.size());
  unique_pix image = decode(page.body);
  ASSERT_NE(image, nullptr);
  l_int32 same = 0;
  ASSERT_EQ(pixEqual(image.get(), a4_.get(), &same), 0);
  EXPECT_EQ(same, 1);
  // A page stored as PNG is answered through image/get with its stored bytes unchanged.
  EXPECT_EQ(image_get(1).body, png_);
}

TEST_F(ImageRequests, ImageInfoAddsTheBlackPercentOnlyWithTheLevel) {
  store_three_pages();
  uint32_t size = 0;
  // get_document_size counts from 0, so index 2 is the colour JPEG that the expected head
  // describes (100 x 80, 3 samples, 96 dpi).
  ASSERT_EQ(get_document_size(2, nullptr, &size, nullptr, nullptr, error_), 0);
  const std::string head = R"({"method":"image/info","status":"success","width":100,"length":80,)"
                           R"("samples_per_pixel":3,"bits_per_sample":8,"xresolution":96,)"
                           R"("yresolution":96,"imagedata_size":)" +
                           std::to_string(size);
  // With no level the object closes after imagedata_size. With the black pixel count level, a page
  // that is not 1-bit adds blackpercent as -1.
  EXPECT_EQ(image_info(3, IMAGEINFO_LEVEL_NONE).body, head + "}");
  EXPECT_EQ(image_info(3, IMAGEINFO_LEVEL_BLACKPIXELCOUNT).body,
            head + R"(,"blackpercent":-1.000000})");
  // For the 1-bit A4 page the level makes the whole request fail with rc 2; without the level the
  // same page is answered.
  answer bitonal = image_info(2, IMAGEINFO_LEVEL_BLACKPIXELCOUNT);
  EXPECT_EQ(bitonal.rc, 2);
  EXPECT_EQ(bitonal.error, "quillscan_imageinfo error failed to get the black pixel count");
  EXPECT_EQ(image_info(2, IMAGEINFO_LEVEL_NONE).rc, 0);
}

// Only the exact lower-case name is accepted and gives level 1. Other case, an empty string and a
// trailing space all give rc 4, a level of 0 and the text quoted verbatim, hence the double space
// for "".
TEST_F(ImageRequests, LevelConverterTakesOnlyTheExactName) {
  struct row {
    const char* text;
    int rc;
    int32_t level;
    const char* error;
  };
  const row rows[] = {
      {"blackpixelcount", 0, 1, ""},
      {"BlackPixelCount", 4, 0, "imageinfo_level : BlackPixelCount is not a valid level"},
      {"", 4, 0, "imageinfo_level :  is not a valid level"},
      {"blackpixelcount ", 4, 0, "imageinfo_level : blackpixelcount  is not a valid level"},
  };
  for (const row& r : rows) {
    // The level starts at 7, so the test sees that every row, passing or failing, writes it.
    int32_t level = 7;
    char error[ERROR_TEXT_SIZE] = "";
    EXPECT_EQ(imageinfo_level("image/info", "level", r.text, 0, &level, nullptr, nullptr, error),
              r.rc)
        << r.text;
    EXPECT_EQ(level, r.level) << r.text;
    EXPECT_STREQ(error, r.error);
  }
}

TEST_F(ImageRequests, BlackPercentIsForOneBitPagesOnly) {
  store_three_pages();
  document_info colour{};
  // get_document_info counts from 0 like get_document_size: index 2 is the colour JPEG and index 1
  // the 1-bit A4 page.
  ASSERT_EQ(get_document_info(2, &colour, sizeof colour, error_), 0);
  double percent = 0;
  // A page that is not 1-bit gets -1 and rc 0, the same -1 that image/info shows.
  EXPECT_EQ(image_black_percent(2, colour, 100, &percent, error_), 0);
  EXPECT_EQ(percent, -1.0);
  // Until the imaging kit counts them, a 1-bit page's count fails.
  document_info bitonal{};
  ASSERT_EQ(get_document_info(1, &bitonal, sizeof bitonal, error_), 0);
  uint32_t size = 0;
  ASSERT_EQ(get_document_size(1, nullptr, &size, nullptr, nullptr, error_), 0);
  EXPECT_EQ(image_black_percent(1, bitonal, size, &percent, error_), 2);
  EXPECT_STREQ(error_, "quillscan_imageinfo error failed to get the black pixel count");
}

TEST_F(ImageRequests, ImportedImageCheckersAreInternalFailures) {
  // One import record is made, so number 1 is valid and 2 is past the end.
  std::string path = small_file("a.png");
  ASSERT_FALSE(path.empty());
  ASSERT_EQ(add_import_info(METHOD_ACQUIRE_FILE, path.c_str(), 1, 1, "image/png", error_), 0);
  struct row {
    int number;
    int get_rc;
    int info_rc;
    const char* text;
  };
  // The two checkers differ at -1: the get checker refuses it, while the info checker accepts it.
  // Only the get checker's text is compared.
  const row rows[] = {
      {1, 0, 0, ""},
      {0, 1, 1, "importedimage/get : number cannot be <= 0"},
      {2, 1, 1, "importedimage/get : invalid number"},
      {-1, 1, 0, "importedimage/get : number cannot be <= 0"},
  };
  for (const row& r : rows) {
    char error[ERROR_TEXT_SIZE] = "";
    importedimage_request_data get{r.number, nullptr};
    EXPECT_EQ(importedimage_number_checker("importedimage/get", nullptr, 0, &get, 0, error),
              r.get_rc)
        << r.number;
    EXPECT_STREQ(error, r.text);
    importedimage_info_request_data info{r.number, 0, nullptr};
    char info_error[ERROR_TEXT_SIZE] = "";
    EXPECT_EQ(importedimage_info_checker("importedimage/info", nullptr, 0, &info, 0, info_error),
              r.info_rc)
        << r.number;
  }
}

TEST_F(ImageRequests, ImportedImageInfoListsTheRecordsInOrder) {
  // With no records, the list form answers an empty filenames array, not a failure.
  answer none = imported_info(IMPORTEDIMAGE_INFO_ALL);
  ASSERT_EQ(none.rc, 0) << none.error;
  EXPECT_EQ(none.content_type, "application/json");
  EXPECT_EQ(none.body, R"({"method":"importedimage/info","status":"success","filenames":[]})");

  std::vector<std::string> paths;
  // The second name holds double quotes, so the answer must escape them inside the JSON string.
  for (const char* name : {"one.tif", "two \"x\".png"}) {
    paths.push_back(tmp_ / name);
    std::FILE* file = std::fopen(paths.back().c_str(), "wb");
    ASSERT_NE(file, nullptr);
    // paths grows before each write, so the first file gets 4 bytes and the second 8. These become
    // the filesize values in the answers.
    std::fwrite("abcdefgh", 1, paths.size() * 4, file);
    std::fclose(file);
  }
  // The file's index follows the order the records are added, starting at 1. The imagecount fields
  // come from the third argument passed here.
  ASSERT_EQ(add_import_record(METHOD_ACQUIRE_FILE, paths[0], 1, 3, "image/tiff", error_), 0);
  ASSERT_EQ(add_import_record(METHOD_ACQUIRE_FILE, paths[1], 4, 1, "image/png", error_), 0);
  answer all = imported_info(IMPORTEDIMAGE_INFO_ALL, "r1");
  ASSERT_EQ(all.rc, 0) << all.error;
  // The expected second path spells the quotes escaped with backslashes, the way JSON requires.
  std::string escaped = tmp_.path() + "/two \\\"x\\\".png";
  EXPECT_EQ(all.body,
            R"({"method":"importedimage/info","status":"success","appref":"r1","filenames":[)"
            R"({"fileindex":1,"filename":")" +
                paths[0] +
                R"(","imagecount":3,"filesize":4},)"
                R"({"fileindex":2,"filename":")" +
                escaped + R"(","imagecount":1,"filesize":8}]})");
  // A single record is answered in a flatter form with imagedata_size added and no fileindex.
  answer second = imported_info(2);
  ASSERT_EQ(second.rc, 0) << second.error;
  EXPECT_EQ(second.body, R"({"method":"importedimage/info","status":"success","filename":")" +
                             escaped + R"(","imagecount":1,"filesize":8,"imagedata_size":0})");

  // importedimage/get answers the file's own bytes under the content type recorded at import.
  answer bytes = imported_get(1);
  ASSERT_EQ(bytes.rc, 0) << bytes.error;
  EXPECT_EQ(bytes.status, REQUEST_SUCCESS);
  EXPECT_EQ(bytes.content_type, "image/tiff");
  EXPECT_EQ(bytes.body, "abcd");
  // Only two records exist, so number 3 fails with rc 1.
  answer gone = imported_get(3);
  EXPECT_EQ(gone.rc, 1);
}

// An imported file that is no longer the one imported is answered at once as a failure with the
// reason, as a refused page is; the request's own answer, not an internal error.
TEST_F(ImageRequests, AnImportedFileReplacedIsAnsweredAsAFailure) {
  std::string path = small_file("a.png");
  ASSERT_FALSE(path.empty());
  ASSERT_EQ(add_import_info(METHOD_ACQUIRE_FILE, path.c_str(), 1, 1, "image/png", error_), 0);
  // The regular file is replaced by a FIFO at the same path, so the import record now names
  // something that is not a regular file.
  ASSERT_EQ(unlink(path.c_str()), 0);
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  answer refused = imported_get(1);
  // rc 0 with REQUEST_FAILURE means the handler wrote the failure answer itself.
  ASSERT_EQ(refused.rc, 0) << refused.error;
  // Nothing left for the request processor's failure path, which answers a bare 500.
  EXPECT_EQ(refused.error, "");
  EXPECT_EQ(refused.status, REQUEST_FAILURE);
  EXPECT_EQ(refused.content_type, "application/json");
  EXPECT_EQ(
      refused.body,
      R"({"method":"importedimage/get","status":"failure","description":"the imported file )" +
          path + R"( is no longer a regular file"})");
}

// A record that cannot be read (here: the store's lock held elsewhere past the wait) fails the
// answer with the store's reason; it never shortens the list.
TEST_F(ImageRequests, ImportedImageInfoFailsWhenARecordCannotBeRead) {
  std::string path = small_file("a.png");
  ASSERT_FALSE(path.empty());
  for (int32_t first = 1; first <= 3; ++first)
    ASSERT_EQ(add_import_info(METHOD_ACQUIRE_FILE, path.c_str(), first, 1, "image/png", error_), 0);

  // The holder sits in an optional so the lock can be released right after the two requests,
  // before the expectations and the later request that needs the lock free.
  std::optional<store_lock_holder> holder;
  holder.emplace();
  ASSERT_TRUE(holder->held());
  answer all = imported_info(IMPORTEDIMAGE_INFO_ALL);
  answer one = imported_info(2);
  holder.reset();
  // The reason ends with system details that vary, so only this prefix is compared; rfind(reason,
  // 0) == 0 holds only when the text starts with it.
  const std::string reason = "get_import_info error acquiring mutex ret 258 error ";
  EXPECT_EQ(all.rc, 1) << all.body;
  EXPECT_EQ(all.status, REQUEST_ERROR);
  EXPECT_EQ(all.error.rfind(reason, 0), 0u) << all.error;
  EXPECT_EQ(one.rc, 1) << one.body;
  EXPECT_EQ(one.error.rfind(reason, 0), 0u) << one.error;

  // With the lock free again the whole list is answered.
  answer again = imported_info(IMPORTEDIMAGE_INFO_ALL);
  ASSERT_EQ(again.rc, 0) << again.error;
  // The third record appears, so the earlier failure came from the lock and not from the records.
  EXPECT_NE(again.body.find(R"("fileindex":3,)"), std::string::npos) << again.body;
}

TEST_F(ImageRequests, AnImportIsOverOnceItsCompletedEventIsPosted) {
  // Pulse events must be set up before the session starts so the completed event is captured.
  ASSERT_EQ(init_pulse(nullptr, nullptr, error_), 0) << error_;
  start_acquire_session();
  store_three_pages();
  post_acquire_completed(METHOD_ACQUIRE_FILE, "a1");
  // After the completed event is posted, no session image count remains, which reads as -1.
  EXPECT_EQ(get_session_image_count_or_none(), -1);
  // The pending event text is taken before terminate_pulse, which ends the pulse events.
  std::string events = pulse_pending_text();
  terminate_pulse();
  EXPECT_NE(events.find(R"("status":"completed","data":{"image_count":3,"acquired_count":3})"),
            std::string::npos)
      << events;
  // The stored page count is still 3 after the import ends, and no scanner is enabled.
  answer count =
      serve(METHOD_IMAGE_COUNT, [](request_context* c, request_status* s, api_response* r) {
        return quillscan_image_count(c, nullptr, s, r);
      });
  EXPECT_EQ(
      count.body,
      R"({"method":"image/count","status":"success","image_count":3,"scanner_enabled":false,"scan_session_count":0})");
}

TEST_F(ImageRequests, OutputGetAnswersTheOutputByItsFormat) {
  std::string tiff(10000, '\0');
  // Arbitrary bytes: the answer's type comes from the format given at registration, not from the
  // content.
  for (size_t i = 0; i < tiff.size(); ++i) tiff[i] = static_cast<char>(i * 7 + 3);
  register_output("out1", tiff, OUTPUT_FORMAT_TIFF);
  register_output("doc", "%PDF-1.4 tiny", OUTPUT_FORMAT_PDF);

  answer bytes = output_get("out1", false, "x1");
  ASSERT_EQ(bytes.rc, 0) << bytes.error;
  EXPECT_EQ(bytes.status, REQUEST_SUCCESS);
  EXPECT_EQ(bytes.content_type, "image/tiff");
  EXPECT_EQ(bytes.content_length, 10000u);
  // Worked numbers: 10000 bytes go out as 4096 + 4096 + 1808.
  EXPECT_EQ(bytes.chunks, (std::vector<uint32_t>{4096, 4096, 1808}));
  EXPECT_EQ(bytes.body, tiff);

  answer pdf = output_get("doc", false);
  EXPECT_EQ(pdf.content_type, "application/pdf");
  EXPECT_EQ(pdf.body, "%PDF-1.4 tiny");

  // With base64 on, the body is text. Worked numbers: the 13 registered bytes encode to ceil(13 /
  // 3) x 4 = 20 characters.
  answer text = output_get("doc", true);
  EXPECT_EQ(text.content_type, "text/plain");
  EXPECT_EQ(text.body, "JVBERi0xLjQgdGlueQ==");
  EXPECT_EQ(text.content_length, 20u);

  // An unknown name is answered as a failure by the handler itself, rc 0, with the appref echoed
  // back.
  answer unknown = output_get("nosuch", false, "x2");
  ASSERT_EQ(unknown.rc, 0) << unknown.error;
  EXPECT_EQ(unknown.status, REQUEST_FAILURE);
  EXPECT_EQ(unknown.content_type, "application/json");
  EXPECT_EQ(
      unknown.body,
      R"({"method":"output/get","status":"failure","appref":"x2","description":"output name is not valid"})");
  // After its handle is closed, the output can no longer be fetched.
  ASSERT_EQ(close_output_handle("doc", error_), 0);
  EXPECT_EQ(output_get("doc", true).status, REQUEST_FAILURE);
}

}  // namespace
