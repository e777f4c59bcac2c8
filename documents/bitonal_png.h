// The PNG of a 1-bit page as the store keeps it: the same image and chunks that Leptonica's
// pixWriteMemPng (gamma 0) writes (IHDR, the palette of a colormapped image with its
// transparency when not opaque, pHYs, a tEXt comment with the image's text), with rows that are
// not filtered and are compressed by libdeflate at its fastest level. A 1-bit page gains nothing
// from PNG filters, and zlib's default level makes the encoding the larger part of a PDF page's
// import for a few percent of size.
#pragma once

#include <leptonica/allheaders.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

struct png_bytes_release {
  void operator()(uint8_t* bytes) const { std::free(bytes); }
};
using png_bytes = std::unique_ptr<uint8_t, png_bytes_release>;

// Encodes a 1-bit image (with or without a colormap): 0 with the PNG in *png and its size in
// *size; 1 for an image that is not 1-bit, or too large for a PNG in memory; 2 when memory runs
// out.
int encode_bitonal_png(PIX* image, png_bytes* png, size_t* size);
