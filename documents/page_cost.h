// What importing a page costs in memory, and the cap on that cost: the arithmetic the header
// reader (image_header.h) prices every page from outside with, and that the rasteriser's glue
// prices its rendered pages with.
#pragma once

#include "folmera/folmera.h"

#include <cstdint>

// The most a page may cost, in bytes: the cap the PDF reader holds the images it hands out to, so
// that a page is taken or refused alike whichever road brings it. Real scans stay well below it
// (an A4 colour page at 600 dpi costs about 245 MB as a JPEG or a PNG, a 9000 x 9000 colour scan
// from 570 MB as a JPEG to 890 MB as an uncompressed TIFF).
inline constexpr uint64_t PAGE_DECODED_MAX_BYTES = FOLMERA_IMAGE_MAX_BYTES;

// What a decoder, an encoder or an image operation holds whatever the page: its state and tables
// and a few rows (zlib's window, the LZW and fax tables, libjpeg's tables and Huffman decoders,
// libpng's structures, a structuring element). Every price counts it at this.
inline constexpr uint64_t CODEC_BYTES = uint64_t{1} << 20;

// libtiff reads a strip that it does not find mapped into a buffer of its own, whole, growing
// that buffer as it reads (1, 10, 100 MiB, then the rest) and moving the bytes read so far into
// the grown one: a strip is held at the most this many times while it is read. Leptonica's reader
// over memory maps nothing, nor does the decoder of stored pages over a page read a piece at a
// time.
inline constexpr uint64_t TIFF_STRIP_COPIES = 2;

// What importing a page takes, in bytes, by part, each counted at its largest. A page is held in
// two phases that follow each other: while it decodes, the encoded page, the decoder's working
// memory and the image it fills; while it is stored, the image and the way to the store. What
// the page costs is the larger of the two (page_cost_peak), not the sum of every part.
struct page_cost {
  uint64_t input;    // the encoded page held while it decodes: the file, a buffer, its strips
  uint64_t decoder;  // the decoder's working memory: whole-image rows, coefficients, samples,
                     // frames, the image before Leptonica's own conversions, a rotated copy
  uint64_t image;    // the image as Leptonica holds it after its own conversions
  uint64_t store;    // the way to the store: the 8-bit gray or 32-bit colour image a JPEG is
                     // encoded from when the image is not one already, and the encoded page
};

// Sums and products of byte counts that stop at the largest number instead of wrapping.
inline uint64_t cost_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
inline uint64_t cost_times(uint64_t a, uint64_t b) {
  if (a == 0 || b == 0) return 0;
  return a > UINT64_MAX / b ? UINT64_MAX : a * b;
}
inline uint64_t cost_ceil_div(uint64_t a, uint64_t b) {
  return b == 0 ? 0 : a / b + (a % b != 0 ? 1 : 0);
}

// The longest side of a page the store encodes: a JPEG's (libjpeg's JPEG_MAX_DIMENSION), past
// which a gray or colour page is kept as PNG too, whose rows each take a filter byte more; and a
// PNG's as libpng writes and reads it (its user limits, which the service's decoders keep), past
// which no page is encoded: the service could not serve it.
inline constexpr uint32_t JPEG_PAGE_SIDE_MAX = 65500;
inline constexpr uint32_t PNG_PAGE_SIDE_MAX = 1000000;
// Whether a page of this size is kept as PNG whatever its depth: a side too long for a JPEG.
inline bool too_long_for_jpeg(uint64_t width, uint64_t height) {
  return width > JPEG_PAGE_SIDE_MAX || height > JPEG_PAGE_SIDE_MAX;
}

// Leptonica's depth for an image of these samples: colour and gray with alpha take 32 bits, a
// single sample the next of 1, 2, 4, 8, 16 (32 beyond).
int stored_depth(int bits_per_sample, int samples_per_pixel);
// Bytes of a width x height image of that many bits per pixel, each row padded to 32 bits;
// the largest number when it would not fit in 64 bits.
uint64_t image_bytes(uint64_t width, uint64_t height, uint64_t bits_per_pixel);
// What the store takes for a decoded image of this form: 1-bit pages become PNG (their rows and
// the compressed bound), others JPEG (a colour table, 2, 4 or 16 bits become 8-bit gray or 32-bit
// colour first), the encoded page counted at one byte a sample, and a filter byte a row more for
// a page too long for a JPEG, kept as PNG.
uint64_t store_bytes(uint32_t width, uint32_t height, int depth, bool colormap, bool colour);
// What is held at once at the most: the larger of input + decoder + image (decoding) and
// image + store (storing), without wrapping.
uint64_t page_cost_peak(const page_cost& cost);

// What the service holds for a page that the rasteriser renders: the Leptonica image of width x
// height at depth (1 or 32) that its rows become (they come in pieces), and the store's part for
// it (store_bytes), both held while it is stored. The largest number when it would not fit in 64
// bits.
uint64_t raster_page_bytes(uint32_t width, uint32_t height, int depth);
