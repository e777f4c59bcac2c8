// The HTTP server of the child: the request queue and its URL registrations, the listener thread
// that receives every request and refuses what cannot be served, and the hand-off of one request
// at a time to the request-processor thread through a single slot guarded by two events.
#pragma once

#include "platform/http_server.h"
#include "platform/types.h"
#include "service/error_text.h"
#include "service/logs.h"

#include <string>

struct http_init_data {
  const std::string* urls;  // the listening URLs
  int url_count;
  int registered_count;   // URLs actually registered, kept for their removal
  const char* base_path;  // "/marlune/"
  plat_handle h_start;    // hStartListening: the listener accepts once it is set
  plat_handle listener_thread;
  plat_handle processor_thread;
  const char* allowed_origins;  // blank-separated; nullptr: the loopback default list
};

inline constexpr size_t HTTP_BASE_PATH_SIZE = 64;
inline constexpr uint32_t PROCESSOR_WAIT_MS = 20000;
inline constexpr uint32_t SERVER_THREAD_STOP_WAIT_MS = 60000;

// The single slot between the listener and the processor.
struct request_handoff {
  void* request_buffer;  // holds the plat_http_request; owned by whoever holds the slot
  int method;
  char* data;  // the decoded query string or the body, NUL-terminated (malloc), or none
  int data_length;
  http_log_record log_record;
};

struct listener_params {
  plat_http_queue queue;
  plat_handle hReady;
  plat_handle hHaveRequest;
  plat_handle hRequestProcessorFree;
  plat_handle hStopProcessing;
  plat_handle hStart;
  char error[ERROR_TEXT_SIZE];
  request_handoff* slot;
};

struct processor_params {
  plat_http_queue queue;
  plat_handle hReady;
  plat_handle hHaveRequest;
  plat_handle hRequestProcessorFree;
  plat_handle hStopProcessing;
  plat_handle hTwainProcessingDone;
  char error[ERROR_TEXT_SIZE];
  request_handoff* slot;
};

// 0, 1, or 3 without an error buffer. The threads' handles are stored in data.
int initialise_http(http_init_data* data, char* error);
// Stops the listener and the processor taking requests (the processor finishes the one in work);
// the queue stays open for the pulse stream's last chunk until terminate_http.
void stop_request_processing(http_init_data* data);
void terminate_http(http_init_data* data);
// The request queue (none while the server is not running).
plat_http_queue http_request_queue();

uint32_t http_listener(void* params);

// The header callbacks of a request context.
int get_header_length(const char* name, const plat_http_request* request);
int get_header_value(const char* name, char* buffer, int size, const plat_http_request* request);
bool check_transfer_encoding(const plat_http_request* request);
bool check_content_length(const plat_http_request* request, int method);
// The request's data as the debug log may show it: the values of "headers" and "options"
// (credentials of transfers) are replaced by "***", the names compared as the binder sees them
// (decoded from JSON or query-string escapes).
std::string redacted_request_data(const char* data, int length, bool is_query);
