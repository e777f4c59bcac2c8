/*
 * Serves a stored TIFF page as PNG. prepare_tiff_data_source decodes the page, encodes it whole
 * with pixWriteMemPng and hands Leptonica's buffer to the response, and the data source callbacks
 * stream it from there. The calls run prepare, then reader repeatedly, then close, which frees the
 * buffer; source_state is the read position they share.
 */
#include "documents/converted_page_source.h"

#include "documents/document_store.h"
#include "documents/output_data_sources.h"
#include "documents/page_serving.h"
#include "service/error_text.h"

#include <leptonica/allheaders.h>

#include <algorithm>
#include <cstdio>

int prepare_tiff_data_source(request_context* context, api_response* response, int index) {
  if (context == nullptr || response == nullptr) return 3;
  document_info info{};
  if (int rc = get_document_info(index, &info, sizeof info, context->error); rc != 0) return rc;
  // Read from the store a piece at a time, never whole; refused before it decodes when its
  // decoding and its PNG would pass the page budget.
  const int serving =
      check_stored_page_serving(index, info, STORED_PAGE_PIECES_HELD, context->error);
  // Any other nonzero result falls to the error below, as does a failed decode. decode_error only
  // gathers the callees' text, and the message reports the page's stored size.
  if (serving == 1) return PAGE_NOT_SERVED;
  char decode_error[ERROR_TEXT_SIZE] = "";
  PIX* image = serving == 0 ? decode_stored_tiff_page(index, decode_error) : nullptr;
  if (image == nullptr) {
    uint32_t page_size = 0;
    get_document_size(index, nullptr, &page_size, nullptr, nullptr, decode_error);
    error_text_set(context->error,
                   "prepare_tiff_data_source : error reading tiff image buffer size %d",
                   static_cast<int>(page_size));
    return 1;
  }
  l_uint8* encoded = nullptr;
  size_t encoded_size = 0;
  l_ok rc = pixWriteMemPng(&encoded, &encoded_size, image, 0.0f);
  pixDestroy(&image);
  // Lengths in the response are 32-bit, so a larger PNG is refused.
  if (rc != 0 || encoded == nullptr || encoded_size == 0 || encoded_size > UINT32_MAX) {
    lept_free(encoded);
    error_text_set(context->error, "prepare_tiff_data_source : error %d converting tiff to png",
                   static_cast<int>(rc));
    return 1;
  }
  std::snprintf(response->content_type, sizeof response->content_type, "%s", "image/png");
  response->content_length = static_cast<uint32_t>(encoded_size);
  response->buffer = reinterpret_cast<const char*>(encoded);
  response->buffer_size = static_cast<uint32_t>(encoded_size);
  response->source_state = 0;
  response->source = data_source{tiff2png_data_prepare, tiff2png_data_reader, tiff2png_data_close};
  return 0;
}

int tiff2png_data_prepare(request_context* context, api_response* response,
                          request_status* /*status*/) {
  if (response != nullptr) response->source_state = 0;
  return require_source_buffer(context, response, "tiff2png_data_prepare");
}

int tiff2png_data_reader(request_context* context, api_response* response, const char** data,
                         uint32_t* length) {
  if (context == nullptr || response == nullptr || data == nullptr || length == nullptr) return 1;
  // Clamped so that a position past the end gives length 0 instead of wrapping. A 40000-byte PNG
  // comes out as 16384, 16384, 7232, then 0.
  uint32_t position = std::min(response->source_state, response->buffer_size);
  uint32_t n = std::min(CONVERTED_PAGE_CHUNK, response->buffer_size - position);
  *data = response->buffer != nullptr ? response->buffer + position : nullptr;
  *length = n;
  response->source_state = position + n;
  return 0;
}

void tiff2png_data_close(request_context* /*context*/, api_response* response) {
  if (response == nullptr || response->buffer == nullptr) return;
  // Freed with lept_free because pixWriteMemPng allocated it; nulling the buffer makes a second
  // close do nothing.
  lept_free(const_cast<char*>(response->buffer));
  response->buffer = nullptr;
  response->buffer_size = 0;
}
