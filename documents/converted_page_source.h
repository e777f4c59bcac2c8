// The converted stored page: a stored one-page TIFF decoded and answered as PNG (lossless, shown by
// every browser, small for 1-bit pages), streamed in chunks from the encoder's own buffer.
#pragma once

#include "service/request_context.h"

#include <cstdint>

inline constexpr uint32_t CONVERTED_PAGE_CHUNK = 16384;

// Decodes page index of the store and encodes it as PNG: 0, 1, 2 or 3 with the text in the
// context's error buffer; PAGE_NOT_SERVED (page_serving.h) with the text, nothing decoded, when
// serving the page would pass the page budget. Sets the content type "image/png".
int prepare_tiff_data_source(request_context* context, api_response* response, int index);

int tiff2png_data_prepare(request_context* context, api_response* response, request_status* status);
int tiff2png_data_reader(request_context* context, api_response* response, const char** data,
                         uint32_t* length);
// Frees the encoded page.
void tiff2png_data_close(request_context* context, api_response* response);
