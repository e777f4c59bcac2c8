/*
 * Asks outside tools what a PDF or image file holds, and writes the input files for those tools.
 * pdfimages runs as a child through run_program and its -list rows are parsed. libtiff reads and
 * writes TIFFs, libjpeg writes JPEGs, and Leptonica decodes image bytes to RGB. pdfimages_png
 * joins these: it finds an object's image number in the list, extracts the page's PNGs and reads
 * the matching file.
 */
#include "folmera_test_oracle.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include <jpeglib.h>
#include <leptonica/allheaders.h>
#include <tiffio.h>

#include "folmera_test_images.h"
#include "folmera_test_support.h"

namespace folmera_test {

// `pdfimages -list`, one row per image object of a page.
std::vector<listed_image> pdfimages_list(const std::string& path, int page) {
  std::string output;
  std::vector<listed_image> images;
  std::vector<std::string> argv = {"pdfimages", "-list", path};
  // -f and -l both name the page and go right after the program name.
  if (page > 0)
    argv.insert(argv.begin() + 1, {"-f", std::to_string(page), "-l", std::to_string(page)});
  // A failed run gives an empty list.
  if (run_program(argv, &output) != 0) return images;
  std::istringstream lines(output);
  std::string line;
  // A row counts only when all 14 fields scan; the header and separator lines fail and are
  // skipped, as are rows whose type column is not image.
  while (std::getline(lines, line)) {
    listed_image image{};
    char type[32], color[32], encoding[32], interp[8];
    int generation = 0, y_ppi = 0;
    // An inline image has no object number: its row does not scan.
    if (sscanf(line.c_str(), "%d %d %31s %d %d %31s %d %d %31s %7s %d %d %d %d", &image.page,
               &image.number, type, &image.width, &image.height, color, &image.components,
               &image.bpc, encoding, interp, &image.object, &generation, &image.x_ppi,
               &y_ppi) != 14)
      continue;
    if (std::string(type) != "image") continue;
    image.color = color;
    image.encoding = encoding;
    // An object drawn more than once on a page is listed once per use. Only its first row is kept,
    // so number is that row's.
    bool seen = false;
    for (const listed_image& other : images)
      seen = seen || (other.page == image.page && other.object == image.object);
    if (!seen) images.push_back(image);
  }
  return images;
}

// The libtiff handlers are cleared for the whole process and not put back. Width, height,
// photometric and resolution stay 0 when absent. pixels is the decoded scanlines joined. ok turns
// false at the first failing row, keeping the rows before it, and stays false when the file cannot
// be opened.
decoded_tiff read_tiff(const std::string& path) {
  decoded_tiff d;
  TIFFSetErrorHandler(nullptr);
  TIFFSetWarningHandler(nullptr);
  TIFF* tiff = TIFFOpen(path.c_str(), "r");
  if (!tiff) return d;
  TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &d.width);
  TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &d.height);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &d.samples);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &d.bits);
  TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &d.photometric);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &d.compression);
  TIFFGetField(tiff, TIFFTAG_XRESOLUTION, &d.x_resolution);
  tmsize_t line = TIFFScanlineSize(tiff);
  std::string row(static_cast<size_t>(line), '\0');
  d.ok = true;
  for (uint32_t y = 0; y < d.height; ++y) {
    if (TIFFReadScanline(tiff, row.data(), y, 0) < 0) {
      d.ok = false;
      break;
    }
    d.pixels += row;
  }
  TIFFClose(tiff);
  return d;
}

// Each row has (width+7)/8 bytes. A byte is 0xff where (x + y/8) is a multiple of 3, so the black
// bands shift one byte every eight rows. Elsewhere it is 0x18 on rows that are multiples of 7,
// else 0. Example: y 0 gives 0xff at x 0 and 0x18 at x 1.
void write_g4_tiff(const std::string& path, int width, int height, int dpi) {
  write_g4_tiff(path, width, height, dpi, [width](int y) {
    std::string row(static_cast<size_t>((width + 7) / 8), '\0');
    for (size_t x = 0; x < row.size(); ++x)
      row[x] = static_cast<char>(((x + static_cast<size_t>(y) / 8) % 3 == 0) ? 0xff
                                                                             : (y % 7 ? 0 : 0x18));
    return row;
  });
}

// All rows go into one strip and are asked for in order from y 0. With MINISWHITE a 1 bit is
// black. ASSERT_NE returns only from this function, so a caller goes on unless it checks
// HasFatalFailure.
void write_g4_tiff(const std::string& path, int width, int height, int dpi,
                   const std::function<std::string(int y)>& row) {
  TIFF* tiff = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(tiff, nullptr);
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 1);
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
  TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, height);
  TIFFSetField(tiff, TIFFTAG_XRESOLUTION, static_cast<float>(dpi));
  TIFFSetField(tiff, TIFFTAG_YRESOLUTION, static_cast<float>(dpi));
  TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
  for (int y = 0; y < height; ++y) {
    std::string bits = row(y);
    TIFFWriteScanline(tiff, bits.data(), static_cast<uint32_t>(y), 0);
  }
  TIFFClose(tiff);
}

// Byte i of scanline n is (7i + 3n) mod 256, at quality 90. One component is gray, three RGB, and
// any other count CMYK.
void write_jpeg(const std::string& path, int width, int height, int components) {
  FILE* file = fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  jpeg_compress_struct cinfo;
  jpeg_error_mgr error;
  cinfo.err = jpeg_std_error(&error);
  jpeg_create_compress(&cinfo);
  jpeg_stdio_dest(&cinfo, file);
  cinfo.image_width = static_cast<JDIMENSION>(width);
  cinfo.image_height = static_cast<JDIMENSION>(height);
  cinfo.input_components = components;
  cinfo.in_color_space = components == 1 ? JCS_GRAYSCALE : components == 3 ? JCS_RGB : JCS_CMYK;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 90, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  std::string row(static_cast<size_t>(width * components), '\0');
  while (cinfo.next_scanline < cinfo.image_height) {
    for (size_t i = 0; i < row.size(); ++i)
      row[i] = static_cast<char>((i * 7 + cinfo.next_scanline * 3) & 0xff);
    JSAMPROW pointer = reinterpret_cast<JSAMPROW>(row.data());
    jpeg_write_scanlines(&cinfo, &pointer, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  fclose(file);
}

// The RGB case sets RGB as the stored colour space too, so no YCbCr conversion happens. CMYK input
// is stored as YCCK. Quality 100 keeps the samples near the input, and pixels must hold 3 or 4
// bytes a pixel to match.
std::string adobe_marked_jpeg(adobe_jpeg stored, int width, int height, const std::string& pixels) {
  const bool rgb = stored == adobe_jpeg::rgb;
  return encode_jpeg(pixels, width, height, rgb ? 3 : 4, rgb ? JCS_RGB : JCS_CMYK,
                     [rgb](jpeg_compress_struct* cinfo) {
                       jpeg_set_colorspace(cinfo, rgb ? JCS_RGB : JCS_YCCK);
                       jpeg_set_quality(cinfo, 100, TRUE);
                       cinfo->write_JFIF_header = FALSE;
                       cinfo->write_Adobe_marker = TRUE;
                     });
}

// tellg stands just after the maxval digits, and the + 1 skips the one whitespace byte after them.
// Example: "P5 2 1 255\n" puts tellg at 10, so the samples start at 11.
std::string pnm_pixels(const std::string& pnm) {
  // "P5|P6 <w> <h> 255\n" then the samples.
  std::istringstream in(pnm);
  std::string magic;
  int w = 0, h = 0, max = 0;
  in >> magic >> w >> h >> max;
  return pnm.substr(static_cast<size_t>(in.tellg()) + 1);
}

// If any of reading, colour-map removal or conversion fails, ok stays false and rgb empty;
// otherwise each pixel adds three bytes in row order.
leptonica_image read_with_leptonica(const std::string& bytes) {
  leptonica_image image;
  // Leptonica's messages are turned off for the whole process.
  setMsgSeverity(L_SEVERITY_NONE);
  PIX* pix = pixReadMem(reinterpret_cast<const l_uint8*>(bytes.data()), bytes.size());
  // Palettes and depths are taken out of the way: every pixel as 32-bit RGB.
  PIX* full = pix ? pixRemoveColormap(pix, REMOVE_CMAP_TO_FULL_COLOR) : nullptr;
  PIX* rgb = full ? pixConvertTo32(full) : nullptr;
  if (rgb) {
    image.ok = true;
    image.width = static_cast<int>(pixGetWidth(rgb));
    image.height = static_cast<int>(pixGetHeight(rgb));
    for (int y = 0; y < image.height; ++y) {
      for (int x = 0; x < image.width; ++x) {
        l_int32 r = 0, g = 0, b = 0;
        pixGetRGBPixel(rgb, x, y, &r, &g, &b);
        image.rgb += {static_cast<char>(r), static_cast<char>(g), static_cast<char>(b)};
      }
    }
  }
  pixDestroy(&rgb);
  pixDestroy(&full);
  pixDestroy(&pix);
  return image;
}

// With a page given, list numbers count from that page's first image, as the -NNN suffixes of a
// one-page extraction do. The extraction writes every image of the page as prefix-NNN.png,
// zero-padded to three digits. An object not on the page, or a failed run, gives ok false.
leptonica_image pdfimages_png(const std::string& path, const std::string& folder, int page,
                              int object) {
  for (const listed_image& image : pdfimages_list(path, page)) {
    if (image.object != object) continue;
    const std::string first = std::to_string(page);
    const std::string prefix = folder + "/png";
    if (run_program({"pdfimages", "-png", "-f", first, "-l", first, path, prefix}) != 0) break;
    char name[32];
    snprintf(name, sizeof name, "-%03d.png", image.number);
    return read_with_leptonica(read_file(prefix + name));
  }
  return {};
}

}  // namespace folmera_test
