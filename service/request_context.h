// Everything one request in work owns: its two memory arenas, its error text and access to the
// HTTP request; the answer's JSON stream and the buffer and JSON data sources; and the sending of
// the answer piece by piece.
#pragma once

#include "platform/http_server.h"
#include "service/api_response.h"
#include "service/error_text.h"
#include "service/logs.h"
#include "service/mem_cache.h"

#include <cstdint>

using header_length_callback = int (*)(const char* name, const plat_http_request* request);
using header_value_callback = int (*)(const char* name, char* buffer, int size,
                                      const plat_http_request* request);

struct request_context {
  mem_cache* string_mem;  // texts of the parsed request and the answer
  mem_cache* other_mem;   // structures, arrays, scratch (8-byte aligned)
  char error[ERROR_TEXT_SIZE];
  twn_session* twain_session;
  json_allocator* jsonctx;
  const plat_http_request* http_request;
  header_length_callback get_header_length;
  header_value_callback get_header_value;
};

enum request_status_code : int32_t {
  REQUEST_SUCCESS = 0,
  REQUEST_FAILURE = 1,
  REQUEST_MIXED = 2,
  REQUEST_ERROR = 3,
};

struct request_status {
  int32_t method;  // api_method
  int32_t status;  // request_status_code
  const char* appref;
};

// The handler of an API method: the parsed request (or nullptr), the status to fill and the
// answer to write. 0 done; 1 failure, 2 out of memory, 3 missing argument (text in the context's
// error, which makes the answer a bare 500); 5 no pulse stream (nothing written).
using request_handler = int (*)(request_context* context, void* request, request_status* status,
                                api_response* response);

// The first check of every handler: 3 when the context, the request, the status or the answer
// is missing, with the handler's text in the context's error when there is a context; else 0.
// null_checks writes "<handler> request == NULL || status == NULL || response == NULL", named
// "<handler> missing argument(s) : request status response" with only the missing ones, plain
// "<handler> missing argument", first_missing "<handler> request is NULL" naming the first.
enum class missing_argument_text { null_checks, named, plain, first_missing };
int check_handler_arguments(const char* handler, missing_argument_text form,
                            request_context* context, const void* request,
                            const request_status* status, const api_response* response);

inline constexpr uint32_t REQUEST_MEM_BLOCK_SIZE = 4096;
inline constexpr uint32_t REQUEST_MEM_LATER_BLOCK_SIZE = 1024;
inline constexpr uint32_t JSON_RESPONSE_BUFFER_SIZE = 10240;

// Once per thread that serves requests: the allocator of its writer contexts.
void init_json_allocators(json_allocator* thread_allocator);
// 0 or 2 (text in the context).
int init_request_response_context(request_context* context, api_response* response);
// Frees both arenas; the context's pointers are cleared.
void free_request_context(request_context* context);
int init_response_jsonstream(request_context* context, api_response* response,
                             uint32_t buffer_size);
void free_response_jsonstream(api_response* response);
// The JSON written so far, NUL-terminated first; "" when there is none.
const char* response_json_text(api_response* response);

int prepare_jsonresponse_data_source(request_context* context, api_response* response);
int prepare_buffer_data_source(request_context* context, api_response* response);
int jsonresponse_data_prepare(request_context* context, api_response* response,
                              request_status* status);
int buffer_data_prepare(request_context* context, api_response* response, request_status* status);
int buffer_data_reader(request_context* context, api_response* response, const char** data,
                       uint32_t* length);

// 0, or the Windows error of a failed send (the request is then cancelled). Writes the access-log
// line.
uint32_t send_response(api_response* response, plat_http_queue queue,
                       const plat_http_request* request, http_log_record* record,
                       request_context* context, const request_status* status);
uint32_t send_response_header(uint32_t content_length, const char* content_type,
                              const plat_http_request* request, plat_http_queue queue,
                              const char* first_piece, uint32_t first_length, bool more_data,
                              uint32_t* bytes_sent);
// The bare answer: status and reason, no body; writes the access-log line.
void send_error_response(http_log_record* record, const plat_http_request* request,
                         const char* reason, plat_http_queue queue, int status_code,
                         const char* log_text);

// The request's Origin when the service answers to it (on the allowed list), else nullptr.
const char* allowed_request_origin(const plat_http_request* request);
