// Stored TIFF pages decoded as Leptonica's pixReadMemTiff(bytes, size, 0) decodes them: the same
// depth, pixels, colour table, resolution, input format and text, and the same refusals (tiled
// pages, old-style JPEG, WebP, samples other than unsigned integers, bits per sample other than 1,
// 2, 4, 8 or 16, two samples of other than 8 bits, more than four samples), while holding less.
// libtiff reads the page from a byte_source: bytes in memory, whose strips it reads where they
// lie, or a stored page read a piece at a time, whose strips it reads one at a time (this libtiff
// reads a strip's bytes whole before it decodes them; a single uncompressed strip it cuts into
// pieces). One or two samples, and 8-bit contiguous RGB (JPEG-compressed YCbCr given as RGB by
// libjpeg, as libtiff's RGBA reader has it given), come a row at a time into the image; every
// other layout goes through Leptonica's own reader over the same source, which holds an RGBA
// raster of the page beside the image. What each road holds is priced by the header reader
// (image_header.h, read_tiff_page_header). libtiff's warnings and errors on these roads are
// counted, never printed.
#pragma once

#include "documents/byte_source.h"
#include "documents/tiff_pages.h"

#include <cstddef>
#include <cstdint>

#include <tiffio.h>

struct Pix;

// How a page's directory is decoded.
enum class tiff_page_road {
  samples,    // one sample, or two of 8 bits (gray with alpha): a row at a time, as Leptonica reads
  rgb,        // three 8-bit samples, contiguous, RGB or JPEG YCbCr: a row at a time into 32 bits
  leptonica,  // every other layout Leptonica reads: its own reader and its RGBA raster
  refused,    // what Leptonica refuses
};

// The road of the directory libtiff is at, decided as Leptonica decides what it reads (nothing is
// decoded; the JPEG colour mode is left as it was).
tiff_page_road tiff_page_road_of(TIFF* tif);

// A decoded page.
struct tiff_page_decoding {
  Pix* image = nullptr;  // the caller destroys it
  // 0, or TIFF_ERR_OPEN (libtiff does not open it as a TIFF), TIFF_RAW_LAYOUT (a page Leptonica
  // refuses), TIFF_RAW_UNDECODABLE (its data does not decode), TIFF_ERR_MEMORY.
  int result = 0;
  uint32_t complaints = 0;  // libtiff's errors and warnings, counted
};

// The first page of the source, decoded.
tiff_page_decoding decode_tiff_source(const byte_source& page);
// What pixReadMemTiff(bytes, size, 0) gives, read where the bytes lie; nullptr when it does not
// decode.
Pix* decode_tiff_page_mem(const uint8_t* bytes, size_t size);

// The first page of a TIFF in memory decoded once for storing it anew: a strip that other strips
// repeat is decoded once and its rows copied (read_tiff_page_raw decodes the whole page so into
// one buffer), and the rows go into the image as the row roads put them. A page of Leptonica's
// road goes through Leptonica's reader.
tiff_page_decoding decode_tiff_page_once(const uint8_t* bytes, size_t size);
