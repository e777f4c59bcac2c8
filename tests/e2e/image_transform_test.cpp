// The imaging kit and image/transform seen from outside: start-up with a broken or incomplete kit
// in the kit folder; transforms of pages imported with acquire/file, answered by the running
// child with the kit in its kit folder (or none), the new pages fetched back and judged with
// Leptonica; the black-pixel count of image/info.
#include "tests/documents/image_fixtures.h"
#include "tests/e2e/reservation_fixture.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

using namespace image_fixtures;

namespace {

// Limit for stop_clean and the start-up tests to wait for the child to exit; a child still running
// then fails the wait.
constexpr int k_exit_limit_ms = 20000;
// Limit for each wait on the next event line during an import, not for the whole import.
constexpr int k_import_limit_ms = 60000;

// Each test gets its own sandbox, and SetUp asserts that the instance event is held before
// anything starts; an ASSERT failure here skips the test body.
class KitStartup : public ::testing::Test {
 protected:
  // ASSERT in SetUp returns from SetUp only, but gtest then skips the test body, so a broken
  // sandbox never reaches the child.
  void SetUp() override {
    ASSERT_TRUE(sandbox.ok());
    instance = std::make_unique<event_holder>(sandbox, E2E_INSTANCE_EVENT);
    ASSERT_TRUE(instance->held());
  }

  // The child's error log, whole.
  std::string error_log() {
    // Joins every file in the errors log folder, in the order files_in gives them, so a test can
    // search one string whichever file the child wrote to.
    std::string text;
    for (const std::string& name : files_in(sandbox.log_folder("errors")))
      text += read_file(sandbox.log_folder("errors") + "/" + name);
    return text;
  }

  service_sandbox sandbox;
  std::unique_ptr<event_holder> instance;
  sandbox_process service;
};

// A white 1-bit page with black rectangles (x, y, w, h).
pix_ptr bitonal_page(int w, int h, std::initializer_list<std::array<int, 4>> boxes) {
  // A 1-bit pixCreate is all zero, which Leptonica shows as white; PIX_SET turns the box's bits to
  // 1, black. The box {10, 10, 30, 20} sets 30 x 20 = 600 pixels, and parts outside the page are
  // clipped by pixRasterop.
  pix_ptr page(pixCreate(w, h, 1));
  pixSetResolution(page.get(), 300, 300);
  for (const auto& b : boxes)
    pixRasterop(page.get(), b[0], b[1], b[2], b[3], PIX_SET, nullptr, 0, 0);
  return page;
}

// Gray goes from 40 in column 0 to 210 in the last column with integer division, e.g. for w = 160
// column 80 is 40 + 13600 / 159 = 125; w must be at least 2 or the division is by zero.
pix_ptr gray_ramp(int w, int h) {
  pix_ptr page(pixCreate(w, h, 8));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) pixSetPixel(page.get(), x, y, 40 + (x * 170) / (w - 1));
  pixSetResolution(page.get(), 300, 300);
  return page;
}

// Adds the quotes only and escapes nothing, so a path with a quote or backslash would reach the
// JSON as it stands.
std::string quoted(const std::string& text) { return "\"" + text + "\""; }

class Transforms : public reservation_fixture {
 protected:
  // Writes the pages as files, starts the child (with the kit unless told otherwise), reserves
  // and imports them in order: page numbers from 1.
  void start_with_pages(const std::vector<std::pair<std::string, std::string>>& files,
                        bool with_kit = true, env_list extra = {}) {
    // Page files go under the sandbox root, and the kit link, start, reservation and import follow
    // in that order because import needs a reserved, running child.
    std::filesystem::create_directories(pages_folder());
    std::vector<std::string> paths;
    for (const auto& [name, bytes] : files) {
      // An empty page file would make the import test nothing, so it stops the helper with the
      // file's name.
      ASSERT_FALSE(bytes.empty()) << name;
      paths.push_back(pages_folder() + "/" + name);
      ASSERT_TRUE(write_file(paths.back(), bytes));
    }
    if (with_kit) {
      ASSERT_TRUE(sandbox.link_kits({"libvisimage.so"}));
    }
    // Each step is a void helper whose ASSERT only returns from itself; ASSERT_NO_FATAL_FAILURE
    // carries that failure out so later steps do not run on a broken child.
    ASSERT_NO_FATAL_FAILURE(start(extra));
    ASSERT_NO_FATAL_FAILURE(reserve());
    ASSERT_NO_FATAL_FAILURE(import(paths));
  }

  std::string pages_folder() const { return sandbox.root() + "/pages"; }

  // Imports go through the child's file dialog, which the sandbox answers from the scripted files
  // list; max_pages -1 and multi_select take every listed file in one acquire.
  void import(const std::vector<std::string>& paths) {
    std::string list;
    // Builds "a","b" with a comma before each path but the first.
    for (const std::string& path : paths) list += (list.empty() ? "" : ",") + quoted(path);
    ASSERT_TRUE(sandbox.script_dialogs({R"({"files":[)" + list + "]}"}));
    raw_http_answer answer =
        with_token("acquire/file", R"({"appref":"a1","max_pages":-1,"multi_select":true})");
    ASSERT_NE(answer.body.find(R"("status":"success")"), std::string::npos) << answer.body;
    // Reads events until one says completed; any error event, or no line within k_import_limit_ms,
    // fails the import.
    for (;;) {
      auto line = next_event_line(k_import_limit_ms);
      ASSERT_TRUE(line.has_value()) << "no completed event";
      ASSERT_EQ(line->find(R"("error")"), std::string::npos) << *line;
      if (line->find(R"("status":"completed")") != std::string::npos) break;
    }
    // Compares with the number of paths, so this holds only when the child had no pages before the
    // import.
    ASSERT_EQ(image_count(), static_cast<int>(paths.size()));
  }

  std::vector<std::string> token_headers() const {
    // Every request carries the test origin and the reservation token taken by reserve.
    return {E2E_ORIGIN, "x-quillscan-token: " + token};
  }
  raw_http_answer get(const std::string& path) {
    return exchange(request("GET", path, token_headers()));
  }
  raw_http_answer transform(const std::string& body) { return with_token("image/transform", body); }
  // E.g. transform_body(1, "rotate", "\"angle\":90") gives
  // {"number":1,"operation":"rotate","angle":90}; an empty more adds no comma.
  std::string transform_body(int number, const std::string& operation,
                             const std::string& more = "") {
    return R"({"number":)" + std::to_string(number) + R"(,"operation":")" + operation + "\"" +
           (more.empty() ? "" : "," + more) + "}";
  }

  int image_count() {
    std::smatch match;
    std::string body = get("image/count").body;
    // Returns -1 when the answer has no image_count, so a broken answer fails the count checks
    // instead of throwing in stoi.
    if (!std::regex_search(body, match, std::regex(R"re("image_count":(\d+))re"))) return -1;
    return std::stoi(match[1]);
  }

  // A stored page, fetched and decoded.
  pix_ptr page(int number) {
    raw_http_answer answer = get("image/get?number=" + std::to_string(number));
    // EXPECT, not ASSERT, so the test goes on; callers check the decoded pointer before using it.
    EXPECT_EQ(answer.status, 200) << number;
    return decode(answer.body);
  }

  // The success answer of a transform that stored page `index`.
  static std::string success(const std::string& members, int index) {
    // The answer is compared as a whole string, so members must be passed in the child's order,
    // with image_index always last.
    return R"({"method":"image/transform","status":"success",)" + members + R"(,"image_index":)" +
           std::to_string(index) + "}";
  }
  // A refusal the child explains has status failure and a description, unlike the status error
  // answers for bad requests.
  static std::string failure(const std::string& description) {
    return R"({"method":"image/transform","status":"failure","description":")" + description +
           "\"}";
  }

  bool access_log_has(const std::string& text) {
    // Polls the access log until the text appears or the 5000 limit given to wait_until passes,
    // since the child may write the log after it answers.
    return wait_until([&] { return access_log_text().find(text) != std::string::npos; }, 5000);
  }

  // Stops the child and makes sure the sanitizers had nothing to say about the run.
  void stop_clean() {
    // Setting the stop event asks the child to end; exit code 0 is required before its stderr is
    // searched for sanitizer reports.
    ASSERT_EQ(run_event_command(sandbox, "set", "Global\\QuillScanStop"), 0);
    ASSERT_EQ(service.wait_exit(k_exit_limit_ms), 0) << service.error_output();
    EXPECT_EQ(service.error_output().find("AddressSanitizer"), std::string::npos)
        << service.error_output();
    EXPECT_EQ(service.error_output().find("runtime error"), std::string::npos)
        << service.error_output();
  }

  // The three pages of the issue's cases: 1-bit 200 x 120, 8-bit gray 160 x 100, colour 120 x 90.
  void start_with_three_pages(bool with_kit = true) {
    // Page 1 is 1-bit with one 30 x 20 box at (10, 10), page 2 an 8-bit ramp, and page 3 the ramp
    // made 32-bit and saved as JPEG, so every later page number starts at 4.
    pix_ptr bitonal = bitonal_page(200, 120, {{{10, 10, 30, 20}}});
    pix_ptr gray = gray_ramp(160, 100);
    pix_ptr colour(pixConvertTo32(gray_ramp(120, 90).get()));
    // Set again after pixConvertTo32 so all three pages state 300 x 300.
    pixSetResolution(colour.get(), 300, 300);
    start_with_pages({{"bitonal.png", encode_png(bitonal.get())},
                      {"gray.png", encode_png(gray.get())},
                      {"colour.jpg", encode_jpeg(colour.get())}},
                     with_kit);
  }
};

}  // namespace

TEST_F(KitStartup, KitWithoutAnExportEndsTheChildWithOne) {
  // The linked kit lacks an export the child looks up, so start-up must end with exit code 1 and
  // log the lookup error.
  std::filesystem::create_symlink(QUILL_KIT_FIXTURES "/no_remove_border/libvisimage.so",
                                  sandbox.kit_folder() + "/libvisimage.so");
  service.expect_exit(1);
  ASSERT_TRUE(start_quill_scan(service, sandbox));
  ASSERT_EQ(service.wait_exit(k_exit_limit_ms), 1) << service.error_output();
  EXPECT_NE(error_log().find("VisTransformInitInstance error getting function addresses"),
            std::string::npos)
      << error_log();
}

TEST_F(KitStartup, KitFileThatIsNoLibraryEndsTheChildWithOne) {
  // Creates an empty file under the kit's name, so loading it as a library fails and the child
  // must exit with 1.
  std::ofstream(sandbox.kit_folder() + "/libvisimage.so").flush();
  service.expect_exit(1);
  ASSERT_TRUE(start_quill_scan(service, sandbox));
  ASSERT_EQ(service.wait_exit(k_exit_limit_ms), 1) << service.error_output();
  EXPECT_NE(
      error_log().find("VisTransformInitInstance error loading dll 193 The module is not a valid "
                       "application."),
      std::string::npos)
      << error_log();
}

TEST_F(Transforms, RotationsAnswerTheNewPageAndAddOnePageEach) {
  ASSERT_NO_FATAL_FAILURE(start_with_three_pages());
  // Operation names are matched as written: "Rotate" is a request error, not a failure, and stores
  // no page.
  EXPECT_EQ(
      transform(R"({"number":1,"operation":"Rotate","angle":90})").body,
      R"({"method":"image/transform","status":"error","error":"transform_operation : Rotate is not a valid operation"})");
  EXPECT_EQ(image_count(), 3);

  const std::string bitonal_members =
      R"("samples_per_pixel":1,"bits_per_sample":1,"xresolution":300,"yresolution":300)";
  // A quarter turn of the 200 x 120 page swaps the sides to width 120, length 200 and is stored as
  // page 4.
  EXPECT_EQ(
      transform(transform_body(1, "rotate", R"("angle":90,"appref":"r1")")).body,
      R"({"method":"image/transform","status":"success","appref":"r1","width":120,"length":200,)" +
          bitonal_members + R"(,"image_index":4})");
  EXPECT_EQ(image_count(), 4);
  pix_ptr turned = page(4);
  // Clockwise, a pixel (x, y) goes to (119 - y, x): the box's columns 10..39 and rows 10..29
  // become columns 90..109 and rows 10..39, all 600 pixels inside the 30 x 30 area at (80, 10).
  ASSERT_TRUE(turned);
  // Clockwise: the box near the top-left corner is now near the top-right one.
  EXPECT_EQ(black_pixels(turned.get(), 80, 10, 30, 30), 600);

  // A 45 degree turn of the colour page keeps its 120 x 90 size and is stored as page 5.
  EXPECT_EQ(transform(transform_body(3, "rotate", R"("angle":45)")).body,
            success(R"("width":120,"length":90,"samples_per_pixel":3,"bits_per_sample":32,)"
                    R"("xresolution":300,"yresolution":300)",
                    5));
  EXPECT_EQ(transform(transform_body(1, "rotate", R"("angle":-90)")).body,
            success(R"("width":200,"length":120,)" + bitonal_members, 6));
  // A half turn keeps the gray page's 160 x 100 size and 8 bits; each success adds one page, so
  // seven in all.
  EXPECT_EQ(transform(transform_body(2, "rotate", R"("angle":180)")).body,
            success(R"("width":160,"length":100,"samples_per_pixel":1,"bits_per_sample":8,)"
                    R"("xresolution":300,"yresolution":300)",
                    7));
  EXPECT_EQ(image_count(), 7);
}

TEST_F(Transforms, PageDependentRefusalsStoreNothing) {
  ASSERT_NO_FATAL_FAILURE(start_with_three_pages());
  // Only the gray page is used, so each refusal comes from the page's depth, not from missing
  // members.
  const std::string area = R"("left":1,"top":1,"right":10,"bottom":10)";
  for (const char* operation :
       {"deskew", "despeckle", "remove_lines", "fillcolor", "fillcolor_outside"}) {
    // The same members are sent to every operation, so only the page kind can decide the answer.
    EXPECT_EQ(
        transform(transform_body(2, operation, R"("horz_lines":true,)" + area)).body,
        failure(std::string("operation ") + operation + " is only applicable to bitonal images"));
  }
  // The remaining refusals each pair an operation with a page it cannot take: brightness on 1-bit,
  // 8 bits on an 8-bit page, contrast and sharpening on 1-bit.
  EXPECT_EQ(transform(transform_body(1, "brightness", R"("brightness":10)")).body,
            failure("only 32 bpp image supported"));
  EXPECT_EQ(transform(transform_body(2, "bpp", R"("bpp":8)")).body,
            failure("bpp requested is same as that of the image"));
  EXPECT_EQ(transform(transform_body(1, "contrast", R"("contrast":10)")).body,
            failure("8 or 32 bpp; or 2, 4 or 8 bpp with colormap"));
  EXPECT_EQ(transform(transform_body(1, "sharp")).body, failure("unable to sharpen image"));
  EXPECT_EQ(image_count(), 3);
}

// Numbers a page's script can send: one past what its member holds is refused with the member's
// name on every route and road, and nothing is stored (page 1, a quarter turn, page 1 again, no
// page limit, as they were taken before); any line-removal length and thickness is taken.
TEST_F(Transforms, NumbersPastTheirMembersAreRefusedAndAnyLineRemovalNumberIsTaken) {
  ASSERT_NO_FATAL_FAILURE(start_with_three_pages());
  // Each row pairs a route and body with the member whose number the child must name as too large.
  struct row {
    const char* route;
    const char* body;
    const char* member;
  } rows[] = {
      {"image/transform", R"({"number":4294967297,"operation":"rotate","angle":90})", "number"},
      {"image/transform", R"({"number":1,"operation":"rotate","angle":4294967386})", "angle"},
      {"image/transform",
       R"({"number":1,"operation":"remove_lines","horz_lines":true,"remove_lines_minlength":4294967346})",
       "remove_lines_minlength"},
      {"image/transform",
       R"({"number":1,"operation":"remove_lines","vert_lines":true,"remove_lines_maxthickness":2147483648})",
       "remove_lines_maxthickness"},
      {"output/create", R"({"images":[1,4294967297],"name":"x"})", "images"},
      {"acquire/folder", R"({"max_pages":4294967296})", "max_pages"},
  };
  for (const row& r : rows) {
    // The error names the route twice, e.g. request image/transform member angle value too large.
    EXPECT_EQ(with_token(r.route, r.body).body,
              std::string(R"({"method":")") + r.route + R"(","status":"error","error":"request )" +
                  r.route + " member " + r.member + R"( value too large"})")
        << r.body;
  }
  // A query string's number says the same.
  EXPECT_EQ(
      get("image/get?number=4294967297").body,
      R"({"method":"image/get","status":"error","error":"request image/get member number value too large"})");
  // All refusals above stored nothing, so the three imported pages remain.
  EXPECT_EQ(image_count(), 3);

  const std::string bitonal_members =
      R"("width":200,"length":120,"samples_per_pixel":1,"bits_per_sample":1,"xresolution":300,)"
      R"("yresolution":300)";
  // Four line-removal requests on page 1 with negative, minimum, and maximum 32-bit numbers, each
  // of which must be stored.
  const char* numbers[] = {
      R"("remove_lines_minlength":-5,"remove_lines_maxthickness":25)",
      R"("remove_lines_minlength":-2147483648)",
      R"("remove_lines_maxthickness":-1)",
      R"("remove_lines_minlength":2147483647,"remove_lines_maxthickness":2147483647)",
  };
  // Starts at 3 so ++index gives pages 4 to 7 in the order of the numbers.
  int index = 3;
  for (const char* more : numbers) {
    EXPECT_EQ(
        transform(transform_body(1, "remove_lines",
                                 std::string(R"("horz_lines":true,"vert_lines":true,)") + more))
            .body,
        success(bitonal_members, ++index))
        << more;
  }
  // Length 1 takes every run; the box, 30 x 20, is thicker than 10 but not than 25.
  EXPECT_EQ(black_pixels(page(4).get()), 0);
  // Page 5 sends only the minimum length, so the box of 30 x 20 = 600 pixels stays.
  EXPECT_EQ(black_pixels(page(5).get()), 30 * 20);
  pix_ptr first = page(1);
  // Pages 6 and 7, a thickness of -1 and the maximum values, leave page 1's pixels unchanged.
  for (int number : {6, 7}) EXPECT_TRUE(same_pixels(page(number).get(), first.get())) << number;
  // A sanitizer report from any of these numbers would fail the test here.
  EXPECT_NO_FATAL_FAILURE(stop_clean());
}

TEST_F(Transforms, DepthsAndContrast) {
  ASSERT_NO_FATAL_FAILURE(start_with_three_pages());
  // Only parts of the answer are checked for a 1-bit page turned to 24 bits: its size, 32 bits per
  // sample and page 4.
  raw_http_answer to_colour = transform(transform_body(1, "bpp", R"("bpp":24)"));
  EXPECT_NE(to_colour.body.find(R"("width":200,"length":120,)"), std::string::npos)
      << to_colour.body;
  EXPECT_NE(to_colour.body.find(R"("bits_per_sample":32,)"), std::string::npos) << to_colour.body;
  EXPECT_NE(to_colour.body.find(R"("image_index":4})"), std::string::npos) << to_colour.body;
  // The colour page asked for 24 bits is still stored as a new page 5, with its members unchanged.
  raw_http_answer copy = transform(transform_body(3, "bpp", R"("bpp":24)"));
  EXPECT_EQ(copy.body, success(R"("width":120,"length":90,"samples_per_pixel":3,)"
                               R"("bits_per_sample":32,"xresolution":300,"yresolution":300)",
                               5));
  // A 4-bit result is stored as an 8-bit JPEG, and described as what is stored.
  raw_http_answer four = transform(transform_body(2, "bpp", R"("bpp":4)"));
  EXPECT_NE(four.body.find(R"("samples_per_pixel":1,"bits_per_sample":8,)"), std::string::npos)
      << four.body;
  // Page 6 is the 4-bit result; its stored depth and image/info must both say 8.
  pix_ptr stored = page(6);
  ASSERT_TRUE(stored);
  EXPECT_EQ(pixGetDepth(stored.get()), 8);
  raw_http_answer info = get("image/info?number=6");
  EXPECT_NE(info.body.find(R"("bits_per_sample":8,)"), std::string::npos) << info.body;

  EXPECT_NE(transform(transform_body(2, "contrast", R"("contrast":25)")).body.find("success"),
            std::string::npos);
  EXPECT_NE(transform(transform_body(2, "contrast", R"("contrast":-25)")).body.find("success"),
            std::string::npos);
  // gray_spread writes the mean and the spread; the means go into one variable and only the
  // spreads are compared.
  double mean = 0, original = 0, wider = 0, narrower = 0;
  // Pages 7 and 8 are the gray page with contrast +25 and -25, judged against page 2 itself.
  gray_spread(page(2).get(), &mean, &original);
  gray_spread(page(7).get(), &mean, &wider);
  gray_spread(page(8).get(), &mean, &narrower);
  EXPECT_GT(wider, original * 1.1);
  EXPECT_LT(narrower, original * 0.6);
  EXPECT_EQ(image_count(), 8);
}

TEST_F(Transforms, CroppingAndBorders) {
  ASSERT_NO_FATAL_FAILURE(start_with_three_pages());
  // A zero left with this area is answered as a request error and nothing is stored.
  EXPECT_EQ(
      transform(transform_body(1, "extract", R"("left":0,"top":5,"right":50,"bottom":50)")).body,
      R"({"method":"image/transform","status":"error","error":"transform_request : negative values not allowed for area"})");
  // The area runs past the 200 x 120 page and is clipped to 200 - 150 = 50 by 120 - 100 = 20,
  // stored as page 4.
  EXPECT_NE(
      transform(transform_body(1, "extract", R"("left":150,"top":100,"right":400,"bottom":400)"))
          .body.find(R"("width":50,"length":20,)"),
      std::string::npos);
  // An area that starts past the page's width gives a 500 with an empty body, the cause only in
  // the access log.
  raw_http_answer outside =
      transform(transform_body(1, "extract", R"("left":300,"top":10,"right":400,"bottom":50)"));
  EXPECT_EQ(outside.status, 500);
  EXPECT_EQ(outside.reason, "Internal Error");
  EXPECT_EQ(outside.body, "");
  EXPECT_TRUE(access_log_has("quillscan_transform error from clipRectangle"));
  // Only the clipped extract was stored, so four pages.
  EXPECT_EQ(image_count(), 4);
  // Removing the border of page 1 gives 194 x 114, six fewer on each side count, stored as page 5.
  EXPECT_NE(transform(transform_body(1, "remove_border", R"("min_width":5,"min_height":3)"))
                .body.find(R"("width":194,"length":114,)"),
            std::string::npos);
  EXPECT_EQ(image_count(), 5);
}

// Without a width or a height there is no border to remove: the page is stored again as it was,
// and the child releases everything it took (its leak report would fail stop_clean).
TEST_F(Transforms, RemovingABorderOfNothingStoresThePageAgain) {
  // Started without the kit, so these border removals must succeed without it.
  ASSERT_NO_FATAL_FAILURE(start_with_three_pages(false));
  const std::string bitonal =
      R"("width":200,"length":120,"samples_per_pixel":1,"bits_per_sample":1,)"
      R"("xresolution":300,"yresolution":300)";
  // Only a width, no members, and zero for both each store the page again as pages 4, 5 and 6 with
  // its size unchanged.
  EXPECT_EQ(transform(transform_body(1, "remove_border", R"("min_width":5)")).body,
            success(bitonal, 4));
  EXPECT_EQ(transform(transform_body(1, "remove_border")).body, success(bitonal, 5));
  EXPECT_EQ(transform(transform_body(2, "remove_border", R"("min_width":0,"min_height":0)")).body,
            success(R"("width":160,"length":100,"samples_per_pixel":1,"bits_per_sample":8,)"
                    R"("xresolution":300,"yresolution":300)",
                    6));
  pix_ptr again = page(4);
  ASSERT_TRUE(again);
  // Page 4 must hold exactly page 1's pixels, not just its size.
  EXPECT_TRUE(same_pixels(again.get(), page(1).get()));
  EXPECT_EQ(image_count(), 6);
  // Any leak the child reports on exit fails the test in stop_clean.
  stop_clean();
}

TEST_F(Transforms, TextAnnotationStaysOnThePage) {
  ASSERT_NO_FATAL_FAILURE(start_with_three_pages());
  // A right edge equal to the 200-pixel width is refused as a failure and nothing is stored.
  EXPECT_EQ(transform(transform_body(1, "text_annotation",
                                     R"("text_annotation":"Hi","left":5,"top":5,"right":200,)"
                                     R"("bottom":50)"))
                .body,
            failure("error invalid left, right coordinates"));
  // Runs past the right and the bottom edge on every page kind.
  for (int number = 1; number <= 3; ++number) {
    // The area is only 20 x 10 but the text is long and has two lines, so drawing must go past it
    // on the 1-bit, gray and colour pages, stored as pages 4 to 6.
    raw_http_answer answer = transform(
        transform_body(number, "text_annotation",
                       R"("text_annotation":"A text far too long for the page\nline two",)"
                       R"("left":60,"top":70,"right":80,"bottom":80)"));
    EXPECT_NE(answer.body.find(R"("status":"success")"), std::string::npos) << answer.body;
  }
  pix_ptr annotated = page(4);
  ASSERT_TRUE(annotated);
  // The text is drawn within the page: its width stays 200.
  EXPECT_EQ(pixGetWidth(annotated.get()), 200);
  // More than 100 black pixels right of column 60 and below row 70 show the text was drawn past
  // the given area.
  EXPECT_GT(black_pixels(annotated.get(), 60, 70, 140, 50), 100);
  EXPECT_EQ(black_pixels(annotated.get(), 0, 0, 60, 70), 600);  // the box is all there was
  EXPECT_EQ(image_count(), 6);
  stop_clean();
}

TEST_F(Transforms, KitOperationsOnTextPages) {
  // text_page's third argument is shared with the spaced page, whose blank row check below uses
  // row 152 onward.
  pix_ptr text = text_page(1275, 1650, 150);
  pix_ptr skewed = rotated(text.get(), 3.0);
  pix_ptr speckled(pixCopy(nullptr, text.get()));
  // Twenty 2 x 2 speckles at x = 10, 15, ..., 105 on rows 20 and 21 lie inside the 120 x 40 corner
  // checked after despeckle.
  for (int i = 0; i < 20; ++i)
    pixRasterop(speckled.get(), 10 + 5 * i, 20, 2, 2, PIX_SET, nullptr, 0, 0);
  // A one-pixel rule in the blank rows under the first line of a page with lines 100 apart.
  pix_ptr spaced = text_page(1275, 1650, 150, 100);
  // Rows 152 to 165 must be blank so the rule drawn at row 158 touches no text.
  ASSERT_EQ(black_pixels(spaced.get(), 0, 152, 1275, 14), 0);
  pix_ptr ruled(pixCopy(nullptr, spaced.get()));
  // A 1000 x 1 horizontal rule from column 100, the only thing on row 158.
  pixRasterop(ruled.get(), 100, 158, 1000, 1, PIX_SET, nullptr, 0, 0);
  pix_ptr tiny = bitonal_page(8, 8, {{{3, 3, 2, 2}}});
  pix_ptr noise = noise_page(2480, 3508, 11);
  ASSERT_NO_FATAL_FAILURE(start_with_pages({{"skewed.png", encode_png(skewed.get())},
                                            {"speckled.png", encode_png(speckled.get())},
                                            {"ruled.png", encode_png(ruled.get())},
                                            {"tiny.png", encode_png(tiny.get())},
                                            {"noise.png", encode_png(noise.get())}}));
  // The imported skewed page must measure a skew, or the straightening check below would prove
  // nothing.
  ASSERT_NE(std::fabs(measured_skew(page(1).get())), 0.0);

  // Pages 1 to 5 are the imports, so deskew, despeckle and line removal store pages 6, 7 and 8.
  EXPECT_NE(transform(transform_body(1, "deskew")).body.find(R"("image_index":6})"),
            std::string::npos);
  pix_ptr straight = page(6);
  ASSERT_TRUE(straight);
  EXPECT_LT(std::fabs(measured_skew(straight.get())), 0.2);

  EXPECT_NE(transform(transform_body(2, "despeckle")).body.find(R"("image_index":7})"),
            std::string::npos);
  pix_ptr clean = page(7);
  EXPECT_EQ(black_pixels(clean.get(), 0, 0, 120, 40), 0);
  // Despeckle may lose at most 1% of the text's black pixels (integer division).
  EXPECT_GE(black_pixels(clean.get()), black_pixels(text.get()) * 99 / 100);

  EXPECT_NE(transform(transform_body(3, "remove_lines", R"("horz_lines":true)"))
                .body.find(R"("image_index":8})"),
            std::string::npos);
  pix_ptr unruled = page(8);
  // Line removal must clear row 158 and keep at least 99% of the spaced page's pixels.
  EXPECT_EQ(black_pixels(unruled.get(), 0, 158, 1275, 1), 0);
  EXPECT_GE(black_pixels(unruled.get()), black_pixels(spaced.get()) * 99 / 100);

  // For page 4 the count is 8, dilate stores 9 and erode of page 9 stores 10; for page 5 they
  // store 11 and 12.
  for (int number : {4, 5}) {
    int count = image_count();
    raw_http_answer dilated = transform(transform_body(number, "dilate"));
    EXPECT_NE(dilated.body.find(R"("status":"success")"), std::string::npos) << dilated.body;
    raw_http_answer eroded = transform(transform_body(count + 1, "erode"));
    EXPECT_NE(eroded.body.find(R"("status":"success")"), std::string::npos) << eroded.body;
  }
  // Grown by one pixel all round, then shrunk back: the 2 x 2 square again.
  EXPECT_TRUE(same_pixels(page(10).get(), tiny.get()));
  // Page 12 is the noise page dilated then eroded; only its size is checked.
  pix_ptr noisy = page(12);
  ASSERT_TRUE(noisy);
  EXPECT_EQ(pixGetWidth(noisy.get()), 2480);
  EXPECT_EQ(pixGetHeight(noisy.get()), 3508);
}

// Every operation that makes a page keeps the page's resolution, in its answer and in image/info,
// on pages whose two resolutions differ (a quarter turn exchanges them, as it exchanges the sides).
TEST_F(Transforms, EveryOperationKeepsThePagesResolution) {
  // The 150 x 1 line at (20, 60) gives remove_lines with a minimum length of 100 something to
  // remove.
  pix_ptr bitonal = bitonal_page(200, 120, {{{10, 10, 30, 20}}, {{20, 60, 150, 1}}});
  pix_ptr gray = gray_ramp(160, 100);
  pix_ptr colour(pixConvertTo32(gray.get()));
  // Every page states 300 across and 200 down, so a swap or loss of either value shows.
  for (PIX* each : {bitonal.get(), gray.get(), colour.get()}) pixSetResolution(each, 300, 200);
  ASSERT_NO_FATAL_FAILURE(start_with_pages({{"bitonal.png", encode_png(bitonal.get())},
                                            {"gray.png", encode_png(gray.get())},
                                            {"colour.jpg", encode_jpeg(colour.get())}}));
  const std::string area = R"("left":5,"top":5,"right":60,"bottom":40)";
  struct row {
    int number;
    const char* operation;
    std::string more;
    const char* resolution;
  } rows[] = {
      {1, "rotate", R"("angle":90)", R"("xresolution":200,"yresolution":300)"},
      {2, "rotate", R"("angle":270)", R"("xresolution":200,"yresolution":300)"},
      {3, "rotate", R"("angle":180)", nullptr},
      {3, "rotate", R"("angle":33)", nullptr},
      {1, "deskew", "", nullptr},
      {1, "despeckle", "", nullptr},
      {2, "extract", area, nullptr},
      {1, "invert", "", nullptr},
      {1, "remove_lines", R"("horz_lines":true,"remove_lines_minlength":100)", nullptr},
      {2, "bpp", R"("bpp":1)", nullptr},
      {3, "bpp", R"("bpp":8)", nullptr},
      {3, "brightness", R"("brightness":10)", nullptr},
      {2, "contrast", R"("contrast":20)", nullptr},
      {1, "dilate", "", nullptr},
      {2, "erode", "", nullptr},
      {3, "smooth", R"("smoothness":50)", nullptr},
      {2, "sharp", "", nullptr},
      {3, "sharp", "", nullptr},
      {1, "remove_border", R"("min_width":5,"min_height":3)", nullptr},
      {1, "fillcolor", area, nullptr},
      {1, "fillcolor_outside", area, nullptr},
      {2, "text_annotation", R"("text_annotation":"Hi",)" + area, nullptr},
  };
  const std::regex resolution(R"re("xresolution":\d+,"yresolution":\d+)re");
  // Returns the whole body when no resolution is found, so a failure prints the answer.
  auto resolution_of = [&](const std::string& body) {
    std::smatch match;
    return std::regex_search(body, match, resolution) ? match.str() : body;
  };
  // Pages stored by the rows get numbers from this count upward.
  int count = image_count();
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.operation) + " of page " + std::to_string(r.number));
    const std::string kept =
        r.resolution != nullptr ? r.resolution : R"("xresolution":300,"yresolution":200)";
    raw_http_answer answer = transform(transform_body(r.number, r.operation, r.more));
    // ASSERT stops the whole test at the first failed operation, so later rows and stop_clean do
    // not run.
    ASSERT_NE(answer.body.find(R"("status":"success")"), std::string::npos) << answer.body;
    EXPECT_NE(answer.body.find(R"("image_index":)" + std::to_string(++count) + "}"),
              std::string::npos)
        << answer.body;
    EXPECT_EQ(resolution_of(answer.body), kept);
    // image/info of the new page must state the same resolution as the transform's answer.
    EXPECT_EQ(resolution_of(get("image/info?number=" + std::to_string(count)).body), kept);
  }
  // Every row must also leave no sanitizer report or bad exit.
  stop_clean();
}

TEST_F(Transforms, BlackPercentOfABitonalPage) {
  // One 10 x 20 box on a 100 x 100 page is 200 of 10000 pixels, 2%.
  pix_ptr counted = bitonal_page(100, 100, {{{20, 30, 10, 20}}});
  ASSERT_NO_FATAL_FAILURE(start_with_pages({{"counted.png", encode_png(counted.get())}}));
  std::string body = get("image/info?number=1&level=blackpixelcount").body;
  // Only the end of the answer is checked, where the percentage is printed with six decimals.
  const std::string tail = R"("blackpercent":2.000000})";
  ASSERT_GE(body.size(), tail.size()) << body;
  EXPECT_EQ(body.substr(body.size() - tail.size()), tail) << body;
}

TEST_F(Transforms, WithoutTheKitItsOperationsAreInternalErrors) {
  ASSERT_NO_FATAL_FAILURE(start_with_three_pages(false));
  // Without the kit, deskew answers 500 with an empty body and the cause goes only to the access
  // log.
  raw_http_answer deskew = transform(transform_body(1, "deskew"));
  EXPECT_EQ(deskew.status, 500);
  EXPECT_EQ(deskew.body, "");
  EXPECT_TRUE(access_log_has("vistranform_skewdetect : engine not initialised"));
  // The black pixel count of image/info also needs the kit and fails the same way.
  raw_http_answer count = get("image/info?number=1&level=blackpixelcount");
  EXPECT_EQ(count.status, 500);
  EXPECT_EQ(count.body, "");
  EXPECT_TRUE(access_log_has("quillscan_imageinfo error failed to get the black pixel count"));
  // Leptonica's operations do not need it.
  EXPECT_NE(transform(transform_body(1, "invert")).body.find(R"("status":"success")"),
            std::string::npos);
  // Only the invert was stored, as page 4.
  EXPECT_EQ(image_count(), 4);
}

TEST_F(Transforms, DeskewLimitComparesTheSkewEitherWayRound) {
  pix_ptr text = text_page(600, 400, 300, 50);
  // The kit folder is made by hand so this fixture can be linked; with_kit false below keeps
  // start_with_pages from linking another kit.
  std::filesystem::create_directories(sandbox.kit_folder());
  std::filesystem::create_symlink(QUILL_KIT_FIXTURES "/set_skew/libvisimage.so",
                                  sandbox.kit_folder() + "/libvisimage.so");
  // The variable gives the skew for each deskew in turn: 12.5, then -12.5, then 10.0.
  ASSERT_NO_FATAL_FAILURE(start_with_pages({{"text.png", encode_png(text.get())}}, false,
                                           {{"QUILL_SCAN_TEST_KIT_SKEW", "12.5,-12.5,10.0"}}));
  EXPECT_EQ(transform(transform_body(1, "deskew")).body,
            failure("detected skew 12.500000 is more than max angle 10"));
  // -12.5 is refused too, so its size, not its sign, is compared with the limit of 10.
  EXPECT_EQ(transform(transform_body(1, "deskew")).body,
            failure("detected skew -12.500000 is more than max angle 10"));
  // A skew of 10.0 equals the limit and is not more than it, so the page is straightened and
  // stored as page 2.
  EXPECT_NE(transform(transform_body(1, "deskew")).body.find(R"("image_index":2})"),
            std::string::npos);
  EXPECT_EQ(image_count(), 2);
}
