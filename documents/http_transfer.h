// The HTTP transfer engine of output/upload and acquire/download: a request's members become a
// curl_http_task, which runs once, synchronously, through libcurl's easy interface on the thread
// that serves the request. The engine sends a file as a PUT or POST body or as the file part of
// a multipart form, collects the peer's status line, headers and body (a 200 body of a download
// goes straight into the download file), reports progress through the task's progress function,
// and stops at its next callback once the stop event is set.
//
// Everything a task allocates comes from the request's two arenas and dies with the request; the
// libcurl handle, the header list, the mime structure and the callback records live only inside
// curl_http_proc.
#pragma once

#include "documents/curl_options.h"
#include "platform/types.h"
#include "service/key_value_pair.h"
#include "service/mem_cache.h"
#include "service/request_binder.h"

#include <cstddef>
#include <cstdint>

struct api_response;
struct request_status;

enum curl_http_verb : int32_t {
  CURL_VERB_NONE = 0,
  CURL_VERB_GET = 1,
  CURL_VERB_PUT = 2,
  CURL_VERB_MULTIPART_POST = 3,
  CURL_VERB_SIMPLE_POST = 4,
};

inline constexpr int32_t CURL_HTTP_HEADER_CAPACITY = 30;
// A response body kept in memory (any answer but a download's 200) may not pass this.
inline constexpr uint64_t CURL_HTTP_MEMORY_BODY_MAX = uint64_t{1} << 30;
// The first memory buffer holds the announced length + 1, but never more than this.
inline constexpr uint64_t CURL_HTTP_FIRST_BUFFER_MAX = uint64_t{1} << 20;
inline constexpr uint64_t CURL_HTTP_DEFAULT_BUFFER = 10240;

// What a request gives the engine.
struct curl_transfer_params {
  const char* method;  // "get", "put" or "post"
  int32_t multi_part;
  const char* url;
  const char* query_string;  // GET only; none: nullptr
  const char* file_name;     // the file part's remote name
  const char* content_type;  // the file part's (or body's) content type
  const char* field_name;    // the file part's form field
  int32_t part_count;
  const key_value_map* parts;  // one map per additional part ("name", "data", "content-type")
  int32_t header_count;
  const key_value_pair* headers;
  plat_handle body_file;  // none: nullptr
};

// The body of a PUT or a simple POST.
struct curl_http_body {
  const char* content_type;
  int32_t is_file;
  plat_handle file;
  const char* data;
  uint64_t offset;
  uint64_t length;
  uint64_t sent;
};

// One part of a multipart form.
struct curl_http_part {
  int32_t is_file;
  const char* field_name;
  const char* content_type;  // none: nullptr
  const char* file_name;     // none: nullptr
  plat_handle file;
  const char* data;
  uint64_t offset;
  uint64_t length;
  uint64_t sent;
};

// What the peer answered. Every status line (an interim "100 Continue", a redirect that was
// followed, an authentication round) starts the answer afresh.
struct curl_http_response {
  char** headers;  // "name", NUL, value
  int32_t header_count;
  int32_t header_capacity;
  int32_t status;  // 0 no status line yet, -1 one that could not be read
  const char* status_text;
  int64_t content_length;  // the Content-Length, or after the transfer the bytes received
  int32_t content_length_seen;
  int32_t write_to_file;  // set once a 200 body starts into the download file; stays
  plat_handle file;
  char* body;  // NUL-terminated
  uint64_t body_capacity;
  uint64_t body_length;  // bytes received, into memory or the file
  int64_t total_down;
  int64_t now_down;
  int64_t total_up;
  int64_t now_up;
};

struct curl_http_task;
using curl_progress_fn = void (*)(int64_t total_down, int64_t now_down, int64_t total_up,
                                  int64_t now_up, curl_http_task* task);
using curl_completion_fn = void (*)(int success, curl_http_task* task);

struct curl_http_task {
  const char* request_ref;  // names the transfer in messages and events
  const char* url;
  int32_t verb;
  curl_http_body* body;      // verbs 2 and 4
  curl_http_part* elements;  // verb 3
  int32_t element_count;
  int32_t header_count;
  const key_value_pair* headers;
  mem_cache* string_mem;
  mem_cache* other_mem;
  char* error;   // the request's ERROR_TEXT_SIZE buffer
  int32_t mode;  // 1 while an HTTP transfer runs
  curl_http_response response;
  plat_handle download_file;  // receives a 200 body; none: nullptr
  curl_options options;
  curl_progress_fn progress;
  curl_completion_fn completion;
  plat_handle stop;  // auto-reset; set: the transfer ends at its next callback
  int32_t curl_result;
  int64_t last_progress;  // what the progress function posted last
};

// What each libcurl callback is handed.
struct curl_callback_record {
  curl_http_task* task;
  curl_http_body* body;
  curl_http_part* part;
};

// Fills the task from the params (the file part last, with with_file_part). 0; 2 out of memory;
// 3 a missing argument.
int prepare_curl_http_task_params(curl_http_task* task, const curl_transfer_params* params,
                                  int with_file_part, mem_cache* string_mem, mem_cache* other_mem,
                                  char* error, const char* source);
// Runs the transfer: 0 when it ran or was stopped (the outcome is in curl_result and the
// response); 1 no task or error text, or an option libcurl refused; 2 out of memory; 3 an
// invalid task.
int curl_http_proc(curl_http_task* task);

// The value (leading blanks skipped) of the first header of that name, letter case ignored;
// nullptr when absent or empty.
const char* get_response_header(const curl_http_response* response, const char* name);
// The file's size from a seek to its end; the position goes back to the start. -1 on failure.
int64_t get_file_size(plat_handle file);
// Every additional part needs "name" and "data": 0, or 4 with the text naming the part.
int check_addl_parts(const char* request, const key_value_pair* pairs, int32_t pair_count,
                     int part_number, char* error);

// The answers of a transfer, written after the envelope into the response's JSON stream:
// status "failure" with "status_code" and "status_desc"; status "error" with "description";
// status "success" with the envelope only.
void transfer_status_response(const curl_http_response* response, api_response* api,
                              request_status* status);
void transfer_error_response(request_status* status, api_response* api, const char* text);
void transfer_success_response(request_status* status, api_response* api);

// The libcurl callbacks, with a curl_callback_record.
size_t http_header(char* line, size_t size, size_t count, void* record);
size_t write_callback(char* data, size_t size, size_t count, void* record);
size_t put_read(char* buffer, size_t size, size_t count, void* record);
size_t postsimple_read(char* buffer, size_t size, size_t count, void* record);
size_t mime_readfunc(char* buffer, size_t size, size_t count, void* record);
int mime_seekfunc(void* record, int64_t offset, int origin);
// (libcurl itself names a type curl_progress_callback.)
int http_progress_callback(void* record, int64_t total_down, int64_t now_down, int64_t total_up,
                           int64_t now_up);
