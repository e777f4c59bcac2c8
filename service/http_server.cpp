/*
 * Runs the HTTP side of the service. initialise_http registers the URLs on a platform request
 * queue and starts a listener thread and a processor thread, each signalling readiness through
 * hReady. The listener receives each request, refuses it at the first failed check, and reads its
 * query string or body. It then waits for hRequestProcessorFree, puts the buffer and data into the
 * single shared slot and sets hHaveRequest, leaving them to the processor thread. terminate_http
 * stops the processor, shuts the queue so that the listener's receive ends, and frees a slot
 * nobody took. redacted_request_data masks secret members and URL user information before request
 * data reaches the debug log.
 */
#include "service/http_server.h"

#include "platform/error_text.h"
#include "platform/sync.h"
#include "platform/threads.h"
#include "platform/url_split.h"
#include "service/json/json_parser.h"
#include "service/origins.h"
#include "service/query_string.h"
#include "service/request_context.h"
#include "service/request_processor.h"
#include "service/routes.h"
#include "service/test_settings.h"
#include "service/winmain.h"

#include <strings.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

// A receive buffer is a number of 1024-byte units plus 472 bytes. The first has 16 units,
// 16*1024+472 = 16856 bytes. Each receive that finds the buffer too small doubles the units, to
// 33240 bytes and so on, and later buffers keep the grown size.
constexpr uint32_t k_receive_buffer_unit = 1024;
constexpr uint32_t k_receive_buffer_extra = 472;
constexpr uint32_t k_receive_buffer_first_units = 16;
constexpr uint32_t k_listener_stop_wait_ms = 2000;

plat_http_queue server_queue = nullptr;
char server_base_path[HTTP_BASE_PATH_SIZE];
plat_handle hStopProcessing = nullptr;
// Set after stop_request_processing has waited on the processor, so the call that terminate_http
// makes does not wait a second time; terminate_http clears it again.
bool processor_stopped = false;
plat_handle hRequestProcessorFree = nullptr;
plat_handle hHaveRequest = nullptr;
plat_handle hTwainProcessingDone = nullptr;
plat_handle hReady = nullptr;
// The only handoff between the two threads, one request at a time. The listener fills it only
// after hRequestProcessorFree is signalled.
request_handoff slot{};
listener_params listener_args{};
processor_params processor_args{};

bool valid_handle(plat_handle handle) { return handle != nullptr; }

bool check_init_data(char* error, const http_init_data* data) {
  if (!valid_handle(data->h_start)) {
    error_text_set(error, "data->h_start == NULL || data->h_start == INVALID_HANDLE_VALUE");
    return false;
  }
  if (data->urls == nullptr || data->url_count <= 0 || data->base_path == nullptr) {
    error_text_set(error, "data->urls == NULL || data->num_urls <= 0 || data->base_url == NULL");
    return false;
  }
  // The copy into server_base_path needs room for its terminator, so a length equal to
  // HTTP_BASE_PATH_SIZE is refused.
  size_t length = std::strlen(data->base_path);
  if (length >= HTTP_BASE_PATH_SIZE) {
    error_text_set(
        error, "check_init_data base_url %s len %d will not fit in internal variable of size %d",
        data->base_path, static_cast<int>(length), static_cast<int>(HTTP_BASE_PATH_SIZE));
    return false;
  }
  return true;
}

void close_one(plat_handle& handle) {
  if (handle != nullptr) plat_close_handle(handle);
  handle = nullptr;
}

int create_http_events(char* error) {
  struct row {
    plat_handle* handle;
    bool manual;
    bool initial;
    const char* text;
  };
  // hStopProcessing is manual-reset and stays set once set, so every later wait on it, in either
  // thread, sees it. hRequestProcessorFree starts set so that the first request needs no wait. The
  // other events are auto-reset and start clear.
  const row rows[] = {
      {&hStopProcessing, true, false, "create_events creating _hStopProcessing event (%ld) %s"},
      {&hRequestProcessorFree, false, true,
       "create_events error creating _hRequestProcessorFree event (%ld) %s"},
      {&hHaveRequest, false, false, "create_events error creating _hHaveRequest event (%ld) %s"},
      {&hTwainProcessingDone, false, false,
       "create_events error creating _hTwainProcessingDone event (%ld) %s"},
  };
  // Stops at the first failure; handles already created stay in their globals for
  // close_http_events to close.
  for (const row& r : rows) {
    *r.handle = plat_event_create(r.manual, r.initial);
    if (*r.handle == nullptr) {
      uint32_t code = plat_last_error();
      error_text_set(error, r.text, static_cast<long>(code), system_error_text(code));
      return 1;
    }
  }
  return 0;
}

void close_http_events(http_init_data* data) {
  close_one(data->listener_thread);
  close_one(data->processor_thread);
  close_one(hStopProcessing);
  close_one(hRequestProcessorFree);
  close_one(hHaveRequest);
  close_one(hTwainProcessingDone);
}

void terminate_http_server(plat_http_queue queue, http_init_data* data) {
  if (queue != nullptr) {
    // Only the URLs counted as registered are removed, so after a failed add in init_http_server
    // only the earlier ones are removed.
    for (int i = 0; i < data->registered_count; ++i)
      plat_http_remove_url(queue, data->urls[i].c_str());
    plat_http_close_queue(queue);
    plat_http_terminate(PLAT_HTTP_INITIALISE_SERVER);
  }
  data->registered_count = 0;
}

plat_http_queue init_http_server(http_init_data* data, char* error) {
  if (uint32_t rc = plat_http_initialise(PLAT_HTTP_INITIALISE_SERVER); rc != 0) {
    error_text_set(error, "init_http_server HttpInitialize error %lu",
                   static_cast<unsigned long>(rc));
    return nullptr;
  }
  plat_http_queue queue = nullptr;
  if (uint32_t rc = plat_http_create_queue(&queue); rc != 0) {
    error_text_set(error, "init_http-server HttpCreateHttpHandle error %lu",
                   static_cast<unsigned long>(rc));
    plat_http_terminate(PLAT_HTTP_INITIALISE_SERVER);
    return nullptr;
  }
  data->registered_count = 0;
  // registered_count grows with each successful add, which terminate_http_server relies on when it
  // undoes a partial registration.
  for (int i = 0; i < data->url_count; ++i) {
    if (uint32_t rc = plat_http_add_url(queue, data->urls[i].c_str()); rc != 0) {
      error_text_set(error, "init_http-server HttpAddUrl error %lu at index %d url %s",
                     static_cast<unsigned long>(rc), i, data->urls[i].c_str());
      terminate_http_server(queue, data);
      return nullptr;
    }
    ++data->registered_count;
  }
  return queue;
}

// Starts a server thread and waits until it says it is ready or ends.
bool start_server_thread(plat_thread_proc proc, void* params, const char* params_error,
                         const char* create_text, const char* ended_text, const char* wait_text,
                         plat_handle* thread, char* error) {
  *thread = plat_thread_start(proc, params, nullptr);
  if (*thread == nullptr) {
    uint32_t code = plat_last_error();
    error_text_set(error, "%s (%ld) %s", create_text, static_cast<long>(code),
                   system_error_text(code));
    return false;
  }
  // The thread handle comes first. If the thread ends before setting hReady, its own error text is
  // appended to the message; any other result is a failed wait, and the thread is abandoned.
  plat_handle waits[] = {*thread, hReady};
  uint32_t r = plat_wait_any(waits, PLAT_INFINITE);
  if (r == PLAT_WAIT_OBJECT_0 + 1) return true;
  if (r == PLAT_WAIT_OBJECT_0) {
    error_text_set(error, "%s%s", ended_text, params_error);
  } else {
    error_text_set(error, wait_text, static_cast<int>(r));
    size_t used = std::strlen(error);
    std::snprintf(error + used, ERROR_TEXT_SIZE - used, "%s", params_error);
    plat_thread_abandon(*thread);
  }
  close_one(*thread);
  return false;
}

// Waits for a server thread to end, giving up on it after the wait.
void stop_server_thread(plat_handle thread, uint32_t wait_ms) {
  if (thread != nullptr && plat_wait_one(thread, wait_ms) != PLAT_WAIT_OBJECT_0)
    plat_thread_abandon(thread);
}

// Frees the handed-over query text or body and the receive buffer, then clears the slot so that no
// pointer is freed twice.
void free_slot() {
  std::free(slot.data);
  std::free(slot.request_buffer);
  slot = request_handoff{};
}

const char* header_value(const plat_http_request* request, const char* name, uint32_t* length) {
  return plat_http_find_header(request, name, length);
}

void send_preflight_response(plat_http_queue queue, const plat_http_request* request,
                             http_log_record* record) {
  // A preflight without Origin gets 403. When Origin is present, the listener has already checked
  // it against the allowed origins, so echoing it back grants only an allowed origin.
  uint32_t length = 0;
  const char* origin = header_value(request, "Origin", &length);
  if (origin == nullptr) {
    send_error_response(record, request, "Forbidden Origin Missing", queue, 403,
                        "Missing Origin Header");
    return;
  }
  // Max-Age 86400 lets the browser cache this answer for a day.
  const plat_http_header_line headers[] = {
      {"Access-Control-Allow-Origin", std::string_view(origin, length)},
      {"Access-Control-Allow-Methods", "OPTIONS, GET, POST"},
      {"Access-Control-Allow-Headers", "Content-Type, x-quillscan-token"},
      {"Access-Control-Max-Age", "86400"},
  };
  plat_http_response head;
  head.status = 204;
  head.reason = "No Content";
  head.headers = headers;
  uint32_t sent = 0;
  // The send result is kept in the log record, and the log entry is written whatever that result
  // is.
  record->win_status = plat_http_send_response(queue, request->request_id, 0, head, &sent);
  write_http_log(record, request, 204);
}

int read_query_string(int* length, const plat_http_request* request, char** text, char* error) {
  *text = nullptr;
  *length = 0;
  // A POST, or a request without a query string, yields no text and success.
  if (request->verb == plat_http_verb::post || request->query == nullptr ||
      request->query_length == 0)
    return 0;
  // The copy gets a terminator so it can be parsed as a C string; 2 marks an allocation failure.
  auto* copy = static_cast<char*>(std::malloc(request->query_length + 1));
  if (copy == nullptr) {
    error_text_set(error, "read_query_string error allocating %d bytes",
                   static_cast<int>(request->query_length + 1));
    return 2;
  }
  std::memcpy(copy, request->query, request->query_length);
  copy[request->query_length] = '\0';
  *text = copy;
  *length = static_cast<int>(request->query_length);
  return 0;
}

int read_posted_entity(const plat_http_request* request, plat_http_queue queue, char** text,
                       int* length, char* error) {
  *text = nullptr;
  *length = 0;
  const plat_http_known_header& header =
      request->known[static_cast<uint32_t>(plat_http_header::content_length)];
  // A GET, a missing Content-Length, or one that is 0 or not a number (strtoul then gives 0) means
  // no body, which counts as success.
  if (request->verb == plat_http_verb::get || header.value == nullptr) return 0;
  unsigned long expected = std::strtoul(header.value, nullptr, 10);
  if (expected == 0) return 0;
  // One byte beyond the declared length holds the terminator and also lets an over-long body show
  // itself.
  auto* body = static_cast<char*>(std::malloc(expected + 1));
  if (body == nullptr) {
    error_text_set(error, "read_posted_entity error allocating %lu bytes", expected + 1);
    return 2;
  }
  uint32_t received = 0;
  uint32_t rc = 0;
  // Each receive asks for the room still left. With Content-Length 10 and 11 bytes sent, received
  // reaches 11, the loop ends, and the length check below refuses the body.
  while (received <= expected) {
    uint32_t got = 0;
    rc = plat_http_receive_body(queue, request->request_id, PLAT_HTTP_RECEIVE_FILL_BUFFER,
                                body + received, static_cast<uint32_t>(expected + 1 - received),
                                &got);
    received += got;
    if (rc != 0 || got == 0) break;
  }
  // End of file is the normal end of a body, not an error.
  if (rc != 0 && rc != PLAT_ERR_HANDLE_EOF) {
    error_text_set(error, "read_posted_entity HttpReceiveRequestEntityBody error %u", rc);
    std::free(body);
    return 1;
  }
  if (received != expected) {
    error_text_set(error, "read_posted_entity expected %u bytes received %u bytes",
                   static_cast<unsigned>(expected), received);
    std::free(body);
    return 1;
  }
  body[expected] = '\0';
  *text = body;
  *length = static_cast<int>(expected);
  return 0;
}

// The route path below the base path, or none when the path does not begin with it.
const char* route_path_of(const plat_http_request* request) {
  // With base path "/api", the path "/api/scan" gives "/scan"; "/other" gives null, which the
  // listener answers with 404.
  size_t base = std::strlen(server_base_path);
  if (request->path == nullptr || std::strncmp(request->path, server_base_path, base) != 0)
    return nullptr;
  return request->path + base;
}

uint32_t receive_next(plat_http_queue queue, void** buffer, uint32_t* units, char* error) {
  plat_http_request_id id = 0;
  for (;;) {
    uint32_t size = *units * k_receive_buffer_unit + k_receive_buffer_extra;
    std::memset(*buffer, 0, size);
    uint32_t used = 0;
    // The first attempt uses request id 0. After PLAT_ERR_MORE_DATA, the id of the waiting request
    // is read from the start of the too-small buffer, so the retry fetches that same request into
    // a buffer of twice the units.
    uint32_t rc = plat_http_receive_request(queue, id, *buffer, size, &used);
    if (rc != PLAT_ERR_MORE_DATA) return rc;
    if (size >= sizeof(plat_http_request_id)) std::memcpy(&id, *buffer, sizeof id);
    *units *= 2;
    uint32_t grown = *units * k_receive_buffer_unit + k_receive_buffer_extra;
    std::free(*buffer);
    *buffer = std::malloc(grown);
    // On allocation failure *buffer is null. The listener, seeing PLAT_ERR_NOT_ENOUGH_MEMORY with
    // a null buffer, ends with 2.
    if (*buffer == nullptr) {
      error_text_set(error, "process_requests error allocating %u bytes", grown);
      return PLAT_ERR_NOT_ENOUGH_MEMORY;
    }
  }
}

// Refuses the request when a rule says so: true when it was answered.
bool refuse(http_log_record* record, const plat_http_request* request, plat_http_queue queue,
            int status, const char* reason, const char* log_text = nullptr) {
  send_error_response(record, request, reason, queue, status, log_text);
  return true;
}

}  // namespace

// Gives lengths in bytes without a terminator; -1 for null arguments or for an absent header other
// than the two entity headers.
int get_header_length(const char* name, const plat_http_request* request) {
  if (name == nullptr || request == nullptr) return -1;
  uint32_t length = 0;
  const char* value = header_value(request, name, &length);
  if (value == nullptr) {
    // The known entity headers count as present and empty.
    if (strcasecmp(name, "Content-Length") == 0 || strcasecmp(name, "Content-Type") == 0) return 0;
    return -1;
  }
  return static_cast<int>(length);
}

int get_header_value(const char* name, char* buffer, int size, const plat_http_request* request) {
  if (name == nullptr || buffer == nullptr || request == nullptr || size <= 0) return -1;
  uint32_t length = 0;
  const char* value = header_value(request, name, &length);
  // Absent or empty values fail, and so does a value without room for its terminator: with size
  // 10, at most 9 bytes are copied.
  if (value == nullptr || length == 0 || length >= static_cast<uint32_t>(size)) return -1;
  std::memcpy(buffer, value, length);
  buffer[length] = '\0';
  return 0;
}

bool check_transfer_encoding(const plat_http_request* request) {
  // Only requests that may carry a body are checked. An absent value or "identity" passes; any
  // other coding, such as chunked, gets 411 from the listener.
  if (request->verb == plat_http_verb::get) return true;
  const plat_http_known_header& header =
      request->known[static_cast<uint32_t>(plat_http_header::transfer_encoding)];
  return header.value == nullptr || strcasecmp(header.value, "identity") == 0;
}

bool check_content_length(const plat_http_request* request, int method) {
  if (request->verb == plat_http_verb::get) return true;
  const plat_http_known_header& header =
      request->known[static_cast<uint32_t>(plat_http_header::content_length)];
  if (header.value == nullptr) return true;
  char* end = nullptr;
  // A value with no number in it fails, as does one above route_max_body_size for the method; the
  // listener answers both with 413.
  unsigned long long value = std::strtoull(header.value, &end, 10);
  return end != header.value && value <= route_max_body_size(method);
}

uint32_t http_listener(void* raw) {
  auto* params = static_cast<listener_params*>(raw);
  // Ready is signalled before the wait for start, so initialise_http can return while the listener
  // waits for h_start. A stop seen first ends the thread with 0 before any receive.
  plat_event_set(params->hReady);
  plat_handle start_waits[] = {params->hStopProcessing, params->hStart};
  if (plat_wait_any(start_waits, PLAT_INFINITE) != PLAT_WAIT_OBJECT_0 + 1) return 0;

  uint32_t units = k_receive_buffer_first_units;
  void* buffer = std::malloc(units * k_receive_buffer_unit + k_receive_buffer_extra);
  if (buffer == nullptr) {
    error_text_set(params->error, "process_requests error allocating buffer size %d",
                   static_cast<int>(units * k_receive_buffer_unit + k_receive_buffer_extra));
    return 2;
  }
  for (;;) {
    uint32_t rc = receive_next(params->queue, &buffer, &units, params->error);
    // A failed buffer growth leaves buffer null, so there is nothing to free.
    if (rc == PLAT_ERR_NOT_ENOUGH_MEMORY && buffer == nullptr) return 2;
    // An aborted receive is how the queue shutdown in terminate_http ends this loop.
    if (rc == PLAT_ERR_OPERATION_ABORTED) {
      std::free(buffer);
      return 0;
    }
    if (rc != 0) {
      uint32_t code = plat_last_error();
      error_text_set(
          params->error,
          "process_requests error %u returned by HttpReceiveHttpRequest last error (%ld) %s", rc,
          static_cast<long>(code), system_error_text(code));
      log_error_line("http", "http_listener", params->error);
      std::free(buffer);
      return 1;
    }
    const auto* request = static_cast<const plat_http_request*>(buffer);
    http_log_record record;
    http_log_start(&record);
    const char* route_path = route_path_of(request);
    // The log shows the path below the base path when there is one, otherwise the whole path.
    http_log_set_field(record.uri, route_path != nullptr
                                       ? route_path
                                       : (request->path != nullptr ? request->path : ""));

    int method = METHOD_NONE;
    uint32_t origin_length = 0;
    const char* origin = header_value(request, "Origin", &origin_length);
    // The checks run in this order, and the first that fails answers the request. Once a stop has
    // been requested, every request is refused with 503.
    if (plat_wait_one(params->hStopProcessing, 0) == PLAT_WAIT_OBJECT_0) {
      refuse(&record, request, params->queue, 503, "Service Unavailable", "Stopping Processing");
      continue;
    }
    // The route lookup also gives the method number that the later checks use and that is handed
    // to the processor.
    if (route_path == nullptr || lookup_route(route_path, request->verb, &method) != 0) {
      refuse(&record, request, params->queue, 404, "Not Found");
      continue;
    }
    // A page of an origin the service does not answer to gets nothing, whatever it asks.
    if (origin != nullptr && !origin_allowed(std::string_view(origin, origin_length))) {
      refuse(&record, request, params->queue, 403, "Forbidden Origin Not Allowed");
      continue;
    }
    // Preflights are answered after the route and origin checks but before the verb check, which
    // would refuse OPTIONS with 501.
    if (request->verb == plat_http_verb::options) {
      send_preflight_response(params->queue, request, &record);
      continue;
    }
    if (request->verb != plat_http_verb::get && request->verb != plat_http_verb::post) {
      refuse(&record, request, params->queue, 501, "Not Implemented");
      continue;
    }
    // Only the info route may be called without an Origin header.
    if (origin == nullptr && method != METHOD_INFO) {
      refuse(&record, request, params->queue, 403, "Forbidden Origin Missing");
      continue;
    }
    if (!check_transfer_encoding(request)) {
      refuse(&record, request, params->queue, 411, "Length Required");
      continue;
    }
    if (!check_content_length(request, method)) {
      refuse(&record, request, params->queue, 413, "Request Entity Too Large");
      continue;
    }
    // The validator reads headers through the two callbacks above and writes its reason into
    // params->error; the client sees only 403.
    if (quillscan_validate_headers(method, get_header_length, get_header_value, request,
                                   params->error) != 0) {
      refuse(&record, request, params->queue, 403, "Forbidden");
      continue;
    }
    char* data = nullptr;
    int data_length = 0;
    if (request->verb == plat_http_verb::get) {
      if (read_query_string(&data_length, request, &data, params->error) != 0) {
        log_error_line("http", "http_listener", params->error);
        refuse(&record, request, params->queue, 500, "Internal Error",
               "Error reading query string");
        continue;
      }
    } else if (read_posted_entity(request, params->queue, &data, &data_length, params->error) !=
               0) {
      log_error_line("http", "http_listener", params->error);
      refuse(&record, request, params->queue, 500, "Internal Error", "Error reading posted data");
      continue;
    }
    record.bytes_received = static_cast<uint32_t>(data_length);

    // Waits for the processor to finish its previous request, for at most
    // long_wait_ms(PROCESSOR_WAIT_MS). A timeout or a stop gives 503 and any other result gives
    // 500. In every one of these cases the data read is freed, since it is not handed over.
    plat_handle waits[] = {params->hStopProcessing, params->hRequestProcessorFree};
    uint32_t r = plat_wait_any(waits, long_wait_ms(PROCESSOR_WAIT_MS));
    if (r != PLAT_WAIT_OBJECT_0 + 1) {
      std::free(data);
      if (r == PLAT_WAIT_TIMEOUT)
        refuse(&record, request, params->queue, 503, "Service Unavailable", "WaitObject failed");
      else if (r == PLAT_WAIT_OBJECT_0)
        refuse(&record, request, params->queue, 503, "Service Unavailable", "Stopping service");
      else
        refuse(&record, request, params->queue, 500, "Internal Error", "Request processor busy");
      continue;
    }
    // The logged data goes through redacted_request_data, so secret members and URL user
    // information stay out of the debug log.
    if (debug_logging_on()) {
      write_debug_log("http", "url", route_path);
      write_debug_log(
          "http", "data",
          redacted_request_data(data, data_length, request->verb == plat_http_verb::get).c_str());
    }
    // From here the slot owns the receive buffer and the data, and the listener takes a fresh
    // buffer for the next request. hHaveRequest is set only after every field is filled. It is set
    // even when the fresh allocation fails, so this request is still handed over before the
    // listener ends with 2.
    request_handoff* handoff = params->slot;
    handoff->request_buffer = buffer;
    handoff->method = method;
    handoff->data = data;
    handoff->data_length = data_length;
    handoff->log_record = record;
    buffer = std::malloc(units * k_receive_buffer_unit + k_receive_buffer_extra);
    plat_event_set(params->hHaveRequest);
    if (buffer == nullptr) {
      error_text_set(params->error, "process_requests error allocating buffer size %d",
                     static_cast<int>(units * k_receive_buffer_unit + k_receive_buffer_extra));
      return 2;
    }
  }
}

int initialise_http(http_init_data* data, char* error) {
  // Without an error buffer nothing is done and 3 is returned; other failures give 1 with a
  // message.
  if (error == nullptr) return 3;
  error[0] = '\0';
  data->registered_count = 0;
  data->listener_thread = nullptr;
  data->processor_thread = nullptr;
  if (!check_init_data(error, data)) return 1;
  std::snprintf(server_base_path, sizeof server_base_path, "%s", data->base_path);
  set_allowed_origins(data->allowed_origins != nullptr ? data->allowed_origins : ORIGINS_DEFAULT);
  slot = request_handoff{};

  // Manual-reset, and used for both thread starts, one after the other.
  hReady = plat_event_create(true, false);
  if (hReady == nullptr) {
    uint32_t code = plat_last_error();
    error_text_set(error, "initialise_http error creating hReady event (%ld) %s",
                   static_cast<long>(code), system_error_text(code));
    return 1;
  }
  // Undoes everything done so far: the events, the readiness event, the registered URLs and the
  // queue. With a null queue only the events are closed.
  auto fail = [&](plat_http_queue queue) {
    close_http_events(data);
    close_one(hReady);
    terminate_http_server(queue, data);
    server_queue = nullptr;
    return 1;
  };
  if (create_http_events(error) != 0) return fail(nullptr);
  plat_http_queue queue = init_http_server(data, error);
  if (queue == nullptr) return fail(nullptr);
  server_queue = queue;

  // The arguments live in globals because the threads keep pointers to them after this function
  // returns.
  listener_args =
      listener_params{queue,           hReady,        hHaveRequest, hRequestProcessorFree,
                      hStopProcessing, data->h_start, {},           &slot};
  if (!start_server_thread(http_listener, &listener_args, listener_args.error,
                           "initialise_http : error creating listener thread",
                           "initialise_http listener thread failed to init ",
                           "initialise_http error %d waiting for listener init",
                           &data->listener_thread, error))
    return fail(queue);

  // Cleared after the listener's signal so that the wait below sees only the processor's.
  plat_event_reset(hReady);
  processor_args = processor_params{
      queue, hReady, hHaveRequest, hRequestProcessorFree, hStopProcessing, hTwainProcessingDone,
      {},    &slot};
  if (!start_server_thread(http_request_processor, &processor_args, processor_args.error,
                           "initialise_http : error creating processor thread",
                           "initialise_http processor thread failed to init ",
                           "initialise_http error %d waiting for processor init",
                           &data->processor_thread, error)) {
    // Stop is set so that the listener, which may still be waiting for start, can end; if it has
    // not ended after 2000 ms it is abandoned.
    plat_event_set(hStopProcessing);
    stop_server_thread(data->listener_thread, k_listener_stop_wait_ms);
    return fail(queue);
  }
  close_one(hReady);
  return 0;
}

void stop_request_processing(http_init_data* data) {
  // Setting the manual-reset stop event makes the listener answer new requests with 503 and
  // releases a listener that is waiting for the processor.
  if (hStopProcessing != nullptr) plat_event_set(hStopProcessing);
  if (!processor_stopped)
    stop_server_thread(data->processor_thread, long_wait_ms(SERVER_THREAD_STOP_WAIT_MS));
  processor_stopped = true;
}

void terminate_http(http_init_data* data) {
  // The order matters. The processor stops first, then shutting the queue aborts the listener's
  // pending receive so it can end, and only then are the URLs removed and the queue closed.
  stop_request_processing(data);
  processor_stopped = false;
  if (server_queue != nullptr) plat_http_shutdown_queue(server_queue);
  stop_server_thread(data->listener_thread, long_wait_ms(SERVER_THREAD_STOP_WAIT_MS));
  terminate_http_server(server_queue, data);
  server_queue = nullptr;
  // A request the processor never took.
  if (plat_wait_one(hHaveRequest, 0) == PLAT_WAIT_OBJECT_0) free_slot();
  close_http_events(data);
  close_one(hReady);
}

plat_http_queue http_request_queue() { return server_queue; }

namespace {

// Whether the text names a secret member in some spelling: a text that cannot be parsed is
// judged by this alone.
bool mentions_secret_member(std::string_view text) {
  // A case-insensitive substring search, so "Headers", "myOptions", or a "url" anywhere together
  // with an "@" all count.
  auto contains = [&](std::string_view word) {
    for (size_t i = 0; i + word.size() <= text.size(); ++i)
      if (strncasecmp(text.data() + i, word.data(), word.size()) == 0) return true;
    return false;
  };
  // A backslash may spell a name in JSON escapes.
  return contains("headers") || contains("options") || text.find('\\') != std::string_view::npos ||
         (contains("url") && contains("@"));
}

bool url_member(const char* name) { return name != nullptr && std::strcmp(name, "url") == 0; }

// A URL whose user information (a password perhaps) must stay out of the logs.
bool url_with_userinfo(const char* name, const char* value) {
  return url_member(name) && value != nullptr && plat_url_without_userinfo(value) != value;
}

const char* string_text(const json_value* value) {
  return value != nullptr && value->kind == json_kind::string && value->u.string != nullptr
             ? value->u.string->text
             : nullptr;
}

// Names are compared as the binder compares them: decoded, exactly.
bool secret_member(const char* name) {
  return name != nullptr &&
         (std::strcmp(name, "headers") == 0 || std::strcmp(name, "options") == 0);
}

const char* member_key(const json_member* member) {
  // A member without key text counts as the empty name, which is never secret.
  return member->key != nullptr && member->key->text != nullptr ? member->key->text : "";
}

bool holds_secret_member(const json_value* value) {
  // Scalars hold nothing. Arrays are searched element by element and objects member by member,
  // with each member's value searched to any depth.
  if (value == nullptr || (value->kind != json_kind::array && value->kind != json_kind::object))
    return false;
  uint32_t count = value->u.container != nullptr ? value->u.container->count : 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (value->kind == json_kind::array) {
      if (holds_secret_member(json_array_element_at(value, i))) return true;
      continue;
    }
    const json_member* member = json_object_member_at(value, i);
    const char* key = member_key(member);
    // A secret name, a url with user information, or either of these inside the member's value is
    // enough.
    if (secret_member(key) || url_with_userinfo(key, string_text(member->value)) ||
        holds_secret_member(member->value))
      return true;
  }
  return false;
}

int append_text(const char* text, void* user) {
  // Output callbacks of the JSON writer, which collect its text in the std::string given as user;
  // 0 means success.
  static_cast<std::string*>(user)->append(text);
  return 0;
}

int append_char(int byte, void* user) {
  static_cast<std::string*>(user)->push_back(static_cast<char>(byte));
  return 0;
}

void write_redacted(const json_value* value, c_to_json_context* json, c_to_json_output* out) {
  switch (value->kind) {
    case json_kind::null_value:
      c_to_json_raw(json, out, "null");
      break;
    case json_kind::true_value:
    case json_kind::false_value:
      c_to_json_bool(json, out, value->kind == json_kind::true_value);
      break;
    case json_kind::integer:
      c_to_json_long(json, out, value->u.integer);
      break;
    case json_kind::real:
      c_to_json_double(json, out, value->u.real);
      break;
    case json_kind::string:
      c_to_json_string(json, out,
                       value->u.string != nullptr && value->u.string->text != nullptr
                           ? value->u.string->text
                           : "");
      break;
    case json_kind::array: {
      c_to_json_begin_array(json, out);
      uint32_t count = value->u.container != nullptr ? value->u.container->count : 0;
      for (uint32_t i = 0; i < count; ++i) {
        c_to_json_element(json, out);
        write_redacted(json_array_element_at(value, i), json, out);
      }
      c_to_json_end_array(json, out);
      break;
    }
    case json_kind::object: {
      c_to_json_begin_object(json, out);
      uint32_t count = value->u.container != nullptr ? value->u.container->count : 0;
      for (uint32_t i = 0; i < count; ++i) {
        const json_member* member = json_object_member_at(value, i);
        const char* key = member_key(member);
        c_to_json_member(json, out, key);
        // A secret member's whole value, even an object or an array, becomes the string "***"; a
        // url with user information keeps the rest of the URL.
        if (secret_member(key))
          c_to_json_string(json, out, "***");
        else if (url_with_userinfo(key, string_text(member->value)))
          c_to_json_string(json, out,
                           plat_url_without_userinfo(string_text(member->value)).c_str());
        else
          write_redacted(member->value, json, out);
      }
      c_to_json_end_object(json, out);
      break;
    }
  }
}

}  // namespace

std::string redacted_request_data(const char* data, int length, bool is_query) {
  // Null data or a length of zero or less gives an empty text.
  if (data == nullptr || length <= 0) return {};
  std::string_view raw(data, static_cast<size_t>(length));
  if (is_query) {
    char* pairs = nullptr;
    int count = 0;
    // A query string that cannot be parsed is logged as "***" only.
    if (parse_http_query_string(data, length, &pairs, &count) != 0) return "***";
    std::string text;
    bool masked = false;
    const char* cursor = pairs;
    // The parser yields count pairs laid out as key, terminator, value, terminator, one after
    // another, and the cursor steps over each pair.
    for (int i = 0; i < count; ++i) {
      const char* key = cursor;
      const char* value = key + std::strlen(key) + 1;
      cursor = value + std::strlen(value) + 1;
      if (!text.empty()) text += '&';
      bool secret = secret_member(key);
      bool userinfo = !secret && url_with_userinfo(key, value);
      masked = masked || secret || userinfo;
      // For example, "a=1&headers=x" becomes "a=1&headers=***".
      text.append(key).append("=").append(secret     ? std::string("***")
                                          : userinfo ? plat_url_without_userinfo(value)
                                                     : std::string(value));
    }
    std::free(pairs);
    // When nothing was masked, the original text is returned unchanged, so only masked queries are
    // logged in rebuilt form.
    return masked ? text : std::string(raw);
  }
  json_allocator allocator;
  json_allocator_init(&allocator);
  int row = 0;
  int column = 0;
  json_value* root = json_parse(&allocator, data, &row, &column);
  // Unparsable JSON is logged as it is, unless its raw text mentions a secret name, a backslash,
  // or url with an @; then only "***" is logged.
  if (root == nullptr) return mentions_secret_member(raw) ? "***" : std::string(raw);
  // JSON without any secret member is logged exactly as received, without being written out again.
  if (!holds_secret_member(root)) {
    json_value_free(&allocator, root);
    return std::string(raw);
  }
  std::string text;
  c_to_json_context json{};
  json.allocator = &allocator;
  c_to_json_output out{};
  out.user = &text;
  out.write_text = append_text;
  out.write_char = append_char;
  out.format = c_to_json_default_format_table();
  out.allocator = &allocator;
  if (c_to_json_init(&json, 16) == 0) {
    write_redacted(root, &json, &out);
    // A writer error could leave a partial text, so "***" replaces it.
    if (json.error != 0) text = "***";
    c_to_json_free(&json);
  } else {
    text = "***";
  }
  c_to_json_output_release(&out);
  json_value_free(&allocator, root);
  return text;
}
