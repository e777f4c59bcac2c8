/*
 * Sets up and tears down what one request uses: two mem_cache arenas in the context, and an answer
 * holding a response buffer, a JSON writer context and an output that writes into that buffer.
 * init_json_allocators must run on a serving thread before init_request_response_context or
 * init_response_jsonstream there, because both take the thread-local allocator and format. The
 * answer's body comes from a prepare/read data source installed by
 * prepare_jsonresponse_data_source or prepare_buffer_data_source. send_response calls prepare
 * once, sends the header with the first piece read, then keeps reading until content_length bytes
 * have been handed over. Failures before sending become a bare 500 through send_error_response.
 */
#include "service/request_context.h"

#include "platform/error_text.h"
#include "service/origins.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace {

// Passed to c_to_json_init for every answer's writer context.
constexpr int k_json_nesting_depth = 10;
// Scratch is taken from string_mem on each stream init; free_response_jsonstream does not release
// it, so it stays in the arena until free_request_context.
constexpr size_t k_escape_scratch_size = 1024;

// Set once per serving thread by init_json_allocators.
thread_local json_allocator buffer_allocator_record{};
// Stays nullptr until init_json_allocators runs on this thread; it is copied into the context's
// jsonctx, the writer context and the output.
thread_local json_allocator* writer_allocator = nullptr;
// Each output points at this copy through out.format, so it must outlive every stream on the
// thread, which thread_local storage ensures.
thread_local c_to_json_format stream_format{};

// Returns the caller's buffer so the call can sit directly in a %s argument; 16 bytes hold any
// int32 in decimal, at most 11 characters plus NUL.
const char* method_label(const request_status* status, char* buffer, size_t size) {
  std::snprintf(buffer, size, "%d", status != nullptr ? status->method : 0);
  return buffer;
}

// The one-letter status written to the access log; a null status or an unknown code gives '-'.
char status_character(const request_status* status) {
  if (status == nullptr) return '-';
  switch (status->status) {
    case REQUEST_SUCCESS:
      return 's';
    case REQUEST_FAILURE:
      return 'f';
    case REQUEST_MIXED:
      return 'm';
    case REQUEST_ERROR:
      return 'e';
    default:
      return '-';
  }
}

}  // namespace

// Without a context there is nowhere to put text, so it returns 3 silently. Otherwise it returns 0
// only when all three pointers are present.
int check_handler_arguments(const char* handler, missing_argument_text form,
                            request_context* context, const void* request,
                            const request_status* status, const api_response* response) {
  if (context == nullptr) return 3;
  if (request != nullptr && status != nullptr && response != nullptr) return 0;
  if (form == missing_argument_text::null_checks) {
    error_text_set(context->error, "%s request == NULL || status == NULL || response == NULL",
                   handler);
  } else if (form == missing_argument_text::plain) {
    error_text_set(context->error, "%s missing argument", handler);
  } else if (form == missing_argument_text::first_missing) {
    error_text_set(context->error, "%s %s is NULL", handler,
                   request == nullptr ? "request" : (status == nullptr ? "status" : "response"));
  } else {
    // The named form and any other value land here. Each missing pointer adds a word with a
    // leading space, so a missing status and response give "h missing argument(s) : status
    // response".
    error_text_set(context->error, "%s missing argument(s) :%s%s%s", handler,
                   request == nullptr ? " request" : "", status == nullptr ? " status" : "",
                   response == nullptr ? " response" : "");
  }
  return 3;
}

// The buffer allocator record uses the json_* functions with a null context. The thread's writer
// allocator is kept as a pointer, so it must outlive every request on the thread. The default
// format is copied by value.
void init_json_allocators(json_allocator* thread_allocator) {
  buffer_allocator_record.context = nullptr;
  buffer_allocator_record.allocate = json_malloc;
  buffer_allocator_record.free = json_free;
  buffer_allocator_record.reallocate = json_realloc;
  buffer_allocator_record.duplicate = json_strdup;
  writer_allocator = thread_allocator;
  stream_format = *c_to_json_default_format_table();
}

int init_request_response_context(request_context* context, api_response* response) {
  if (context == nullptr || response == nullptr) return 3;
  *context = request_context{};
  *response = api_response{};
  context->jsonctx = writer_allocator;
  // other_mem gets 8 as its third argument and string_mem gets 0. string_mem is created only if
  // other_mem was, so the single string_mem check below catches either failure, since the zeroed
  // context leaves it nullptr.
  context->other_mem = mem_cache_create(REQUEST_MEM_BLOCK_SIZE, REQUEST_MEM_LATER_BLOCK_SIZE, 8);
  if (context->other_mem != nullptr)
    context->string_mem = mem_cache_create(REQUEST_MEM_BLOCK_SIZE, REQUEST_MEM_LATER_BLOCK_SIZE, 0);
  if (context->string_mem == nullptr) {
    error_text_set(context->error,
                   "init_request_response_context error allocating mem_cache of size %d",
                   static_cast<int>(REQUEST_MEM_BLOCK_SIZE));
    // Releases whichever arena was created, and both pointers are cleared.
    free_request_context(context);
    return 2;
  }
  // A size of 0 selects JSON_RESPONSE_BUFFER_SIZE. The context and response are non-null here, so
  // the result is 0 or 2, and on 2 the arenas are freed again.
  int result = init_response_jsonstream(context, response, 0);
  if (result != 0) free_request_context(context);
  return result;
}

// Only the arenas are released; the answer's JSON stream is freed separately by
// free_response_jsonstream.
void free_request_context(request_context* context) {
  if (context == nullptr) return;
  mem_cache_free(context->string_mem);
  mem_cache_free(context->other_mem);
  context->string_mem = nullptr;
  context->other_mem = nullptr;
}

// The order is buffer, writer context, then scratch. Any failure after the buffer exists goes
// through free_response_jsonstream, which releases whatever was set up and returns 2.
int init_response_jsonstream(request_context* context, api_response* response,
                             uint32_t buffer_size) {
  if (context == nullptr || response == nullptr) return 3;
  if (buffer_size == 0) buffer_size = JSON_RESPONSE_BUFFER_SIZE;
  response->json_buffer = response_buffer_init(&buffer_allocator_record, buffer_size, nullptr);
  if (response->json_buffer == nullptr) {
    error_text_set(context->error, "init_response_jsonstream response_buffer_init failed");
    return 2;
  }
  response->json = c_to_json_context{};
  // The allocator is set before init, so free_response_jsonstream's allocator test lets
  // c_to_json_free run even when init fails.
  response->json.allocator = writer_allocator;
  if (int rc = c_to_json_init(&response->json, k_json_nesting_depth); rc != 0) {
    error_text_set(context->error, "init_response_jsonstream c_to_json_init error %d", rc);
    free_response_jsonstream(response);
    return 2;
  }
  char* scratch = static_cast<char*>(mem_cache_alloc(context->string_mem, k_escape_scratch_size));
  if (scratch == nullptr) {
    error_text_set(context->error,
                   "init_response_jsonstream error allocating scratch buffer of size %d",
                   static_cast<int>(k_escape_scratch_size));
    free_response_jsonstream(response);
    return 2;
  }
  // The output's user pointer is the response buffer, so the JSON written through the string and
  // char writers accumulates there for response_json_text.
  c_to_json_output& out = response->json_output;
  out = c_to_json_output{};
  out.user = response->json_buffer;
  out.write_text = response_buffer_string_writer();
  out.write_char = response_buffer_char_writer();
  out.format = &stream_format;
  out.scratch = scratch;
  out.scratch_size = k_escape_scratch_size;
  out.allocator = writer_allocator;
  return 0;
}

// Release runs in the order output, buffer, writer context; then everything is zeroed, so a later
// response_json_text returns "". c_to_json_free is skipped when no allocator was ever set.
void free_response_jsonstream(api_response* response) {
  if (response == nullptr) return;
  c_to_json_output_release(&response->json_output);
  response_buffer_free(response->json_buffer);
  response->json_buffer = nullptr;
  if (response->json.allocator != nullptr) c_to_json_free(&response->json);
  response->json = c_to_json_context{};
  response->json_output = c_to_json_output{};
}

// The buffer is terminated before its data is read, so the text ends at what has been written so
// far. A null response, a missing buffer or a failed terminate gives "".
const char* response_json_text(api_response* response) {
  if (response == nullptr || response->json_buffer == nullptr ||
      response_buffer_terminate(response->json_buffer, false) != 0)
    return "";
  return reinterpret_cast<const char*>(response_buffer_data(response->json_buffer));
}

// It returns 1, not 3, on a null argument. It sets the content type, empties the buffer fields and
// resets source_state so the shared reader starts from its first piece.
int prepare_jsonresponse_data_source(request_context* context, api_response* response) {
  if (context == nullptr || response == nullptr) return 1;
  std::snprintf(response->content_type, sizeof response->content_type, "%s", "application/json");
  response->buffer = nullptr;
  response->buffer_size = 0;
  response->source_state = 0;
  response->source = data_source{jsonresponse_data_prepare, buffer_data_reader, nullptr};
  return 0;
}

// This clears buffer and buffer_size and leaves content_type alone. The caller must set all three
// after this call and before send_response, or buffer_data_prepare fails.
int prepare_buffer_data_source(request_context* context, api_response* response) {
  if (context == nullptr || response == nullptr) return 1;
  response->buffer = nullptr;
  response->buffer_size = 0;
  response->source_state = 0;
  response->source = data_source{buffer_data_prepare, buffer_data_reader, nullptr};
  return 0;
}

// It refuses when the writer context recorded an error. Otherwise it points the answer's buffer at
// the JSON text, so the reader hands out the whole JSON as one piece: 250 bytes written give
// buffer_size = content_length = 250.
int jsonresponse_data_prepare(request_context* context, api_response* response,
                              request_status* status) {
  if (context == nullptr || response == nullptr) return 1;
  char method[16];
  if (response->json.error != 0) {
    error_text_set(context->error, "jsonresponse_data_prepare method %d have json response error",
                   status != nullptr ? status->method : 0);
    return 1;
  }
  uint32_t size =
      response->json_buffer != nullptr ? response_buffer_total(response->json_buffer) : 0;
  // The text is fetched only for a non-zero size, so an empty stream reports a null buffer and
  // size 0 in the error.
  const char* text = size != 0 ? response_json_text(response) : nullptr;
  if (text == nullptr || size == 0) {
    error_text_set(context->error, "jsonresponse_data_prepare method '%s' buffer is %p size is %ld",
                   method_label(status, method, sizeof method), static_cast<const void*>(text),
                   static_cast<long>(size));
    return 1;
  }
  response->buffer = text;
  response->buffer_size = size;
  response->content_length = size;
  response->source_state = 0;
  return 0;
}

// It does not reset source_state; prepare_buffer_data_source did that when it installed this
// source.
int buffer_data_prepare(request_context* context, api_response* response, request_status* status) {
  if (context == nullptr || response == nullptr) return 1;
  if (response->buffer == nullptr || response->buffer_size == 0) {
    char method[16];
    error_text_set(context->error, "buffer_data_prepare method '%s' buffer is %p size is %ld",
                   method_label(status, method, sizeof method),
                   static_cast<const void*>(response->buffer),
                   static_cast<long>(response->buffer_size));
    return 1;
  }
  response->content_length = response->buffer_size;
  return 0;
}

// The first call yields the whole buffer and sets source_state to 1. Every later call yields
// nullptr with length 0, which send_response treats as an early end if bytes are still owed.
int buffer_data_reader(request_context* context, api_response* response, const char** data,
                       uint32_t* length) {
  if (context == nullptr || response == nullptr || data == nullptr || length == nullptr) return 1;
  if (response->source_state == 0) {
    *data = response->buffer;
    *length = response->buffer_size;
    response->source_state = 1;
  } else {
    *data = nullptr;
    *length = 0;
  }
  return 0;
}

// Returns nullptr when there is no Origin header or its value, taken with the header's length, is
// not allowed.
const char* allowed_request_origin(const plat_http_request* request) {
  if (request == nullptr) return nullptr;
  uint32_t length = 0;
  const char* origin = plat_http_find_header(request, "Origin", &length);
  if (origin == nullptr || !origin_allowed(std::string_view(origin, length))) return nullptr;
  return origin;
}

// Always sends status 200 with up to four headers, the first body piece as the body, and decimal
// Content-Length, which fits in 16 bytes since a uint32 has at most 10 digits. A null content type
// is sent empty.
uint32_t send_response_header(uint32_t content_length, const char* content_type,
                              const plat_http_request* request, plat_http_queue queue,
                              const char* first_piece, uint32_t first_length, bool more_data,
                              uint32_t* bytes_sent) {
  char length_text[16];
  std::snprintf(length_text, sizeof length_text, "%u", content_length);
  plat_http_header_line headers[4];
  size_t count = 0;
  headers[count++] = {"Content-Type", content_type != nullptr ? content_type : ""};
  headers[count++] = {"Content-Length", length_text};
  if (const char* origin = allowed_request_origin(request); origin != nullptr)
    headers[count++] = {"Access-Control-Allow-Origin", origin};
  // An answer in pieces ends the connection with its last piece: the client is told so at once,
  // so that it sends nothing more on a connection that is about to close.
  if (more_data) headers[count++] = {"Connection", "close"};
  // A null first piece becomes an empty body piece whatever first_length says.
  std::string_view piece(first_piece != nullptr ? first_piece : "",
                         first_piece != nullptr ? first_length : 0);
  plat_http_response head;
  head.status = 200;
  head.reason = "OK";
  head.headers = std::span<const plat_http_header_line>(headers, count);
  head.body = std::span<const std::string_view>(&piece, 1);
  uint32_t sent = 0;
  // The pieces of a body are small (a data source's chunk): the server sends them in large writes.
  uint32_t rc = plat_http_send_response(
      queue, request->request_id,
      more_data ? PLAT_HTTP_SEND_MORE_DATA | PLAT_HTTP_SEND_BUFFER_DATA : 0, head, &sent);
  if (bytes_sent != nullptr) *bytes_sent = sent;
  return rc;
}

// Sends the status with no body. A 204 gets no Content-Length. A null request sends nothing and
// records PLAT_ERR_INVALID_PARAMETER. The log text falls back to reason when it is null or empty.
void send_error_response(http_log_record* record, const plat_http_request* request,
                         const char* reason, plat_http_queue queue, int status_code,
                         const char* log_text) {
  plat_http_header_line headers[2];
  size_t count = 0;
  // A bare answer has no body; saying so keeps the connection usable for the next request.
  if (status_code != 204) headers[count++] = {"Content-Length", "0"};
  if (const char* origin = allowed_request_origin(request); origin != nullptr)
    headers[count++] = {"Access-Control-Allow-Origin", origin};
  plat_http_response head;
  head.status = static_cast<uint16_t>(status_code);
  head.reason = reason;
  head.headers = std::span<const plat_http_header_line>(headers, count);
  uint32_t sent = 0;
  uint32_t rc = request != nullptr
                    ? plat_http_send_response(queue, request->request_id, 0, head, &sent)
                    : PLAT_ERR_INVALID_PARAMETER;
  // Without a record the answer is sent but nothing is logged.
  if (record == nullptr) return;
  record->win_status = rc;
  http_log_set_field(record->log_data,
                     log_text != nullptr && log_text[0] != '\0' ? log_text : reason);
  write_http_log(record, request, status_code);
}

// The three early failures (missing source, prepare failing, first read failing) answer 500 and
// return 0. Only a failure of the main send, or a source yielding too much or too little, returns
// non-zero, and then the request is cancelled.
uint32_t send_response(api_response* response, plat_http_queue queue,
                       const plat_http_request* request, http_log_record* record,
                       request_context* context, const request_status* status) {
  int method = status != nullptr ? status->method : 0;
  http_log_set_field(record->content_type, response->content_type);
  record->request_status = status_character(status);
  const data_source& source = response->source;
  if (source.prepare == nullptr || source.read == nullptr) {
    char text[ERROR_TEXT_SIZE];
    error_text_set(text, "method %d prepare/read of response is null", method);
    write_error_log("http", "send_response", text);
    send_error_response(record, request, "Internal Error", queue, 500,
                        "data source prepare or read is null");
    return 0;
  }
  // prepare takes a non-const status, so the const is cast away.
  if (source.prepare(context, response, const_cast<request_status*>(status)) != 0) {
    write_error_log("http", "send_response", context->error);
    send_error_response(record, request, "Internal Error", queue, 500, "source prepare error");
    return 0;
  }
  const uint32_t total = response->content_length;
  // This is the announced length, recorded before anything is sent.
  record->bytes_sent = total;
  if (std::strcmp(response->content_type, "application/json") == 0 ||
      std::strcmp(response->content_type, "text/plain") == 0)
    write_debug_log("http", "response", response_json_text(response));

  const char* piece = nullptr;
  uint32_t length = 0;
  if (source.read(context, response, &piece, &length) != 0) {
    write_error_log("http", "send_response", context->error);
    send_error_response(record, request, "Internal Error", queue, 500, "source read error");
    return 0;
  }
  // A source that yields more than it announced would corrupt the connection's next answer.
  uint32_t rc = 0;
  // handed counts bytes read from the source, including an overrunning piece that is never sent.
  // It is 64-bit, so sums of uint32 pieces cannot wrap.
  uint64_t handed = length;
  // If the first piece is already longer than the total, no header goes out and rc becomes
  // PLAT_ERR_INVALID_DATA below.
  bool overrun = length > total;
  if (!overrun) {
    uint32_t sent = 0;
    // Example: with total 1000 and a first piece of 400, the header goes out with more_data. The
    // loop then reads 600, handed reaches 1000, and that piece is sent with the disconnect flag.
    // The JSON source's single piece equals the total, so the loop never runs.
    rc = send_response_header(total, response->content_type, request, queue, piece, length,
                              length < total, &sent);
  }
  while (rc == 0 && !overrun && handed < total) {
    if (source.read(context, response, &piece, &length) != 0) {
      // The source's reason, as for a first piece; the line below says how much went out.
      write_error_log("http", "send_response", context->error);
      rc = PLAT_ERR_READ_FAULT;
      break;
    }
    // A source that ends early would leave the client waiting for bytes that never come.
    if (length == 0) {
      rc = PLAT_ERR_HANDLE_EOF;
      break;
    }
    handed += length;
    if (handed > total) {
      overrun = true;
      break;
    }
    std::string_view view(piece, length);
    uint32_t sent = 0;
    rc =
        plat_http_send_body(queue, request->request_id,
                            handed == total ? PLAT_HTTP_SEND_DISCONNECT
                                            : PLAT_HTTP_SEND_MORE_DATA | PLAT_HTTP_SEND_BUFFER_DATA,
                            std::span<const std::string_view>(&view, 1), &sent);
  }
  // An overrun maps to PLAT_ERR_INVALID_DATA only when no send error came first.
  if (overrun && rc == 0) rc = PLAT_ERR_INVALID_DATA;
  record->win_status = rc;
  if (rc != 0) {
    char text[ERROR_TEXT_SIZE];
    error_text_set(
        text, "method %d send_response %ld error after sending %ld bytes of total %ld bytes",
        method, static_cast<long>(rc), static_cast<long>(handed), static_cast<long>(total));
    write_error_log("http", "send_response", text);
    http_log_set_field(record->log_data, text);
    plat_http_cancel_request(queue, request->request_id);
  }
  // After cancelling, the access log records 500 whatever status line already went out.
  write_http_log(record, request, rc == 0 ? 200 : 500);
  return rc;
}
