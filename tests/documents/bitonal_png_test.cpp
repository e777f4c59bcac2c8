// The store's PNG of 1-bit pages against Leptonica's pixWriteMemPng, which it replaced: decoded,
// both give the same pixels, colormap, resolution and text.
#include "documents/bitonal_png.h"

#include "tests/documents/pdf_fixtures.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using pdf_fixtures::pix_ptr;

// Wraps the decoded image so it is destroyed with the pointer; a null result means the bytes did
// not decode, which the test asserts against.
pix_ptr decode(const uint8_t* bytes, size_t size) { return pix_ptr(pixReadMemPng(bytes, size)); }

// One page to encode: its size and resolution, whether a two-entry colormap is attached and
// whether that map's second colour has zero alpha, and the text to attach, where null means none.
struct page_case {
  const char* name;
  int width;
  int height;
  int xres;
  int yres;
  bool colormap;
  bool transparent;
  const char* text;
};

pix_ptr make_page(const page_case& c) {
  pix_ptr page = pdf_fixtures::bitonal_page(c.width, c.height, c.width + c.height);
  // Pixels up to the last column, and garbage past it, which neither encoder may show.
  pixSetPixel(page.get(), c.width - 1, 0, 1);
  pixSetPixel(page.get(), c.width - 1, c.height - 1, 1);
  // Leptonica rows are whole 32-bit words, so a width not divisible by 32 leaves unused bits at
  // the end of each row, and setting the lowest bit of row 0's last word puts a 1 there. For width
  // 33, wpl is 2, word 1 covers columns 32 to 63, and its lowest bit stands for column 63, 31 past
  // the last pixel.
  if (c.width % 32 != 0) pixGetData(page.get())[0 + pixGetWpl(page.get()) - 1] |= 1;
  pixSetResolution(page.get(), c.xres, c.yres);
  if (c.colormap) {
    PIXCMAP* colours = pixcmapCreate(1);
    pixcmapAddRGBA(colours, 255, 250, 240, 255);
    pixcmapAddRGBA(colours, 20, 40, 160, c.transparent ? 0 : 255);
    pixSetColormap(page.get(), colours);
  }
  if (c.text != nullptr) pixSetText(page.get(), c.text);
  return page;
}

TEST(BitonalPng, DecodesToWhatLeptonicasEncoderGave) {
  const page_case cases[] = {
      {"A4 at 300 dpi", 2480, 3508, 300, 300, false, false, nullptr},
      {"Letter at 200 dpi, width not a whole word", 1700, 2200, 200, 200, false, false, nullptr},
      {"one column", 1, 40, 72, 72, false, false, nullptr},
      {"width 33, uneven resolution", 33, 7, 204, 98, false, false, nullptr},
      {"no resolution", 64, 64, 0, 0, false, false, nullptr},
      {"with a colormap", 300, 200, 150, 150, true, false, nullptr},
      {"with a transparent colour", 301, 20, 150, 150, true, true, nullptr},
      {"with text", 120, 50, 300, 300, false, false, "scanned by the test"},
      {"with empty text", 120, 50, 300, 300, false, false, ""},
  };
  for (const page_case& c : cases) {
    SCOPED_TRACE(c.name);
    pix_ptr page = make_page(c);
    ASSERT_NE(page, nullptr);
    png_bytes ours;
    size_t our_size = 0;
    ASSERT_EQ(encode_bitonal_png(page.get(), &ours, &our_size), 0);
    ASSERT_GT(our_size, 8u);
    EXPECT_EQ(std::memcmp(ours.get(), "\x89PNG\r\n\x1a\n", 8), 0);
    l_uint8* theirs = nullptr;
    size_t their_size = 0;
    // Leptonica's own encoder on the same page gives the reference; both outputs are decoded by
    // the same reader before they are compared.
    ASSERT_EQ(pixWriteMemPng(&theirs, &their_size, page.get(), 0.0f), 0);
    pix_ptr before = decode(theirs, their_size);
    // The reference buffer was allocated by Leptonica, so it is released with lept_free once it
    // has been decoded.
    lept_free(theirs);
    pix_ptr after = decode(ours.get(), our_size);
    ASSERT_NE(before, nullptr);
    ASSERT_NE(after, nullptr) << "libpng reads it";
    l_int32 same = 0;
    ASSERT_EQ(pixEqual(before.get(), after.get(), &same), 0);
    EXPECT_EQ(same, 1) << "the same pixels";
    EXPECT_EQ(pixGetDepth(after.get()), pixGetDepth(before.get()));
    EXPECT_EQ(pixGetXRes(after.get()), pixGetXRes(before.get()));
    EXPECT_EQ(pixGetYRes(after.get()), pixGetYRes(before.get()));
    EXPECT_EQ(pixGetSpp(after.get()), pixGetSpp(before.get()));
    EXPECT_EQ(pixGetColormap(after.get()) != nullptr, pixGetColormap(before.get()) != nullptr);
    const char* text_before = pixGetText(before.get());
    const char* text_after = pixGetText(after.get());
    // A missing text is shown as "(none)", so text absent on both sides compares equal, while the
    // empty-text case still has to come back exactly as it went in.
    EXPECT_EQ(std::string(text_after != nullptr ? text_after : "(none)"),
              std::string(text_before != nullptr ? text_before : "(none)"));
  }
}

TEST(BitonalPng, OnlyOneBitImagesAreEncoded) {
  pix_ptr gray(pixCreate(10, 10, 8));
  png_bytes png;
  // Preset to a non-zero value to show that a refusal resets the size as well as leaving the
  // buffer null.
  size_t size = 5;
  EXPECT_EQ(encode_bitonal_png(gray.get(), &png, &size), 1);
  EXPECT_EQ(png, nullptr);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(encode_bitonal_png(nullptr, &png, &size), 1);
}

}  // namespace
