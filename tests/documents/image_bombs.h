// Small image files that declare huge images, made at run time: a PNG whose zero pixels are all
// there (deflated about a thousand to one, as zlib would) or cut short, in each colour type; a
// JPEG whose frame header declares more than its scan holds; a progressive JPEG whose blocks are
// all there and all zero; a TIFF page of a few strip bytes; a BigTIFF whose directories loop; a
// GIF whose pixels are all there, or of several frames with a few bytes each; a lossless WebP and
// a JPEG 2000 codestream whose pixels cost no bits; a BMP and a PPM of headers only.
#pragma once

#include "tests/documents/tiff_fixtures.h"

#include <cstdint>
#include <string>
#include <vector>

namespace bombs {

using fixtures::bytes;

// width x height pixels of 8-bit RGB (colour) or gray, every one 0. Whole: every row is in the
// file. Else the pixel data is cut after its first bytes, with the chunks still well formed.
bytes png(uint32_t width, uint32_t height, bool colour, bool whole);
// The PNG colour types beyond 8-bit gray and RGB: palette (8 bits, four colours), RGBA, gray with
// alpha, and 1-bit gray with a tRNS chunk (transparent black).
enum class png_kind { gray, rgb, palette, rgba, gray_alpha, bitonal_transparent };
// damaged_chunks text chunks whose CRC is wrong follow the header: libpng warns of each at every
// read, and reads the image whole.
bytes png_of(png_kind kind, uint32_t width, uint32_t height, bool whole, int damaged_chunks = 0);
// A baseline JPEG of made_width x made_height colour pixels whose frame header says width x
// height.
bytes jpeg(uint16_t width, uint16_t height, uint32_t made_width = 16, uint32_t made_height = 16);
// A page of width x height 8-bit RGB pixels, uncompressed, whose one strip holds 16 bytes.
fixtures::page tiff_page(uint32_t width, uint32_t height);
// frames frames of width x height pixels each, two colours, a few bytes of data each.
bytes gif(uint16_t width, uint16_t height, int frames);
// One frame of width x height pixels, all of them there (LZW codes as giflib writes them, about
// 0.4 MB for 23000 x 23000), with a colour table of 256 colours.
bytes gif_whole(uint16_t width, uint16_t height);
// A progressive gray JPEG of width x height whose blocks are all there and all zero: a DC scan
// of one bit a block and ac_scans AC scans of runs of empty blocks, each over every block (a
// decoder works through the whole image for each). keep > 0 cuts it after keep bytes.
bytes progressive_jpeg(uint16_t width, uint16_t height, size_t keep = 0, int ac_scans = 1);
// A lossless WebP of width x height opaque black pixels whose codes hold one symbol each, so that
// a pixel costs no bits (a few dozen bytes whatever the size; width and height at most 16384).
bytes webp_lossless(uint32_t width, uint32_t height);
// A JPEG 2000 codestream of width x height 8-bit gray in one tile whose one packet is empty.
bytes j2k_gray(uint32_t width, uint32_t height);
// A BigTIFF (magic 43) of two pages: 8 x 8 gray, then 100000 x 100000 RGB of a few strip bytes,
// whose next-directory pointer leads back to itself, or to the first page.
bytes bigtiff_loop(bool to_first);
// One entry of a BigTIFF directory: tag, type, count and the 8-byte value field as a number
// (little-endian), whatever the type.
struct big_entry {
  uint16_t tag, type;
  uint64_t count, value;
};
// A little-endian BigTIFF: `data` right after the 16-byte header (entries point into it from 16),
// then the directories, chained in order.
bytes bigtiff(const bytes& data, const std::vector<std::vector<big_entry>>& directories);
// A BigTIFF of `pages` pages of 1 x 1 gray, each with a byte of its own.
bytes bigtiff_pages(int pages);
// A BigTIFF of two pages: 8 x 8 gray, then a directory that lists StripByteCounts `repeats`
// times, each over one array of `entries` LONG8 values.
bytes bigtiff_repeated_counts(int repeats, uint64_t entries);

// The headers of a 24-bit BMP of width x height, no pixels.
bytes bmp(int32_t width, int32_t height);
// The headers of a 32-bit BMP of width x height; its pixels, all zero, make up the rest of a file
// of bmp32_file_size bytes (a sparse file costs no disk).
bytes bmp32(int32_t width, int32_t height);
uint64_t bmp32_file_size(int32_t width, int32_t height);
// The header of a binary 8-bit PPM of width x height and a few pixels.
bytes ppm(uint32_t width, uint32_t height);

// The text of a page refused for what it declares: size as "W x H", Leptonica's depth, the bytes.
std::string refusal(const std::string& size, int depth, const std::string& decoded);

}  // namespace bombs
