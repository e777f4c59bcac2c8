/*
 * Builds the image bytes the tests give the reader. It makes a pixel pattern, codes it as JPEG in
 * memory with libjpeg, can rewrite a JPEG's frame size, and decodes JPEGs back for comparison. It
 * also makes zlib streams of many zeros from one reused buffer, and gets LZW data by writing a
 * one-row TIFF and reading back its stored strip. make_jpeg, and the Adobe JPEG maker of the
 * oracle file, both go through encode_jpeg with a callback that changes settings after the
 * defaults. image_object and one_image_pdf hand the results to stream_object and image_pages_pdf.
 */
#include "folmera_test_images.h"

#include <jpeglib.h>
#include <tiffio.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "folmera_test_document.h"
#include "folmera_test_support.h"

namespace folmera_test {

// The first byte of each pixel ramps with x, e.g. width 100, x 50 gives 12750/100 = 127. In
// colour, the second byte ramps with y and the third is (x+y)/8, which wraps every 2048. Bars zero
// every sample in rows whose y/97 is a multiple of 7 (rows 0-96, 679-775, ...) and columns where
// x%211 is below 30.
std::string pattern_pixels(int width, int height, bool colour) {
  const size_t samples = colour ? 3 : 1;
  std::string pixels(static_cast<size_t>(width) * static_cast<size_t>(height) * samples, '\0');
  char* p = pixels.data();
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Soft gradients with a few sharp bars, as a page with a photograph and rules.
      const bool bar = (y / 97) % 7 == 0 && x % 211 < 30;
      *p++ = static_cast<char>(bar ? 0 : (x * 255) / width);
      if (colour) {
        *p++ = static_cast<char>(bar ? 0 : (y * 255) / height);
        *p++ = static_cast<char>(bar ? 0 : ((x + y) / 8) & 0xff);
      }
    }
  }
  return pixels;
}

// jpeg_mem_dest lets libjpeg allocate the output, and out and size are valid only after
// jpeg_finish_compress; they are then copied and freed with free. Size, components and
// in_color_space must be set before jpeg_set_defaults, which chooses the JPEG colour space from
// them. set_up runs after the defaults so they do not overwrite its changes.
std::string encode_jpeg(const std::string& pixels, int width, int height, int components,
                        int in_space, const std::function<void(jpeg_compress_struct*)>& set_up) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr error;
  cinfo.err = jpeg_std_error(&error);
  jpeg_create_compress(&cinfo);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &out, &size);
  cinfo.image_width = static_cast<JDIMENSION>(width);
  cinfo.image_height = static_cast<JDIMENSION>(height);
  cinfo.input_components = components;
  cinfo.in_color_space = static_cast<J_COLOR_SPACE>(in_space);
  jpeg_set_defaults(&cinfo);
  if (set_up) set_up(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  // Rows are packed, so row n starts at n*width*components bytes; pixels must hold height such
  // rows.
  const size_t stride = static_cast<size_t>(width) * static_cast<size_t>(components);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row =
        reinterpret_cast<JSAMPROW>(const_cast<char*>(pixels.data()) + cinfo.next_scanline * stride);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::string jpeg(reinterpret_cast<char*>(out), size);
  std::free(out);
  return jpeg;
}

// jpeg_set_quality with TRUE forces baseline-compatible tables; jpeg_simple_progression switches
// to a progressive scan script.
std::string make_jpeg(const std::string& pixels, int width, int height, bool colour,
                      bool progressive, int quality) {
  return encode_jpeg(pixels, width, height, colour ? 3 : 1, colour ? JCS_RGB : JCS_GRAYSCALE,
                     [&](jpeg_compress_struct* cinfo) {
                       jpeg_set_quality(cinfo, quality, TRUE);
                       if (progressive) jpeg_simple_progression(cinfo);
                     });
}

// Offset 2 is just past the start-of-image marker. In a frame segment, at+2..3 hold the length and
// at+4 the precision, so height and width are big-endian at at+5..8. Other segments are skipped by
// their length, which counts its own two bytes: an APP0 at 2 with length 16 moves at to 20.
// Nothing changes if a segment start is not 0xff or fewer than ten bytes remain from it.
std::string with_frame_size(std::string jpeg, int width, int height) {
  // Marker segments from the start of image to the first start of frame: baseline (C0), extended
  // (C1) or progressive (C2), whose height and width follow its length and precision.
  size_t at = 2;
  while (at + 9 < jpeg.size() && static_cast<unsigned char>(jpeg[at]) == 0xff) {
    const auto marker = static_cast<unsigned char>(jpeg[at + 1]);
    if (marker >= 0xc0 && marker <= 0xc2) {
      jpeg[at + 5] = static_cast<char>(height >> 8);
      jpeg[at + 6] = static_cast<char>(height);
      jpeg[at + 7] = static_cast<char>(width >> 8);
      jpeg[at + 8] = static_cast<char>(width);
      break;
    }
    const size_t length = static_cast<size_t>(static_cast<unsigned char>(jpeg[at + 2])) << 8 |
                          static_cast<unsigned char>(jpeg[at + 3]);
    at += 2 + length;
  }
  return jpeg;
}

// One-component files are asked for as gray and all others as RGB, so rows are output_width or
// output_width*3 bytes, packed top to bottom.
std::string decoded_jpeg(const std::string& jpeg) {
  jpeg_decompress_struct cinfo;
  jpeg_error_mgr error;
  cinfo.err = jpeg_std_error(&error);
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size());
  jpeg_read_header(&cinfo, TRUE);
  cinfo.out_color_space = cinfo.num_components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_start_decompress(&cinfo);
  const size_t stride = static_cast<size_t>(cinfo.output_width) * cinfo.output_components;
  std::string pixels(stride * cinfo.output_height, '\0');
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = reinterpret_cast<JSAMPROW>(pixels.data() + stride * cinfo.output_scanline);
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return pixels;
}

// head is fed first, then size zeros in chunks of at most 1 MiB from one buffer, so memory does
// not grow with size. Output is drained in 64 KiB pieces, repeating while a piece comes back full.
// The last chunk carries Z_FINISH. Example: 3 MiB takes three chunks. Size 0 still runs once with
// an empty chunk, so it yields a complete stream of head alone. windowBits 15 gives the zlib
// wrapper.
std::string deflate_zeros(uint64_t size, const std::string& head) {
  z_stream stream{};
  // Runs of one byte: zlib's run-length strategy codes them quickly and about a thousand to one.
  deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, 15, 8, Z_RLE);
  const std::vector<unsigned char> zeros(1 << 20, 0);
  std::string out;
  std::vector<unsigned char> piece(1 << 16);
  stream.next_in = reinterpret_cast<unsigned char*>(const_cast<char*>(head.data()));
  stream.avail_in = static_cast<uInt>(head.size());
  while (stream.avail_in > 0) {
    stream.next_out = piece.data();
    stream.avail_out = static_cast<uInt>(piece.size());
    deflate(&stream, Z_NO_FLUSH);
    out.append(reinterpret_cast<char*>(piece.data()), piece.size() - stream.avail_out);
  }
  uint64_t left = size;
  int flush = Z_NO_FLUSH;
  do {
    const uInt take = static_cast<uInt>(left < zeros.size() ? left : zeros.size());
    left -= take;
    flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    stream.next_in = const_cast<unsigned char*>(zeros.data());
    stream.avail_in = take;
    do {
      stream.next_out = piece.data();
      stream.avail_out = static_cast<uInt>(piece.size());
      deflate(&stream, flush);
      out.append(reinterpret_cast<char*>(piece.data()), piece.size() - stream.avail_out);
    } while (stream.avail_out == 0);
  } while (flush != Z_FINISH);
  deflateEnd(&stream);
  return out;
}

// data becomes an 8-bit gray image one row high and data.size() pixels wide, in one LZW strip. The
// temporary folder lives until return, after the strip is read back. Returns "" when the file
// cannot be created.
std::string lzw(const std::string& data) {
  // One strip of one row: libtiff codes it as one LZW stream.
  temp_folder folder;
  const std::string path = folder.file("lzw.tif");
  TIFF* out = TIFFOpen(path.c_str(), "w");
  if (!out) return "";
  TIFFSetField(out, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(data.size()));
  TIFFSetField(out, TIFFTAG_IMAGELENGTH, 1);
  TIFFSetField(out, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(out, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(out, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
  TIFFSetField(out, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
  TIFFSetField(out, TIFFTAG_ROWSPERSTRIP, 1);
  TIFFWriteEncodedStrip(out, 0, const_cast<char*>(data.data()), static_cast<tmsize_t>(data.size()));
  TIFFClose(out);
  return first_raw_strip(path);
}

// The buffer is sized from the strip's stored byte count. A negative read gives "", and a short
// read trims the string to what was read.
std::string first_raw_strip(const std::string& path) {
  TIFF* in = TIFFOpen(path.c_str(), "r");
  if (!in) return "";
  std::string strip(static_cast<size_t>(TIFFRawStripSize(in, 0)), '\0');
  tmsize_t n = TIFFReadRawStrip(in, 0, strip.data(), static_cast<tmsize_t>(strip.size()));
  TIFFClose(in);
  strip.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return strip;
}

// Entries come in a fixed order, /Filter is left out when filter is empty, and extra follows after
// a space. Example: 2x3, /DeviceGray, 8 bits, no filter gives "/Type /XObject /Subtype /Image
// /Width 2 /Height 3 /ColorSpace /DeviceGray /BitsPerComponent 8".
std::string image_object(int width, int height, const std::string& colour_space, int bits,
                         const std::string& filter, const std::string& data,
                         const std::string& extra) {
  return stream_object("/Type /XObject /Subtype /Image /Width " + std::to_string(width) +
                           " /Height " + std::to_string(height) + " /ColorSpace " + colour_space +
                           " /BitsPerComponent " + std::to_string(bits) +
                           (filter.empty() ? "" : " /Filter " + filter) +
                           (extra.empty() ? "" : " " + extra),
                       data);
}

std::string one_image_pdf(const std::string& image, int width, int height) {
  return image_pages_pdf({{width, height, image}});
}

}  // namespace folmera_test
