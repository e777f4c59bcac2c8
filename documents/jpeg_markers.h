// The JPEG marker scanner, and the extraction that turns an old-style JPEG TIFF page (a page
// written by split_tiff_pages) into a plain JPEG file.
#pragma once

#include <cstddef>
#include <cstdint>

// A reader over bytes in memory; reads never go past `size`.
struct jpeg_mem_reader {
  const uint8_t* bytes;
  size_t size;
  size_t position;
};

// origin 0 from the start, 1 from the current position, 2 from the end (0 when the offset
// exceeds the size); gives the new position.
size_t jpeg_reader_seek(jpeg_mem_reader* reader, size_t offset, int origin);
// The smaller of count and the bytes left (0 at or past the end).
size_t jpeg_reader_read(jpeg_mem_reader* reader, void* buffer, size_t count);

// Results of scan_jpeg_markers.
inline constexpr int JPEG_SCAN_UNKNOWN_MARKER = 0;
inline constexpr int JPEG_SCAN_BAD = 1;        // not JPEG, data ended, or a segment failed
inline constexpr int JPEG_SCAN_HEADER_OK = 2;  // well formed up to its start of scan
inline constexpr int JPEG_SCAN_END = 3;        // end of image before any scan

// Checks the stream that starts at the reader's position, up to its start-of-scan marker; the
// marker of its frame (0xC0 baseline, 0xC2 progressive, ...) into *frame when given (0: none).
int scan_jpeg_markers(jpeg_mem_reader* reader, uint8_t* frame = nullptr);

// Results of ojpeg_tiff_to_jpeg besides 0.
inline constexpr int OJPEG_ERR_MEMORY = 1;
inline constexpr int OJPEG_ERR_UNUSABLE = -401;   // structures or JPEG header not usable
inline constexpr int OJPEG_ERR_NOT_OJPEG = -404;  // the page is not old-style JPEG

// The JPEG stream of page `page` (from 1) of a little-endian TIFF: its interchange data and
// the strip after it. On success *out is a buffer the caller frees with std::free. Otherwise
// *why, when given, says what of the page is not usable (nullptr when memory ran out).
int ojpeg_tiff_to_jpeg(const uint8_t* bytes, size_t length, int page, uint8_t** out,
                       size_t* out_length, const char** why = nullptr);
