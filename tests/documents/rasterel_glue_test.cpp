// The Rasterel kit glue through the real stand-in kit of the build's bin folder (over poppler and
// Leptonica), on PDF files that Ghostscript and qpdf make: loading and binding, the argument
// texts, page ranges, the 1-bit and colour rows, the refusals, the warnings; and the kit's own
// calling contract.
#include "documents/rasterel_glue.h"
#include "folmera_test_support.h"
#include "platform/library.h"
#include "service/error_text.h"
#include "tests/documents/pdf_fixtures.h"
#include "tests/platform/temp_folder.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace pdf_fixtures;

namespace {

// Unlike the writer test's helper, an unset QUILL_TEST_BIN gives an empty folder text here, not
// ".".
std::string bin_folder() {
  const char* bin = std::getenv("QUILL_TEST_BIN");
  return bin != nullptr ? bin : "";
}

// Each line of `nm -D --defined-only` ends with the symbol name after its last space, as in
// "0000000000001139 T rk_convert", which yields rk_convert. A line with no space adds nothing.
std::set<std::string> exported_names(const std::string& library) {
  std::string listing;
  folmera_test::run_program({"nm", "-D", "--defined-only", library}, &listing);
  std::set<std::string> names;
  std::istringstream lines(listing);
  std::string line;
  while (std::getline(lines, line)) {
    size_t blank = line.rfind(' ');
    if (blank != std::string::npos) names.insert(line.substr(blank + 1));
  }
  return names;
}

// What the page callback saw of one page.
// What the process writes to its standard error while it lives goes to a file instead.
class stderr_to_file {
 public:
  // Buffered output is flushed first so earlier writes still reach the old stream. Descriptor 2 is
  // then pointed at the truncated file, and the file's own descriptor is closed because descriptor
  // 2 now holds it. ok_ is false if the dup, the open or the dup2 fails.
  explicit stderr_to_file(const std::string& path) {
    std::fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ok_ = saved_ >= 0 && file >= 0 && dup2(file, STDERR_FILENO) >= 0;
    if (file >= 0) close(file);
  }
  ~stderr_to_file() { restore(); }
  stderr_to_file(const stderr_to_file&) = delete;
  stderr_to_file& operator=(const stderr_to_file&) = delete;
  bool ok() const { return ok_; }
  // Standard error as it was.
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    saved_ = -1;
  }

 private:
  int saved_ = -1;
  bool ok_ = false;
};

// Everything a page reports is copied out of the Leptonica image while the callback runs.
struct seen_page {
  std::string file;
  int page;
  int width;
  int height;
  int depth;
  int xres;
  int yres;
  // Stays 0 for deeper images; pixCountPixels counts the ON pixels of a 1-bit image.
  int black;  // 1-bit pages: the 1 bits
};

// Passed as the callback's data pointer. Each image is cloned into kept so tests can read its
// pixels after the callback has returned.
struct recorder {
  std::vector<seen_page> pages;
  // Pages handed out in these tests number from 1, so the default 0 refuses none.
  int refuse_page = 0;  // answer non-zero for this page
  std::vector<pix_ptr> kept;
};

int record_page(const char* file, int page, Pix* image, void* data) {
  auto* r = static_cast<recorder*>(data);
  seen_page seen{file,
                 page,
                 static_cast<int>(pixGetWidth(image)),
                 static_cast<int>(pixGetHeight(image)),
                 static_cast<int>(pixGetDepth(image)),
                 static_cast<int>(pixGetXRes(image)),
                 static_cast<int>(pixGetYRes(image)),
                 0};
  if (seen.depth == 1) {
    l_int32 count = 0;
    pixCountPixels(image, &count, nullptr);
    seen.black = count;
  }
  r->pages.push_back(seen);
  r->kept.emplace_back(pixClone(image));
  return page == r->refuse_page ? 1 : 0;
}

struct warning_line {
  std::string file;
  int page;
  std::string operation;
  std::string text;
};
// The warning callback takes no data pointer, so what it receives goes to this global. SetUp
// clears it.
std::vector<warning_line> warnings;

int record_warning(const char* file, int page, const char* operation, const char* text) {
  warnings.push_back({file, page, operation, text});
  return 0;
}

// Each test gets the kit loaded from the bin folder with record_warning as its sink. available
// starts at -1 to show that init wrote it. TearDown unloads the kit.
class RasterelGlue : public ::testing::Test {
 protected:
  void SetUp() override {
    warnings.clear();
    int available = -1;
    ASSERT_EQ(pdfraster_init(bin_folder().c_str(), record_warning, &available, error), 0) << error;
    ASSERT_EQ(available, 1);
  }
  void TearDown() override { pdfraster_unload(); }

  // A PDF that Ghostscript makes from the PostScript pages.
  std::string ghostscript(const std::string& name, const std::string& pages) {
    std::string path = folder.file(name);
    std::string failure;
    EXPECT_TRUE(ghostscript_pdf(pages, path, &failure)) << failure;
    return path;
  }

  // No password is given, and each page goes to record_page with seen as its data.
  int rasterise(const std::string& path, int first, int last, int dpi, int bpp) {
    return pdf_rasterise(path.c_str(), nullptr, first, last, dpi, bpp, record_page, &seen, error);
  }

  folmera_test::temp_folder folder;
  char error[ERROR_TEXT_SIZE] = {};
  recorder seen;
};

// The set must match exactly, so both an extra export and a missing one fail.
TEST(RasterelKit, ExportsExactlyTheFiveFunctions) {
  std::set<std::string> expected = {"rk_page_count", "rk_convert", "rk_set_page_callback",
                                    "rk_set_warning_callback", "rk_set_passwords"};
  EXPECT_EQ(exported_names(bin_folder() + "/librasterel.so"), expected);
}

TEST_F(RasterelGlue, ArgumentsAreCheckedBeforeTheKitIsAsked) {
  struct row {
    const char* path;
    int dpi;
    int bpp;
    pdfraster_page_handler callback;
    int code;
    const char* text;
  };
  // Each row carries exactly one fault, which must be answered with 3 and its own text. Both 0 and
  // 401 fall outside the range of 1 to 400.
  const row rows[] = {
      {"a.pdf", 200, 4, record_page, 3, "pdf_rasterise : invalid bpp 4 should be 1 or 8"},
      {"a.pdf", 401, 1, record_page, 3,
       "pdf_rasterise : dpi 401 is invalid allowed range is 1 to 400"},
      {"a.pdf", 0, 8, record_page, 3, "pdf_rasterise : dpi 0 is invalid allowed range is 1 to 400"},
      {"", 200, 8, record_page, 3, "pdf_rasterise : filename is null or blank"},
      {nullptr, 200, 8, record_page, 3, "pdf_rasterise : filename is null or blank"},
      {"a.pdf", 200, 8, nullptr, 3, "pdf_rasterise : have_pdf_page_raster is null"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(pdf_rasterise(r.path, nullptr, 1, 1, r.dpi, r.bpp, r.callback, &seen, error), r.code);
    EXPECT_STREQ(error, r.text);
  }
  // No refused call reached the page callback.
  EXPECT_TRUE(seen.pages.empty());
  EXPECT_EQ(pdf_rasterise("a.pdf", nullptr, 1, 1, 200, 8, record_page, &seen, nullptr), 3);

  // count starts at 7 to show that the blank-name refusal sets it to 0.
  int count = 7;
  EXPECT_EQ(pdf_page_count("a.pdf", nullptr, nullptr, error), 3);
  EXPECT_STREQ(error, "pdf_page_count : num_pages is null");
  EXPECT_EQ(pdf_page_count("", nullptr, &count, error), 3);
  EXPECT_STREQ(error, "pdf_page_count : filename is null or blank");
  EXPECT_EQ(count, 0);
  EXPECT_EQ(pdf_page_count("a.pdf", nullptr, &count, nullptr), 3);
}

// Both ends of the range, 1 and 400, are valid.
TEST_F(RasterelGlue, DpiIsValidFromOneToFourHundredWhileTheKitIsLoaded) {
  for (int dpi : {1, 72, 200, 300, 400}) EXPECT_EQ(pdfraster_dpi_valid(dpi), 1) << dpi;
  for (int dpi : {-1, 0, 401, 1200}) EXPECT_EQ(pdfraster_dpi_valid(dpi), 0) << dpi;
}

// An unreadable or missing file still answers 0; the failure shows as a negative count.
TEST_F(RasterelGlue, CountsPagesAndTellsUnreadableFiles) {
  std::string six = ghostscript("six.pdf", text_pages(6));
  int count = 0;
  ASSERT_EQ(pdf_page_count(six.c_str(), nullptr, &count, error), 0) << error;
  EXPECT_EQ(count, 6);

  std::string text_file = folder.file("notes.pdf");
  write_file(text_file, "these are not the bytes of a PDF file\n");
  for (const std::string& path : {text_file, folder.file("missing.pdf")}) {
    count = 0;
    EXPECT_EQ(pdf_page_count(path.c_str(), nullptr, &count, error), 0) << error;
    EXPECT_LT(count, 0) << path;
  }
  // The kit's words reach the sink, named by the file and the operation.
  ASSERT_FALSE(warnings.empty());
  EXPECT_EQ(warnings.back().operation, "pdf_page_count");
  EXPECT_EQ(warnings.back().page, 0);
}

// The range 5 to 5 gives one page numbered 5. The range 4 to 100 on six pages is cut at the last
// page, giving 4, 5 and 6. A first page of 7 fails with the kit's code in the text.
TEST_F(RasterelGlue, OnePageOfTheRangeIsHandedOutWithItsNumber) {
  std::string six = ghostscript("six.pdf", text_pages(6));
  ASSERT_EQ(rasterise(six, 5, 5, 50, 8), 0) << error;
  ASSERT_EQ(seen.pages.size(), 1u);
  EXPECT_EQ(seen.pages[0].page, 5);
  EXPECT_EQ(seen.pages[0].file, six);

  seen.pages.clear();
  ASSERT_EQ(rasterise(six, 4, 100, 20, 1), 0) << error;
  ASSERT_EQ(seen.pages.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(seen.pages[i].page, 4 + i);

  seen.pages.clear();
  EXPECT_NE(rasterise(six, 7, 7, 50, 8), 0);
  EXPECT_TRUE(seen.pages.empty());
  EXPECT_NE(std::string(error).find("rk_convert returned"), std::string::npos) << error;
}

// Refusing page 2 of the range 1 to 4 stops after that page, so pages 1 and 2 are recorded and the
// call answers 1. The next call with a fresh recorder gets both pages 3 and 4, so no stop is
// carried over.
TEST_F(RasterelGlue, ACallbackThatRefusesAPageEndsTheRasterising) {
  std::string four = ghostscript("four.pdf", text_pages(4));
  seen.refuse_page = 2;
  EXPECT_EQ(rasterise(four, 1, 4, 30, 1), 1);
  ASSERT_EQ(seen.pages.size(), 2u);
  EXPECT_EQ(seen.pages[1].page, 2);
  EXPECT_STRNE(error, "");

  // The next rasterising starts afresh.
  seen = recorder{};
  EXPECT_EQ(rasterise(four, 3, 4, 30, 1), 0) << error;
  EXPECT_EQ(seen.pages.size(), 2u);
}

// At 100 dpi a page of 8.5 by 11 inches is 850 by 1100 pixels, and a one-inch square is 100 by
// 100, or 10000 ones; the 400 of slack covers its edges. The square spans x 200 to 300 and y 300
// to 400. So (250,350) is inside it, (150,350) lies to its left and (250,250) lies above it; read
// bottom row first, y 350 would miss it.
TEST_F(RasterelGlue, ABitonalPageHasBlackOnesAndTheDpiAsked) {
  std::string square = ghostscript("square.pdf", black_square_page(1, 2, 3));
  ASSERT_EQ(rasterise(square, 1, 1, 100, 1), 0) << error;
  ASSERT_EQ(seen.pages.size(), 1u);
  const seen_page& page = seen.pages[0];
  EXPECT_EQ(page.width, 850);
  EXPECT_EQ(page.height, 1100);
  EXPECT_EQ(page.depth, 1);
  EXPECT_EQ(page.xres, 100);
  EXPECT_EQ(page.yres, 100);
  EXPECT_NEAR(page.black, 10000, 400);
  // Where the square is: 2 inches in, 3 down, top row first.
  PIX* pix = seen.kept[0].get();
  l_uint32 value = 0;
  pixGetPixel(pix, 250, 350, &value);
  EXPECT_EQ(value, 1u);
  pixGetPixel(pix, 150, 350, &value);
  EXPECT_EQ(value, 0u);
  pixGetPixel(pix, 250, 250, &value);
  EXPECT_EQ(value, 0u);
}

// At 72 dpi each point is one pixel, giving a 100 by 50 image. With bpp 8 the image has 32-bit
// pixels, red near the top left and blue near the bottom right.
TEST_F(RasterelGlue, ColourPagesAreThirtyTwoBitRedGreenBlue) {
  std::string colour = ghostscript("colour.pdf", colour_page(100, 50));
  ASSERT_EQ(rasterise(colour, 1, 1, 72, 8), 0) << error;
  ASSERT_EQ(seen.pages.size(), 1u);
  EXPECT_EQ(seen.pages[0].depth, 32);
  EXPECT_EQ(seen.pages[0].width, 100);
  EXPECT_EQ(seen.pages[0].height, 50);
  EXPECT_EQ(seen.pages[0].xres, 72);
  l_int32 r = 0, g = 0, b = 0;
  pixGetRGBPixel(seen.kept[0].get(), 10, 10, &r, &g, &b);
  EXPECT_EQ((std::vector<int>{r, g, b}), (std::vector<int>{255, 0, 0}));
  pixGetRGBPixel(seen.kept[0].get(), 90, 40, &r, &g, &b);
  EXPECT_EQ((std::vector<int>{r, g, b}), (std::vector<int>{0, 0, 255}));
}

// Widths whose rows are no multiple of 4 bytes: poppler pads its rows, the kit must not.
TEST_F(RasterelGlue, RowsOfOddWidthsStayStraight) {
  // A width of 101 pixels gives 1-bit rows of 13 bytes, which is not a multiple of 4. On every
  // seventh row only x 35 may be black. A row shifted by padding would move the bar sideways
  // further down the page.
  std::string bar = ghostscript("bar.pdf", bar_page(101, 60, 30, 40));
  for (int bpp : {1, 8}) {
    SCOPED_TRACE(bpp);
    seen = recorder{};
    ASSERT_EQ(rasterise(bar, 1, 1, 72, bpp), 0) << error;
    ASSERT_EQ(seen.pages.size(), 1u);
    PIX* pix = seen.kept[0].get();
    ASSERT_EQ(pixGetWidth(pix), 101u);
    for (int y = 0; y < 60; y += 7)
      for (int x : {25, 35, 45, 100}) {
        bool black = false;
        if (bpp == 1) {
          l_uint32 value = 0;
          pixGetPixel(pix, x, y, &value);
          black = value == 1;
        } else {
          l_int32 r = 0, g = 0, b = 0;
          pixGetRGBPixel(pix, x, y, &r, &g, &b);
          black = r == 0 && g == 0 && b == 0;
          // Colour output must be pure black or pure white here, with no grey at the bar's edges.
          EXPECT_TRUE(black || (r == 255 && g == 255 && b == 255)) << x << "," << y;
        }
        EXPECT_EQ(black, x == 35) << x << "," << y;
      }
  }
}

// Without a password the locked file counts 0 pages, not a negative number; count starts at -5 to
// show it was written. Rasterising then fails with the kit's code 3. The password "o" opens both
// pages.
TEST_F(RasterelGlue, ALockedFileCountsNoPagesAndDoesNotRasterise) {
  std::string open = ghostscript("open.pdf", text_pages(2));
  std::string locked = folder.file("locked.pdf");
  std::string failure;
  ASSERT_TRUE(lock_pdf(open, locked, &failure)) << failure;
  int count = -5;
  ASSERT_EQ(pdf_page_count(locked.c_str(), nullptr, &count, error), 0) << error;
  EXPECT_EQ(count, 0);
  EXPECT_NE(rasterise(locked, 1, 2, 50, 8), 0);
  EXPECT_TRUE(seen.pages.empty());
  EXPECT_STREQ(error, "pdf_rasterise : rk_convert returned 3");
  // The given password goes to the kit as the owner password.
  ASSERT_EQ(pdf_page_count(locked.c_str(), "o", &count, error), 0) << error;
  EXPECT_EQ(count, 2);
  ASSERT_EQ(pdf_rasterise(locked.c_str(), "o", 1, 2, 20, 8, record_page, &seen, error), 0) << error;
  EXPECT_EQ(seen.pages.size(), 2u);
}

// A page that the kit will not render at the dpi asked costs only that page, named as too large.
TEST_F(RasterelGlue, APageTooLargeAtTheDpiIsRefusedBeforeRendering) {
  // At 400 dpi this page is 80000 by 80000 pixels (14400 / 72 × 400), which is 6.4e9 and over the
  // 268435456 limit. The kit's RK_ERROR_PAGE_SIZE comes back unchanged. At 10 dpi the same page is
  // 2000 pixels wide.
  std::string huge = ghostscript("huge.pdf", black_square_page(1, 1, 1, 14400, 14400));
  EXPECT_EQ(rasterise(huge, 1, 1, 400, 1), RK_ERROR_PAGE_SIZE);
  EXPECT_TRUE(seen.pages.empty());
  EXPECT_STREQ(error,
               "page too large to convert: page 1 at 400 dpi has more than the 268435456 pixels a "
               "page may have");
  EXPECT_EQ(pdfraster_failed_page(), 1);
  // The kit's warning says what it found.
  auto refusal = std::find_if(warnings.begin(), warnings.end(), [](const warning_line& line) {
    return line.text.find("80000 x 80000") != std::string::npos;
  });
  ASSERT_NE(refusal, warnings.end());
  EXPECT_EQ(refusal->operation, "pdf_rasterise");
  EXPECT_EQ(refusal->file, huge);
  // The same page at a resolution that fits.
  ASSERT_EQ(rasterise(huge, 1, 1, 10, 1), 0) << error;
  ASSERT_EQ(seen.pages.size(), 1u);
  EXPECT_EQ(seen.pages[0].width, 2000);
}

// Without a sink the kit's and poppler's words go nowhere, not to standard error.
TEST(RasterelGlueQuiet, WarningsWithoutASinkAreDropped) {
  char error[ERROR_TEXT_SIZE] = {};
  int available = 0;
  ASSERT_EQ(pdfraster_init(bin_folder().c_str(), nullptr, &available, error), 0) << error;
  folmera_test::temp_folder folder;
  std::string broken = folder.file("broken.pdf");
  write_file(broken, "%PDF-1.4\n1 0 obj << /Type /Catalog >> endobj\ntrailer << /Root 1 0 R >>\n");
  std::string captured = folder.file("stderr.txt");
  stderr_to_file capture(captured);
  ASSERT_TRUE(capture.ok());
  int count = 0;
  int rc = pdf_page_count(broken.c_str(), nullptr, &count, error);
  capture.restore();
  EXPECT_EQ(rc, 0);
  EXPECT_LT(count, 0);
  EXPECT_EQ(folmera_test::read_file(captured), "");
  pdfraster_unload();
}

// QUILL_SCAN_KIT_DIR points init, called with a null folder, at an empty folder. Init answers 0
// with available 0, dpi checks all fail, and both operations answer 1 as not initialised. A null
// error buffer answers 3.
TEST(RasterelGlueMissing, WithoutTheKitNothingIsAvailable) {
  folmera_test::temp_folder empty;
  setenv("QUILL_SCAN_KIT_DIR", empty.path().c_str(), 1);
  char error[ERROR_TEXT_SIZE] = {};
  int available = -1;
  ASSERT_EQ(pdfraster_init(nullptr, nullptr, &available, error), 0) << error;
  EXPECT_EQ(available, 0);
  for (int dpi : {1, 200, 400}) EXPECT_EQ(pdfraster_dpi_valid(dpi), 0);
  int count = 0;
  EXPECT_EQ(pdf_page_count("a.pdf", nullptr, &count, error), 1);
  EXPECT_STREQ(error, "pdf_page_count : pdf_raster not initialised");
  EXPECT_EQ(pdf_rasterise("a.pdf", nullptr, 1, 1, 200, 8, record_page, nullptr, error), 1);
  EXPECT_STREQ(error, "pdf_rasterise : pdf_raster not initialised");
  EXPECT_EQ(pdfraster_init(nullptr, nullptr, &available, nullptr), 3);
  unsetenv("QUILL_SCAN_KIT_DIR");
}

// An empty file under the kit's name fails to load with the platform's text. A kit lacking one
// export fails binding, and in both cases no dpi is valid afterwards. Binding the real library by
// hand records it in the table; binding a null module answers 1.
TEST(RasterelGlueLoading, AnUnusableKitOrAMissingExportFailsWithItsText) {
  folmera_test::temp_folder kits;
  setenv("QUILL_SCAN_KIT_DIR", kits.path().c_str(), 1);
  write_file(kits.file("librasterel.so"), "");
  char error[ERROR_TEXT_SIZE] = {};
  int available = -1;
  EXPECT_EQ(pdfraster_init(nullptr, nullptr, &available, error), 1);
  EXPECT_STREQ(error,
               "pdfraster_init error loading dll 193 The module is not a valid application.");
  EXPECT_EQ(pdfraster_dpi_valid(200), 0);
  unsetenv("QUILL_SCAN_KIT_DIR");

  // A kit built without rk_set_passwords.
  ASSERT_EQ(
      pdfraster_init(QUILL_KIT_FIXTURES "/rasterel_no_set_passwords", nullptr, &available, error),
      1);
  EXPECT_STREQ(error, "pdfraster_init error getting function addresses");
  EXPECT_EQ(pdfraster_dpi_valid(200), 0);

  pdfraster_functions table{};
  plat_module library = load_pdfraster_library(bin_folder().c_str(), nullptr);
  ASSERT_NE(library, nullptr);
  EXPECT_EQ(bind_pdfraster_functions(library, &table), 0);
  EXPECT_EQ(table.library, library);
  EXPECT_NE(table.set_passwords, nullptr);
  EXPECT_EQ(bind_pdfraster_functions(nullptr, &table), 1);
  plat_free_library(library);
}

// The kit's contract seen from the outside: the stop answer, a failing callback, no callback.
TEST_F(RasterelGlue, TheKitStopsOnTheStopAnswerAndFailsOtherwise) {
  std::string three = ghostscript("three.pdf", text_pages(3));
  plat_module library = load_pdfraster_library(bin_folder().c_str(), nullptr);
  ASSERT_NE(library, nullptr);
  pdfraster_functions kit{};
  ASSERT_EQ(bind_pdfraster_functions(library, &kit), 0);
  // Static so the lambda needs no capture and converts to the plain function pointer that
  // set_page_callback takes.
  static int calls;
  static int32_t answer;
  calls = 0;
  auto count_calls = [](int32_t, int32_t, int32_t, const uint8_t*) -> int32_t {
    ++calls;
    return answer;
  };
  kit.set_page_callback(count_calls);
  answer = RK_STOP;
  EXPECT_EQ(kit.convert(three.c_str(), "dummy.tif", RK_MODE_COLOUR, 0, 10, 1, 3), 0);
  EXPECT_EQ(calls, 1);
  calls = 0;
  answer = 7;
  EXPECT_EQ(kit.convert(three.c_str(), "dummy.tif", RK_MODE_BITONAL, 0, 10, 1, 3),
            RK_ERROR_CALLBACK);
  EXPECT_EQ(calls, 1);
  calls = 0;
  answer = 0;
  EXPECT_EQ(kit.convert(three.c_str(), "dummy.tif", 2, 0, 10, 1, 3), RK_ERROR_ARGUMENT);
  EXPECT_EQ(kit.convert(three.c_str(), "dummy.tif", RK_MODE_COLOUR, 0, 10, 3, 2),
            RK_ERROR_ARGUMENT);
  EXPECT_EQ(kit.convert(three.c_str(), "dummy.tif", RK_MODE_COLOUR, 0, 10, 0, 2), RK_ERROR_RANGE);
  EXPECT_EQ(calls, 0);
  // No file is written, whatever the output name says.
  EXPECT_EQ(kit.convert(three.c_str(), folder.file("out.tif").c_str(), RK_MODE_COLOUR, 0, 10, 1, 1),
            0);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(folder.entries().size(), 1u);
  // The glue's own page callback is installed again by the glue; here it was replaced, so the
  // glue is unloaded before the library goes.
  pdfraster_unload();
  plat_free_library(library);
}

// A page whose image would pass the page budget on its way to the store is refused from what the
// kit declares, before its rows are read; it costs only that page.
TEST_F(RasterelGlue, APageTooLargeToConvertIsRefusedBeforeItsRows) {
  // The kit's real callback is swapped for one that forwards to the glue's pdfraster_page_callback
  // with a declared 30000 by 30000 by 3 page. The 9e8 pixels take 3.6e9 bytes at 4 bytes each and
  // 2.7e9 at 3. Their sum, 6.3e9, is over 1073741824, so the page is refused before its rows are
  // read.
  std::string one = ghostscript("one.pdf", text_pages(1));
  // The kit hands its page on as one of 30000 x 30000 colour pixels, whose rows it does not have.
  static int32_t (*glue_callback)(int32_t, int32_t, int32_t, const uint8_t*) = nullptr;
  // Static for the same reason as in the stop test: the forwarding lambda must not capture.
  glue_callback = pdfraster_page_callback;
  plat_module library = load_pdfraster_library(bin_folder().c_str(), nullptr);
  ASSERT_NE(library, nullptr);
  pdfraster_functions kit{};
  ASSERT_EQ(bind_pdfraster_functions(library, &kit), 0);
  kit.set_page_callback([](int32_t, int32_t, int32_t, const uint8_t* rows) -> int32_t {
    return glue_callback(30000, 30000, 3, rows);
  });
  EXPECT_NE(rasterise(one, 1, 1, 20, 8), 0);
  // The 32-bit image (4 bytes a pixel) and the page the store encodes from it (3).
  EXPECT_STREQ(error,
               "page too large to convert: 30000 x 30000 pixels at depth 32 take 6300000000 "
               "bytes, more than the 1073741824 allowed");
  EXPECT_EQ(pdfraster_failed_page(), 1);
  EXPECT_TRUE(seen.pages.empty());
  // The glue is unloaded before the library is freed, as in the stop test.
  pdfraster_unload();
  plat_free_library(library);
}

}  // namespace
