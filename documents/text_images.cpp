/*
 * Renders texts into 1-bit images with a glyph cache shared by all threads. The cache holds 95
 * entries and fills each one on first use by decoding that character's page of the embedded TIFF.
 * measure_text_image turns the text into a grid of cells, create_text_image copies glyphs into
 * that grid, and create_page_text_image converts the result to a page's depth and resolution.
 * initialise_text_images must run before glyphs can be had, and free_text_images empties the
 * cache.
 */
#include "documents/text_images.h"

#include "documents/text_glyph_set.h"
#include "documents/text_images_test_hooks.h"
#include "platform/sync.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>

namespace {

constexpr int k_first_glyph = 32;
constexpr int k_last_glyph = 126;
// 95 glyphs, for characters 32 to 126.
constexpr int k_glyph_count = k_last_glyph - k_first_glyph + 1;
constexpr int k_min_page_resolution = 72;
constexpr int k_default_page_resolution = 96;
// A measured side above 2^24 pixels is treated as no image.
constexpr int64_t k_max_side = 1 << 24;  // above Leptonica's own limits

// The cache is created at start-up and freed at shutdown, after the threads that render texts
// have ended; the lock makes each entry's check-decode-store atomic.
struct text_image_glyphs {
  plat_critical_section lock;
  // Allocated with calloc, so every entry starts as null, meaning not yet decoded.
  PIX** cache = nullptr;
};

text_image_glyphs glyphs;
// Counts decode attempts, failed ones included.
std::atomic<int> glyph_decodes{0};

bool is_line_end(char c) { return c == '\r' || c == '\n'; }

// The length of the line end at text (0 when none): CR LF counts as one.
int line_end_length(const char* text) {
  // "\r\n" is 2, a lone "\r" is 1 and "\n" is 1.
  if (text[0] == '\r') return text[1] == '\n' ? 2 : 1;
  return text[0] == '\n' ? 1 : 0;
}

}  // namespace

int initialise_text_images() {
  std::lock_guard lock(glyphs.lock);
  // A repeated initialise keeps the existing cache and its glyphs.
  if (glyphs.cache != nullptr) return 0;
  glyphs.cache = static_cast<PIX**>(std::calloc(k_glyph_count, sizeof(PIX*)));
  return glyphs.cache != nullptr ? 0 : 12;
}

void free_text_images() {
  std::lock_guard lock(glyphs.lock);
  if (glyphs.cache == nullptr) return;
  // pixDestroy nulls each entry and skips those never decoded.
  for (int i = 0; i < k_glyph_count; ++i) pixDestroy(&glyphs.cache[i]);
  std::free(glyphs.cache);
  glyphs.cache = nullptr;
}

PIX* get_text_glyph(unsigned char character) {
  // Checked before locking, so bytes outside 32 to 126 never touch the lock.
  if (character < k_first_glyph || character > k_last_glyph) return nullptr;
  std::lock_guard lock(glyphs.lock);
  if (glyphs.cache == nullptr) return nullptr;
  PIX*& entry = glyphs.cache[character - k_first_glyph];
  if (entry == nullptr) {
    // A failed decode leaves the entry empty: the next use tries again.
    entry = pixReadMemTiff(TEXT_GLYPH_SET, TEXT_GLYPH_SET_SIZE, character - k_first_glyph);
    glyph_decodes.fetch_add(1, std::memory_order_relaxed);
  }
  return entry;
}

void measure_text_image(const char* text, int* width, int* height) {
  int64_t w = 0;
  int64_t h = 0;
  if (text != nullptr && text[0] != '\0') {
    int64_t line_ends = 0;
    int64_t line = 0;
    int64_t longest = 0;
    bool ends_with_line_end = false;
    for (const char* p = text; *p != '\0';) {
      if (int n = line_end_length(p); n != 0) {
        ++line_ends;
        line = 0;
        p += n;
        ends_with_line_end = true;
        continue;
      }
      longest = std::max(longest, ++line);
      ends_with_line_end = false;
      ++p;
    }
    // "ab\ncd" has 2 lines and "ab\n" has 1. "\n" also has 1 line and is one cell wide through the
    // minimum below.
    int64_t lines = line_ends + 1 - (ends_with_line_end ? 1 : 0);
    w = std::max<int64_t>(TEXT_IMAGE_CELL_WIDTH * longest, TEXT_IMAGE_CELL_WIDTH);
    h = TEXT_IMAGE_CELL_HEIGHT * lines;
    // A text too large for an image measures as none.
    if (w > k_max_side || h > k_max_side) w = h = 0;
  }
  if (width != nullptr) *width = static_cast<int>(w);
  if (height != nullptr) *height = static_cast<int>(h);
}

PIX* create_text_image(const char* text) {
  int width = 0;
  int height = 0;
  measure_text_image(text, &width, &height);
  if (width == 0 || height == 0) return nullptr;
  // The top-margin rows stay blank above the first line of cells.
  PIX* image = pixCreate(width, height + TEXT_IMAGE_TOP_MARGIN, 1);
  if (image == nullptr) return nullptr;
  pixSetResolution(image, TEXT_IMAGE_RESOLUTION, TEXT_IMAGE_RESOLUTION);
  int x = 0;
  int y = TEXT_IMAGE_TOP_MARGIN;
  // Walks the text as measure does, so every cell falls inside the image.
  for (const char* p = text; *p != '\0';) {
    if (is_line_end(*p)) {
      p += line_end_length(p);
      x = 0;
      y += TEXT_IMAGE_CELL_HEIGHT;
      continue;
    }
    if (PIX* glyph = get_text_glyph(static_cast<unsigned char>(*p)); glyph != nullptr) {
      // Clips a glyph larger than its cell, so a glyph never spills into its neighbours.
      int w = std::min(static_cast<int>(pixGetWidth(glyph)), TEXT_IMAGE_CELL_WIDTH);
      int h = std::min(static_cast<int>(pixGetHeight(glyph)), TEXT_IMAGE_CELL_HEIGHT);
      pixRasterop(image, x, y, w, h, PIX_SRC, glyph, 0, 0);
    }
    x += TEXT_IMAGE_CELL_WIDTH;
    ++p;
  }
  return image;
}

int page_text_resolution(int resolution) {
  return resolution < k_min_page_resolution ? k_default_page_resolution : resolution;
}

PIX* create_page_text_image(PIX* page, const char* text) {
  if (page == nullptr) return nullptr;
  PIX* image = create_text_image(text);
  if (image == nullptr) return nullptr;
  int xres = page_text_resolution(pixGetXRes(page));
  int yres = page_text_resolution(pixGetYRes(page));

  int depth = pixGetDepth(page);
  if (depth != pixGetDepth(image)) {
    PIX* converted = nullptr;
    switch (depth) {
      case 8:
        // A colormapped 8-bit page gets a colormapped image; otherwise a 1 bit becomes 0 and a 0
        // bit becomes 255, as passed to pixConvert1To8.
        converted = pixGetColormap(page) != nullptr ? pixConvert1To8Cmap(image)
                                                    : pixConvert1To8(nullptr, image, 255, 0);
        break;
      case 16:
        converted = pixConvert1To16(nullptr, image, 0xffff, 0);
        break;
      case 32:
        converted = pixConvert1To32(nullptr, image, 0xffffffff, 0);
        break;
      default:
        break;
    }
    // The 1-bit image is destroyed on every path. A 2- or 4-bit page reaches default, so the
    // result is null.
    pixDestroy(&image);
    if (converted == nullptr) return nullptr;
    image = converted;
  }
  if (xres != pixGetXRes(image) || yres != pixGetYRes(image)) {
    // A 150-dpi page scales by 150 / 300 = 0.5. A page reporting 0 dpi is taken as 96, giving
    // 0.32.
    PIX* scaled = pixScale(image, static_cast<l_float32>(xres) / pixGetXRes(image),
                           static_cast<l_float32>(yres) / pixGetYRes(image));
    pixDestroy(&image);
    // If scaling fails, the image becomes null and null is returned.
    image = scaled;
  }
  return image;
}

int text_image_glyph_decodes_for_tests() { return glyph_decodes.load(); }
