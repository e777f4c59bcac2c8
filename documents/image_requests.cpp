/*
 * Serves image/count, image/get and image/info over the document store. For a PNG or JPEG page,
 * image/get installs a streaming data source; its state record lives in the same other_mem block,
 * just past the chunk buffer at an 8-byte boundary. Its reader pulls at most one chunk per call
 * from the store at a running offset. TIFF pages go to prepare_tiff_data_source instead.
 * image/info writes the record's description and encoded size as JSON, and adds the black percent
 * when a level is asked for.
 */
#include "documents/image_requests.h"

#include "documents/converted_page_source.h"
#include "documents/document_store.h"
#include "documents/image_info_level.h"
#include "documents/page_serving.h"
#include "service/error_text.h"
#include "service/response_envelope.h"
#include "twain/twain_thread.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// What the stored-page source keeps behind its chunk buffer.
struct image_source_state {
  // The page index from 0, the next byte to read and the bytes still to stream; offset plus left
  // stays equal to the page size from setup to the end.
  int32_t index;
  uint32_t offset;
  uint32_t left;
};

image_source_state* state_of(api_response* response) {
  // The record sits behind the buffer, at an 8-byte boundary.
  size_t at = (response->buffer_size + 7) & ~size_t{7};
  return reinterpret_cast<image_source_state*>(const_cast<char*>(response->buffer) + at);
}

int image_data_prepare(request_context* context, api_response* response,
                       request_status* /*status*/) {
  // An empty stored page gives a chunk of 0, so its stream is refused here with code 1.
  if (response->buffer == nullptr || response->buffer_size == 0) {
    error_text_set(context->error, "image_data_prepare buffer_size %ld buffer %p",
                   static_cast<long>(response->buffer_size),
                   static_cast<const void*>(response->buffer));
    return 1;
  }
  return 0;
}

int image_data_reader(request_context* context, api_response* response, const char** data,
                      uint32_t* length) {
  image_source_state* state = state_of(response);
  *data = response->buffer;
  *length = 0;
  // Once everything is streamed, each call gives an empty chunk with code 0.
  if (state->left == 0) return 0;
  // The request is capped by both the chunk and what remains; read_document_bytes writes back how
  // many bytes it gave.
  uint32_t wanted = std::min(response->buffer_size, state->left);
  if (int rc = read_document_bytes(state->index, const_cast<char*>(response->buffer), &wanted,
                                   state->offset, context->error);
      rc != 0)
    return rc;
  // Clamped again so that left never wraps if the store reports more than was asked. For a
  // 10000-byte page the chunks are 4096, 4096 and 1808, then 0.
  wanted = std::min(wanted, state->left);
  state->offset += wanted;
  state->left -= wanted;
  *length = wanted;
  return 0;
}

}  // namespace

int image_number_checker(const char* request, const void* /*source*/, int /*is_json*/,
                         void* structure, int /*unused*/, char* error) {
  int32_t number = 0;
  // The page number is the first member of both request structures, so this one checker serves
  // image/get and image/info; memcpy reads it whatever the structure's alignment.
  std::memcpy(&number, structure, sizeof number);
  return check_image_number(request, number, error);
}

int quillscan_image_count(request_context* context, void* /*request*/, request_status* status,
                          api_response* response) {
  // Null arguments return 3 without setting any text.
  if (context == nullptr || status == nullptr || response == nullptr) return 3;
  status->appref = nullptr;
  status->status = REQUEST_SUCCESS;
  // One reading of the session, so that the flag and the count agree. The source counts as
  // enabled for as long as the TWAIN thread holds it so (the end of a page after a release, the
  // moment after a scan ends): the methods it refuses meanwhile say "source is enabled" too.
  int session = get_session_image_count_or_none();
  bool enabled = session >= 0 || twain_source_enabled();
  c_to_json_context* json = &response->json;
  c_to_json_output* out = &response->json_output;
  c_to_json_begin_object(json, out);
  write_response_status(response, status);
  c_to_json_member(json, out, "image_count");
  c_to_json_int(json, out, get_document_count());
  c_to_json_member(json, out, "scanner_enabled");
  c_to_json_bool(json, out, enabled);
  c_to_json_member(json, out, "scan_session_count");
  // A negative session reading means no session, reported as a count of 0.
  c_to_json_int(json, out, session >= 0 ? session : 0);
  c_to_json_end_object(json, out);
  prepare_jsonresponse_data_source(context, response);
  return 0;
}

int prepare_image_data_source(request_context* context, api_response* response, int index) {
  int count = get_document_count();
  // The index is from 0 and is checked against the store's current count.
  if (index < 0 || index >= count) {
    error_text_set(context->error, "prepare_image_data_source invalid index %d actual count %d",
                   index, count);
    return 3;
  }
  uint32_t size = 0;
  if (int rc = get_document_size(index, nullptr, &size, nullptr, nullptr, context->error); rc != 0)
    return rc;
  // A page smaller than the chunk gets a buffer of its own size.
  uint32_t chunk = std::min(size, IMAGE_DATA_CHUNK_SIZE);
  // The buffer rounded up to 8 plus the state record, in one allocation: a size of 1001 takes 1008
  // + sizeof(image_source_state).
  size_t bytes = ((static_cast<size_t>(chunk) + 7) & ~size_t{7}) + sizeof(image_source_state);
  auto* buffer = static_cast<char*>(mem_cache_alloc(context->other_mem, bytes));
  if (buffer == nullptr) {
    error_text_set(context->error, "error allocating %ld bytes", static_cast<long>(bytes));
    return 2;
  }
  response->buffer = buffer;
  // buffer_size holds the chunk, not the allocation, because state_of finds the record from it.
  response->buffer_size = chunk;
  response->content_length = size;
  response->source_state = 0;
  *state_of(response) = image_source_state{index, 0, size};
  response->source = data_source{image_data_prepare, image_data_reader, nullptr};
  return 0;
}

int w3Tessivar_image(request_context* context, void* request, request_status* status,
                     api_response* response) {
  int rc = check_handler_arguments("w3Tessivar_image", missing_argument_text::first_missing,
                                   context, request, status, response);
  if (rc != 0) return rc;
  auto* data = static_cast<image_get_request_data*>(request);
  status->appref = data->appref;
  // The request's number counts from 1; the store's index counts from 0.
  const int index = data->number - 1;
  document_info info{};
  if (rc = get_document_info(index, &info, sizeof info, context->error); rc != 0) return rc;
  const char* type = nullptr;
  switch (info.encoding) {
    case DOCUMENT_ENCODING_PNG:
      type = "image/png";
      break;
    case DOCUMENT_ENCODING_JPEG:
      type = "image/jpeg";
      break;
    case DOCUMENT_ENCODING_TIFF:
      // A one-page TIFF is decoded and answered as PNG, which every browser shows.
      rc = prepare_tiff_data_source(context, response, index);
      // An over-budget TIFF page is answered as a failure response carrying the error text; other
      // nonzero codes are returned as they are.
      if (rc == PAGE_NOT_SERVED) return respond_failure_from_error(context, status, response);
      if (rc != 0) return rc;
      status->status = REQUEST_SUCCESS;
      return 0;
    default:
      // An encoding other than PNG, JPEG or TIFF returns 1.
      error_text_set(context->error, "unknown format %d", info.encoding);
      return 1;
  }
  if (rc = prepare_image_data_source(context, response, index); rc != 0) return rc;
  // The content type is set after the source, and snprintf truncates it to the field's size.
  std::snprintf(response->content_type, sizeof response->content_type, "%s", type);
  status->status = REQUEST_SUCCESS;
  return 0;
}

void write_page_description(c_to_json_context* json, c_to_json_output* out,
                            const document_info& info) {
  // The JSON members are written in this table's order.
  const struct {
    const char* name;
    int32_t value;
  } members[] = {
      {"width", info.width},
      {"length", info.length},
      {"samples_per_pixel", info.samples_per_pixel},
      {"bits_per_sample", info.bits_per_sample},
      {"xresolution", info.xresolution},
      {"yresolution", info.yresolution},
  };
  for (const auto& member : members) {
    c_to_json_member(json, out, member.name);
    c_to_json_int(json, out, member.value);
  }
}

int quillscan_imageinfo(request_context* context, void* request, request_status* status,
                        api_response* response) {
  int rc = check_handler_arguments("quillscan_imageinfo", missing_argument_text::first_missing,
                                   context, request, status, response);
  if (rc != 0) return rc;
  auto* data = static_cast<image_info_request_data*>(request);
  status->appref = data->appref;
  const int index = data->number - 1;
  document_info info{};
  uint32_t size = 0;
  if (rc = get_document_info(index, &info, sizeof info, context->error); rc != 0) return rc;
  if (rc = get_document_size(index, nullptr, &size, nullptr, nullptr, context->error); rc != 0)
    return rc;
  double black_percent = -1.0;
  // The count is computed only for level 1; for any other level, black_percent stays -1.0.
  if (data->level == IMAGEINFO_LEVEL_BLACKPIXELCOUNT) {
    rc = image_black_percent(index, info, size, &black_percent, context->error);
    if (rc == PAGE_NOT_SERVED) return respond_failure_from_error(context, status, response);
    if (rc != 0) return rc;
  }
  // Success is set before the envelope's status is written, so the JSON reports it.
  status->status = REQUEST_SUCCESS;
  c_to_json_context* json = &response->json;
  c_to_json_output* out = &response->json_output;
  c_to_json_begin_object(json, out);
  write_response_status(response, status);
  write_page_description(json, out, info);
  c_to_json_member(json, out, "imagedata_size");
  c_to_json_long(json, out, static_cast<long>(size));
  // blackpercent appears for any level other than none, as -1.0 for a page that is not 1-bit.
  if (data->level != IMAGEINFO_LEVEL_NONE) {
    c_to_json_member(json, out, "blackpercent");
    c_to_json_double(json, out, black_percent);
  }
  c_to_json_end_object(json, out);
  prepare_jsonresponse_data_source(context, response);
  return 0;
}
