// image/thumbnail: a stored page scaled so that its longer side is about the requested size,
// answered as JPEG (a PNG page no larger than the size comes back as stored).
#pragma once

#include "service/request_context.h"

#include <cstdint>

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
