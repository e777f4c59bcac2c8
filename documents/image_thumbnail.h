// image/thumbnail: a stored page scaled so that its longer side is about the requested size,
// answered as JPEG (a PNG page no larger than the size comes back as stored).
#pragma once

#include "service/request_context.h"

#include <cstddef>
#include <cstdint>

struct Pix;

inline constexpr int THUMBNAIL_MIN_SIZE = 30;
inline constexpr int THUMBNAIL_MAX_SIZE = 120;

struct thumbnail_request_data {
  int32_t number;  // 1-based page number
  int32_t size;
  char* appref;
};

// Request checker: the page number, then the size (30 to 120); 0 or 4 with the text.
int thumbnail_request(const char* request, const void* source, int is_json, void* structure,
                      int unused, char* error);
// The handler: 0, or 1, 2, 3 with the text in the context's error buffer.
int quillscan_thumbnail(request_context* context, void* request, request_status* status,
                        api_response* response);

// A JPEG page decoded by libjpeg straight from its bytes in memory at 1/reduction of its size (1,
// 2, 4 or 8), as Leptonica's reader gives it: 8-bit gray or 32-bit RGB, with the page's resolution
// and comment. Pages in other colour spaces (CMYK, YCCK) go through Leptonica's reader. nullptr
// when the page does not decode, and, as Leptonica's reader, when libjpeg warns of damaged data
// before the last row.
Pix* thumbnail_read_jpeg(const uint8_t* page, size_t size, int reduction);
// The size in the page's JPEG header: false when the header does not read.
bool thumbnail_jpeg_size(const uint8_t* page, size_t size, int32_t* width, int32_t* height);
