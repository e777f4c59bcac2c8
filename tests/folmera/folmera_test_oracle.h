// What the outside judges of the folmera tests say about a PDF file, and the image files the
// tests hand to the tools that make PDF files.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace folmera_test {

// One row of `pdfimages -list` for an image object (inline images are left out).
struct listed_image {
  int page, number, object, width, height, components, bpc;
  std::string color, encoding;
  int x_ppi;
};

// `pdfimages -list`, one row per image object of a page; with a page, that page's only (the
// numbers then count from the page's first image).
std::vector<listed_image> pdfimages_list(const std::string& path, int page = 0);

// A TIFF file as libtiff decodes it.
struct decoded_tiff {
  bool ok = false;
  uint32_t width = 0, height = 0;
  uint16_t samples = 0, bits = 0, photometric = 0, compression = 0;
  float x_resolution = 0;
  std::string pixels;  // rows as libtiff decodes them
};

decoded_tiff read_tiff(const std::string& path);

// A bi-level page with a pattern, written as a G4 TIFF at the given resolution.
void write_g4_tiff(const std::string& path, int width, int height, int dpi);
// The same with the page's rows given one at a time ((width + 7) / 8 bytes, 1 = black).
void write_g4_tiff(const std::string& path, int width, int height, int dpi,
                   const std::function<std::string(int y)>& row);
// A JPEG of 1, 3 or 4 components (CMYK with libjpeg's Adobe marker).
void write_jpeg(const std::string& path, int width, int height, int components);
// A JPEG in memory without JFIF marker and with an Adobe marker, which tells how its components
// are stored: RGB pixels (3 bytes a pixel) as RGB, or CMYK pixels (4 bytes a pixel) as YCCK.
enum class adobe_jpeg { rgb, ycck };
std::string adobe_marked_jpeg(adobe_jpeg stored, int width, int height, const std::string& pixels);
// The samples of a binary PNM ("P5" or "P6", depth 255).
std::string pnm_pixels(const std::string& pnm);

// An image file as Leptonica reads it, as red, green and blue bytes of each pixel, rows top
// to bottom; ok false when Leptonica cannot read it.
struct leptonica_image {
  bool ok = false;
  int width = 0, height = 0;
  std::string rgb;
};

leptonica_image read_with_leptonica(const std::string& bytes);
// Image object `object` of a page as `pdfimages -png` writes it (into `folder`), read by
// Leptonica.
leptonica_image pdfimages_png(const std::string& path, const std::string& folder, int page,
                              int object);

}  // namespace folmera_test
