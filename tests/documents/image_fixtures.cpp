/*
 * Builds test pages with Leptonica (text lines in its bitmap font, seeded random noise, shear
 * rotations), encodes them to PNG, JPEG, TIFF or BMP strings, decodes bytes back and measures the
 * results. Each encoder hands Leptonica's allocated buffer to take, which copies it into a
 * std::string and frees it. A failed encode therefore comes back as an empty string. Pages come
 * back owned by pix_ptr, while PIX* arguments are only borrowed.
 */
#include "tests/documents/image_fixtures.h"

#include <cmath>
#include <fstream>
#include <random>

namespace image_fixtures {

namespace {

constexpr int k_font_size = 20;
constexpr const char* k_text_line =
    "Pack my box with five dozen liquor jugs 0123456789 The quick brown fox jumps over";

// Copies the buffer only when the writer reported success (rc 0), and frees it either way, so a
// failure leaks nothing and yields an empty string.
std::string take(l_uint8* data, size_t size, l_ok rc) {
  std::string bytes;
  if (rc == 0 && data != nullptr) bytes.assign(reinterpret_cast<const char*>(data), size);
  if (data != nullptr) lept_free(data);
  return bytes;
}

}  // namespace

pix_ptr text_page(int width, int height, int resolution, int line_pitch) {
  pix_ptr page(pixCreate(width, height, 1));
  if (!page) return page;
  pixSetResolution(page.get(), resolution, resolution);
  L_BMF* font = bmfCreate(nullptr, k_font_size);
  // Returning here destroys the page already created, through pix_ptr's deleter.
  if (font == nullptr) return nullptr;
  int margin = width / 10;
  // Lines start at the margin and stop while a whole pitch still fits above the bottom margin. For
  // example, 1000 x 800 at pitch 60 gives a margin of 100 and lines at y = 100, 160, ..., 580,
  // because 640 + 60 is not below 700.
  for (int y = margin; y + line_pitch < height - margin; y += line_pitch) {
    l_int32 drawn = 0, overflow = 0;
    // drawn and overflow are outputs that this page does not use.
    pixSetTextline(page.get(), font, k_text_line, 1, margin, y, &drawn, &overflow);
  }
  bmfDestroy(&font);
  return page;
}

pix_ptr noise_page(int width, int height, uint32_t seed) {
  pix_ptr page(pixCreate(width, height, 1));
  if (!page) return page;
  pixSetResolution(page.get(), 300, 300);
  std::mt19937 random(seed);
  l_uint32* data = pixGetData(page.get());
  l_int32 wpl = pixGetWpl(page.get());
  // Fills whole 32-bit words, padding included, so every bit is a separate draw from the 32-bit
  // generator.
  for (int y = 0; y < height; ++y)
    for (int i = 0; i < wpl; ++i) data[y * wpl + i] = random();
  // Clears the bits past the width in each row, so padding is neither counted as black nor
  // compared.
  pixSetPadBits(page.get(), 0);
  return page;
}

pix_ptr rotated(PIX* pix, double degrees) {
  // Leptonica takes radians; width and height of 0 keep the input's size.
  return pix_ptr(pixRotate(pix, static_cast<float>(degrees * M_PI / 180.0), L_ROTATE_SHEAR,
                           L_BRING_IN_WHITE, 0, 0));
}

std::string encode_png(PIX* pix) {
  l_uint8* data = nullptr;
  size_t size = 0;
  l_ok rc = pixWriteMemPng(&data, &size, pix, 0.0f);
  return take(data, size, rc);
}

std::string encode_jpeg(PIX* pix, int quality) {
  l_uint8* data = nullptr;
  size_t size = 0;
  l_ok rc = pixWriteMemJpeg(&data, &size, pix, quality, 0);
  return take(data, size, rc);
}

std::string encode_tiff(PIX* pix) {
  l_uint8* data = nullptr;
  size_t size = 0;
  // G4 is chosen only for 1-bit images, so deeper pages are written uncompressed.
  l_ok rc = pixWriteMemTiff(&data, &size, pix, pixGetDepth(pix) == 1 ? IFF_TIFF_G4 : IFF_TIFF);
  return take(data, size, rc);
}

std::string encode_tiff_pages(PIX* first, PIX* second) {
  PIXA* pages = pixaCreate(2);
  // L_COPY gives the list its own copies, so destroying it leaves the caller's pages intact.
  pixaAddPix(pages, first, L_COPY);
  pixaAddPix(pages, second, L_COPY);
  l_uint8* data = nullptr;
  size_t size = 0;
  l_ok rc = pixaWriteMemMultipageTiff(&data, &size, pages);
  pixaDestroy(&pages);
  return take(data, size, rc);
}

std::string encode_bmp(PIX* pix) {
  l_uint8* data = nullptr;
  size_t size = 0;
  l_ok rc = pixWriteMemBmp(&data, &size, pix);
  return take(data, size, rc);
}

pix_ptr decode(const std::string& bytes) {
  return decode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

pix_ptr decode(const uint8_t* bytes, size_t size) {
  // Null or empty input gives a null pix_ptr without calling Leptonica.
  if (bytes == nullptr || size == 0) return nullptr;
  return pix_ptr(pixReadMem(bytes, size));
}

double measured_skew(PIX* pix) {
  l_float32 angle = 0.0f, confidence = 0.0f;
  // A failed search, or a confidence below 3, reads as no skew.
  if (pixFindSkew(pix, &angle, &confidence) != 0 || confidence < 3.0f) return 0.0;
  return angle;
}

int64_t black_pixels(PIX* pix) {
  l_int32 count = 0;
  pixCountPixels(pix, &count, nullptr);
  return count;
}

int64_t black_pixels(PIX* pix, int x, int y, int w, int h) {
  BOX* box = boxCreate(x, y, w, h);
  l_int32 count = 0;
  pixCountPixelsInRect(pix, box, &count, nullptr);
  boxDestroy(&box);
  return count;
}

bool same_pixels(PIX* a, PIX* b) {
  l_int32 same = 0;
  // pixEqual returning an error counts as different.
  return a != nullptr && b != nullptr && pixEqual(a, b, &same) == 0 && same != 0;
}

void gray_spread(PIX* pix, double* mean, double* deviation) {
  l_int32 w = pixGetWidth(pix), h = pixGetHeight(pix);
  double sum = 0.0, squares = 0.0;
  for (l_int32 y = 0; y < h; ++y)
    for (l_int32 x = 0; x < w; ++x) {
      l_uint32 v = 0;
      pixGetPixel(pix, x, y, &v);
      sum += v;
      squares += static_cast<double>(v) * v;
    }
  // The variance is the mean of squares minus the squared mean, clamped at 0 because rounding can
  // push it slightly negative.
  double n = static_cast<double>(w) * h;
  *mean = sum / n;
  *deviation = std::sqrt(std::max(0.0, squares / n - *mean * *mean));
}

bool write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // The stream state after the write reflects both a failed open and a failed write.
  return static_cast<bool>(out);
}

}  // namespace image_fixtures
