/*
 * Prices a page's import in bytes: stored_depth picks Leptonica's depth, image_bytes sizes the
 * padded image, store_bytes sizes the store's encoding, and page_cost_peak keeps the larger of the
 * decoding and storing phases. raster_page_bytes chains these for a rendered page, and every step
 * stops at UINT64_MAX instead of wrapping.
 */
#include "documents/page_cost.h"

#include <png.h>

#include <algorithm>
#include <cstdio>
#include <initializer_list>

// After <cstdio>: libjpeg's header needs FILE and size_t declared.
#include <jpeglib.h>

// A build whose libraries set other limits fails here rather than pricing pages against the wrong
// sides.
static_assert(JPEG_PAGE_SIDE_MAX == JPEG_MAX_DIMENSION);
static_assert(PNG_PAGE_SIDE_MAX == PNG_USER_WIDTH_MAX && PNG_PAGE_SIDE_MAX == PNG_USER_HEIGHT_MAX);

int stored_depth(int bits_per_sample, int samples_per_pixel) {
  // Example: one 3-bit sample gives 4, one 12-bit sample gives 16, and three samples give 32.
  if (samples_per_pixel > 1 || bits_per_sample > 16) return 32;
  for (int depth : {1, 2, 4, 8}) {
    if (bits_per_sample <= depth) return depth;
  }
  return 16;
}

uint64_t image_bytes(uint64_t width, uint64_t height, uint64_t bits_per_pixel) {
  if (width == 0 || height == 0 || bits_per_pixel == 0) return 0;
  if (width > UINT64_MAX / bits_per_pixel) return UINT64_MAX;
  uint64_t row_bits = width * bits_per_pixel;
  // Rows round up to whole 32-bit words: width 33 at 1 bit is 33 bits, so 2 words, 8 bytes.
  uint64_t row_bytes = (row_bits / 32 + (row_bits % 32 != 0 ? 1 : 0)) * 4;
  if (row_bytes > UINT64_MAX / height) return UINT64_MAX;
  return row_bytes * height;
}

uint64_t store_bytes(uint32_t width, uint32_t height, int depth, bool colormap, bool colour) {
  uint64_t pixels = uint64_t{width} * height;
  if (depth == 1) {
    // The store's PNG encoder: the rows with their filter bytes, and the compressed bound.
    return cost_times(2, cost_times(height, cost_add(cost_ceil_div(width, 8), 1)));
  }
  int form = colormap ? (colour ? 32 : 8) : depth == 32 || depth == 24 ? 32 : 8;
  bool converted = colormap || (depth != 8 && depth != 24 && depth != 32);
  uint64_t conversion = converted ? image_bytes(width, height, static_cast<uint64_t>(form)) : 0;
  uint64_t encoded = cost_times(pixels, form == 32 ? 3 : 1);
  // A side past JPEG's limit keeps the page as PNG, adding one filter byte per row.
  if (too_long_for_jpeg(width, height)) encoded = cost_add(encoded, height);
  return cost_add(conversion, encoded);
}

uint64_t page_cost_peak(const page_cost& cost) {
  return std::max(cost_add(cost_add(cost.input, cost.decoder), cost.image),
                  cost_add(cost.image, cost.store));
}

uint64_t raster_page_bytes(uint32_t width, uint32_t height, int depth) {
  // Any depth but 1 is held as 32-bit colour, so the store sees colour without a colour table.
  int stored = depth == 1 ? 1 : 32;
  page_cost cost{};
  cost.image = image_bytes(width, height, static_cast<uint64_t>(stored));
  cost.store = store_bytes(width, height, stored, false, true);
  return page_cost_peak(cost);
}
