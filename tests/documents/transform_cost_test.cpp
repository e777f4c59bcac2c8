// What an image transform holds at once, priced before anything is decoded (transform_cost.h),
// against what it holds: each operation's resident peak on large pages of each depth is within
// its price and not far below it (asserted in the Release build: tests/documents/resident_peak.h);
// the pages of real sizes take the transforms the budget holds and the others are refused with
// the reason, the page kept and nothing stored.
#include "documents/transform_cost.h"

#include "documents/document_store.h"
#include "documents/image_transform.h"
#include "documents/page_serving.h"
#include "documents/text_images.h"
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

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr uint64_t k_budget = PAGE_DECODED_MAX_BYTES;
// A price is at most this many times the peak it bounds: the model counts buffers at the size
// they are allocated, not the pages the work touches (the kit's PNG buffer holds the bound of an
// uncompressed file, an encoder's output its worst case).
constexpr long long k_most_over = 4;

std::string bin_folder() {
  const char* bin = std::getenv("QUILL_TEST_BIN");
  return bin != nullptr ? bin : "";
}

// A page whose every pixel is drawn at random (seeded), which no encoder makes small: depth 1, 8
// or 32.
unique_pix noise_page(int width, int height, int depth) {
  unique_pix pix(pixCreate(width, height, depth));
  std::mt19937 random(static_cast<uint32_t>(width * 31 + depth));
  l_uint32* data = pixGetData(pix.get());
  const size_t words = static_cast<size_t>(pixGetWpl(pix.get())) * height;
  for (size_t i = 0; i < words; ++i) data[i] = random();
  if (depth == 32)
    for (size_t i = 0; i < words; ++i) data[i] &= 0xffffff00u;
  pixSetResolution(pix.get(), 300, 300);
  return pix;
}

char k_annotation[] = "Budget 1234";

transform_request_data request_for(int32_t operation) {
  transform_request_data r{};
  r.number = 1;
  r.operation = operation;
  // The checker's defaults.
  r.despeckle_mode = 2;
  r.despeckle_quality = 10;
  r.deskew_max_angle = 10;
  r.remove_lines_minlength = 50;
  r.remove_lines_maxthickness = 10;
  return r;
}

struct operation_case {
  const char* name;
  transform_request_data request;
};

// Every operation, as a caller would ask it of a page of width x height at depth.
std::vector<operation_case> every_operation(int width, int height, int depth) {
  std::vector<operation_case> cases;
  auto add = [&](const char* name, int32_t operation, auto change) {
    transform_request_data r = request_for(operation);
    change(r);
    cases.push_back({name, r});
  };
  auto none = [](transform_request_data&) {};
  auto area = [&](transform_request_data& r) {
    r.left = width / 4;
    r.top = height / 4;
    r.right = 3 * width / 4;
    r.bottom = 3 * height / 4;
  };
  add("rotate 7", TRANSFORM_ROTATE, [](transform_request_data& r) { r.angle = 7; });
  add("rotate 90", TRANSFORM_ROTATE, [](transform_request_data& r) { r.angle = 90; });
  add("deskew", TRANSFORM_DESKEW, none);
  add("despeckle", TRANSFORM_DESPECKLE, none);
  add("extract", TRANSFORM_EXTRACT, area);
  add("invert", TRANSFORM_INVERT, none);
  add("remove_lines", TRANSFORM_REMOVE_LINES, [](transform_request_data& r) {
    r.horz_lines = r.vert_lines = 1;
    r.remove_line_reattach_symbols = 1;
  });
  // Lines as long as the page's shorter side and of any thickness: the work and the memory are
  // those of the defaults.
  add("remove_lines at large numbers", TRANSFORM_REMOVE_LINES, [&](transform_request_data& r) {
    r.horz_lines = r.vert_lines = 1;
    r.remove_line_reattach_symbols = 1;
    r.remove_lines_minlength = std::min(width, height);
    r.remove_lines_maxthickness = 9999999;
  });
  add("bpp", TRANSFORM_BPP, [depth](transform_request_data& r) { r.bpp = depth == 32 ? 8 : 32; });
  add("bpp 1", TRANSFORM_BPP, [](transform_request_data& r) { r.bpp = 1; });
  add("brightness", TRANSFORM_BRIGHTNESS, [](transform_request_data& r) { r.brightness = 20; });
  add("contrast", TRANSFORM_CONTRAST, [](transform_request_data& r) { r.contrast = 20; });
  add("dilate", TRANSFORM_DILATE, none);
  add("erode", TRANSFORM_ERODE, none);
  add("smooth", TRANSFORM_SMOOTH, [](transform_request_data& r) { r.smoothness = 100; });
  add("sharp", TRANSFORM_SHARP, none);
  add("remove_border", TRANSFORM_REMOVE_BORDER,
      [](transform_request_data& r) { r.min_width = r.min_height = 20; });
  add("fillcolor", TRANSFORM_FILLCOLOR, area);
  add("fillcolor_outside", TRANSFORM_FILLCOLOR_OUTSIDE, area);
  add("text_annotation", TRANSFORM_TEXT_ANNOTATION, [&](transform_request_data& r) {
    r.text_annotation = k_annotation;
    r.left = 100;
    r.top = 100;
    r.right = width - 1;
    r.bottom = height - 1;
  });
  return cases;
}

class TransformBudget : public open_store_test {
 protected:
  void SetUp() override {
    measure_resident_as_held();
    open_store_test::SetUp();
    json_allocator_init(&allocator_);
    init_json_allocators(&allocator_);
    int available = 0;
    ASSERT_EQ(VisTransformInitInstance(bin_folder().c_str(), &available, error_), 0) << error_;
    ASSERT_EQ(available, 1);
    ASSERT_EQ(initialise_text_images(), 0);
  }
  void TearDown() override {
    free_text_images();
    vistransform_unload();
    open_store_test::TearDown();
  }

  void store(const std::string& bytes, const document_info& info) {
    ASSERT_FALSE(bytes.empty());
    ASSERT_EQ(add_new_document(info.encoding, bytes.data(), static_cast<uint32_t>(bytes.size()),
                               &info, sizeof info, nullptr, 0, error_),
              0)
        << error_;
  }
  // The page as the imports store it: the store's own PNG of a 1-bit page, else a JPEG.
  void store_page(PIX* pix) {
    const int depth = pixGetDepth(pix);
    const bool bitonal = depth == 1;
    store(bitonal ? png_of(pix) : jpeg_of(pix),
          {pixGetWidth(pix), pixGetHeight(pix), depth == 32 ? 8 : depth, depth == 32 ? 3 : 1,
           pixGetXRes(pix), pixGetYRes(pix),
           bitonal ? DOCUMENT_ENCODING_PNG : DOCUMENT_ENCODING_JPEG, 0});
  }

  std::string page_bytes(int index) {
    uint32_t size = 0;
    EXPECT_EQ(get_document_size(index, nullptr, &size, nullptr, nullptr, error_), 0);
    std::string bytes(size, '\0');
    EXPECT_EQ(get_document(index, bytes.data(), size, error_), 0);
    return bytes;
  }

  // What the transform of page `number` is priced at.
  uint64_t priced(const transform_request_data& request) {
    document_info info{};
    EXPECT_EQ(get_document_info(request.number - 1, &info, sizeof info, error_), 0);
    const std::string bytes = page_bytes(request.number - 1);
    stored_page_form form;
    EXPECT_EQ(read_stored_page_form(info.encoding, bytes.data(),
                                    static_cast<uint32_t>(bytes.size()), &form, error_),
              0)
        << error_;
    return transform_bytes(form, bytes.size(), request, info.xresolution, info.yresolution);
  }

  served_answer transform(transform_request_data request) {
    return serve_request(
        METHOD_IMAGE_TRANSFORM,
        [&](request_context* c, request_status* s, api_response* r) {
          return quillscan_transform(c, &request, s, r);
        },
        4096);
  }

  // Each operation on page 1 (width x height at depth): its peak within its price, and the price
  // not far above the peak of an operation that made a page.
  void check_every_operation(int width, int height, int depth) {
    // The allocator keeps the small blocks a decoder frees (libpng's rows) for their next use: a
    // first transform of the page leaves them, so that each peak counts what the transform holds
    // at once, not what the allocator kept of an earlier phase.
    transform(request_for(TRANSFORM_INVERT));
    for (const operation_case& c : every_operation(width, height, depth)) {
      SCOPED_TRACE(c.name);
      const uint64_t price = priced(c.request);
      EXPECT_LE(price, k_budget);
      const int pages = get_document_count();
      resident_peak peak;
      served_answer a = transform(c.request);
      const long long rise = peak.rise();
      ASSERT_EQ(a.rc, 0) << a.error;
      std::printf("%s: priced at %llu, resident peak rose by %lld\n", c.name,
                  static_cast<unsigned long long>(price), rise);
      EXPECT_RESIDENT_LE(rise, peak_bound(price)) << "priced " << price << " " << a.body;
      if (a.status != REQUEST_SUCCESS) continue;
      EXPECT_EQ(get_document_count(), pages + 1);
      EXPECT_RESIDENT_LE(static_cast<long long>(price), k_most_over * rise) << "priced " << price;
    }
  }

  json_allocator allocator_{};
};

}  // namespace

// Pages of 12 to 48 million pixels, each operation in turn: what a transform holds grows with the
// page, and the peaks of larger pages are held as these are (the 9000 x 9000 page's below).
TEST_F(TransformBudget, EachOperationHoldsWithinItsPriceOnABitonalPage) {
  store_page(noise_page(8000, 6000, 1).get());
  check_every_operation(8000, 6000, 1);
}

TEST_F(TransformBudget, EachOperationHoldsWithinItsPriceOnAGrayPage) {
  store_page(noise_page(5000, 4000, 8).get());
  check_every_operation(5000, 4000, 8);
}

TEST_F(TransformBudget, EachOperationHoldsWithinItsPriceOnAColourPage) {
  store_page(noise_page(4000, 3000, 32).get());
  check_every_operation(4000, 3000, 32);
}

// The kit's black-and-white operations take a page by the depth it decodes to, without the service
// decoding it: a 1-bit page whose colour table holds black and white is black and white, as it
// always was; one whose table holds a colour decodes to colour and is refused by name.
TEST_F(TransformBudget, KitOperationsJudgeAPageByTheDepthItDecodesTo) {
  for (bool coloured : {false, true}) {
    SCOPED_TRACE(coloured ? "a colour in the table" : "black and white in the table");
    unique_pix page = bitonal_page(400, 300);
    PIXCMAP* table = pixcmapCreate(1);
    pixcmapAddColor(table, 255, 255, 255);
    pixcmapAddColor(table, coloured ? 200 : 0, 0, 0);
    pixSetColormap(page.get(), table);
    const std::string tiff = tiff_of(page.get(), IFF_TIFF_PACKBITS);
    const int depth = pixGetDepth(decode(tiff).get());
    EXPECT_EQ(depth == 1, !coloured);
    store(tiff, {400, 300, 1, 1, 300, 300, DOCUMENT_ENCODING_TIFF, 32773});
    transform_request_data r = request_for(TRANSFORM_DESPECKLE);
    r.number = get_document_count();
    served_answer a = transform(r);
    ASSERT_EQ(a.rc, 0) << a.error;
    if (coloured) {
      EXPECT_NE(a.body.find(R"("status":"failure","description":"operation despeckle is only )"
                            R"(applicable to bitonal images")"),
                std::string::npos)
          << a.body;
    } else {
      EXPECT_EQ(a.status, REQUEST_SUCCESS) << a.body;
    }
  }
}

namespace {

// A JPEG of a colour page of gradients, as a scanner would send it.
std::string gradient_jpeg(int width, int height) {
  const fixtures::bytes jpeg =
      fixtures::make_jpeg(static_cast<uint32_t>(width), static_cast<uint32_t>(height));
  return std::string(jpeg.begin(), jpeg.end());
}

const char* const k_too_large = "image too large to transform: ";
const char* const k_allowed = " bytes, more than the 1073741824 allowed";

}  // namespace

// A transform that would hold more than the budget is refused before anything is decoded, with its
// reason (the process's peak stays far below what the transform would take); the page is kept and
// nothing is stored.
TEST_F(TransformBudget, ATransformPastTheBudgetIsRefusedWithItsReasonAndThePageKept) {
  // A colour page the budget serves, too large to sharpen.
  store(gradient_jpeg(9200, 9200), {9200, 9200, 8, 3, 300, 300, DOCUMENT_ENCODING_JPEG, 0});
  // A small 1-bit page whose resolution would make a long annotation's text image of gigabytes.
  unique_pix fine = bitonal_page(2000, 2000);
  pixSetResolution(fine.get(), 30000, 30000);
  store(png_of(fine.get()), {2000, 2000, 1, 1, 30000, 30000, DOCUMENT_ENCODING_PNG, 0});
  fine.reset();
  std::string long_text(1000, 'x');

  struct row {
    const char* name;
    transform_request_data request;
    const char* refusal;
  };
  transform_request_data sharp = request_for(TRANSFORM_SHARP);
  transform_request_data annotation = request_for(TRANSFORM_TEXT_ANNOTATION);
  annotation.number = 2;
  annotation.text_annotation = long_text.data();
  annotation.left = annotation.top = 1;
  annotation.right = annotation.bottom = 1999;
  const row rows[] = {
      {"sharp of a 9200 x 9200 colour page", sharp, "9200 x 9200 pixels at depth 32 take "},
      {"a long annotation at 30000 dpi", annotation, "2000 x 2000 pixels at depth 1 take "},
  };
  const std::string first = page_bytes(0), second = page_bytes(1);
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    resident_peak peak;
    served_answer a = transform(r.request);
    EXPECT_RESIDENT_LT(peak.rise(), 128LL << 20);
    ASSERT_EQ(a.rc, 0) << a.error;
    EXPECT_EQ(a.status, REQUEST_FAILURE);
    const std::string failure = R"("status":"failure","description":")";
    size_t at = a.body.find(failure);
    ASSERT_NE(at, std::string::npos) << a.body;
    const std::string description = a.body.substr(at + failure.size());
    EXPECT_EQ(description.rfind(std::string(k_too_large) + r.refusal, 0), 0u) << description;
    EXPECT_NE(description.find(std::string(k_allowed) + "\"}"), std::string::npos) << description;
  }
  EXPECT_EQ(get_document_count(), 2);
  EXPECT_EQ(page_bytes(0), first);
  EXPECT_EQ(page_bytes(1), second);
}

// What the pages of real sizes take, JPEGs of gradients as scanners send them: an A4 colour page at
// 600 dpi and a 9000 x 9000 colour page take every transform that applies to them within the
// budget (sharpening the larger holds the most, about 1.05 GB, its rotation by 7 degrees 0.97 GB,
// dilate, erode and smooth 0.91 GB); the black-and-white operations answer that they do not apply.
// The transforms of the 9000 x 9000 page run in the Release build's test run (under the sanitizers
// they take minutes), each answering as priced and holding within its price.
TEST_F(TransformBudget, LargeColourPagesTakeEveryTransformThatAppliesToThem) {
  store(gradient_jpeg(4960, 7016), {4960, 7016, 8, 3, 600, 600, DOCUMENT_ENCODING_JPEG, 0});
  store(gradient_jpeg(9000, 9000), {9000, 9000, 8, 3, 300, 300, DOCUMENT_ENCODING_JPEG, 0});
  enum verdict { taken, not_bitonal, refused };
  struct row {
    const char* operation;
    verdict a4;
    verdict square;
  };
  const row rows[] = {
      {"rotate 7", taken, taken},
      {"rotate 90", taken, taken},
      {"deskew", not_bitonal, not_bitonal},
      {"despeckle", not_bitonal, not_bitonal},
      {"extract", taken, taken},
      {"invert", taken, taken},
      {"remove_lines", not_bitonal, not_bitonal},
      {"remove_lines at large numbers", not_bitonal, not_bitonal},
      {"bpp", taken, taken},
      {"bpp 1", taken, taken},
      {"brightness", taken, taken},
      {"contrast", taken, taken},
      {"dilate", taken, taken},
      {"erode", taken, taken},
      {"smooth", taken, taken},
      {"sharp", taken, taken},
      {"remove_border", taken, taken},
      {"fillcolor", not_bitonal, not_bitonal},
      {"fillcolor_outside", not_bitonal, not_bitonal},
      {"text_annotation", taken, taken},
  };
  struct page {
    int number;
    int width;
    int height;
  };
  for (const page& p : {page{1, 4960, 7016}, page{2, 9000, 9000}}) {
    const std::vector<operation_case> cases = every_operation(p.width, p.height, 32);
    ASSERT_EQ(cases.size(), std::size(rows));
    for (size_t i = 0; i < cases.size(); ++i) {
      const row& r = rows[i];
      SCOPED_TRACE(std::to_string(p.width) + " x " + std::to_string(p.height) + " " + r.operation);
      ASSERT_STREQ(cases[i].name, r.operation);
      const verdict expected = p.number == 1 ? r.a4 : r.square;
      transform_request_data request = cases[i].request;
      request.number = p.number;
      const uint64_t price = priced(request);
      // Nothing is decoded for an operation that does not apply.
      if (expected == not_bitonal) {
        EXPECT_LT(price, uint64_t{64} << 20);
      }
      EXPECT_EQ(price <= k_budget, expected != refused) << price;
#if !defined(__SANITIZE_ADDRESS__)
      if (p.number != 2) continue;
      const int pages = get_document_count();
      resident_peak peak;
      served_answer a = transform(request);
      const long long rise = peak.rise();
      ASSERT_EQ(a.rc, 0) << a.error;
      std::printf("%s: priced at %llu, resident peak rose by %lld\n", r.operation,
                  static_cast<unsigned long long>(price), rise);
      EXPECT_RESIDENT_LE(rise, peak_bound(price)) << a.body;
      EXPECT_EQ(a.status, expected == taken ? REQUEST_SUCCESS : REQUEST_FAILURE) << a.body;
      EXPECT_EQ(get_document_count(), pages + (expected == taken ? 1 : 0));
#endif
    }
  }
}

// Clearing specks holds no image of each component: a page hatched with long diagonal strokes,
// whose components' boxes each cover much of the page, is despeckled within its price.
TEST_F(TransformBudget, DespeckleHoldsNoImageOfEachComponent) {
  constexpr int k_side = 3000;
  unique_pix hatched(pixCreate(k_side, k_side, 1));
  for (int start = -k_side; start < k_side; start += 6)
    pixRenderLine(hatched.get(), start, 0, start + k_side - 1, k_side - 1, 1, L_SET_PIXELS);
  pixSetResolution(hatched.get(), 300, 300);
  store_page(hatched.get());
  hatched.reset();
  transform_request_data r = request_for(TRANSFORM_DESPECKLE);
  const uint64_t price = priced(r);
  resident_peak peak;
  served_answer a = transform(r);
  const long long rise = peak.rise();
  ASSERT_EQ(a.rc, 0) << a.error;
  EXPECT_EQ(a.status, REQUEST_SUCCESS) << a.body;
  std::printf("despeckle of the hatched page: priced at %llu, resident peak rose by %lld\n",
              static_cast<unsigned long long>(price), rise);
  EXPECT_RESIDENT_LE(rise, peak_bound(price)) << "priced " << price;
}
