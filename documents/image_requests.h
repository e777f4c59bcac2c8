// The read-only requests on the reservation's stored pages, served on the request processor:
// image/count, image/get and image/info, with the data source that streams a stored page.
#pragma once

#include "documents/document_store.h"
#include "service/request_context.h"

#include <cstdint>

// The requests on one page: the page number (from 1) comes first in each.
struct image_get_request_data {
  int32_t number;
  char* appref;
};

struct image_info_request_data {
  int32_t number;
  int32_t level;  // 1: the black pixel count is asked for
  char* appref;
};

// The chunk of the stored-page source.
inline constexpr uint32_t IMAGE_DATA_CHUNK_SIZE = 4096;

// Request check of image/get and image/info: the number names a stored page.
int image_number_checker(const char* request, const void* source, int is_json, void* structure,
                         int unused, char* error);

// image/count: the stored pages and the acquisition session (no request, no appref).
int quillscan_image_count(request_context* context, void* request, request_status* status,
                          api_response* response);
// image/get: the page's bytes as stored (PNG and JPEG pages); a TIFF page as PNG.
int w3Tessivar_image(request_context* context, void* request, request_status* status,
                     api_response* response);
// The members that describe a stored page in the answers about it: width, length,
// samples_per_pixel, bits_per_sample, xresolution, yresolution.
void write_page_description(c_to_json_context* json, c_to_json_output* out,
                            const document_info& info);

// image/info: the page's description and its encoded size; with level 1 the share of black
// pixels of a 1-bit page.
int quillscan_imageinfo(request_context* context, void* request, request_status* status,
                        api_response* response);

// Installs the source that streams the stored page of that index (from 0) exactly as stored; the
// caller sets the content type. 0, 2 out of memory, 3 no such page, or the store's code.
int prepare_image_data_source(request_context* context, api_response* response, int index);
