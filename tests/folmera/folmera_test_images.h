// Image data for the tests of what an image costs the reader: JPEGs made by libjpeg (baseline
// or progressive, their frame size rewritten to declare more than their scans hold), zlib data
// of many zero bytes made without holding them, LZW data coded by libtiff, and image XObjects
// and one-image PDFs over them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

struct jpeg_compress_struct;

namespace folmera_test {

// Pixels of a pattern that JPEG and zlib code as real pages code: 8-bit gray or RGB, rows top
// to bottom.
std::string pattern_pixels(int width, int height, bool colour);
// The pixels (components bytes each, rows without padding) as libjpeg codes them from the
// colour space in_space (a JCS_* value); set_up, when given, changes the coder's settings after
// its defaults.
std::string encode_jpeg(const std::string& pixels, int width, int height, int components,
                        int in_space, const std::function<void(jpeg_compress_struct*)>& set_up);
// The pixels as libjpeg codes them, baseline or progressive, with the JFIF marker.
std::string make_jpeg(const std::string& pixels, int width, int height, bool colour,
                      bool progressive, int quality = 90);
// The JPEG with its frame header saying width x height; its scans are untouched.
std::string with_frame_size(std::string jpeg, int width, int height);
// The pixels libjpeg decodes from the JPEG (gray or RGB), as the reader asks for them.
std::string decoded_jpeg(const std::string& jpeg);

// zlib data of the head and then `size` zero bytes, made in pieces.
std::string deflate_zeros(uint64_t size, const std::string& head = "");
// The bytes coded by libtiff's LZW coder (PDF's LZWDecode with EarlyChange 1).
std::string lzw(const std::string& data);
// The first strip of the TIFF file at path as it is stored (its coded bytes); empty when it cannot
// be read.
std::string first_raw_strip(const std::string& path);

// An image XObject of width x height: its colour space, filter and DecodeParms text, data.
std::string image_object(int width, int height, const std::string& colour_space, int bits,
                         const std::string& filter, const std::string& data,
                         const std::string& extra = "");
// A PDF of one page of width x height points that draws the image over its whole MediaBox.
std::string one_image_pdf(const std::string& image, int width, int height);

// A4 at 600 dpi: the page scanners and copiers file most.
inline constexpr int A4_600_WIDTH = 4960;
inline constexpr int A4_600_HEIGHT = 7016;
inline constexpr int A4_WIDTH_POINTS = 595;
inline constexpr int A4_HEIGHT_POINTS = 842;

}  // namespace folmera_test
