// Stamping one page: where the text image lands, what the width and height options do to the
// page or the text, and the refusals. The text image itself comes from the text-image code, so
// each test compares the page with that image.
#include "documents/output_stamping.h"

#include "documents/text_images.h"
#include "service/error_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace {

constexpr int k_width = 400;
constexpr int k_height = 300;
constexpr int k_dpi = 200;

// A 1-bit page with a pattern, so that covered and untouched pixels tell apart.
PIX* pattern_page(int width = k_width, int height = k_height, int depth = 1) {
  PIX* pix = pixCreate(width, height, depth);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      if ((x + 2 * y) % 7 == 0) pixSetPixel(pix, x, y, depth == 1 ? 1 : 40);
  pixSetResolution(pix, k_dpi, k_dpi);
  return pix;
}

// Whether the rectangle of page at (x, y) equals the rectangle of other at (ox, oy).
bool same_area(PIX* page, int x, int y, PIX* other, int ox, int oy, int w, int h) {
  for (int row = 0; row < h; ++row) {
    for (int column = 0; column < w; ++column) {
      l_uint32 a = 0;
      l_uint32 b = 0;
      pixGetPixel(page, x + column, y + row, &a);
      pixGetPixel(other, ox + column, oy + row, &b);
      if (a != b) return false;
    }
  }
  return true;
}

stamp_placement placement(float xpos, float ypos, int32_t width_option = STAMP_WIDTH_NONE,
                          int32_t height_option = STAMP_HEIGHT_NONE, int32_t xmargin = 0,
                          int32_t ymargin = 0, int32_t centred = 0) {
  return stamp_placement{xpos, ypos, centred, width_option, height_option, xmargin, ymargin};
}

struct pix_holder {
  PIX* pix;
  explicit pix_holder(PIX* p) : pix(p) {}
  ~pix_holder() { pixDestroy(&pix); }
};

TEST(OutputStamping, ARightEdgeAnchorEndsTheTextBeforeIt) {
  pix_holder page(pattern_page());
  pix_holder original(pixCopy(nullptr, page.pix));
  pix_holder text(create_page_text_image(page.pix, "AB"));
  ASSERT_NE(text.pix, nullptr);
  int tw = pixGetWidth(text.pix);
  int th = pixGetHeight(text.pix);
  char error[ERROR_TEXT_SIZE] = "";
  stamp_placement at = placement(-0.5f, 0.5f);
  ASSERT_EQ(stamp_text_on_page(&page.pix, "AB", &at, error), 0) << error;
  // x = W + trunc(-99.5) = W - 99: the text's last column is W - 100.
  int left = k_width - 99 - tw;
  EXPECT_TRUE(same_area(page.pix, left, 100, text.pix, 0, 0, tw, th));
  EXPECT_TRUE(same_area(page.pix, k_width - 99, 0, original.pix, k_width - 99, 0, 99, k_height));
  EXPECT_TRUE(same_area(page.pix, 0, 0, original.pix, 0, 0, left, k_height));
}

// A hundredth of an inch from the bottom of a page without a resolution (96 dpi) rounds to the
// bottom edge itself: the text sits on it. Likewise a thousandth from the right edge.
TEST(OutputStamping, AnchorsOnTheRightAndBottomEdgesPutTheTextFlushWithThem) {
  ASSERT_EQ(initialise_text_images(), 0);
  pix_holder page(pattern_page());
  pixSetXRes(page.pix, 0);
  pixSetYRes(page.pix, 0);
  pix_holder original(pixCopy(nullptr, page.pix));
  pix_holder text(create_page_text_image(page.pix, "AB"));
  ASSERT_NE(text.pix, nullptr);
  int tw = pixGetWidth(text.pix);
  int th = pixGetHeight(text.pix);
  char error[ERROR_TEXT_SIZE] = "";
  stamp_placement at = placement(-0.001f, -0.01f);
  ASSERT_EQ(stamp_text_on_page(&page.pix, "AB", &at, error), 0) << error;
  EXPECT_EQ(pixGetWidth(page.pix), k_width);
  EXPECT_EQ(pixGetHeight(page.pix), k_height);
  EXPECT_TRUE(same_area(page.pix, k_width - tw, k_height - th, text.pix, 0, 0, tw, th));
  EXPECT_TRUE(same_area(page.pix, 0, 0, original.pix, 0, 0, k_width, k_height - th));
  free_text_images();
}

TEST(OutputStamping, ResizeKeepsATooWideTextWholeLeftOfItsAnchor) {
  pix_holder page(pattern_page());
  pix_holder original(pixCopy(nullptr, page.pix));
  std::string text(40, 'W');
  pix_holder full(create_page_text_image(page.pix, text.c_str()));
  ASSERT_GT(pixGetWidth(full.pix), k_width);
  char error[ERROR_TEXT_SIZE] = "";
  stamp_placement at = placement(-0.5f, 0.0f, STAMP_WIDTH_RESIZE_TEXT);
  ASSERT_EQ(stamp_text_on_page(&page.pix, text.c_str(), &at, error), 0) << error;
  // Scaled to the room left of the anchor, pasted at column 0.
  pix_holder scaled(scale_text_image(full.pix, k_width - 99));
  ASSERT_NE(scaled.pix, nullptr);
  EXPECT_EQ(pixGetWidth(scaled.pix), k_width - 99);
  EXPECT_TRUE(same_area(page.pix, 0, 0, scaled.pix, 0, 0, k_width - 99, pixGetHeight(scaled.pix)));
  EXPECT_TRUE(same_area(page.pix, k_width - 99, 0, original.pix, k_width - 99, 0, 99, k_height));
  EXPECT_EQ(pixGetWidth(page.pix), k_width);
}

TEST(OutputStamping, ExtendBelowAddsTheTextAndTwoMargins) {
  pix_holder page(pattern_page());
  pix_holder original(pixCopy(nullptr, page.pix));
  pix_holder text(create_page_text_image(page.pix, "x"));
  int tw = pixGetWidth(text.pix);
  int th = pixGetHeight(text.pix);
  char error[ERROR_TEXT_SIZE] = "";
  stamp_placement at = placement(0.0f, -0.01f, STAMP_WIDTH_NONE, STAMP_HEIGHT_EXTEND_BELOW, 0, 10);
  ASSERT_EQ(stamp_text_on_page(&page.pix, "x", &at, error), 0) << error;
  EXPECT_EQ(pixGetHeight(page.pix), k_height + th + 20);
  EXPECT_EQ(pixGetWidth(page.pix), k_width);
  EXPECT_TRUE(same_area(page.pix, 0, 0, original.pix, 0, 0, k_width, k_height));
  EXPECT_TRUE(same_area(page.pix, 0, k_height + 10, text.pix, 0, 0, tw, th));
  // The band is white apart from the text.
  l_int32 black = 0;
  BOX* band = boxCreate(tw, k_height, k_width - tw, th + 20);
  pixCountPixelsInRect(page.pix, band, &black, nullptr);
  boxDestroy(&band);
  EXPECT_EQ(black, 0);
}

TEST(OutputStamping, ExtendCentredGrowsBothSides) {
  pix_holder page(pattern_page(100, 100));
  std::string text(20, 'M');
  pix_holder image(create_page_text_image(page.pix, text.c_str()));
  int tw = pixGetWidth(image.pix);
  ASSERT_GT(tw, 100);
  char error[ERROR_TEXT_SIZE] = "";
  stamp_placement at =
      placement(0.0f, 0.0f, STAMP_WIDTH_EXTEND_CENTRED, STAMP_HEIGHT_NONE, 5, 0, 1);
  ASSERT_EQ(stamp_text_on_page(&page.pix, text.c_str(), &at, error), 0) << error;
  // left (tw - W)/2 + xmargin, right (tw - W) - (tw - W)/2; the text at the margin.
  EXPECT_EQ(pixGetWidth(page.pix), 100 + (tw - 100) / 2 + 5 + (tw - 100) - (tw - 100) / 2);
  EXPECT_TRUE(same_area(page.pix, 5, 0, image.pix, 0, 0, tw, pixGetHeight(image.pix)));
}

TEST(OutputStamping, ColormappedGrayPagesBecomeGray) {
  PIX* gray = pattern_page(120, 80, 8);
  pix_holder page(pixConvertGrayToColormap(gray));
  pixDestroy(&gray);
  pixSetResolution(page.pix, k_dpi, k_dpi);
  ASSERT_NE(pixGetColormap(page.pix), nullptr);
  char error[ERROR_TEXT_SIZE] = "";
  stamp_placement at = placement(0.0f, 0.0f);
  ASSERT_EQ(stamp_text_on_page(&page.pix, "g", &at, error), 0) << error;
  EXPECT_EQ(pixGetDepth(page.pix), 8);
  EXPECT_EQ(pixGetColormap(page.pix), nullptr);
}

TEST(OutputStamping, Refusals) {
  std::string wide(60, 'W');
  struct row {
    const char* what;
    std::string text;
    stamp_placement at;
    std::string error;
  };
  constexpr int32_t k_max = std::numeric_limits<int32_t>::max();
  const row rows[] = {
      {"wider than the page", wide, placement(0.0f, 0.0f),
       "quillscan_saveoutput text will not fit width"},
      {"past the right edge", "WWW", placement(1.9f, 0.0f),
       "quillscan_saveoutput text will not fit width"},
      {"centred, too wide", wide, placement(0.0f, 0.0f, STAMP_WIDTH_NONE, 0, 0, 0, 1),
       "quillscan_saveoutput text cannot be centered - use resize or extend width"},
      {"centred, extend left", wide, placement(0.0f, 0.0f, STAMP_WIDTH_EXTEND_LEFT, 0, 0, 0, 1),
       "quillscan_saveoutput centered text can be used with width_extend_centered only"},
      {"past the bottom", "x", placement(0.0f, 1.45f),
       "quillscan_saveoutput text will not fit height"},
      {"off the page", "x", placement(1.0e30f, 0.0f), "quillscan_saveoutput xpos not valid "},
      {"off both ways", "x", placement(-3.0f, 2.0f),
       "quillscan_saveoutput xpos not valid quillscan_saveoutput ypos not valid"},
      // Margins that do not fit a page size fail instead of overflowing.
      {"huge margin", "x",
       placement(0.0f, 0.0f, STAMP_WIDTH_NONE, STAMP_HEIGHT_EXTEND_BELOW, 0, k_max),
       "quillscan_saveoutput error adding border left 0 top 0 right 0 bottom "},
      {"huge side margin", wide,
       placement(0.0f, 0.0f, STAMP_WIDTH_EXTEND_RIGHT, STAMP_HEIGHT_NONE, k_max, 0),
       "quillscan_saveoutput error adding border left 0 top 0 right "},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    pix_holder page(pattern_page());
    pix_holder original(pixCopy(nullptr, page.pix));
    char error[ERROR_TEXT_SIZE] = "";
    EXPECT_EQ(stamp_text_on_page(&page.pix, r.text.c_str(), &r.at, error), 1);
    EXPECT_EQ(std::string(error).substr(0, r.error.size()), r.error);
    l_int32 same = 0;
    pixEqual(page.pix, original.pix, &same);
    EXPECT_TRUE(same) << "a refused stamp leaves the page";
  }
}

}  // namespace
