// Page images for tests, made with Leptonica: a 1-bit page of lines and a block, a colour page of
// gradients, their encodings, and the decoding of encoded bytes.
#pragma once

#include <leptonica/allheaders.h>

#include <memory>
#include <string>

struct pix_deleter {
  void operator()(PIX* pix) const { pixDestroy(&pix); }
};
using unique_pix = std::unique_ptr<PIX, pix_deleter>;

// Lines and a block, so that scaling and coding have something to keep; 300 dpi.
inline unique_pix bitonal_page(int width, int height) {
  unique_pix pix(pixCreate(width, height, 1));
  for (int y = 0; y < height; y += 37)
    pixRenderLine(pix.get(), 0, y, width - 1, y, 3, L_SET_PIXELS);
  for (int x = 0; x < width; x += 53)
    pixRenderLine(pix.get(), x, 0, x, height - 1, 2, L_SET_PIXELS);
  BOX* box = boxCreate(width / 4, height / 4, width / 3, height / 5);
  pixSetInRect(pix.get(), box);
  boxDestroy(&box);
  pixSetResolution(pix.get(), 300, 300);
  return pix;
}

inline unique_pix colour_page(int width, int height) {
  unique_pix pix(pixCreate(width, height, 32));
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      l_uint32 value = 0;
      composeRGBPixel((x * 255) / width, (y * 255) / height, ((x + y) * 7) & 0xFF, &value);
      pixSetPixel(pix.get(), x, y, value);
    }
  pixSetResolution(pix.get(), 150, 150);
  return pix;
}

// The bytes Leptonica gave, in a string; the buffer is freed.
inline std::string take_lept(l_uint8* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  lept_free(data);
  return bytes;
}

// The image encoded by Leptonica; empty when it refuses.
inline std::string png_of(PIX* pix) {
  l_uint8* data = nullptr;
  size_t size = 0;
  return pixWriteMemPng(&data, &size, pix, 0.0f) == 0 ? take_lept(data, size) : std::string();
}
inline std::string jpeg_of(PIX* pix, int progressive = 0) {
  l_uint8* data = nullptr;
  size_t size = 0;
  return pixWriteMemJpeg(&data, &size, pix, 90, progressive) == 0 ? take_lept(data, size)
                                                                  : std::string();
}
inline std::string tiff_of(PIX* pix, int format) {
  l_uint8* data = nullptr;
  size_t size = 0;
  return pixWriteMemTiff(&data, &size, pix, format) == 0 ? take_lept(data, size) : std::string();
}

inline unique_pix decode(const std::string& bytes) {
  return unique_pix(pixReadMem(reinterpret_cast<const l_uint8*>(bytes.data()), bytes.size()));
}
