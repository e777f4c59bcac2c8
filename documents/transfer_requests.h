// The requests that move documents over HTTP, both served on the request processor through the
// transfer engine: output/upload sends a finished output (PUT body, simple POST body, or the file
// part of a multipart form) and answers with the server's own body; acquire/download fetches a
// document into a temporary file and hands it to the TWAIN thread, which imports its pages.
#pragma once

#include "documents/file_import.h"
#include "documents/http_transfer.h"
#include "platform/types.h"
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

struct download_acquire_request {
  char* url;
  char* method;  // "get" or "post"
  int32_t multi_part;
  int32_t part_count;
  key_value_map* parts;
  key_value_map headers;
  char* query_string;
  key_value_map options;
  char* appref;
  pdf_options pdf;
};

// What a successful download hands to the TWAIN thread (window message 1027): a heap record
// that process_download_acquire_task or free_download_acquire_task frees, deleting the file.
struct download_acquire_task {
  plat_handle file;  // the temporary file; nullptr once closed for the import
  char* file_name;
  plat_handle claim;  // claims the temporary file until its name is gone
  char* appref;       // nullptr when the request had none
  pdf_options pdf;
};

inline constexpr int UPLOAD_MEMBER_COUNT = 9;
inline constexpr int DOWNLOAD_MEMBER_COUNT = 9;
inline constexpr int TRANSFER_PARTS_MAX = 100;
extern const request_member UPLOAD_MEMBERS[UPLOAD_MEMBER_COUNT];
extern const request_member DOWNLOAD_MEMBERS[DOWNLOAD_MEMBER_COUNT];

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

// Whole-request check of acquire/download (trims url, method, query_string and header names): 0,
// or 4 with the refusal.
int download_request_checker(const char* request, const void* source, int is_json, void* structure,
                             int unused, char* error);
// acquire/download: downloads into a temporary file, answers, and on a 200 posts the import to
// the TWAIN thread. 0 answered; else the failure with its text (the file is gone).
int download_request(request_context* context, void* request, request_status* status,
                     api_response* response);
// On the TWAIN thread, inside an acquisition session: imports the file's pages (a TIFF split into
// its pages, anything else by the image or PDF roads), posts the completed event and frees the
// task with its file. The import's result, a failed page counting as 0.
int process_download_acquire_task(download_acquire_task* task, char* error);
// Closes and deletes the file and frees the record.
void free_download_acquire_task(download_acquire_task* task);

void http_download_progress(int64_t total_down, int64_t now_down, int64_t total_up, int64_t now_up,
                            curl_http_task* task);
void http_download_complete(int success, curl_http_task* task);
// The success answer of a download: "content-type" (when the server sent one) and
// "content-length" (the Content-Length, or the bytes received).
void http_download_response(const curl_http_response* answer, api_response* api,
                            request_status* status);
