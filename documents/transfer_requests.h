// The requests that move documents over HTTP, both served on the request processor through the
// transfer engine: output/upload sends a finished output (PUT body, simple POST body, or the file
// part of a multipart form) and answers with the server's own body; acquire/download fetches a
// document into a temporary file and hands it to the TWAIN thread, which imports its pages.
#pragma once

#include "documents/http_transfer.h"
#include "service/request_binder.h"
#include "service/request_context.h"

#include <cstdint>

struct output_upload_request {
  char* name;
  char* method;  // "put" or "post"
  int32_t multi_part;
  char* url;
  char* filepart_name;
  int32_t addl_part_count;
  key_value_map* addl_parts;
  key_value_map headers;
  key_value_map options;
  char* appref;
};

inline constexpr int UPLOAD_MEMBER_COUNT = 9;
inline constexpr int TRANSFER_PARTS_MAX = 100;
extern const request_member UPLOAD_MEMBERS[UPLOAD_MEMBER_COUNT];

// Whole-request check of output/upload (trims name, url, method, filepart_name and header
// names): 0, or 4 with the refusal.
int uploadoutput_request_checker(const char* request, const void* source, int is_json,
                                 void* structure, int unused, char* error);
// output/upload: 0 answered; else the engine's or the store's failure with its text.
int uploadoutput_request(request_context* context, void* request, request_status* status,
                         api_response* response);

// The progress and completion functions of uploads: pulse events of "output/upload" with the
// appref taken from the task's request_ref.
void http_upload_progress(int64_t total_down, int64_t now_down, int64_t total_up, int64_t now_up,
                          curl_http_task* task);
void http_upload_complete(int success, curl_http_task* task);

// The server's Content-Type as the answer's content type (31 characters): none gives
// "text/plain"; a longer one is cut at its first ";", then "application/octet-stream" when still
// too long; one with a character that has no place in a header is not relayed either.
void fit_content_type(const char* type, char* out, size_t size);
