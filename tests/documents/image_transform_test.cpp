// image/transform in process: the request's binding, checks and defaults; each operation on
// decoded pages (Leptonica's and the kit's, with the kit of the build's bin folder and the fixture
// kit whose skew a test sets); the text paste; the answer.
#include "documents/image_transform.h"

#include "documents/document_store.h"
#include "documents/text_images.h"
#include "documents/vistransform_glue.h"
#include "service/error_text.h"
#include "service/json/json_parser.h"
#include "service/request_context.h"
#include "service/request_descriptors.h"
#include "service/response_envelope.h"
#include "service/routes.h"
#include "tests/documents/image_fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace image_fixtures;

namespace {

// The kit's folder comes from QUILL_TEST_BIN; when it is unset this gives an empty string.
std::string bin_folder() {
  const char* bin = std::getenv("QUILL_TEST_BIN");
  return bin != nullptr ? bin : "";
}

// A white page at 300 dpi. A 1-bit page is white with every bit clear; deeper pages are white with
// every bit set.
pix_ptr blank(int w, int h, int depth) {
  pix_ptr page(pixCreate(w, h, depth));
  if (depth == 1)
    pixClearAll(page.get());
  else
    pixSetAll(page.get());
  pixSetResolution(page.get(), 300, 300);
  return page;
}

// A gray page with a ramp of values, so that contrast changes show in its spread.
pix_ptr gray_ramp(int w, int h) {
  pix_ptr page(pixCreate(w, h, 8));
  // The value 40 + x * 170 / (w - 1) runs from 40 at the left to 210 at the right, so w must be
  // above 1. At w = 64, x = 32 gives 40 + 5440 / 63 = 126.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) pixSetPixel(page.get(), x, y, 40 + (x * 170) / (w - 1));
  pixSetResolution(page.get(), 300, 300);
  return page;
}

// Page number 1 and the operation; every other field stays zero for the test to set.
transform_request_data request_for(int32_t operation) {
  transform_request_data r{};
  r.number = 1;
  r.operation = operation;
  return r;
}

// One operation on a page; bytes are the page's stored form (PNG unless given).
struct outcome {
  // The return of transform_page: the tests see 0 for successes and refusals, and 1 for errors.
  int rc = 0;
  pix_ptr result;
  // A refusal's text, filled while rc stays 0 and no result comes back.
  std::string message;
  // The error text that goes with rc 1.
  std::string error;
};

outcome run(PIX* page, const transform_request_data& r, const std::string& stored = {},
            const document_info* info = nullptr) {
  // The stored form reaches transform_page as the page's bytes, beside the decoded page.
  std::string bytes = stored.empty() ? encode_png(page) : stored;
  outcome o;
  // Both buffers start empty, so a text left unset reads as an empty string.
  char message[TRANSFORM_MESSAGE_SIZE] = "";
  char error[ERROR_TEXT_SIZE] = "";
  PIX* result = nullptr;
  o.rc = transform_page(page, &r, bytes.data(), static_cast<uint32_t>(bytes.size()), info, &result,
                        message, error);
  o.result.reset(result);  // a reference of its own, even when it is P
  o.message = message;
  o.error = error;
  return o;
}

class Transform : public ::testing::Test {
 protected:
  // Loads the kit from the build's bin folder before each test and requires it to report itself
  // available; TearDown unloads it, so every test starts from a fresh load.
  void SetUp() override {
    char error[ERROR_TEXT_SIZE] = "";
    int available = 0;
    ASSERT_EQ(VisTransformInitInstance(bin_folder().c_str(), &available, error), 0) << error;
    ASSERT_EQ(available, 1);
  }
  void TearDown() override { vistransform_unload(); }
};

class TransformRequest : public ::testing::Test {
 protected:
  // Opens a test store holding one document, so number 1 exists and number 2 does not.
  void SetUp() override {
    char error[ERROR_TEXT_SIZE] = "";
    ASSERT_EQ(init_document_store("test", error), 0) << error;
    ASSERT_EQ(open_document_store(error, nullptr, 0), 0) << error;
    document_info info{10, 10, 1, 1, 300, 300, DOCUMENT_ENCODING_PNG, 0};
    ASSERT_EQ(add_new_document(1, "page", 4, &info, sizeof info, nullptr, 0, error), 0) << error;
    // The parser's allocator, and two caches the binding draws on.
    json_allocator_init(&allocator);
    strings = mem_cache_create(4096, 1024, 0);
    others = mem_cache_create(4096, 1024, 8);
  }
  void TearDown() override {
    mem_cache_free(strings);
    mem_cache_free(others);
    close_document_store(nullptr);
    free_document_store();
  }

  // Parses the body and binds it through image/transform's descriptor. It returns the binder's
  // code, which the tests expect to be 0, or 4 with the refusal text in error.
  int bind(const std::string& text) {
    // Cleared first so that a refusal text from an earlier call cannot outlive a success.
    error[0] = '\0';
    int row = 0, column = 0;
    json_value* root = json_parse(&allocator, text.c_str(), &row, &column);
    EXPECT_NE(root, nullptr) << text;
    if (root == nullptr) return -1;
    void* out = nullptr;
    int rc = bind_json_request(root, &out, find_request_descriptor("image/transform"), error,
                               strings, others);
    bound = static_cast<transform_request_data*>(out);
    json_value_free(&allocator, root);
    return rc;
  }

  json_allocator allocator{};
  mem_cache* strings = nullptr;
  mem_cache* others = nullptr;
  transform_request_data* bound = nullptr;
  char error[ERROR_TEXT_SIZE] = "";
};

// The handler over a store whose page 2 is a real 1-bit page with a pattern (page 1 is the
// fixture's undecodable one): each request bound, run and answered as the service does.
class TransformHandler : public TransformRequest {
 protected:
  // After the base store, adds page 2: 120 by 80, white, with a black 30 by 20 block at (10, 10),
  // which makes 600 black pixels.
  void SetUp() override {
    TransformRequest::SetUp();
    // The response side's JSON allocators, which serve needs.
    init_json_allocators(&allocator);
    page = blank(120, 80, 1);
    pixRasterop(page.get(), 10, 10, 30, 20, PIX_SET, nullptr, 0, 0);
    std::string png = encode_png(page.get());
    document_info info{120, 80, 1, 1, 300, 300, DOCUMENT_ENCODING_PNG, 0};
    ASSERT_EQ(add_new_document(DOCUMENT_ENCODING_PNG, png.data(), static_cast<uint32_t>(png.size()),
                               &info, sizeof info, nullptr, 0, error),
              0)
        << error;
  }

  // The answer's JSON, or the error text of a failing handler.
  std::string serve(const std::string& body) {
    // A binding refusal comes back as text, so a single string covers both success and failure.
    if (int rc = bind(body); rc != 0) return "bind " + std::to_string(rc) + ": " + error;
    request_context context{};
    api_response response{};
    EXPECT_EQ(init_request_response_context(&context, &response), 0);
    // Starts as REQUEST_ERROR; the handler writes whatever outcome it reaches.
    request_status status{METHOD_IMAGE_TRANSFORM, REQUEST_ERROR, nullptr};
    int rc = quillscan_transform(&context, bound, &status, &response);
    // On failure the handler's text is in context.error, not in the response.
    std::string answer = rc == 0 ? response_json_text(&response) : context.error;
    free_request_context(&context);
    free_response_jsonstream(&response);
    return answer;
  }

  // A stored page, decoded.
  pix_ptr stored(int number) {
    // Request numbers count from 1 and store indices from 0, hence number - 1; the size is read
    // first to size the buffer.
    uint32_t size = 0;
    EXPECT_EQ(get_document_size(number - 1, nullptr, &size, nullptr, nullptr, error), 0) << error;
    std::string bytes(size, '\0');
    EXPECT_EQ(get_document(number - 1, bytes.data(), size, error), 0) << error;
    return decode(bytes);
  }

  pix_ptr page;
};

}  // namespace

// Each body must be refused with code 4 and exactly this text. Names keep their case ("Rotate" is
// refused), an edge of 0 or a missing edge gets the negative-area text, right equal to left is
// refused, and horz_lines and angle must be a boolean and an integer.
TEST_F(TransformRequest, RefusalsInTheirOrder) {
  struct row {
    const char* body;
    const char* error;
  } rows[] = {
      {R"({"number":1,"operation":"Rotate","angle":90})",
       "transform_operation : Rotate is not a valid operation"},
      {R"({"number":1,"operation":5})",
       "request image/transform member operation json type number not allowed"},
      {R"({"number":1})",
       "parse_json_request request image/transform missing element(s) : operation"},
      {R"({"number":0,"operation":"invert"})", "transform_request : number cannot be <= 0"},
      {R"({"number":2,"operation":"invert"})", "image/transform invalid number"},
      {R"({"number":1,"operation":"rotate"})",
       "transform_request : angle not provided for rotate operation"},
      {R"({"number":1,"operation":"despeckle","despeckle_mode":3})",
       "transform_request despeckle mode can be 1 or 2"},
      {R"({"number":1,"operation":"despeckle","despeckle_quality":101})",
       "transform_request despeckle quality range is 0 to 100"},
      {R"({"number":1,"operation":"despeckle","despeckle_quality":-1})",
       "transform_request despeckle quality range is 0 to 100"},
      {R"({"number":1,"operation":"remove_lines"})",
       "transform_request : horz_lines or vert_lines at least one must be provided for "
       "remove_lines"},
      {R"({"number":1,"operation":"bpp","bpp":2})",
       "transform_request : bpp must be a value of 1, 4, 8,  24 or 32"},
      {R"({"number":1,"operation":"brightness","brightness":51})",
       "transform_request : brightness value must be a value between -50 and 50"},
      {R"({"number":1,"operation":"contrast","contrast":-51})",
       "transform_request : contrast value must be a value between -50 and 50"},
      {R"({"number":1,"operation":"smooth","smoothness":101})",
       "transform_request : smoothness value must be a value between 0 and 100"},
      {R"({"number":1,"operation":"text_annotation","text_annotation":"","left":1,"top":1,"right":5,"bottom":5})",
       "transform_request : annotation text is null or empty"},
      {R"({"number":1,"operation":"text_annotation","left":1,"top":1,"right":5,"bottom":5})",
       "transform_request : annotation text is null or empty"},
      {R"({"number":1,"operation":"extract","left":0,"top":1,"right":5,"bottom":5})",
       "transform_request : negative values not allowed for area"},
      {R"({"number":1,"operation":"fillcolor","left":1,"top":1,"right":5})",
       "transform_request : negative values not allowed for area"},
      {R"({"number":1,"operation":"fillcolor_outside","left":5,"top":1,"right":5,"bottom":5})",
       "transform_request : right must be greater than left"},
      {R"({"number":1,"operation":"extract","left":1,"top":5,"right":5,"bottom":5})",
       "transform_request : bottom must be greater than top"},
      {R"({"number":1,"operation":"remove_lines","horz_lines":1})",
       "request image/transform member horz_lines json type number not allowed"},
      {R"({"number":1,"operation":"rotate","angle":1.5})",
       "request image/transform member angle json type double not allowed"},
  };
  for (const row& r : rows) {
    EXPECT_EQ(bind(r.body), 4) << r.body;
    EXPECT_STREQ(error, r.error) << r.body;
  }
}

// Absent members get defaults written in: deskew_max_angle 10, despeckle mode 1 and quality 10,
// remove_lines thickness 10 and length 50. A given value, such as 4, replaces the default.
TEST_F(TransformRequest, DefaultsAreWrittenIntoTheRequest) {
  ASSERT_EQ(bind(R"({"number":1,"operation":"deskew","appref":"a1","dither_arg":3})"), 0) << error;
  EXPECT_EQ(bound->operation, TRANSFORM_DESKEW);
  EXPECT_EQ(bound->deskew_max_angle, 10);
  EXPECT_EQ(bound->dither_arg, 3);
  // appref is still readable after bind has freed the parsed tree.
  EXPECT_STREQ(bound->appref, "a1");
  ASSERT_EQ(bind(R"({"number":1,"operation":"despeckle"})"), 0) << error;
  EXPECT_EQ(bound->despeckle_mode, 1);
  EXPECT_EQ(bound->despeckle_quality, 10);
  ASSERT_EQ(bind(R"({"number":1,"operation":"remove_lines","vert_lines":true})"), 0) << error;
  EXPECT_EQ(bound->remove_lines_maxthickness, 10);
  EXPECT_EQ(bound->remove_lines_minlength, 50);
  EXPECT_EQ(bound->vert_lines, 1);
  ASSERT_EQ(bind(R"({"number":1,"operation":"deskew","deskew_max_angle":4})"), 0);
  EXPECT_EQ(bound->deskew_max_angle, 4);
  // Every name, exactly as written.
  const char* names[] = {"rotate",         "deskew",        "despeckle", "extract",
                         "invert",         "remove_lines",  "bpp",       "brightness",
                         "contrast",       "dilate",        "erode",     "smooth",
                         "sharp",          "remove_border", "fillcolor", "fillcolor_outside",
                         "text_annotation"};
  // Codes 1 to 17 follow the order of the names. Each body carries every member that any operation
  // requires, so every name binds.
  for (int code = 1; code <= 17; ++code) {
    std::string body = std::string(R"({"number":1,"operation":")") + names[code - 1] +
                       R"(","angle":90,"horz_lines":true,"bpp":8,"text_annotation":"x",)"
                       R"("left":1,"top":1,"right":2,"bottom":2})";
    ASSERT_EQ(bind(body), 0) << body << " " << error;
    EXPECT_EQ(bound->operation, code);
  }
}

TEST_F(Transform, RotateTurnsQuarterTurnsAndShearsTheRest) {
  // A white 8-bit page with only its top-left pixel black, so each turn is told apart by where
  // that pixel lands.
  pix_ptr page = blank(60, 40, 8);
  pixSetPixel(page.get(), 0, 0, 0);
  auto r = request_for(TRANSFORM_ROTATE);
  r.angle = 90;
  outcome o = run(page.get(), r);
  ASSERT_TRUE(o.result);
  EXPECT_EQ(pixGetWidth(o.result.get()), 40);
  EXPECT_EQ(pixGetHeight(o.result.get()), 60);
  l_uint32 v = 1;
  pixGetPixel(o.result.get(), 39, 0, &v);  // clockwise: the top-left corner goes top-right
  EXPECT_EQ(v, 0u);
  r.angle = 270;
  o = run(page.get(), r);
  // A turn of 270 sends the top-left corner to the bottom-left of the 40 by 60 result.
  pixGetPixel(o.result.get(), 0, 59, &v);
  EXPECT_EQ(v, 0u);
  r.angle = 180;
  o = run(page.get(), r);
  // A turn of 180 sends it to the bottom-right.
  pixGetPixel(o.result.get(), 59, 39, &v);
  EXPECT_EQ(v, 0u);

  // 45 keeps the size and brings white into the corners; -90 is a shear rotation, not a turn.
  pix_ptr black = blank(60, 40, 1);
  pixSetAll(black.get());
  r.angle = 45;
  o = run(black.get(), r);
  ASSERT_TRUE(o.result);
  EXPECT_EQ(pixGetWidth(o.result.get()), 60);
  EXPECT_EQ(pixGetHeight(o.result.get()), 40);
  // The 3 by 3 top-left corner, which lies outside the turned page, is white; the 36-pixel centre
  // block stays mostly black.
  EXPECT_EQ(black_pixels(o.result.get(), 0, 0, 3, 3), 0);
  EXPECT_GT(black_pixels(o.result.get(), 27, 17, 6, 6), 30);
  r.angle = -90;
  o = run(black.get(), r);
  ASSERT_TRUE(o.result);
  EXPECT_EQ(pixGetWidth(o.result.get()), 60);
  EXPECT_EQ(pixGetHeight(o.result.get()), 40);
  EXPECT_EQ(pixGetDepth(o.result.get()), 1);
}

// Five kit operations need a 1-bit page. On a gray page they refuse with rc 0, no result, and a
// message naming the operation.
TEST_F(Transform, KitOperationsOnGrayPagesAreRefusedByName) {
  pix_ptr gray = gray_ramp(40, 30);
  for (int32_t code : {TRANSFORM_DESKEW, TRANSFORM_DESPECKLE, TRANSFORM_REMOVE_LINES,
                       TRANSFORM_FILLCOLOR, TRANSFORM_FILLCOLOR_OUTSIDE}) {
    auto r = request_for(code);
    r.left = 1;
    r.top = 1;
    r.right = 5;
    r.bottom = 5;
    outcome o = run(gray.get(), r, encode_jpeg(gray.get()));
    EXPECT_EQ(o.rc, 0);
    EXPECT_FALSE(o.result);
    // Indexed by code: deskew is 2, despeckle 3 and remove_lines 6. The two fill codes lie beyond
    // the array, so they are named directly.
    static const char* names[] = {"", "", "deskew", "despeckle", "", "", "remove_lines"};
    std::string name = code == TRANSFORM_FILLCOLOR           ? "fillcolor"
                       : code == TRANSFORM_FILLCOLOR_OUTSIDE ? "fillcolor_outside"
                                                             : names[code];
    EXPECT_EQ(o.message, "operation " + name + " is only applicable to bitonal images");
  }
  // The depth-free kit operations take it.
  for (int32_t code : {TRANSFORM_DILATE, TRANSFORM_ERODE, TRANSFORM_SMOOTH}) {
    outcome o = run(gray.get(), request_for(code), encode_jpeg(gray.get()));
    ASSERT_TRUE(o.result) << o.error;
    EXPECT_EQ(pixGetDepth(o.result.get()), 8);
  }
}

TEST_F(Transform, DepthChanges) {
  pix_ptr bitonal = blank(30, 20, 1);
  pix_ptr gray = gray_ramp(30, 20);
  // bpp 24 is held at Leptonica's 32-bit depth, as the checks below show.
  pix_ptr colour(pixConvertTo32(gray.get()));
  auto r = request_for(TRANSFORM_BPP);
  r.bpp = 8;
  // Asking for the page's own depth is a refusal, not a copy.
  EXPECT_EQ(run(gray.get(), r).message, "bpp requested is same as that of the image");
  r.bpp = 24;
  outcome o = run(bitonal.get(), r);
  ASSERT_TRUE(o.result);
  EXPECT_EQ(pixGetDepth(o.result.get()), 32);
  o = run(colour.get(), r);
  ASSERT_TRUE(o.result);
  // On a 32-bit page, 24 still gives a new image with the same pixels, while 32 on that page is
  // refused below.
  EXPECT_NE(o.result.get(), colour.get());
  EXPECT_TRUE(same_pixels(o.result.get(), colour.get()));
  r.bpp = 1;
  o = run(gray.get(), r);
  ASSERT_TRUE(o.result);
  EXPECT_EQ(pixGetDepth(o.result.get()), 1);
  r.bpp = 4;
  o = run(colour.get(), r);
  ASSERT_TRUE(o.result);
  EXPECT_EQ(pixGetDepth(o.result.get()), 4);
  r.bpp = 32;
  EXPECT_EQ(run(colour.get(), r).message, "bpp requested is same as that of the image");
}

TEST_F(Transform, BrightnessContrastAndSharpening) {
  pix_ptr bitonal = blank(30, 20, 1);
  pix_ptr gray = gray_ramp(64, 16);
  pix_ptr colour(pixConvertTo32(gray.get()));

  // Brightness takes only 32-bit pages; at (10, 5) the ramp's red of 40 + 1700 / 63 = 66 must
  // rise.
  auto r = request_for(TRANSFORM_BRIGHTNESS);
  r.brightness = 20;
  EXPECT_EQ(run(bitonal.get(), r).message, "only 32 bpp image supported");
  outcome o = run(colour.get(), r);
  ASSERT_TRUE(o.result);
  l_int32 before = 0, after = 0;
  pixGetRGBPixel(colour.get(), 10, 5, &before, nullptr, nullptr);
  pixGetRGBPixel(o.result.get(), 10, 5, &after, nullptr, nullptr);
  EXPECT_GT(after, before);

  r = request_for(TRANSFORM_CONTRAST);
  r.contrast = 25;
  EXPECT_EQ(run(bitonal.get(), r).message, "8 or 32 bpp; or 2, 4 or 8 bpp with colormap");
  // gray_spread gives the mean and spread of the gray values. A contrast of +25 must widen the
  // ramp's spread by more than a tenth, and -25 must shrink it below six tenths, with the mean
  // staying near 128.
  double mean = 0, spread = 0, wider = 0, narrower = 0;
  gray_spread(gray.get(), &mean, &spread);
  o = run(gray.get(), r);
  ASSERT_TRUE(o.result);
  gray_spread(o.result.get(), &mean, &wider);
  r.contrast = -25;
  o = run(gray.get(), r);
  ASSERT_TRUE(o.result);
  gray_spread(o.result.get(), &mean, &narrower);
  EXPECT_GT(wider, spread * 1.1);
  EXPECT_LT(narrower, spread * 0.6);
  EXPECT_NEAR(mean, 128.0, 20.0);
  // A contrast of -50 flattens every pixel to 128.
  r.contrast = -50;
  o = run(gray.get(), r);
  gray_spread(o.result.get(), &mean, &narrower);
  EXPECT_EQ(narrower, 0.0);
  EXPECT_EQ(mean, 128.0);
  // Colour pages and pages with a colour table narrow too.
  r.contrast = -25;
  EXPECT_TRUE(run(colour.get(), r).result);
  // Four-bit with four levels and a colour table, so the table path is taken; the result keeps a
  // table.
  pix_ptr mapped(pixThreshold8(gray.get(), 4, 4, 1));
  ASSERT_NE(pixGetColormap(mapped.get()), nullptr);
  o = run(mapped.get(), r);
  ASSERT_TRUE(o.result);
  EXPECT_NE(pixGetColormap(o.result.get()), nullptr);
  r.contrast = 10;
  EXPECT_TRUE(run(mapped.get(), r).result);

  r = request_for(TRANSFORM_SHARP);
  // Sharpening refuses a 1-bit page and takes a gray one.
  EXPECT_EQ(run(bitonal.get(), r).message, "unable to sharpen image");
  EXPECT_TRUE(run(gray.get(), r).result);
}

TEST_F(Transform, CroppingInvertingAndBorders) {
  pix_ptr page = blank(50, 40, 1);
  auto r = request_for(TRANSFORM_EXTRACT);
  // The rectangle runs past the 50 by 40 page and is clipped to it: 50 - 40 = 10 wide and 40 - 30
  // = 10 tall.
  r.left = 40;
  r.top = 30;
  r.right = 80;
  r.bottom = 90;
  outcome o = run(page.get(), r);
  ASSERT_TRUE(o.result);
  EXPECT_EQ(pixGetWidth(o.result.get()), 10);
  EXPECT_EQ(pixGetHeight(o.result.get()), 10);
  // Edges are inclusive: columns 10 to 19 give 10, and rows 5 to 24 give 20.
  r.left = 10;
  r.top = 5;
  r.right = 19;
  r.bottom = 24;
  o = run(page.get(), r);
  EXPECT_EQ(pixGetWidth(o.result.get()), 10);
  EXPECT_EQ(pixGetHeight(o.result.get()), 20);
  // Wholly right of the page, so clipping leaves nothing and the call fails with rc 1.
  r.left = 60;
  r.right = 70;
  o = run(page.get(), r);
  EXPECT_EQ(o.rc, 1);
  EXPECT_FALSE(o.result);
  EXPECT_EQ(o.error, "quillscan_transform error from clipRectangle");

  o = run(page.get(), request_for(TRANSFORM_INVERT));
  // Inverting the white page makes all 50 × 40 = 2000 pixels black.
  EXPECT_EQ(black_pixels(o.result.get()), 2000);

  r = request_for(TRANSFORM_REMOVE_BORDER);
  // With minimums of 5 and 3, each dimension loses 6 pixels: 50 becomes 44 and 40 becomes 34.
  r.min_width = 5;
  r.min_height = 3;
  o = run(page.get(), r);
  ASSERT_TRUE(o.result);
  EXPECT_EQ(pixGetWidth(o.result.get()), 44);
  EXPECT_EQ(pixGetHeight(o.result.get()), 34);
  // Minimums of 30 on a 50 by 40 page give a refusal message rather than an error.
  r.min_width = 30;
  r.min_height = 30;
  EXPECT_EQ(run(page.get(), r).message, "unable to remove border");
}

TEST_F(Transform, FillsIncludeTheirEdgesAndRefuseOutsideCoordinates) {
  pix_ptr page = blank(40, 30, 1);
  auto r = request_for(TRANSFORM_FILLCOLOR);
  // The rectangle is inclusive: columns 3 to 12 and rows 2 to 29 make 10 × 28 = 280 black pixels.
  r.left = 3;
  r.top = 2;
  r.right = 12;
  r.bottom = 29;
  outcome o = run(page.get(), r);
  ASSERT_TRUE(o.result) << o.error;
  EXPECT_EQ(black_pixels(o.result.get()), 10 * 28);
  // colour 1 fills with white, so the white page is left with no black.
  r.colour = 1;
  EXPECT_EQ(black_pixels(run(page.get(), r).result.get()), 0);
  // Column 40 lies past the last column, 39, and gives an error, not a refusal.
  r.right = 40;
  o = run(page.get(), r);
  EXPECT_EQ(o.rc, 1);
  EXPECT_EQ(o.error, "vistransform_fill_colour : error invalid left, right coordinates");
  r = request_for(TRANSFORM_FILLCOLOR_OUTSIDE);
  // Filling outside paints all but the 10 × 11 rectangle: 1200 - 110 black pixels.
  r.left = 3;
  r.top = 10;
  r.right = 12;
  r.bottom = 20;
  o = run(page.get(), r);
  ASSERT_TRUE(o.result) << o.error;
  EXPECT_EQ(black_pixels(o.result.get()), 1200 - 10 * 11);
}

TEST_F(Transform, DeskewKeepsTheStoredResolutionWhenTheKitGivesNone) {
  // A text page with its resolution cleared and turned by 2 degrees, so the kit has no resolution
  // to pass on.
  pix_ptr page = text_page(1000, 700, 0, 50);
  pixSetResolution(page.get(), 0, 0);
  pix_ptr skewed = rotated(page.get(), 2.0);
  // The stored page's record, whose 200 by 150 dpi the three operations fall back on.
  document_info info{1000, 700, 1, 1, 200, 150, DOCUMENT_ENCODING_PNG, 0};
  for (int32_t code : {TRANSFORM_DESKEW, TRANSFORM_DESPECKLE, TRANSFORM_REMOVE_LINES}) {
    auto r = request_for(code);
    // Every operation's fields are set, so one request serves all three codes.
    r.deskew_max_angle = 10;
    r.despeckle_mode = 1;
    r.despeckle_quality = 10;
    r.horz_lines = 1;
    r.remove_lines_minlength = 50;
    r.remove_lines_maxthickness = 10;
    outcome o = run(skewed.get(), r, {}, &info);
    ASSERT_TRUE(o.result) << o.error;
    EXPECT_EQ(pixGetXRes(o.result.get()), 200) << code;
    EXPECT_EQ(pixGetYRes(o.result.get()), 150) << code;
  }
  // Other kit operations keep what the kit gave.
  outcome o = run(skewed.get(), request_for(TRANSFORM_DILATE), {}, &info);
  // Dilate keeps the kit's zero.
  EXPECT_EQ(pixGetXRes(o.result.get()), 0);
}

TEST_F(Transform, TextAnnotationChecksItsRectangleAgainstThePage) {
  // On a 100 by 60 page, a right of 100 or a bottom of 60 is one past the last column or row; the
  // other rows put right before left or bottom before top. Each is a refusal with rc 0.
  pix_ptr page = blank(100, 60, 1);
  auto r = request_for(TRANSFORM_TEXT_ANNOTATION);
  r.text_annotation = const_cast<char*>("Hi");
  struct row {
    int32_t left, top, right, bottom;
    const char* message;
  } rows[] = {
      {1, 1, 100, 10, "error invalid left, right coordinates"},
      {50, 1, 40, 10, "error invalid left, right coordinates"},
      {1, 1, 99, 60, "error invalid top, bottom coordinates"},
      {1, 30, 99, 20, "error invalid top, bottom coordinates"},
  };
  for (const row& w : rows) {
    r.left = w.left;
    r.top = w.top;
    r.right = w.right;
    r.bottom = w.bottom;
    outcome o = run(page.get(), r);
    EXPECT_EQ(o.rc, 0);
    EXPECT_FALSE(o.result);
    EXPECT_EQ(o.message, w.message);
  }
}

TEST_F(Transform, TextAnnotationPaintsOnThePageItselfAndOnlyWhereThePageIs) {
  // The text images must be initialised before any annotation and freed at the end.
  ASSERT_EQ(initialise_text_images(), 0);
  auto r = request_for(TRANSFORM_TEXT_ANNOTATION);
  r.text_annotation = const_cast<char*>("Hello");
  r.left = 10;
  r.top = 10;
  r.right = 20;
  r.bottom = 20;
  pix_ptr page = blank(300, 100, 1);
  outcome o = run(page.get(), r);
  ASSERT_TRUE(o.result) << o.message << o.error;
  // The annotation paints into the given page and returns that same image.
  EXPECT_EQ(o.result.get(), page.get());
  // The rectangle's right and bottom do not bound the text. A strip 125 wide and 42 tall from (10,
  // 10) is searched, and every black pixel on the page must lie in it.
  int64_t inside = black_pixels(page.get(), 10, 10, 5 * 25, 42);
  EXPECT_GT(inside, 100);
  EXPECT_EQ(black_pixels(page.get()), inside);

  // Running past the right and bottom edges, at every depth the paste takes.
  r.text_annotation = const_cast<char*>("A long text that runs off the page\nand a second line");
  r.left = 250;
  r.top = 80;
  r.right = 299;
  r.bottom = 99;
  for (int depth : {1, 8, 32}) {
    pix_ptr edge = blank(300, 100, depth);
    o = run(edge.get(), r);
    ASSERT_TRUE(o.result) << depth << " " << o.message;
    EXPECT_EQ(pixGetWidth(o.result.get()), 300);
    EXPECT_EQ(pixGetHeight(o.result.get()), 100);
    // Converted to 8-bit so that one threshold reads every depth; some pixel of the rectangle must
    // be darker than 128.
    pix_ptr gray(pixConvertTo8(o.result.get(), 0));
    l_uint32 value = 255;
    l_int32 darkest = 255;
    for (int y = 80; y < 100; ++y)
      for (int x = 250; x < 300; ++x) {
        pixGetPixel(gray.get(), x, y, &value);
        darkest = std::min<l_int32>(darkest, static_cast<l_int32>(value));
      }
    EXPECT_LT(darkest, 128) << depth;
  }
  free_text_images();
}

TEST(TransformPaste, PastesAtEveryDepthOnlyWhereThePageIs) {
  // A 1-bit text image: black in its top-left 4 x 4, white elsewhere.
  pix_ptr text(pixCreate(12, 10, 1));
  // Sets the 4 by 4 block; the rest of a new 1-bit image is already white.
  pixRasterop(text.get(), 0, 0, 4, 4, PIX_SET, nullptr, 0, 0);

  pix_ptr bitonal = blank(20, 16, 1);
  pixSetAll(bitonal.get());
  paste_text_image(bitonal.get(), 10, 8, text.get());
  // The text's white leaves the page as it was; its black is clipped to the page.
  EXPECT_EQ(black_pixels(bitonal.get()), 320);
  pix_ptr white = blank(20, 16, 1);
  // Pasted at (18, 14), only the block's 2 by 2 corner lies on the 20 by 16 page.
  paste_text_image(white.get(), 18, 14, text.get());
  EXPECT_EQ(black_pixels(white.get()), 4);

  pix_ptr gray_text(pixConvertTo8(text.get(), 0));
  pix_ptr gray = blank(20, 16, 8);
  pixSetAllArbitrary(gray.get(), 200);
  // The text's origin (17, 14) and (19, 15), which lies inside its block, turn black; (16, 14)
  // lies left of the text and keeps 200.
  paste_text_image(gray.get(), 17, 14, gray_text.get());
  l_uint32 v = 0;
  pixGetPixel(gray.get(), 17, 14, &v);
  EXPECT_EQ(v, 0u);
  pixGetPixel(gray.get(), 19, 15, &v);
  EXPECT_EQ(v, 0u);
  pixGetPixel(gray.get(), 16, 14, &v);
  EXPECT_EQ(v, 200u);  // white text pixels leave the page alone

  pix_ptr colour_text(pixConvertTo32(text.get()));
  pix_ptr colour = blank(20, 16, 32);
  // Pasted at (-2, -2), page pixel (0, 0) takes the text's (2, 2) inside the block, while page (2,
  // 2) takes the text's white (4, 4).
  paste_text_image(colour.get(), -2, -2, colour_text.get());
  l_int32 red = 1, green = 1, blue = 1;
  pixGetRGBPixel(colour.get(), 0, 0, &red, &green, &blue);
  EXPECT_EQ(red + green + blue, 0);
  pixGetRGBPixel(colour.get(), 2, 2, &red, &green, &blue);
  EXPECT_EQ(red, 255);

  // Wholly outside: nothing happens, nothing is touched out of bounds.
  paste_text_image(colour.get(), 1000, 1000, colour_text.get());
  paste_text_image(gray.get(), -100, 5, gray_text.get());
  pix_ptr other = blank(20, 16, 16);
  paste_text_image(other.get(), 0, 0, text.get());
}

namespace {

struct rgb {
  l_int32 r = 0, g = 0, b = 0;
  // Compares all three channels, so tests can check a pixel against pure black or pure white.
  bool operator==(const rgb&) const = default;
};

// The colour a pixel shows, whatever the image's depth and colour table.
rgb shown(PIX* pix, int x, int y) {
  l_uint32 v = 0;
  pixGetPixel(pix, x, y, &v);
  rgb c;
  if (PIXCMAP* table = pixGetColormap(pix)) {
    pixcmapGetColor(table, static_cast<l_int32>(v), &c.r, &c.g, &c.b);
    return c;
  }
  switch (pixGetDepth(pix)) {
    case 1:
      c.r = c.g = c.b = v != 0 ? 0 : 255;
      return c;
    case 16:
      c.r = c.g = c.b = static_cast<l_int32>(v >> 8);
      return c;
    case 32:
      extractRGBValues(v, &c.r, &c.g, &c.b);
      return c;
    default:
      c.r = c.g = c.b = static_cast<l_int32>(v);
      return c;
  }
}

// A page of every pixel not white: two grays, or three colours of a table without black or white.
pix_ptr patterned(int depth, bool with_table, int resolution) {
  pix_ptr page(pixCreate(200, 120, depth));
  PIXCMAP* table = nullptr;
  if (with_table) {
    // A table with room for 8 entries, holding three colours.
    table = pixcmapCreate(8);
    pixcmapAddColor(table, 200, 180, 40);
    pixcmapAddColor(table, 30, 60, 200);
    pixcmapAddColor(table, 120, 120, 120);
    pixSetColormap(page.get(), table);
  }
  for (int y = 0; y < 120; ++y)
    for (int x = 0; x < 200; ++x) {
      // The value (x + 2y) mod 3 cycles through three values along each row. With a table it is a
      // colour's index; otherwise it picks between two levels, or, at 32 bits, among
      // (100,150,200), (220,150,200) and (220,150,40).
      int k = (x + 2 * y) % 3;
      l_uint32 v = 0;
      if (with_table)
        v = static_cast<l_uint32>(k);
      else if (depth == 1)
        v = k == 0 ? 1 : 0;
      else if (depth == 16)
        v = k == 0 ? 0x6400 : 0xc800;
      else if (depth == 32)
        composeRGBPixel(k == 0 ? 100 : 220, 150, k == 2 ? 40 : 200, &v);
      else
        v = k == 0 ? 100 : 200;
      pixSetPixel(page.get(), x, y, v);
    }
  pixSetResolution(page.get(), resolution, resolution);
  return page;
}

}  // namespace

// Where the text is black the page shows black, where it is white the page keeps what it showed,
// with and without a colour table, at every depth, with the text at the page's resolution or
// scaled to it.
TEST(TransformPaste, TextBlackGoesOnThePageAndItsWhiteLeavesThePageAlone) {
  ASSERT_EQ(initialise_text_images(), 0);
  struct row {
    int depth;
    bool with_table;
    int resolution;
  } rows[] = {{1, false, 300}, {8, false, 300},  {8, false, 150},  {8, true, 300},
              {8, true, 150},  {16, false, 300}, {32, false, 300}, {32, false, 150}};
  auto r = request_for(TRANSFORM_TEXT_ANNOTATION);
  r.text_annotation = const_cast<char*>("Wy#");
  r.left = 20;
  r.top = 15;
  r.right = 60;
  r.bottom = 40;
  for (const row& w : rows) {
    SCOPED_TRACE(testing::Message()
                 << w.depth << (w.with_table ? " with a table at " : " at ") << w.resolution);
    pix_ptr page = patterned(w.depth, w.with_table, w.resolution);
    // Copied before the run, because the annotation paints into page itself.
    pix_ptr original(pixCopy(nullptr, page.get()));
    // The text image built for this page and text: its size places it at (left, top), and its
    // pixels say what each page pixel should show.
    pix_ptr text(create_page_text_image(page.get(), r.text_annotation));
    ASSERT_TRUE(text);
    outcome o = run(page.get(), r);
    ASSERT_TRUE(o.result) << o.message << o.error;
    int tw = pixGetWidth(text.get()), th = pixGetHeight(text.get());
    int black = 0, white = 0, wrong = 0;
    for (int y = 0; y < 120; ++y)
      for (int x = 0; x < 200; ++x) {
        // Outside the text, every pixel counts as white text, so the page must be unchanged there.
        bool inside = x >= r.left && x < r.left + tw && y >= r.top && y < r.top + th;
        rgb under = inside ? shown(text.get(), x - r.left, y - r.top) : rgb{255, 255, 255};
        rgb now = shown(page.get(), x, y);
        // Only pure black and pure white text pixels are judged; any other shade counts toward
        // neither.
        if (under == rgb{0, 0, 0}) {
          ++black;
          if (!(now == rgb{0, 0, 0})) ++wrong;
        } else if (under == rgb{255, 255, 255}) {
          ++white;
          if (!(now == shown(original.get(), x, y))) ++wrong;
        }
      }
    EXPECT_GT(black, 100);
    EXPECT_GT(white, 20000);
    EXPECT_EQ(wrong, 0);
  }
  free_text_images();
}

TEST(TransformSkewLimit, ComparesTheMagnitudeAndKeepsTheSign) {
  char error[ERROR_TEXT_SIZE] = "";
  int available = 0;
  // The fixture kit at set_skew reports the skew named by QUILL_SCAN_TEST_KIT_SKEW, which each row
  // sets below.
  ASSERT_EQ(VisTransformInitInstance(QUILL_KIT_FIXTURES "/set_skew", &available, error), 0)
      << error;
  pix_ptr page = text_page(600, 400, 300, 50);
  // The limit compares the skew's size. 12.5, -12.5 and -30 exceed 10 and are refused, with the
  // sign kept in the message, while exactly 10 or -10 passes.
  auto r = request_for(TRANSFORM_DESKEW);
  r.deskew_max_angle = 10;
  struct row {
    const char* skew;
    const char* message;  // nullptr: deskewed
  } rows[] = {
      {"12.5", "detected skew 12.500000 is more than max angle 10"},
      {"-12.5", "detected skew -12.500000 is more than max angle 10"},
      {"-30", "detected skew -30.000000 is more than max angle 10"},
      {"10.0", nullptr},
      {"-10.0", nullptr},
  };
  for (const row& w : rows) {
    setenv("QUILL_SCAN_TEST_KIT_SKEW", w.skew, 1);
    outcome o = run(page.get(), r);
    EXPECT_EQ(o.rc, 0) << o.error;
    if (w.message != nullptr) {
      EXPECT_FALSE(o.result) << w.skew;
      EXPECT_EQ(o.message, w.message);
    } else {
      EXPECT_TRUE(o.result) << w.skew;
      EXPECT_EQ(o.message, "");
    }
  }
  // The variable and the kit are cleared so that later tests load their own.
  unsetenv("QUILL_SCAN_TEST_KIT_SKEW");
  vistransform_unload();
}

TEST(TransformWithoutKit, KitOperationsFailWithTheirFirstStepsText) {
  // Unloaded first, so no kit is left over from an earlier test.
  vistransform_unload();
  pix_ptr page = blank(20, 20, 1);
  outcome o = run(page.get(), request_for(TRANSFORM_DESKEW));
  EXPECT_EQ(o.rc, 1);
  // Each error names the kit step that failed first; deskew's first step is skew detection.
  EXPECT_EQ(o.error, "vistranform_skewdetect : engine not initialised");
  o = run(page.get(), request_for(TRANSFORM_DILATE));
  EXPECT_EQ(o.rc, 1);
  EXPECT_EQ(o.error, "vistransform_dilate : engine not initialised");
  // The depth check comes first.
  pix_ptr gray = gray_ramp(20, 20);
  o = run(gray.get(), request_for(TRANSFORM_DESPECKLE));
  EXPECT_EQ(o.rc, 0);
  EXPECT_EQ(o.message, "operation despeckle is only applicable to bitonal images");
}

TEST(TransformAnswer, DescribesTheNewPageOrTheFailure) {
  json_allocator allocator{};
  json_allocator_init(&allocator);
  init_json_allocators(&allocator);
  // Runs once as a success and once as a failure, with the same answer.
  for (int failure = 0; failure < 2; ++failure) {
    request_context context{};
    api_response response{};
    ASSERT_EQ(init_request_response_context(&context, &response), 0);
    request_status status{METHOD_IMAGE_TRANSFORM, failure ? REQUEST_FAILURE : REQUEST_SUCCESS,
                          "a1"};
    // The new page's record, then its store index 3. On success each field is written, with height
    // as length; on failure only the description is written.
    transform_answer answer{{40, 60, 1, 1, 300, 200, DOCUMENT_ENCODING_PNG, 0}, 3};
    transform_response(&answer, &response, &status,
                       failure ? "bpp requested is same as that of the image" : "");
    std::string text = response_json_text(&response);
    if (failure)
      EXPECT_EQ(
          text,
          R"({"method":"image/transform","status":"failure","appref":"a1","description":"bpp requested is same as that of the image"})");
    else
      EXPECT_EQ(
          text,
          R"({"method":"image/transform","status":"success","appref":"a1","width":40,"length":60,"samples_per_pixel":1,"bits_per_sample":1,"xresolution":300,"yresolution":200,"image_index":3})");
    free_request_context(&context);
    free_response_jsonstream(&response);
  }
}

// Without a width or a height nothing is removed: the page itself comes back from the image
// library, shared, and is stored as a copy without a reference left behind (the leak check of
// the test run sees one). The text annotation, whose result is the page itself, likewise.
TEST_F(TransformHandler, ResultsThatAreThePageItselfAreStoredAndReleased) {
  // Page 2's fields, unchanged: 120 by 80, 1 bit, 300 dpi.
  const std::string same_page =
      R"("width":120,"length":80,"samples_per_pixel":1,"bits_per_sample":1,)"
      R"("xresolution":300,"yresolution":300)";
  // Each body lacks a width or a height, or gives one as zero, so the border stays.
  const char* bodies[] = {
      R"({"number":2,"operation":"remove_border","min_width":5})",
      R"({"number":2,"operation":"remove_border"})",
      R"({"number":2,"operation":"remove_border","min_width":0,"min_height":7})",
  };
  // The store holds pages 1 and 2, so each stored result takes the next index: 3, 4 and 5.
  int index = 2;
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    EXPECT_EQ(serve(body), R"({"method":"image/transform","status":"success",)" + same_page +
                               R"(,"image_index":)" + std::to_string(++index) + "}");
    // The stored copy must show page 2's pixels.
    EXPECT_TRUE(same_pixels(stored(index).get(), page.get()));
  }
  // With both minimums set, 6 pixels go from each dimension, 120 to 114 and 80 to 74, and the
  // result is stored at index 6.
  EXPECT_EQ(serve(R"({"number":2,"operation":"remove_border","min_width":5,"min_height":3})"),
            R"({"method":"image/transform","status":"success","width":114,"length":74,)"
            R"("samples_per_pixel":1,"bits_per_sample":1,"xresolution":300,"yresolution":300,)"
            R"("image_index":6})");

  ASSERT_EQ(initialise_text_images(), 0);
  EXPECT_EQ(
      serve(R"({"number":2,"operation":"text_annotation","text_annotation":"Hi",)"
            R"("left":50,"top":30,"right":100,"bottom":70})"),
      R"({"method":"image/transform","status":"success",)" + same_page + R"(,"image_index":7})");
  pix_ptr annotated = stored(7);
  // The text was painted into the 70 by 50 rectangle.
  EXPECT_GT(black_pixels(annotated.get(), 50, 30, 70, 50), 100);
  // The 50 by 30 corner still holds page 2's whole block, columns 10 to 39 and rows 10 to 29: 600
  // pixels.
  EXPECT_EQ(black_pixels(annotated.get(), 0, 0, 50, 30), 600);
  free_text_images();
}
