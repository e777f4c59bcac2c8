// What an image file declares before it is decoded, and the cap on what a page may decode to. A
// small file can declare an image of many gigabytes (its pixels compress to nothing, or are not
// there at all); the decoders allocate for what is declared before they find out, so every page
// from outside is sized from its header first and refused above the cap.
#pragma once

#include "folmera/folmera.h"

#include <cstddef>
#include <cstdint>

// The largest image a page may decode to, in bytes: the cap the PDF reader holds the images it
// hands out to, so that a page is taken or refused alike whichever road brings it. Real scans stay
// far below it (an A3 colour page at 600 dpi is 280 MB).
inline constexpr uint64_t PAGE_DECODED_MAX_BYTES = FOLMERA_IMAGE_MAX_BYTES;

// One image as its header declares it.
struct image_header {
  int format;  // Leptonica's IFF_* of the file
  uint32_t width;
  uint32_t height;
  int depth;  // bits per pixel as Leptonica stores the image: 1, 2, 4, 8, 16 or 32
  // What decoding it takes: the larger of the image as Leptonica stores it and its samples as
  // the file packs them (16-bit colour), plus, for GIF, the frame buffers its decoder fills.
  uint64_t decoded_bytes;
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
// The header of an image of these dimensions and samples.
image_header describe_image(int format, uint32_t width, uint32_t height, int bits_per_sample,
                            int samples_per_pixel);

// The first image of a file, from its header only (never decoding its pixels): 0, or 1 when the
// file is no image Leptonica reads or its header cannot be read.
int read_image_header(const char* path, image_header* header);
// The same for an image in memory (the TIFF page of a PDF image, the JPEG of an old-style JPEG
// page); its first page when it is a TIFF. BMP and GIF are not read from memory: 1.
int read_image_header_mem(const uint8_t* data, size_t size, image_header* header);
// The TIFF directory at offset (0: the first) as pixReadFromMultipageTiff reads it, with the
// directory's own offset and the next one as the file holds it: 0, or 1 when it cannot be read.
// The caller walks the chain and remembers the offsets it has seen.
int read_tiff_directory_header(const char* path, uint64_t offset, image_header* header);

// 1 with a text that says so in error when the image would decode to more than the cap, else 0.
int image_too_large(const image_header& header, char* error);
