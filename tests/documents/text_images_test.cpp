/*
 * Tests the rendering of text into 1-bit images made of fixed 25-pixel cells, with glyphs decoded
 * on demand from an embedded glyph set, and tests that set itself. The TextImages fixture starts
 * the glyph cache in SetUp and frees it in TearDown. measure_text_image, create_text_image and
 * create_page_text_image are checked for their sizes, where the ink lands, how often glyphs are
 * decoded (also across threads), and how a page's depth and resolution shape its text image. Tests
 * outside the fixture cover rendering with no cache started, and they inspect the embedded TIFF
 * with the libtiff tools and with Leptonica.
 */
#include "documents/text_images.h"

#include "documents/text_glyph_set.h"
#include "documents/text_images_test_hooks.h"
#include "tests/platform/temp_folder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// Lets unique_ptr free a PIX through pixDestroy, which takes the address of the pointer.
struct pix_deleter {
  void operator()(PIX* pix) const { pixDestroy(&pix); }
};
using unique_pix = std::unique_ptr<PIX, pix_deleter>;

class TextImages : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(initialise_text_images(), 0); }
  void TearDown() override { free_text_images(); }
};

// Black pixels inside a rectangle of a 1-bit image.
int ink_in(PIX* pix, int x, int y, int w, int h) {
  BOX* box = boxCreate(x, y, w, h);
  PIX* part = pixClipRectangle(pix, box, nullptr);
  boxDestroy(&box);
  // Stays -1 when the rectangle falls outside the image and nothing is clipped, so a miss is not
  // mistaken for a blank area.
  l_int32 count = -1;
  if (part != nullptr) pixCountPixels(part, &count, nullptr);
  pixDestroy(&part);
  return count;
}

// Whether the cell at (x, y) of the image holds exactly the glyph of c.
bool cell_holds_glyph(PIX* image, int x, int y, char c) {
  PIX* glyph = get_text_glyph(static_cast<unsigned char>(c));
  if (glyph == nullptr) return false;
  // Clipped to the glyph's own size so that pixEqual compares areas of the same size.
  BOX* box = boxCreate(x, y, pixGetWidth(glyph), pixGetHeight(glyph));
  PIX* part = pixClipRectangle(image, box, nullptr);
  boxDestroy(&box);
  l_int32 same = 0;
  if (part != nullptr) pixEqual(part, glyph, &same);
  pixDestroy(&part);
  return same == 1;
}

std::string run(const std::string& command) {
  std::string out;
  // Collects all of the command's output; the result is an empty string when the command cannot be
  // started.
  std::FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

size_t occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  // Each search restarts one byte after the last match, so overlapping matches are counted too.
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST_F(TextImages, SizesFollowTheLineRules) {
  struct row {
    const char* text;
    int width;
    int height;  // of the image, top margin included; 0: no image
  };
  const row rows[] = {
      {"XY\r\nZ", 50, 80},  {"A\n", 25, 42},          {"A\n\n", 25, 80},   {"\n", 25, 42},
      {"", 0, 0},           {"a\tb", 75, 42},         {"A\n\rB", 25, 118}, {"AB\rC\r", 50, 80},
      {"\r\n\r\n", 25, 80}, {"x\x7fy\xc8z", 125, 42},
  };
  for (const row& r : rows) {
    int w = -1;
    int h = -1;
    measure_text_image(r.text, &w, &h);
    EXPECT_EQ(w, r.width) << r.text;
    EXPECT_EQ(h, r.height == 0 ? 0 : r.height - TEXT_IMAGE_TOP_MARGIN) << r.text;
    unique_pix image(create_text_image(r.text));
    if (r.height == 0) {
      EXPECT_EQ(image, nullptr);
      continue;
    }
    ASSERT_NE(image, nullptr) << r.text;
    EXPECT_EQ(static_cast<int>(pixGetWidth(image.get())), r.width) << r.text;
    EXPECT_EQ(static_cast<int>(pixGetHeight(image.get())), r.height) << r.text;
    EXPECT_EQ(pixGetDepth(image.get()), 1);
    EXPECT_EQ(pixGetXRes(image.get()), 300);
    EXPECT_EQ(pixGetYRes(image.get()), 300);
  }
  int w = -1;
  int h = -1;
  measure_text_image(nullptr, &w, &h);
  EXPECT_EQ(w, 0);
  EXPECT_EQ(h, 0);
  EXPECT_EQ(create_text_image(nullptr), nullptr);
}

TEST_F(TextImages, GlyphsLandInTheirCellsAndOtherBytesStayBlank) {
  unique_pix two_lines(create_text_image("XY\r\nZ"));
  ASSERT_NE(two_lines, nullptr);
  // Glyphs start 4 pixels down, under the margin; the second line's cells start at 42, one
  // 38-pixel line below.
  EXPECT_TRUE(cell_holds_glyph(two_lines.get(), 0, 4, 'X'));
  EXPECT_TRUE(cell_holds_glyph(two_lines.get(), 25, 4, 'Y'));
  EXPECT_TRUE(cell_holds_glyph(two_lines.get(), 0, 42, 'Z'));
  // The cell to the right of Z, on the shorter second line, stays blank.
  EXPECT_EQ(ink_in(two_lines.get(), 25, 42, 25, 38), 0);
  EXPECT_EQ(ink_in(two_lines.get(), 0, 0, 50, 4), 0);  // the top margin

  unique_pix blank(create_text_image("\n"));
  ASSERT_NE(blank, nullptr);
  EXPECT_EQ(ink_in(blank.get(), 0, 0, 25, 42), 0);

  // Tab, DEL, a byte above 127 and a space each leave the middle cell without ink, while the
  // letters on either side keep theirs.
  for (const char* text : {"a\tb",
                           "a\x7f"
                           "b",
                           "a\xc8"
                           "b",
                           "a b"}) {
    unique_pix image(create_text_image(text));
    ASSERT_NE(image, nullptr);
    EXPECT_GT(ink_in(image.get(), 0, 0, 25, 42), 0) << text;
    EXPECT_EQ(ink_in(image.get(), 25, 0, 25, 42), 0) << text;
    EXPECT_GT(ink_in(image.get(), 50, 0, 25, 42), 0) << text;
  }

  unique_pix three(create_text_image("A\n\rB"));
  ASSERT_NE(three, nullptr);
  EXPECT_TRUE(cell_holds_glyph(three.get(), 0, 4, 'A'));
  // The line between \n and \r stays empty, and B starts the third line at 80.
  EXPECT_EQ(ink_in(three.get(), 0, 42, 25, 38), 0);
  EXPECT_TRUE(cell_holds_glyph(three.get(), 0, 80, 'B'));
}

TEST_F(TextImages, EachGlyphIsDecodedOnce) {
  int before = text_image_glyph_decodes_for_tests();
  unique_pix first(create_text_image("ABBA"));
  // Two distinct letters cost two decodes; the counter is read as a difference, so decodes from
  // earlier tests don't count.
  EXPECT_EQ(text_image_glyph_decodes_for_tests() - before, 2);
  unique_pix second(create_text_image("BAAB\nAB"));
  // The second image needs no decode, because both glyphs are already held.
  EXPECT_EQ(text_image_glyph_decodes_for_tests() - before, 2);
  EXPECT_EQ(get_text_glyph('A'), get_text_glyph('A'));
  // Only the 95 printable bytes from 32 to 126 have glyphs.
  EXPECT_EQ(get_text_glyph(31), nullptr);
  EXPECT_EQ(get_text_glyph(127), nullptr);
}

TEST_F(TextImages, ThreadsRenderingAtOnceShareOneDecodePerGlyph) {
  int before = text_image_glyph_decodes_for_tests();
  const char* text = "The quick brown fox jumps over the lazy dog 0123456789";
  unique_pix expected;
  std::vector<std::thread> threads;
  std::vector<unique_pix> images(4);
  // Four threads render at once, each writing only its own slot; the images are compared only
  // after every join.
  for (auto& image : images)
    threads.emplace_back([&image, text] { image.reset(create_text_image(text)); });
  for (auto& thread : threads) thread.join();
  for (auto& image : images) {
    ASSERT_NE(image, nullptr);
    l_int32 same = 0;
    pixEqual(image.get(), images[0].get(), &same);
    EXPECT_EQ(same, 1);
  }
  // Each distinct character once (the blank space too).
  std::string seen;
  for (const char* p = text; *p != '\0'; ++p)
    if (seen.find(*p) == std::string::npos) seen += *p;
  // Even with four renderings racing, each distinct character is decoded once.
  EXPECT_EQ(text_image_glyph_decodes_for_tests() - before, static_cast<int>(seen.size()));
}

TEST(TextImagesWithoutCache, RenderBlankImagesOfTheMeasuredSize) {
  // Without initialise_text_images the image still has its measured size, 50 by 42, but no ink.
  unique_pix image(create_text_image("AB"));
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(pixGetWidth(image.get()), 50);
  EXPECT_EQ(pixGetHeight(image.get()), 42);
  EXPECT_EQ(ink_in(image.get(), 0, 0, 50, 42), 0);
  EXPECT_EQ(get_text_glyph('A'), nullptr);
  // Start-up and shutdown twice over stay sound.
  ASSERT_EQ(initialise_text_images(), 0);
  EXPECT_NE(get_text_glyph('A'), nullptr);
  // Calling free_text_images twice in a row is allowed and leaves no glyphs.
  free_text_images();
  free_text_images();
  EXPECT_EQ(get_text_glyph('A'), nullptr);
}

TEST(TextGlyphSet, TiffinfoShowsNinetyFiveG4PagesWithTheTags) {
  temp_folder folder;
  ASSERT_FALSE(folder.path().empty());
  std::string path = folder / "glyphs.tif";
  std::FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  // The embedded glyph set is written out so that the libtiff tools can read it as a file; the
  // path is quoted for the shell.
  ASSERT_EQ(std::fwrite(TEXT_GLYPH_SET, 1, TEXT_GLYPH_SET_SIZE, file), TEXT_GLYPH_SET_SIZE);
  std::fclose(file);
  std::string info = run("tiffinfo '" + path + "' 2>&1");
  EXPECT_EQ(occurrences(info, "=== TIFF directory"), 95u);
  EXPECT_EQ(occurrences(info, "Compression Scheme: CCITT Group 4"), 95u);
  EXPECT_EQ(occurrences(info, "Photometric Interpretation: min-is-white"), 95u);
  EXPECT_EQ(occurrences(info, "FillOrder: lsb-to-msb"), 95u);
  EXPECT_EQ(occurrences(info, "Resolution: 300, 300 pixels/inch"), 95u);
  EXPECT_EQ(occurrences(info, "Bits/Sample: 1"), 95u);
  EXPECT_EQ(occurrences(info, "Samples/Pixel: 1"), 95u);
  // The trailing space keeps widths such as 250 from matching.
  EXPECT_EQ(occurrences(info, "Image Width: 25 "), 95u);
  EXPECT_EQ(occurrences(info, "Planar Configuration: single image plane"), 95u);
  EXPECT_EQ(occurrences(info, "Orientation: row 0 top, col 0 lhs"), 95u);
  EXPECT_EQ(occurrences(info, "Warning"), 0u);
  EXPECT_EQ(occurrences(info, "Error"), 0u);
  std::string dump = run("tiffdump '" + path + "' 2>&1");
  // 0x4949 is the TIFF byte-order mark of a little-endian file.
  EXPECT_TRUE(dump.starts_with(path + ":\nMagic: 0x4949 <little-endian>")) << dump.substr(0, 200);
  EXPECT_EQ(occurrences(dump, "OldSubFileType (255) SHORT (3) 1<1>"), 95u);
  EXPECT_EQ(occurrences(dump, "SubFileType (254) LONG (4) 1<0>"), 95u);
  EXPECT_EQ(occurrences(dump, "ResolutionUnit (296) SHORT (3) 1<2>"), 95u);
  EXPECT_EQ(occurrences(dump, "StripOffsets (273) LONG (4) 1<"), 95u);
}

TEST(TextGlyphSet, EveryPageDecodesAsAOneBitGlyphOfItsCell) {
  for (int k = 0; k < 95; ++k) {
    // Page k holds the glyph of character 32 + k, and every glyph fits the cell: 25 wide and at
    // most 38 high.
    unique_pix glyph(pixReadMemTiff(TEXT_GLYPH_SET, TEXT_GLYPH_SET_SIZE, k));
    ASSERT_NE(glyph, nullptr) << k;
    EXPECT_EQ(pixGetDepth(glyph.get()), 1) << k;
    EXPECT_EQ(pixGetWidth(glyph.get()), 25) << k;
    EXPECT_LE(pixGetHeight(glyph.get()), 38) << k;
    EXPECT_EQ(pixGetXRes(glyph.get()), 300) << k;
    l_int32 ink = 0;
    pixCountPixels(glyph.get(), &ink, nullptr);
    // Page 0 is the space, the one glyph without ink.
    if (k == 0)
      EXPECT_EQ(ink, 0) << "the space";
    else
      EXPECT_GT(ink, 0) << static_cast<char>(32 + k);
  }
  // There is no page after the 95th.
  EXPECT_EQ(pixReadMemTiff(TEXT_GLYPH_SET, TEXT_GLYPH_SET_SIZE, 95), nullptr);

  // Glyph pixels are 1: the capital H fills rows 1 to 25 on the baseline, the underscore reaches
  // row 33 across the cell.
  unique_pix h(pixReadMemTiff(TEXT_GLYPH_SET, TEXT_GLYPH_SET_SIZE, 'H' - 32));
  ASSERT_NE(h, nullptr);
  BOX* box = nullptr;
  // pixClipToForeground gives the box around the ink, whose first row is y and whose last row is y
  // + hh - 1.
  ASSERT_EQ(pixClipToForeground(h.get(), nullptr, &box), 0);
  l_int32 x, y, w, hh;
  boxGetGeometry(box, &x, &y, &w, &hh);
  boxDestroy(&box);
  EXPECT_EQ(y, 1);
  EXPECT_EQ(y + hh - 1, 25);
  unique_pix underscore(pixReadMemTiff(TEXT_GLYPH_SET, TEXT_GLYPH_SET_SIZE, '_' - 32));
  ASSERT_NE(underscore, nullptr);
  ASSERT_EQ(pixClipToForeground(underscore.get(), nullptr, &box), 0);
  boxGetGeometry(box, &x, &y, &w, &hh);
  boxDestroy(&box);
  EXPECT_EQ(y + hh - 1, 33);
  EXPECT_GE(w, 18);
}

struct page_case {
  int depth;
  bool colormap;
  int xres;
  int yres;
  int expected_depth;  // 0: none
  int expected_width;
  int expected_height;
};

TEST_F(TextImages, PageTextImagesMatchTheDepthAndResolutionOfThePage) {
  // "XY" is 50 x 42 pixels at 300 dpi.
  const page_case cases[] = {
      {1, false, 300, 300, 1, 50, 42},   {8, false, 300, 300, 8, 50, 42},
      {8, true, 300, 300, 8, 50, 42},    {16, false, 300, 300, 16, 50, 42},
      {32, false, 300, 300, 32, 50, 42}, {1, false, 200, 200, 1, 33, 28},
      {8, false, 200, 100, 8, 33, 14},   {32, false, 0, 0, 32, 16, 13},
      {8, false, 71, 600, 8, 16, 84},    {4, false, 300, 300, 0, 0, 0},
      {2, false, 300, 300, 0, 0, 0},
  };
  // Sizes scale from 50 by 42 at 300 dpi with each axis's resolution, truncated: at 200 dpi, 50 x
  // 200 / 300 gives 33 and 42 x 200 / 300 gives 28, 100 dpi down gives 14, and 600 down doubles
  // the height to 84. A page with no resolution gives 16 by 13, and 71 dpi across gives the same
  // 16 width. Depths 2 and 4 give no image, and a page's colormap is kept.
  for (const page_case& c : cases) {
    unique_pix page(pixCreate(100, 100, c.depth));
    ASSERT_NE(page, nullptr);
    pixSetResolution(page.get(), c.xres, c.yres);
    if (c.colormap) {
      // A linear 8-bit colormap of 256 entries, which the text image is expected to carry over.
      PIXCMAP* map = pixcmapCreateLinear(8, 256);
      ASSERT_EQ(pixSetColormap(page.get(), map), 0);
    }
    unique_pix text(create_page_text_image(page.get(), "XY"));
    std::string label = "depth " + std::to_string(c.depth) + " at " + std::to_string(c.xres) + "x" +
                        std::to_string(c.yres);
    if (c.expected_depth == 0) {
      EXPECT_EQ(text, nullptr) << label;
      continue;
    }
    ASSERT_NE(text, nullptr) << label;
    EXPECT_EQ(pixGetDepth(text.get()), c.expected_depth) << label;
    EXPECT_EQ(static_cast<int>(pixGetWidth(text.get())), c.expected_width) << label;
    EXPECT_EQ(static_cast<int>(pixGetHeight(text.get())), c.expected_height) << label;
    EXPECT_EQ(pixGetColormap(text.get()) != nullptr, c.colormap) << label;
  }
  unique_pix page(pixCreate(10, 10, 8));
  // Empty text or no page gives no image.
  EXPECT_EQ(create_page_text_image(page.get(), ""), nullptr);
  EXPECT_EQ(create_page_text_image(nullptr, "XY"), nullptr);
}

TEST_F(TextImages, PageTextImagesKeepTheTextBlackOnWhite) {
  unique_pix page(pixCreate(100, 100, 32));
  pixSetResolution(page.get(), 300, 300);
  unique_pix text(create_page_text_image(page.get(), "H"));
  ASSERT_NE(text, nullptr);
  l_int32 r, g, b;
  // On a 32-bit page the background is white, with all three channels at 255.
  ASSERT_EQ(pixGetRGBPixel(text.get(), 0, 0, &r, &g, &b), 0);
  EXPECT_EQ(r + g + b, 3 * 255);
  // 4 + 13 is 13 rows into the glyph, under the 4-pixel top margin.
  ASSERT_EQ(pixGetRGBPixel(text.get(), 7, 4 + 13, &r, &g, &b), 0);  // the left stem of the H
  EXPECT_EQ(r + g + b, 0);
  unique_pix gray_page(pixCreate(100, 100, 8));
  pixSetResolution(gray_page.get(), 300, 300);
  unique_pix gray(create_page_text_image(gray_page.get(), "H"));
  ASSERT_NE(gray, nullptr);
  l_uint32 value = 0;
  // An 8-bit page gets white as 255 and ink as 0, the reverse of the 1-bit glyphs, where ink is 1.
  pixGetPixel(gray.get(), 0, 0, &value);
  EXPECT_EQ(value, 255u);
  pixGetPixel(gray.get(), 7, 4 + 13, &value);
  EXPECT_EQ(value, 0u);
}

}  // namespace
