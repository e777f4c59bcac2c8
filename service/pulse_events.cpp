/*
 * Keeps one shared event buffer that request and TWAIN threads append JSON event lines to, and one
 * pulse thread that streams it to an HTTP client as a chunked body. init_pulse creates the lock
 * and events. start_pulse_thread seeds the buffer with the request's answer, records the stream's
 * owner token and launches http_pulse. That thread sends the header and signals hPulseStarted,
 * then loops: on hHaveEventData it takes and empties the buffer under hEventDataLock and sends it,
 * on a quiet interval it sends the keep-alive text, and on hShutdown or a final event it sends the
 * terminating chunk. Writers bound to an ended or foreign reservation are refused.
 */
#include "service/pulse_events.h"

#include "platform/error_text.h"
#include "platform/sync.h"
#include "platform/threads.h"
#include "service/app_token.h"
#include "service/json/json_allocator.h"
#include "service/json/json_writer.h"
#include "service/request_dispatch.h"
#include "service/response_envelope.h"
#include "service/routes.h"
#include "service/test_settings.h"
#include "service/winmain.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <utility>

namespace {

// A writer, reader or the pulse thread gives up the buffer lock after this long and reports
// failure.
constexpr uint32_t k_event_lock_wait_ms = 1000;
constexpr uint32_t k_start_lock_wait_ms = 200;
// How long a start waits for the thread to send its header and signal hPulseStarted, or to end.
constexpr uint32_t k_pulse_start_wait_ms = 60000;
// How long a new stream or the shutdown waits for the previous pulse thread to end. A thread
// ends within one interval after hShutdown or a final event, or after one failed send.
constexpr uint32_t k_old_thread_wait_ms = 5000;
// Room for the two fixed events, "ui closed" and "bye".
constexpr size_t k_literal_event_size = 128;
// First size of the pulse thread's private copy; take_pending grows it when more is pending.
constexpr size_t k_copy_buffer_size = 4096;
// ERROR_NETWORK_BUSY: the terminating chunk's other sign of a client that went away.
constexpr uint32_t k_network_busy = 54;

// Process-wide state. buffer, length and final_flag reach the pulse thread through pointers in
// params, and are read and written under hEventDataLock while a stream may be running.
struct pulse_state {
  char* buffer = nullptr;
  size_t capacity = 0;
  size_t length = 0;
  // 1 once a final event is pending: later writes are refused until the next stream start clears
  // it.
  int final_flag = 0;
  plat_handle hEventDataLock = nullptr;
  plat_handle hHaveEventData = nullptr;
  plat_handle hPulseStarted = nullptr;
  // The keep-alive text, PULSE_KEEP_ALIVE cut to at most 7 characters, sent after each quiet
  // interval.
  char pulse_data[8] = {};
  // The running pulse thread's handle; read and replaced under thread_lock.
  plat_handle thread = nullptr;
  bool thread_end_unseen = false;  // a stream ended and the TWAIN thread has not acted on it
  plat_handle hShutdown = nullptr;
  plat_http_queue queue = nullptr;
  json_allocator allocator{};
  // Held here so the pointer handed to the thread stays valid after start_pulse_thread returns.
  pulse_thread_params params{};
  // The token of the reservation whose stream the buffer feeds, set as the stream starts; under
  // hEventDataLock, so that an event is judged and written in one step.
  std::string stream_owner;
};

pulse_state state;
// The thread handle is written by the request processor (start) and the TWAIN thread (its end).
std::mutex thread_lock;

// Closes a non-null handle and clears it, so a second call does nothing.
void close_handle(plat_handle& handle) {
  if (handle != nullptr) plat_close_handle(handle);
  handle = nullptr;
}

// Send results taken as a client that went away: the stream ends with result 0, not as an error.
bool client_gone(uint32_t rc) {
  return rc == PLAT_ERR_NETNAME_DELETED || rc == PLAT_ERR_CONNECTION_INVALID;
}

// Builds one event with the two-pass writer: write(ctx, buf) runs once to measure and once to
// write. A heap text (std::free), or nullptr when memory runs out.
template <typename Writer>
char* build_event(Writer&& write) {
  c_to_json_context ctx{};
  ctx.allocator = &state.allocator;
  // An initialisation failure yields nullptr before anything is allocated.
  if (c_to_json_init(&ctx, 8) != 0) return nullptr;
  c_to_json_buffer buf{};
  buf.format = c_to_json_default_format_table();
  c_to_json_format_lengths(&buf);
  char* text = nullptr;
  // Pass 0 has no output buffer and only adds up buf.total; pass 1 allocates that size and writes
  // into it. An error in pass 0 skips pass 1.
  for (int pass = 0; pass < 2 && ctx.error == 0; ++pass) {
    if (pass == 1) {
      text = static_cast<char*>(std::malloc(buf.total));
      if (text == nullptr) break;
      buf.output = text;
    }
    c_to_json_buf_begin(&ctx, &buf);
    c_to_json_buf_begin_object(&ctx, &buf);
    write(&ctx, &buf);
    c_to_json_buf_end_object(&ctx, &buf);
    c_to_json_buf_end(&ctx, &buf);
  }
  int failed = ctx.error;
  c_to_json_free(&ctx);
  // A JSON error or a failed allocation frees any partial text and yields nullptr.
  if (failed != 0 || text == nullptr) {
    std::free(text);
    return nullptr;
  }
  return text;
}

void member_string(c_to_json_context* ctx, c_to_json_buffer* buf, const char* key,
                   const char* value) {
  c_to_json_buf_member(ctx, buf, key);
  c_to_json_buf_string(ctx, buf, value);
}

void member_int(c_to_json_context* ctx, c_to_json_buffer* buf, const char* key, int value) {
  c_to_json_buf_member(ctx, buf, key);
  c_to_json_buf_int(ctx, buf, value);
}

void method_and_appref(c_to_json_context* ctx, c_to_json_buffer* buf, int method,
                       const char* appref) {
  // appref is left out when it is null or empty.
  member_string(ctx, buf, "method", request_method_name(method));
  if (appref != nullptr && appref[0] != '\0') member_string(ctx, buf, "appref", appref);
}

// The reservation the calling thread's work belongs to (bind_thread_events); empty: none.
thread_local std::string bound_reservation;

// Whether what the calling thread posts may reach the current reservation: always, unless its
// work belongs to a reservation that has ended. A first look only: the buffer's owner decides,
// under its lock (write_to_pulse_buffer).
bool speaks_to_its_reservation() {
  return bound_reservation.empty() || bound_reservation == current_app_token();
}

// Renews the last use of the reservation the calling thread's work belongs to: work of a
// reservation that ended never keeps the next one alive.
void renew_reservation() {
  // An unbound thread renews the current token; a bound one renews its own token by name.
  if (bound_reservation.empty())
    pulse_current_token();
  else
    app_token_pulse(bound_reservation.c_str(), false);
}

// Appends a built event, frees it and renews the token's last use when asked.
void post_built(char* text, int final_flag, bool refresh) {
  // A build that failed posts nothing.
  if (text == nullptr) return;
  bool written = write_to_pulse_buffer(text, final_flag);
  std::free(text);
  // Renewal only follows a text that actually entered the buffer.
  if (written && refresh) renew_reservation();
}

// True only while a pulse thread handle is held and the thread has not ended. Progress, transfer
// and status events are skipped without one; the other posts write regardless.
bool thread_reading() {
  std::lock_guard lock(thread_lock);
  return state.thread != nullptr && plat_wait_one(state.thread, 0) == PLAT_WAIT_TIMEOUT;
}

// Shared by the unreadable-page, image-error and max-pages events; page 0 leaves out the page
// member.
void page_error_event(int method, const char* appref, const char* file_name, int page,
                      const char* error_text) {
  post_built(build_event([&](c_to_json_context* ctx, c_to_json_buffer* buf) {
               method_and_appref(ctx, buf, method, appref);
               c_to_json_buf_member(ctx, buf, "data");
               c_to_json_buf_begin_object(ctx, buf);
               member_string(ctx, buf, "filename", file_name);
               if (page != 0) member_int(ctx, buf, "page", page);
               member_string(ctx, buf, "error", error_text);
               c_to_json_buf_end_object(ctx, buf);
             }),
             0, true);
}

}  // namespace

// 0 when ready; 2 when the buffer cannot be allocated; 1 when a handle cannot be created.
int initialise_pulse_data(char* error) {
  std::snprintf(state.pulse_data, sizeof state.pulse_data, "%s", PULSE_KEEP_ALIVE);
  state.buffer = static_cast<char*>(std::malloc(PULSE_BUFFER_INITIAL_SIZE));
  if (state.buffer == nullptr) {
    error_text_set(error, "initialise_pulse_data  error allocating pulse_data_buffer of size %d",
                   static_cast<int>(PULSE_BUFFER_INITIAL_SIZE));
    return 2;
  }
  state.buffer[0] = '\0';
  state.capacity = PULSE_BUFFER_INITIAL_SIZE;
  state.length = 0;
  state.final_flag = 0;
  struct row {
    plat_handle* handle;
    const char* text;
    bool mutex;
  };
  // hEventDataLock is a mutex, and the two others are events; each comes with the text reported
  // when it cannot be made.
  const row rows[] = {
      {&state.hEventDataLock, "initialise_pulse_data  error creating mutex hEventDataLock (%ld) %s",
       true},
      {&state.hHaveEventData, "initialise_pulse_data error creating event hHaveEventData (%ld) %s",
       false},
      {&state.hPulseStarted, "initialise_pulse_data error creating event hPulseStarted (%ld) %s",
       false},
  };
  for (const auto& r : rows) {
    *r.handle = r.mutex ? plat_mutex_create(false) : plat_event_create(false, false);
    if (*r.handle == nullptr) {
      uint32_t code = plat_last_error();
      error_text_set(error, r.text, static_cast<long>(code), system_error_text(code));
      // Frees the buffer and closes the handles already created; with no thread held its wait
      // returns at once.
      terminate_pulse();
      return 1;
    }
  }
  return 0;
}

// hShutdown and queue are kept, not owned: terminate_pulse only forgets them.
int init_pulse(plat_handle hShutdown, plat_http_queue queue, char* error) {
  json_allocator_init(&state.allocator);
  state.hShutdown = hShutdown;
  state.queue = queue;
  return initialise_pulse_data(error);
}

void terminate_pulse() {
  // The thread reads the buffer and the events: it must be gone first.
  wait_pulse_thread_end(k_old_thread_wait_ms);
  {
    std::lock_guard lock(thread_lock);
    close_handle(state.thread);
  }
  close_handle(state.hEventDataLock);
  close_handle(state.hHaveEventData);
  close_handle(state.hPulseStarted);
  // With hEventDataLock cleared, write_to_pulse_buffer refuses at once and pulse_pending_text
  // returns empty text.
  std::free(state.buffer);
  state.buffer = nullptr;
  state.capacity = 0;
  state.length = 0;
  state.final_flag = 0;
  state.hShutdown = nullptr;
  state.queue = nullptr;
}

// The handle while the thread's exit code is still PLAT_STILL_ACTIVE. Otherwise, a failed query
// included, it closes the handle and marks the end unseen, so take_pulse_thread_end reports it
// once.
plat_handle pulse_thread_running() {
  std::lock_guard lock(thread_lock);
  if (state.thread == nullptr) return nullptr;
  uint32_t code = 0;
  if (plat_thread_exit_code(state.thread, &code) && code == PLAT_STILL_ACTIVE) return state.thread;
  close_handle(state.thread);
  state.thread_end_unseen = true;
  return nullptr;
}

// Reads and clears the mark in one step under thread_lock, so each end is taken at most once.
bool take_pulse_thread_end() {
  std::lock_guard lock(thread_lock);
  bool ended = state.thread_end_unseen;
  state.thread_end_unseen = false;
  return ended;
}

// Waits on a duplicate, so the wait holds no thread_lock and the original may be closed meanwhile.
// True at once when no thread is held or the duplicate cannot be made.
bool wait_pulse_thread_end(uint32_t timeout_ms) {
  plat_handle thread = nullptr;
  {
    std::lock_guard lock(thread_lock);
    if (state.thread == nullptr || !plat_duplicate_handle(state.thread, &thread)) return true;
  }
  bool ended = plat_wait_one(thread, timeout_ms) == PLAT_WAIT_OBJECT_0;
  plat_close_handle(thread);
  return ended;
}

// Returns the previous binding so the caller can restore it; an empty token binds to none.
std::string bind_thread_events(std::string token) {
  return std::exchange(bound_reservation, std::move(token));
}

// Appends one event line. False when the text is null or empty, before initialisation, when the
// thread's reservation has ended, when the lock is not won within a second, while a final event is
// pending, for a reservation other than the stream's owner, or when growing fails.
bool write_to_pulse_buffer(const char* text, int final_flag) {
  if (text == nullptr || text[0] == '\0' || state.hEventDataLock == nullptr) return false;
  if (!speaks_to_its_reservation()) return false;
  if (!bound_reservation.empty()) test_hold("bound_event_checked");
  if (plat_wait_one(state.hEventDataLock, k_event_lock_wait_ms) != PLAT_WAIT_OBJECT_0) return false;
  // A pending final event ends the stream; nothing may follow it or take its flag away. Work of
  // a reservation whose stream is not the one this buffer feeds any more is heard by nobody: the
  // look above may have come before a release and a reserve.
  if (state.final_flag != 0 ||
      (!bound_reservation.empty() && bound_reservation != state.stream_owner)) {
    plat_mutex_release(state.hEventDataLock);
    return false;
  }
  size_t text_length = std::strlen(text);
  // Room for the text, a newline that may be added and the terminator.
  size_t need = state.length + text_length + 2;
  if (need > state.capacity) {
    // Doubles the need. Example: length 100 and a 50-byte text need 152, so capacity becomes 304.
    auto* grown = static_cast<char*>(std::realloc(state.buffer, need * 2));
    if (grown == nullptr) {
      plat_mutex_release(state.hEventDataLock);
      write_error_log("apipulse", "write_to_pulse_buffer", "error realloc buffer");
      return false;
    }
    state.buffer = grown;
    state.capacity = need * 2;
  }
  std::memcpy(state.buffer + state.length, text, text_length);
  state.length += text_length;
  // Each event ends in one newline, so the client can split the stream into lines.
  if (text[text_length - 1] != '\n') state.buffer[state.length++] = '\n';
  state.buffer[state.length] = '\0';
  if (debug_logging_on()) write_debug_log("api", "pulse_data", state.buffer);
  // Set inside the same locked step as the text, so the thread never sends a final text without
  // its flag.
  state.final_flag = final_flag != 0 ? 1 : 0;
  plat_mutex_release(state.hEventDataLock);
  // Signalled after the release, so the woken thread can take the lock.
  plat_event_set(state.hHaveEventData);
  return true;
}

// A copy of the pending text without emptying it; empty when uninitialised or the lock is not won.
// final_flag may be null.
std::string pulse_pending_text(bool* final_flag) {
  std::string text;
  if (state.hEventDataLock == nullptr ||
      plat_wait_one(state.hEventDataLock, k_event_lock_wait_ms) != PLAT_WAIT_OBJECT_0)
    return text;
  text.assign(state.buffer, state.length);
  if (final_flag != nullptr) *final_flag = state.final_flag != 0;
  plat_mutex_release(state.hEventDataLock);
  return text;
}

// 0 once the thread has sent its header. Otherwise 1, 3, or the nonzero code of prepare or read,
// with the text written.
int start_pulse_thread(request_context* context, api_response* response, request_status* status,
                       void* http_request, const http_log_record* record, char* error) {
  // One stream at a time: an old thread still sending must end before the buffer is reused.
  if (!wait_pulse_thread_end(k_old_thread_wait_ms)) {
    error_text_set(error, "start_pulse_thread previous pulse thread still running");
    return 1;
  }
  // Clears signals left from the previous stream so they do not wake the new thread.
  plat_event_reset(state.hPulseStarted);
  plat_event_reset(state.hHaveEventData);
  {
    std::lock_guard lock(thread_lock);
    close_handle(state.thread);
    state.thread_end_unseen = false;
  }
  state.params = pulse_thread_params{};

  if (response->source.prepare == nullptr || response->source.read == nullptr) {
    error_text_set(error,
                   "start_pulse_thread response->data_source.prepare == NULL || "
                   "response->data_source.read == NULL");
    return 3;
  }
  if (int rc = response->source.prepare(context, response, status); rc != 0) return rc;
  const char* answer = nullptr;
  uint32_t answer_length = 0;
  if (int rc = response->source.read(context, response, &answer, &answer_length); rc != 0)
    return rc;
  // The answer needs room for its terminator: with capacity 4096 it may be at most 4095 bytes.
  if (answer_length >= state.capacity) {
    error_text_set(error, "start_pulse_thread response_buffer size is %d pulse_data_buffer only %d",
                   static_cast<int>(answer_length), static_cast<int>(state.capacity));
    return 1;
  }
  if (uint32_t r = plat_wait_one(state.hEventDataLock, k_start_lock_wait_ms);
      r != PLAT_WAIT_OBJECT_0) {
    error_text_set(error, "start_pulse_thread could not lock mutex %d", static_cast<int>(r));
    return 1;
  }
  // The answer replaces whatever the buffer held, so events left from an earlier stream are
  // dropped.
  std::memcpy(state.buffer, answer, answer_length);
  state.buffer[answer_length] = '\0';
  state.length = answer_length;
  state.final_flag = 0;
  // The reservation being made: its token is the current one by now.
  state.stream_owner = current_app_token();
  plat_mutex_release(state.hEventDataLock);

  pulse_thread_params& p = state.params;
  p.hShutdown = state.hShutdown;
  p.hPulseStarted = state.hPulseStarted;
  p.hHaveEventData = state.hHaveEventData;
  // Pointers, not values: write_to_pulse_buffer may reallocate the buffer and change its length
  // while the thread runs.
  p.buffer = &state.buffer;
  p.length = &state.length;
  p.final_flag = &state.final_flag;
  p.hEventDataLock = state.hEventDataLock;
  p.pulse_data = state.pulse_data;
  p.pulse_interval_seconds = PULSE_INTERVAL_SECONDS;
  p.http_request = http_request;
  p.queue = state.queue;
  if (record != nullptr) p.log_record = *record;
  // Makes the thread's first wait take the answer at once as the first chunk.
  plat_event_set(state.hHaveEventData);

  plat_handle thread = plat_thread_start(http_pulse, &p, nullptr);
  if (thread == nullptr) {
    uint32_t code = plat_last_error();
    error_text_set(error, "start_pulse_thread creating thread error (%ld) %s",
                   static_cast<long>(code), system_error_text(code));
    return 1;
  }
  plat_handle waits[] = {state.hPulseStarted, thread};
  // Either the thread signals that its header went out, or it ends first.
  uint32_t r = plat_wait_any(waits, k_pulse_start_wait_ms);
  if (r == PLAT_WAIT_OBJECT_0) {
    std::lock_guard lock(thread_lock);
    state.thread = thread;
    return 0;
  }
  // The thread ended before starting its stream: its result is reported and its handle closed
  // here.
  if (r == PLAT_WAIT_OBJECT_0 + 1) {
    error_text_set(error, "pulse_thread_error %d", static_cast<int>(p.result));
  } else {
    // No forced termination here: the thread is left to end on its own, its handle kept so
    // that the next start and the shutdown wait for it.
    error_text_set(error, "start_pulse_thread error waiting pulse thread to start %d",
                   static_cast<int>(r));
    std::lock_guard lock(thread_lock);
    state.thread = thread;
    return 1;
  }
  plat_close_handle(thread);
  return 1;
}

// Chunked transfer framing: a hex size line, the data and CRLF. Example: 26 bytes go as "1a\r\n",
// data, "\r\n". Length 0 sends the terminating "0\r\n\r\n" and asks for the connection's end.
// Bytes sent and status are kept in the log record.
uint32_t send_pulse_chunk(size_t length, const char* text, pulse_thread_params* params) {
  const auto* request = static_cast<const plat_http_request*>(params->http_request);
  uint32_t sent = 0;
  uint32_t rc = 0;
  if (length == 0) {
    std::string_view piece("0\r\n\r\n");
    rc = plat_http_send_body(params->queue, request->request_id, PLAT_HTTP_SEND_DISCONNECT,
                             std::span<const std::string_view>(&piece, 1), &sent);
  } else {
    char size_line[24];
    int size_length = std::snprintf(size_line, sizeof size_line, "%zx\r\n", length);
    std::string_view pieces[] = {std::string_view(size_line, static_cast<size_t>(size_length)),
                                 std::string_view(text, length), std::string_view("\r\n")};
    rc = plat_http_send_body(params->queue, request->request_id, PLAT_HTTP_SEND_MORE_DATA, pieces,
                             &sent);
  }
  params->log_record.bytes_sent += sent;
  params->log_record.win_status = rc;
  return rc;
}

namespace {

// The pulse thread's own copy of the pending text, so sending happens outside the lock. started
// tells whether the header went out.
struct pulse_run {
  pulse_thread_params* p;
  char* copy = nullptr;
  size_t copy_size = 0;
  bool started = false;
};

const plat_http_request* pulse_request(const pulse_thread_params* p) {
  return static_cast<const plat_http_request*>(p->http_request);
}

// Normal end: writes the log line and frees the copy and the request, which the thread owns once
// the stream has begun.
void end_stream(pulse_run& run, const char* log_text) {
  pulse_thread_params* p = run.p;
  http_log_set_field(p->log_record.log_data, log_text != nullptr ? log_text : "");
  write_http_log(&p->log_record, pulse_request(p), 0);
  std::free(run.copy);
  run.copy = nullptr;
  std::free(p->http_request);
  p->http_request = nullptr;
}

// Records result and error in the log records; p->result is what start_pulse_thread reports when
// the thread ends before starting.
uint32_t fail_stream(pulse_run& run, uint32_t result) {
  pulse_thread_params* p = run.p;
  std::free(run.copy);
  run.copy = nullptr;
  p->result = result;
  http_log_set_field(p->log_record.log_data, p->error);
  write_http_log(&p->log_record, pulse_request(p), 0);
  write_error_log("http_pulse", "error", p->error);
  // Before the stream began the request stays with the request processor, which answers it.
  if (run.started) {
    std::free(p->http_request);
    p->http_request = nullptr;
  }
  return result;
}

uint32_t send_header(pulse_thread_params* p) {
  const plat_http_request* request = pulse_request(p);
  // Four slots: three fixed headers and one optional Allow-Origin header.
  plat_http_header_line headers[4];
  size_t count = 0;
  headers[count++] = {"Content-Type", "application/json"};
  headers[count++] = {"Transfer-Encoding", "chunked"};
  // Allow-Origin is sent only when allowed_request_origin yields one for this request.
  if (const char* origin = allowed_request_origin(request); origin != nullptr)
    headers[count++] = {"Access-Control-Allow-Origin", origin};
  // The stream's end ends the connection.
  headers[count++] = {"Connection", "close"};
  plat_http_response head;
  head.status = 200;
  head.reason = "OK";
  head.headers = std::span<const plat_http_header_line>(headers, count);
  uint32_t sent = 0;
  uint32_t rc =
      plat_http_send_response(p->queue, request->request_id, PLAT_HTTP_SEND_MORE_DATA, head, &sent);
  p->log_record.bytes_sent += sent;
  p->log_record.win_status = rc;
  return rc;
}

// Takes the pending text under the lock. 0 and *final_flag; or the failure code (text set).
uint32_t take_pending(pulse_run& run, size_t* length, int* final_flag) {
  pulse_thread_params* p = run.p;
  if (plat_wait_one(p->hEventDataLock, k_event_lock_wait_ms) != PLAT_WAIT_OBJECT_0) {
    uint32_t code = plat_last_error();
    std::snprintf(p->error, sizeof p->error, "wait on h_lock_event_data failed getlasterror %ld",
                  static_cast<long>(code));
    // A zero last error still yields 1, so a failed wait never reads as success.
    return code != 0 ? code : 1;
  }
  *final_flag = *p->final_flag;
  *length = *p->length;
  if (*length > 0) {
    // Grown to exactly the pending length plus one whenever the copy is not larger.
    if (*length >= run.copy_size) {
      auto* grown = static_cast<char*>(std::realloc(run.copy, *length + 1));
      if (grown == nullptr) {
        plat_mutex_release(p->hEventDataLock);
        std::snprintf(p->error, sizeof p->error, "failed to realloc to new size %d",
                      static_cast<int>(*length + 1));
        return 2;
      }
      run.copy = grown;
      run.copy_size = *length + 1;
    }
    // Emptying the shared buffer leaves final_flag set, so writes stay refused after a final event
    // until the next start.
    std::memcpy(run.copy, *p->buffer, *length);
    *p->length = 0;
  }
  plat_mutex_release(p->hEventDataLock);
  return 0;
}

}  // namespace

uint32_t http_pulse(void* raw) {
  auto* p = static_cast<pulse_thread_params*>(raw);
  // No params: 22, with nothing to record the error in.
  if (p == nullptr) return 22;
  pulse_run run{p};
  const char* bad = nullptr;
  if (p->hPulseStarted == nullptr)
    bad = "h_started not a valid handle";
  else if (p->hHaveEventData == nullptr)
    bad = "h_event_data not a valid handle";
  else if (p->hEventDataLock == nullptr)
    bad = "h_lock_event_data not a valid handle";
  else if (p->pulse_data == nullptr || p->pulse_data[0] == '\0')
    bad = "pulse_data is NULL or empty";
  else if (p->pulse_interval_seconds <= 0)
    bad = "pulse_interval_seconds not valid";
  else if (p->http_request == nullptr)
    bad = "http_request is NULL";
  else if (p->queue == nullptr)
    bad = "hReqQueue is NULL";
  // A bad parameter returns 3 before anything is sent or logged; the request stays with the
  // caller.
  if (bad != nullptr) {
    std::snprintf(p->error, sizeof p->error, "%s", bad);
    p->result = 3;
    return 3;
  }
  run.copy = static_cast<char*>(std::malloc(k_copy_buffer_size));
  if (run.copy == nullptr) {
    std::snprintf(p->error, sizeof p->error, "malloc failed for buffer_copy of 4K");
    // Before the header the request is not freed; start_pulse_thread sees the thread end and
    // reports the error.
    return fail_stream(run, 2);
  }
  run.copy_size = k_copy_buffer_size;

  uint32_t rc = send_header(p);
  // A client gone before the header ends the thread quietly with result 0, without signalling
  // hPulseStarted.
  if (client_gone(rc)) {
    http_log_set_field(p->log_record.log_data, "connection closed");
    write_http_log(&p->log_record, pulse_request(p), 0);
    std::free(run.copy);
    p->result = 0;
    return 0;
  }
  if (rc != 0) {
    std::snprintf(p->error, sizeof p->error, "error %d sending first http response",
                  static_cast<int>(rc));
    return fail_stream(run, rc);
  }
  http_log_set_field(p->log_record.log_data, "initial chunked response");
  write_http_log(&p->log_record, pulse_request(p), 200);
  http_log_set_field(p->log_record.log_data, "");
  run.started = true;
  plat_event_set(p->hPulseStarted);

  const char* log_text = nullptr;
  bool terminate = false;
  const uint32_t interval_ms = static_cast<uint32_t>(p->pulse_interval_seconds) * 1000u;
  for (;;) {
    // Without a stop event only the data event is waited on.
    plat_handle waits[] = {p->hShutdown, p->hHaveEventData};
    // Without hShutdown only hHaveEventData is waited on; the shift below maps the result back so
    // 0 always means shutdown and 1 data. Example: no shutdown, data signalled, r 0 becomes 1.
    const size_t first = p->hShutdown != nullptr ? 0 : 1;
    uint32_t r = plat_wait_any(std::span<const plat_handle>(waits + first, 2 - first), interval_ms);
    if (r != PLAT_WAIT_TIMEOUT && r != PLAT_WAIT_FAILED) r += static_cast<uint32_t>(first);
    if (r == PLAT_WAIT_OBJECT_0) {
      terminate = true;
      break;
    }
    bool data = r == PLAT_WAIT_OBJECT_0 + 1;
    if (data) {
      size_t length = 0;
      int final_flag = 0;
      if (uint32_t failed = take_pending(run, &length, &final_flag); failed != 0)
        return fail_stream(run, failed);
      // A signal with nothing pending ends the stream only when the final flag is set.
      if (length == 0) {
        if (final_flag != 0) {
          terminate = true;
          break;
        }
        continue;
      }
      rc = send_pulse_chunk(length, run.copy, p);
      if (client_gone(rc)) {
        log_text = "connection dropped";
        break;
      }
      if (rc != 0) {
        std::snprintf(p->error, sizeof p->error, "error %ld sending %d bytes data\n",
                      static_cast<long>(rc), static_cast<int>(length));
        return fail_stream(run, rc);
      }
      // The final event went out in this chunk: the terminating chunk follows.
      if (final_flag != 0) {
        terminate = true;
        break;
      }
      continue;
    }
    // Quiet for a whole interval: the keep-alive text is sent.
    if (r == PLAT_WAIT_TIMEOUT) {
      rc = send_pulse_chunk(std::strlen(p->pulse_data), p->pulse_data, p);
      if (client_gone(rc)) {
        log_text = "connection dropped";
        break;
      }
      if (rc != 0) {
        std::snprintf(p->error, sizeof p->error, "error %d sending pulse data",
                      static_cast<int>(rc));
        return fail_stream(run, rc);
      }
      continue;
    }
    // Only a failed wait reaches here.
    uint32_t code = plat_last_error();
    std::snprintf(p->error, sizeof p->error, "wait on h_event_data failed getlasterror %ld",
                  static_cast<long>(code));
    return fail_stream(run, code != 0 ? code : 1);
  }
  // Reached on shutdown or a final event; a dropped client here is logged, not failed.
  if (terminate) {
    rc = send_pulse_chunk(0, nullptr, p);
    // A gone client shows here as 64 or 54, or as 1229 once the server has dropped the
    // connection.
    if (client_gone(rc) || rc == k_network_busy) {
      log_text = "connection dropped";
    } else if (rc != 0) {
      std::snprintf(p->error, sizeof p->error, "error %d sending final pulse",
                    static_cast<int>(rc));
      return fail_stream(run, rc);
    }
  }
  end_stream(run, log_text);
  p->result = 0;
  return 0;
}

void post_pulse_progress(int method, const char* appref, long total, long bytes) {
  if (!thread_reading()) return;
  post_built(build_event([&](c_to_json_context* ctx, c_to_json_buffer* buf) {
               method_and_appref(ctx, buf, method, appref);
               c_to_json_buf_member(ctx, buf, "bytes");
               c_to_json_buf_long(ctx, buf, bytes);
               c_to_json_buf_member(ctx, buf, "total");
               c_to_json_buf_long(ctx, buf, total);
             }),
             0, true);
}

void post_pulse_transfer_status(int method, const char* appref, const char* error_text) {
  if (!thread_reading()) return;
  bool failed = error_text != nullptr && error_text[0] != '\0';
  post_built(build_event([&](c_to_json_context* ctx, c_to_json_buffer* buf) {
               method_and_appref(ctx, buf, method, appref);
               member_string(ctx, buf, "status", failed ? "failure" : "success");
               if (failed) member_string(ctx, buf, "error", error_text);
             }),
             0, true);
}

// final_flag comes from the caller and marks this status as the stream's last event.
void post_pulse_status(const request_status* status, int final_flag) {
  if (status == nullptr || !thread_reading()) return;
  post_built(build_event([&](c_to_json_context* ctx, c_to_json_buffer* buf) {
               method_and_appref(ctx, buf, status->method, status->appref);
               member_string(ctx, buf, "status", status_name(status->status));
             }),
             final_flag, true);
}

void post_pulse_ui_closed() {
  char text[k_literal_event_size];
  std::snprintf(text, sizeof text, "{\"method\":\"disablesource\", \"data\":\"ui closed\"}\n");
  // Renews the reservation only when the text was written.
  if (write_to_pulse_buffer(text, 0)) renew_reservation();
}

void post_pulse_bye() {
  char text[k_literal_event_size];
  std::snprintf(text, sizeof text, "{\"method\":\"\", \"data\":\"bye inactive client\"}\n");
  // Final, and with no renewal: it ends the stream without keeping the reservation alive.
  write_to_pulse_buffer(text, 1);
}

void post_pulse_profile(int method, const char* profile, const char* appref, int saved,
                        const char* error_text) {
  bool failed = error_text != nullptr && error_text[0] != '\0';
  post_built(build_event([&](c_to_json_context* ctx, c_to_json_buffer* buf) {
               method_and_appref(ctx, buf, method, appref);
               if (profile != nullptr && profile[0] != '\0')
                 member_string(ctx, buf, "profile", profile);
               member_string(ctx, buf, "status", failed ? "error" : "success");
               // data holds the error text, or "profile saved" when saved is nonzero, else "ui
               // closed".
               member_string(ctx, buf, "data",
                             failed ? error_text : (saved != 0 ? "profile saved" : "ui closed"));
             }),
             0, true);
}

void post_pulse_image(int method, const char* appref, const char* file_name, int page,
                      int image_count, int acquired_count) {
  post_built(build_event([&](c_to_json_context* ctx, c_to_json_buffer* buf) {
               method_and_appref(ctx, buf, method, appref);
               c_to_json_buf_member(ctx, buf, "data");
               c_to_json_buf_begin_object(ctx, buf);
               member_int(ctx, buf, "image_count", image_count);
               // With a file name: acquired_count, filename and page; without one the same count
               // goes out as scanned_count.
               if (file_name != nullptr) {
                 member_int(ctx, buf, "acquired_count", acquired_count);
                 member_string(ctx, buf, "filename", file_name);
                 member_int(ctx, buf, "page", page);
               } else {
                 member_int(ctx, buf, "scanned_count", acquired_count);
               }
               c_to_json_buf_end_object(ctx, buf);
             }),
             0, true);
}

void post_pulse_unreadable_page(int method, const char* appref, const char* file_name, int page) {
  page_error_event(method, appref, file_name, page, "unable to read image/pdf page");
}

void post_pulse_image_error(int method, const char* appref, const char* file_name, int page,
                            const char* error_text) {
  // A null or empty error text falls back to the unreadable-page text.
  page_error_event(method, appref, file_name, page,
                   error_text != nullptr && error_text[0] != '\0'
                       ? error_text
                       : "unable to read image/pdf page");
}

void post_pulse_max_pages(int method, const char* appref, const char* file_name, int page) {
  page_error_event(method, appref, file_name, page, "stopped after reaching max_pages");
}

void post_pulse_completed(int method, const char* appref, int image_count, int acquired_count) {
  post_built(build_event([&](c_to_json_context* ctx, c_to_json_buffer* buf) {
               method_and_appref(ctx, buf, method, appref);
               member_string(ctx, buf, "status", "completed");
               c_to_json_buf_member(ctx, buf, "data");
               c_to_json_buf_begin_object(ctx, buf);
               member_int(ctx, buf, "image_count", image_count);
               member_int(ctx, buf, "acquired_count", acquired_count);
               c_to_json_buf_end_object(ctx, buf);
             }),
             0, true);
}
