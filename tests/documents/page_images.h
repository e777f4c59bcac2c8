// Page images for tests, made with Leptonica: a 1-bit page of lines and a block, a colour page of
// gradients, and the decoding of encoded bytes.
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

inline unique_pix decode(const std::string& bytes) {
  return unique_pix(pixReadMem(reinterpret_cast<const l_uint8*>(bytes.data()), bytes.size()));
}
