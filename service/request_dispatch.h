// Request dispatch and the lifecycle of the subsystems the requests use: the reservation and busy
// rules, the thread that serves each method, the state of the current reservation (token, active
// long request, profiles store, transfer stop event), the paths that end a reservation, and the
// add-on list.
#pragma once

#include "platform/http_server.h"
#include "platform/types.h"
#include "service/logs.h"
#include "service/mem_cache.h"
#include "service/request_context.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

struct keyvalue_store;

// Thread message to the TWAIN thread: wParam the method id, lParam the submitted_request.
inline constexpr uint32_t WM_SUBMIT_REQUEST = 0x8001;
inline constexpr size_t CURRENT_TOKEN_MAX = 127;

// Carries a request to the thread that serves it.
struct submitted_request {
  int32_t method;
  request_context* context;
  request_status* status;
  api_response* response;
  void* parsed;            // the bound request structure, or none
  plat_handle done_event;  // set by the thread that served the request
  int streaming;           // 1: the HTTP request was taken over by the pulse stream
  http_log_record* log_record;
  // The HTTP request and its buffer: whoever takes the request over (the pulse stream) frees
  // the buffer with std::free and clears the pointer.
  void* request_buffer;
};

// Applies the reservation and busy rules and serves or hands over the request; the done event is
// set by whichever thread finished it.
void submit_request(submitted_request* request);
// Runs a method served by the request processor and sets the done event.
void process_request(submitted_request* request);
// Answers a request refused because a long method runs or the source is enabled.
void reject_request_busy(submitted_request* request);

// For a handler whose answer is already written: runs follow_up(data) on the handler's thread
// once the request's status event has been posted (at once when the thread serves no request,
// or when a step is already waiting), so that the page reads what it is told after the status of
// the request it concerns.
void after_request_status(void (*follow_up)(void*), void* data);
// The serving threads (the request processor, the TWAIN thread) around each request they serve:
// begin before its handler, end after its status event; end runs the step the handler left and
// ends the request's scope of library messages (documents/library_messages.h).
void begin_serving_request();
void end_serving_request();

// Whether the TWAIN thread serves the method.
bool method_served_by_twain_thread(int method);

// The current reservation token ("" when nothing is reserved).
void set_current_token(const char* token);
std::string current_app_token();
// The current token into a buffer of size bytes (empty without a reservation).
void copy_current_token(char* buffer, size_t size);
// Renews the current token's last use (with the expiry check); the result is not used.
void pulse_current_token();
// A request of the current reservation (every method but info and reserve), from before its
// dispatch until its answer has been sent: the reservation is not idle while the request is
// served, on whichever thread, and its inactivity limit counts again from the request's end. A
// release, the end of the pulse stream or a stop still end the reservation at once.
class reservation_request_use {
 public:
  explicit reservation_request_use(int method);
  ~reservation_request_use();
  reservation_request_use(const reservation_request_use&) = delete;
  reservation_request_use& operator=(const reservation_request_use&) = delete;

 private:
  std::string token_;  // the token in use, "" when none
};
// Ids 28 to 32 clear the active long request; the current token is renewed without the check.
void end_long_request(int method);
int active_long_request();
// The reservation's profiles store, reached only under its lock: the request processor reads it
// while the TWAIN thread saves into it and the end of a reservation frees it. The generation
// changes with every store installed or freed, so that work begun under one store never lands
// in the next reservation's.
class profiles_store_access {
 public:
  profiles_store_access(std::unique_lock<std::mutex> lock, keyvalue_store* store,
                        uint64_t generation)
      : lock_(std::move(lock)), store_(store), generation_(generation) {}
  keyvalue_store* store() const { return store_; }
  uint64_t generation() const { return generation_; }

 private:
  std::unique_lock<std::mutex> lock_;
  keyvalue_store* store_;
  uint64_t generation_;
};
profiles_store_access lock_profiles_store();
// Installs the reservation's profiles store (nullptr: none); the one it replaces is freed under
// the lock.
void set_profiles_store(keyvalue_store* store);
plat_handle get_curl_stop_event();

// Held by the reserve road while it sets up a reservation and by the TWAIN thread while it ends
// the reservation of a stream that ended, so that the end of an earlier stream never ends a
// reservation being made.
std::unique_lock<std::mutex> reservation_change_guard();

// The paths that end a reservation.
void end_inactive_session();
void end_session_on_pulse_stop();
// Called by the TWAIN thread as it ends: ends a reservation that is still open.
void end_session_callback();

// Starts the subsystems (system values, text glyphs, the kits, the PDF reader and writer, the
// document store, the transfer stop event): 0 or the failing code with its text.
int initialise_subsystems(uint32_t twain_thread_id, plat_handle hProcessMessages, char* error);
void terminate_subsystems();

// The optional libraries found at start-up.
struct loaded_libraries {
  bool rasterel;
  bool vistransform;
  bool folmera;
  bool tarvelo;
};
const loaded_libraries* libraries_loaded();

struct addon_pair {
  const char* name;
  const char* kind;
};
// One pair per loaded library ("rasterel"/"pdfinput", "folmera"/"pdfinput", "tarvelo"/"pdfoutput"),
// texts and array from the two caches: 0, or 2 when memory runs out.
int list_addons(const loaded_libraries* flags, mem_cache* text_mem, mem_cache* array_mem,
                addon_pair** pairs, int* count);
