// The pulse stream of the current reservation: the buffer of event lines waiting to be sent, its
// lock and events, the builders and posters of every event, the start of the pulse thread, and
// the thread itself, which sends the reserve answer and every later event line as one chunked
// HTTP answer that lasts as long as the reservation.
#pragma once

#include "platform/types.h"
#include "service/http_server.h"
#include "service/logs.h"
#include "service/request_context.h"

#include <cstddef>
#include <cstdint>
#include <string>

inline constexpr size_t PULSE_BUFFER_INITIAL_SIZE = 4096;
inline constexpr size_t PULSE_ERROR_TEXT_SIZE = 256;
inline constexpr int PULSE_INTERVAL_SECONDS = 1;
inline constexpr const char* PULSE_KEEP_ALIVE = "    \n";

// What the pulse thread reads; filled by start_pulse_thread.
struct pulse_thread_params {
  plat_handle hShutdown;
  plat_handle hPulseStarted;
  plat_handle hHaveEventData;
  char** buffer;    // the pulse buffer's text (it may move when it grows)
  size_t* length;   // pending bytes
  int* final_flag;  // the pending text ends the stream
  plat_handle hEventDataLock;
  const char* pulse_data;  // the keep-alive text
  int pulse_interval_seconds;
  void* http_request;  // the reserve request's buffer (a plat_http_request, std::free)
  plat_http_queue queue;
  char error[PULSE_ERROR_TEXT_SIZE];
  uint32_t result;
  http_log_record log_record;
};

// Start-up and shutdown. terminate_pulse first waits (bounded) for a pulse thread still running.
int init_pulse(plat_handle hShutdown, plat_http_queue queue, char* error);
int initialise_pulse_data(char* error);
void terminate_pulse();

// The pulse thread's handle while it runs; otherwise the handle is closed and nullptr returned.
plat_handle pulse_thread_running();
// Whether a stream ended since the last call (found by pulse_thread_running, however short the
// stream was); the flag is cleared.
bool take_pulse_thread_end();
// Waits up to timeout_ms for a pulse thread to end; true when none runs any more.
bool wait_pulse_thread_end(uint32_t timeout_ms);

// Puts the reserve answer (the response's data source) into the buffer as the first chunk and
// starts the thread, which then owns the HTTP request (the request buffer): 0 or a code.
int start_pulse_thread(request_context* context, api_response* response, request_status* status,
                       void* http_request, const http_log_record* record, char* error);

// Appends one event line; false when it was dropped. Once a final event is pending, later events
// are dropped until the next stream starts; so are those of work bound to a reservation that
// ended (bind_thread_events), judged under the buffer's lock against the reservation whose stream
// the buffer feeds.
bool write_to_pulse_buffer(const char* text, int final_flag);

// Work done for a reservation (a scan, an import task) speaks only to that reservation: while the
// calling thread's work is bound to a reservation's token, what it posts is dropped once another
// reservation, or none, holds the service (nobody of it listens any more, and the next
// reservation must not hear of another's work). An empty token unbinds. Returns the binding it
// replaced.
std::string bind_thread_events(std::string token);

// What waits to be sent and whether it ends the stream (debugging and tests).
std::string pulse_pending_text(bool* final_flag = nullptr);

void post_pulse_progress(int method, const char* appref, long total, long bytes);
void post_pulse_transfer_status(int method, const char* appref, const char* error_text);
void post_pulse_status(const request_status* status, int final_flag);
void post_pulse_ui_closed();
void post_pulse_profile(int method, const char* profile, const char* appref, int saved,
                        const char* error_text);
void post_pulse_bye();
void post_pulse_image(int method, const char* appref, const char* file_name, int page,
                      int image_count, int acquired_count);
void post_pulse_unreadable_page(int method, const char* appref, const char* file_name, int page);
void post_pulse_image_error(int method, const char* appref, const char* file_name, int page,
                            const char* error_text);
void post_pulse_max_pages(int method, const char* appref, const char* file_name, int page);
void post_pulse_completed(int method, const char* appref, int image_count, int acquired_count);

// The thread procedure and one chunk of it (length 0: the terminating chunk).
uint32_t http_pulse(void* params);
uint32_t send_pulse_chunk(size_t length, const char* text, pulse_thread_params* params);
