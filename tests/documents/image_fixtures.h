// Pages for the image tests and benchmarks, made and judged with Leptonica: text pages drawn with
// its bitmap font, noise pages, and the encodings the document store holds.
#pragma once

#include <leptonica/allheaders.h>

#include <cstdint>
#include <memory>
#include <string>

namespace image_fixtures {

struct pix_deleter {
  void operator()(PIX* pix) const {
    if (pix != nullptr) pixDestroy(&pix);
  }
};
using pix_ptr = std::unique_ptr<PIX, pix_deleter>;

// A white 1-bit page of width x height at the resolution, with lines of text from top to bottom
// inside a margin (a tenth of the width); line pitch in pixels.
pix_ptr text_page(int width, int height, int resolution, int line_pitch = 60);
// A 1-bit page whose every pixel is black with probability one half (seeded, so repeatable).
pix_ptr noise_page(int width, int height, uint32_t seed);
// Rotated about its centre by degrees (positive clockwise), white brought in, size kept.
pix_ptr rotated(PIX* pix, double degrees);

std::string encode_png(PIX* pix);
std::string encode_jpeg(PIX* pix, int quality = 100);
// One page, G4 for 1-bit pages, else uncompressed.
std::string encode_tiff(PIX* pix);
// Every page of the list, one after the other.
std::string encode_tiff_pages(PIX* first, PIX* second);
std::string encode_bmp(PIX* pix);
pix_ptr decode(const std::string& bytes);
pix_ptr decode(const uint8_t* bytes, size_t size);

// The skew Leptonica finds (degrees; 0 when it finds none with confidence).
double measured_skew(PIX* pix);
// Black pixels of a 1-bit page (1 bits), optionally inside a rectangle.
int64_t black_pixels(PIX* pix);
int64_t black_pixels(PIX* pix, int x, int y, int w, int h);
// Whether two images have the same size, depth and pixels.
bool same_pixels(PIX* a, PIX* b);
// Mean and standard deviation of an 8-bit page's values.
void gray_spread(PIX* pix, double* mean, double* deviation);

bool write_file(const std::string& path, const std::string& bytes);

}  // namespace image_fixtures
