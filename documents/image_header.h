// What a page from outside costs before it is decoded, and the cap on that cost. A small file can
// declare an image of many gigabytes (its pixels compress to nothing, or are not there at all);
// the decoders allocate for what is declared before they find out, and they allocate more than
// the image: whole-image rows, coefficients, samples, frames and copies. Every page from outside
// is sized here from its header first, by what its decoder and the store will take, and refused
// above the cap. This is the one place that decides what a page costs; every road asks it.
#pragma once

#include "folmera/folmera.h"

#include <cstddef>
#include <cstdint>

// The most a page may cost, in bytes: the cap the PDF reader holds the images it hands out to, so
// that a page is taken or refused alike whichever road brings it. Real scans stay well below it
// (an A4 colour page at 600 dpi costs about 250 MB as a JPEG, 350 MB as a PNG).
inline constexpr uint64_t PAGE_DECODED_MAX_BYTES = FOLMERA_IMAGE_MAX_BYTES;

// What importing a page takes, in bytes, by part. Each part is counted at its largest and the
// parts are added, whether or not they are held at the same moment.
struct page_cost {
  uint64_t input;    // the encoded page held while it decodes: the file, a buffer, its strips
  uint64_t decoder;  // the decoder's working memory: whole-image rows, coefficients, samples,
                     // frames, the image before Leptonica's own conversions, a rotated copy
  uint64_t image;    // the image as Leptonica holds it after its own conversions
  uint64_t store;    // the way to the store: the 8-bit gray or 32-bit colour image a JPEG is
                     // encoded from when the image is not one already, and the encoded page
};

// One page as its header declares it, with what it costs.
struct image_header {
  int format;  // Leptonica's IFF_* of the file
  uint32_t width;
  uint32_t height;
  int depth;      // bits per pixel of the image as decoded, after Leptonica's own conversions
  bool colormap;  // the decoded image keeps a colour table
  bool colour;    // that table holds a colour other than gray
  page_cost cost;
  uint64_t cost_bytes;  // the parts of cost added (the largest number when they would not fit)
  // TIFF: this directory's offset, and the next directory's offset as the file holds it (0: none).
  uint64_t directory;
  uint64_t next_directory;
};

// Leptonica's depth for an image of these samples: colour and gray with alpha take 32 bits, a
// single sample the next of 1, 2, 4, 8, 16 (32 beyond).
int stored_depth(int bits_per_sample, int samples_per_pixel);
// Bytes of a width x height image of that many bits per pixel, each row padded to 32 bits;
// the largest number when it would not fit in 64 bits.
uint64_t image_bytes(uint64_t width, uint64_t height, uint64_t bits_per_pixel);
// What the store takes for a decoded image of this form: 1-bit pages become PNG (their rows and
// the compressed bound), others JPEG (a colour table, 2, 4 or 16 bits become 8-bit gray or 32-bit
// colour first), the encoded page counted at one byte a sample.
uint64_t store_bytes(uint32_t width, uint32_t height, int depth, bool colormap, bool colour);
// The parts added, without wrapping.
uint64_t page_cost_total(const page_cost& cost);

// The first page of a file, from its header only (never decoding its pixels), as pixRead decodes
// it and the store keeps it: 0, or 1 when the file is no image Leptonica reads or its header
// cannot be read.
int read_image_header(const char* path, image_header* header);
// The same for an image in memory that Leptonica decodes from there (the TIFF the PDF reader hands
// out, the JPEG of an old-style JPEG page), the buffer counted as held; its first page.
int read_image_header_mem(const uint8_t* data, size_t size, image_header* header);
// The TIFF directory at offset (0: the first) as pixReadFromMultipageTiff decodes it, with the
// directory's own offset and the next one as the file holds it: 0, or 1 when it cannot be read.
// The caller walks the chain and remembers the offsets it has seen.
int read_tiff_directory_header(const char* path, uint64_t offset, image_header* header);
// A single-page TIFF in memory as the TIFF road holds it: stored as it is, decoded whole by
// libtiff once to prove that it decodes (depth: its bits per pixel as libtiff packs them).
int read_split_page_header(const uint8_t* data, size_t size, image_header* header);
// The JPEG made of an old-style JPEG page: decoded by Leptonica only to describe it, stored as it
// is, while the page it was made of (page_size bytes) is still held.
int read_ojpeg_header(const uint8_t* jpeg, size_t jpeg_size, size_t page_size,
                      image_header* header);

// 1 with a text that says so in error when the page would cost more than the cap, else 0.
int image_too_large(const image_header& header, char* error);

// What the service holds for a page that the rasteriser renders: the Leptonica image of width x
// height at depth (1 or 32) that its rows become, and that image encoded for the store, counted
// as large as the image; the rows themselves come in pieces. The largest number when it would not
// fit in 64 bits.
inline uint64_t raster_page_bytes(uint32_t width, uint32_t height, int depth) {
  // Rows padded to 32 bits, as Leptonica keeps them.
  uint64_t bits = depth > 0 && depth <= 32 ? static_cast<uint64_t>(depth) : 32;
  uint64_t row_bytes = (uint64_t{width} * bits + 31) / 32 * 4;
  if (height != 0 && row_bytes > UINT64_MAX / 2 / height) return UINT64_MAX;
  return 2 * row_bytes * height;
}
