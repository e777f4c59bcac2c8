// Small image files that declare huge images, made at run time: a PNG whose zero pixels are all
// there (deflated about a thousand to one, as zlib would) or cut short, a JPEG whose frame header
// declares more than its scan holds, a TIFF page of a few strip bytes, a GIF of several frames, a
// BMP and a PPM of headers only.
#pragma once

#include "tests/documents/tiff_fixtures.h"

#include <cstdint>
#include <string>

namespace bombs {

using fixtures::bytes;

// width x height pixels of 8-bit RGB (colour) or gray, every one 0. Whole: every row is in the
// file. Else the pixel data is cut after its first bytes, with the chunks still well formed.
bytes png(uint32_t width, uint32_t height, bool colour, bool whole);
// A baseline JPEG of made_width x made_height colour pixels whose frame header says width x
// height.
bytes jpeg(uint16_t width, uint16_t height, uint32_t made_width = 16, uint32_t made_height = 16);
// A page of width x height 8-bit RGB pixels, uncompressed, whose one strip holds 16 bytes.
fixtures::page tiff_page(uint32_t width, uint32_t height);
// frames frames of width x height pixels each, two colours, a few bytes of data each.
bytes gif(uint16_t width, uint16_t height, int frames);
// The headers of a 24-bit BMP of width x height, no pixels.
bytes bmp(int32_t width, int32_t height);
// The header of a binary 8-bit PPM of width x height and a few pixels.
bytes ppm(uint32_t width, uint32_t height);

// The text of a page refused for what it declares: size as "W x H", Leptonica's depth, the bytes.
std::string refusal(const std::string& size, int depth, const std::string& decoded);

}  // namespace bombs
