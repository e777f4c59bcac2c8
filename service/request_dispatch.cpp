/*
 * Routes each API request to the thread that serves it and keeps the state of the current
 * reservation. submit_request applies the rules first: a reserve is refused while an unexpired
 * token is active, a bound token error ends the session, and requests are refused while a long
 * method runs or the source is enabled. It then posts the request to the TWAIN thread or runs
 * process_request on the calling thread. The token, the profiles store and reservation changes
 * each have their own mutex, and long_request is atomic. initialise_subsystems must succeed before
 * any request, because dispatch uses the thread id, message event and stop event it stores;
 * terminate_subsystems undoes it.
 */
#include "service/request_dispatch.h"

#include "documents/document_store.h"
#include "documents/folmera_glue.h"
#include "documents/image_requests.h"
#include "documents/image_thumbnail.h"
#include "documents/image_transform.h"
#include "documents/imported_image_requests.h"
#include "documents/library_messages.h"
#include "documents/output_create.h"
#include "documents/output_get.h"
#include "documents/pdfoutput_glue.h"
#include "documents/rasterel_glue.h"
#include "documents/sysinfo.h"
#include "documents/text_images.h"
#include "documents/transfer_requests.h"
#include "documents/vistransform_glue.h"
#include "platform/error_text.h"
#include "platform/messages.h"
#include "platform/sync.h"
#include "platform/threads.h"
#include "service/app_token.h"
#include "service/keyvalue_store.h"
#include "service/pulse_events.h"
#include "service/reserve_release.h"
#include "service/response_envelope.h"
#include "service/routes.h"
#include "service/test_settings.h"
#include "service/tray_icon.h"
#include "service/winmain.h"
#include "twain/scanner_profiles.h"
#include "twain/source_requests.h"
#include "twain/twain_thread.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>

namespace {

// The reservation's state is written by the request processor and by the TWAIN thread's
// session-end paths; readers on every thread take it whole under this lock.
std::mutex reservation_lock;
// Empty means nothing is reserved; set_current_token keeps it at most CURRENT_TOKEN_MAX
// characters, and every read or write takes reservation_lock.
std::string current_token;
// The profiles store has a lock of its own: its users hold it across whole store operations.
std::mutex profiles_lock;
// Owned here: set_profiles_store frees the store it replaces, and the generation counts every
// change so a profiles_store_access taken earlier can tell its store is gone.
keyvalue_store* profiles_store = nullptr;
uint64_t profiles_generation = 0;

// The id of the long method now running, or 0 when none; set by submit_request before dispatch and
// cleared when that method ends or cannot be dispatched.
std::atomic<int> long_request{0};
std::mutex reservation_change_lock;
// Created by initialise_subsystems; the session-end paths set it to stop transfers, and
// submit_request resets it before a method runs on this thread.
plat_handle hCURLStop = nullptr;
// The TWAIN thread's id and the event that wakes its message loop; both are stored only after
// initialise_subsystems succeeds.
uint32_t twain_thread_id = 0;
plat_handle hProcessMessages = nullptr;
loaded_libraries libraries{};

// The range is inclusive and relies on the long methods' ids lying together between these two.
bool is_long_method(int method) {
  return method >= METHOD_OUTPUT_UPLOAD && method <= METHOD_ACQUIRE_DOWNLOAD;
}

void debug_line(const char* function, const char* text) {
  if (debug_logging_on()) write_debug_log("api", function, text);
}

// What libtiff and Leptonica say of the pages the service serves and makes: a few lines of each
// request for the debug log, never standard error.
void library_message_to_debug_log(const char* library, const char* text) {
  // Skips the write entirely when debug logging is off, so library chatter costs nothing in normal
  // runs.
  if (debug_logging_on()) write_debug_log(library, "library_messages", text);
}

// Used by submit_request's early refusals: the answer's data source must be ready before the done
// event releases the waiting processor to send it.
void finish(submitted_request* request) {
  prepare_jsonresponse_data_source(request->context, request->response);
  plat_event_set(request->done_event);
}

// The methods the request processor serves through a handler of their own.
struct processor_method {
  int method;
  request_handler handler;
};

// Linear search, so order does not matter; a method neither listed here nor reserve or release
// gets a not-implemented answer from process_request.
constexpr processor_method k_processor_methods[] = {
    {METHOD_SOURCE_DISABLE, quillscan_disablesource},
    {METHOD_IMAGE_COUNT, quillscan_image_count},
    {METHOD_IMAGE_GET, w3Tessivar_image},
    {METHOD_IMAGE_INFO, quillscan_imageinfo},
    {METHOD_IMAGE_TRANSFORM, quillscan_transform},
    {METHOD_PROFILE_GET, w3Tessivar_profile_get},
    {METHOD_IMAGE_THUMBNAIL, quillscan_thumbnail},
    {METHOD_IMPORTEDIMAGE_GET, quillscan_importedimage},
    {METHOD_IMPORTEDIMAGE_INFO, quillscan_importedimageinfo},
    {METHOD_OUTPUT_GET, quillscan_getoutput},
    {METHOD_OUTPUT_CREATE, quillscan_saveoutput},
    {METHOD_OUTPUT_UPLOAD, uploadoutput_request},
    {METHOD_ACQUIRE_DOWNLOAD, download_request},
};

request_handler find_processor_handler(int method) {
  for (const processor_method& row : k_processor_methods)
    if (row.method == method) return row.handler;
  return nullptr;
}

// Only these two pulse results end the reservation in submit_request; any other nonzero result is
// only logged.
bool is_bound_token_error(int code) {
  return code == APP_TOKEN_INVALID_PARAMETER || code == APP_TOKEN_EXPIRED;
}

}  // namespace

// A null token counts as empty; a longer token is cut, so a 200-character token keeps its first
// 127.
void set_current_token(const char* token) {
  std::lock_guard lock(reservation_lock);
  current_token.assign(token != nullptr ? token : "");
  if (current_token.size() > CURRENT_TOKEN_MAX) current_token.resize(CURRENT_TOKEN_MAX);
}

// Returns a copy, so callers can use it after the lock is released.
std::string current_app_token() {
  std::lock_guard lock(reservation_lock);
  return current_token;
}

// snprintf always terminates within size bytes, so a token longer than the buffer is cut, not
// overrun.
void copy_current_token(char* buffer, size_t size) {
  std::snprintf(buffer, size, "%s", current_app_token().c_str());
}

void pulse_current_token() {
  std::string token = current_app_token();
  if (!token.empty()) app_token_pulse(token.c_str(), false);
}

// Info and reserve never mark a token in use. token_ is filled only when begin_use succeeds, so
// the destructor ends only uses that really began.
reservation_request_use::reservation_request_use(int method) {
  if (method == METHOD_INFO || method == METHOD_RESERVE) return;
  std::string token = current_app_token();
  // An expired token is not in use: dispatch finds it expired and ends the reservation.
  if (!token.empty() && app_token_begin_use(token.c_str()) == 0) token_ = std::move(token);
}

reservation_request_use::~reservation_request_use() {
  // A token released meanwhile is simply gone.
  if (!token_.empty()) app_token_end_use(token_.c_str());
}

// Does the same clean-up as process_request's tail, for requests that end elsewhere.
void end_long_request(int method) {
  if (is_long_method(method)) long_request = 0;
  std::string token = current_app_token();
  if (!token.empty()) app_token_pulse(token.c_str(), true);
}

int active_long_request() { return long_request; }

// The mutex stays locked until the returned object dies. std::mutex is not recursive, so its
// holder must not call set_profiles_store or lock again.
profiles_store_access lock_profiles_store() {
  std::unique_lock lock(profiles_lock);
  return profiles_store_access(std::move(lock), profiles_store, profiles_generation);
}

void set_profiles_store(keyvalue_store* store) {
  std::lock_guard lock(profiles_lock);
  // Installing the store already in place is a no-op, so it is neither freed nor given a new
  // generation.
  if (profiles_store == store) return;
  if (profiles_store != nullptr) keyvalue_store_free(profiles_store);
  profiles_store = store;
  ++profiles_generation;
}

plat_handle get_curl_stop_event() { return hCURLStop; }

const loaded_libraries* libraries_loaded() { return &libraries; }

bool method_served_by_twain_thread(int method) {
  switch (method) {
    case METHOD_INFO:
    case METHOD_SOURCE_OPEN:
    case METHOD_SOURCE_ENABLE:
    case METHOD_SOURCE_CLOSE:
    case METHOD_PROFILE_CREATE:
    case METHOD_PROFILE_VIEW:
    case METHOD_PROFILE_EDIT:
    case METHOD_OUTPUT_COPYTO:
    case METHOD_ACQUIRE_FILE:
    case METHOD_ACQUIRE_FOLDER:
      return true;
    default:
      // Apart from the listed methods, the capability methods are the inclusive range between
      // these two ids; every other method runs on the request processor.
      return method >= METHOD_CAPABILITIES_GET && method <= METHOD_CAPABILITIES_SET;
  }
}

// Returns the lock already taken; it is held until the caller's object is destroyed.
std::unique_lock<std::mutex> reservation_change_guard() {
  return std::unique_lock<std::mutex>(reservation_change_lock);
}

// Used when a reserve finds an expired token or a pulse reports a bound token error. It says
// goodbye on the pulse stream, then releases the token and the stores, and clears the current
// token last.
void end_inactive_session() {
  post_pulse_bye();
  std::string token = current_app_token();
  app_token_release(token.c_str());
  close_document_store(nullptr);
  set_profiles_store(nullptr);
  tray_show_ready();
  set_current_token("");
}

// Sets the stop event first so running transfers end, then releases the token and clears it before
// freeing the stores; it posts no goodbye and leaves the tray alone.
void end_session_on_pulse_stop() {
  if (hCURLStop != nullptr) plat_event_set(hCURLStop);
  std::string token = current_app_token();
  app_token_release(token.c_str());
  set_current_token("");
  close_document_store(nullptr);
  set_profiles_store(nullptr);
}

void end_session_callback() {
  if (hCURLStop != nullptr) plat_event_set(hCURLStop);
  std::string token = current_app_token();
  // Does nothing without a current token, and unlike the other end paths it leaves the profiles
  // store installed.
  if (token.empty()) return;
  app_token_release(token.c_str());
  set_current_token("");
  close_document_store(nullptr);
}

namespace {

// Each serving thread's own: whether it serves a request, and the step its handler left.
struct request_follow_up {
  // Thread-local, so the request processor and the TWAIN thread each hold their own waiting step;
  // at most one step waits at a time.
  bool serving = false;
  void (*step)(void*) = nullptr;
  void* data = nullptr;
};
thread_local request_follow_up follow_up;

}  // namespace

void after_request_status(void (*step)(void*), void* data) {
  // Runs the step at once outside a request, or when a step already waits. A second call during
  // one request therefore runs before the status event.
  if (!follow_up.serving || follow_up.step != nullptr) {
    step(data);
    return;
  }
  follow_up.step = step;
  follow_up.data = data;
}

void begin_serving_request() { follow_up.serving = true; }

void end_serving_request() {
  // serving is cleared before the step runs, so a step that calls after_request_status runs at
  // once instead of being stored; exchange empties the slot before the call.
  follow_up.serving = false;
  library_messages_end_scope();
  if (void (*step)(void*) = std::exchange(follow_up.step, nullptr); step != nullptr)
    step(std::exchange(follow_up.data, nullptr));
}

void reject_request_busy(submitted_request* request) {
  // The message names the running long method when there is one, otherwise the enabled source. The
  // caller must still set the done event.
  if (int active = long_request; active != 0)
    respond_method_in_progress(request, active);
  else
    respond_source_enabled(request);
  prepare_jsonresponse_data_source(request->context, request->response);
  post_pulse_status(request->status, 0);
  std::string token = current_app_token();
  if (!token.empty()) {
    if (int rc = app_token_pulse(token.c_str(), true); rc != 0) {
      char text[ERROR_TEXT_SIZE];
      error_text_set(text, "reject_request_busy token %s could not pulse. error %d", token.c_str(),
                     rc);
      write_error_log("http", "process_request", text);
    }
  }
}

void process_request(submitted_request* request) {
  request_status* status = request->status;
  status->method = request->method;
  bool status_event = true;
  int rc = 0;
  // The request works on the store of the reservation it came for: should that reservation end
  // meanwhile (its stream dropped, its token expired), what the request makes is refused instead
  // of outliving it.
  uint64_t unbound = bind_thread_to_store();
  begin_serving_request();
  switch (request->method) {
    case METHOD_RESERVE:
      // Reserve posts no status event, and its nonzero result is not turned into REQUEST_ERROR
      // below.
      status_event = false;
      rc = reserve_road(request);
      break;
    case METHOD_RELEASE:
      rc = release_road(request);
      break;
    default:
      // Upload is the other method that posts no status event.
      status_event = request->method != METHOD_OUTPUT_UPLOAD;
      if (request_handler handler = find_processor_handler(request->method)) {
        rc = handler(request->context, request->parsed, status, request->response);
      } else {
        // Methods whose handlers are not part of the service yet.
        respond_not_implemented(status, request->response);
        prepare_jsonresponse_data_source(request->context, request->response);
      }
      break;
  }
  if (rc != 0 && request->method != METHOD_RESERVE) status->status = REQUEST_ERROR;
  if (debug_logging_on()) {
    if (request->context->error[0] != '\0')
      write_debug_log("api", "process_request", request->context->error);
    char text[ERROR_TEXT_SIZE];
    error_text_set(text, "method %s completed ret %d", request_method_name(request->method), rc);
    write_debug_log("api", "process_request", text);
  }
  // Release posts its status with 1, every other method with 0.
  if (status_event) post_pulse_status(status, request->method == METHOD_RELEASE ? 1 : 0);
  // Runs after the status event so a handler's follow-up step reaches the page after the status it
  // concerns.
  end_serving_request();
  restore_thread_store_binding(unbound);
  if (is_long_method(request->method)) long_request = 0;
  std::string token = current_app_token();
  if (!token.empty()) app_token_pulse(token.c_str(), true);
  if (request->response->source.prepare == nullptr || request->response->source.read == nullptr)
    debug_line("process_request", "data source is not available");
  // Set last, so the waiting processor sends the answer only after the long request and the token
  // pulse are settled.
  plat_event_set(request->done_event);
}

void submit_request(submitted_request* request) {
  // Dispatch starts with no TWAIN session attached to the context or the response.
  request->context->twain_session = nullptr;
  request->response->twain_session = nullptr;
  request->status->method = request->method;
  // A nonzero test delay makes every request wait that many milliseconds before the rules apply.
  if (uint32_t delay = test_method_delay_ms(); delay != 0) plat_sleep(delay);

  if (request->method == METHOD_RESERVE) {
    std::string active = app_token_active();
    if (!active.empty()) {
      int state = app_token_state(active.c_str());
      // A live reservation refuses the new reserve; an expired one is ended here and the reserve
      // goes on.
      if (state != static_cast<int>(app_token_state_code::expired)) {
        debug_line("submit_request", "rejecting reserve have active token");
        respond_already_reserved(request);
        finish(request);
        return;
      }
      end_inactive_session();
    }
  }
  // Info is exempt from the pulse and busy checks, so it is answered even while a long method
  // runs.
  if (request->method != METHOD_INFO) {
    std::string token = current_app_token();
    if (!token.empty()) {
      int rc = app_token_pulse(token.c_str(), false);
      if (is_bound_token_error(rc)) {
        char text[ERROR_TEXT_SIZE];
        error_text_set(text, "app_token_pulse returned %s for method %s", app_token_error_name(rc),
                       request_method_name(request->method));
        debug_line("submit_request", text);
        end_inactive_session();
        respond_token_error(request, app_token_error_name(rc));
        finish(request);
        return;
      }
      // Other pulse failures are only logged; the request still goes ahead.
      if (rc != 0) {
        char text[ERROR_TEXT_SIZE];
        const char* name = app_token_error_name(rc);
        error_text_set(text, "process_request token %s could not pulse. error %d (%s)",
                       token.c_str(), rc, name != nullptr ? name : "");
        log_error_line("http", "process_request", text);
      }
    }
    if (int active = long_request; active != 0) {
      char text[ERROR_TEXT_SIZE];
      error_text_set(text, "have an active request %s", request_method_name(active));
      debug_line("submit_request", text);
      reject_request_busy(request);
      // reject_request_busy does not set the done event, so each caller sets it.
      plat_event_set(request->done_event);
      return;
    }
  }
  // Marked before dispatch, so requests arriving while this one runs are refused as busy.
  if (is_long_method(request->method)) long_request = request->method;

  if (method_served_by_twain_thread(request->method)) {
    if (twain_source_enabled()) {
      debug_line("submit_request", "source enabled rejecting request");
      // Clears the long request this call just set, since the request is never dispatched.
      long_request = 0;
      reject_request_busy(request);
      plat_event_set(request->done_event);
      return;
    }
    if (!post_twain_request(twain_thread_id, request, request->method)) {
      uint32_t code = plat_last_error();
      // The text goes into context.error, and the processor answers with 500 when it finds that
      // text set.
      error_text_set(request->context->error,
                     "submit_request error posting thread message (%ld) %s ",
                     static_cast<long>(code), system_error_text(code));
      write_error_log("http", "submit_request", request->context->error);
      long_request = 0;
      plat_event_set(request->done_event);
      return;
    }
    // Wakes the TWAIN thread's loop; that thread sets the done event when it has served the
    // request.
    plat_event_set(hProcessMessages);
    return;
  }
  // Reset so a stop signalled for an earlier session does not cancel this request's transfer.
  if (hCURLStop != nullptr) plat_event_reset(hCURLStop);
  process_request(request);
}

// Counts the loaded libraries first so the array is allocated at exactly that size. With none
// loaded it returns 0 with a null array and count 0; an allocation failure returns 2 and leaves
// *pairs null. vistransform is never listed.
int list_addons(const loaded_libraries* flags, mem_cache* text_mem, mem_cache* array_mem,
                addon_pair** pairs, int* count) {
  struct row {
    bool loaded;
    const char* name;
    const char* kind;
  };
  const row rows[] = {
      {flags->rasterel, "rasterel", "pdfinput"},
      {flags->folmera, "folmera", "pdfinput"},
      {flags->tarvelo, "tarvelo", "pdfoutput"},
  };
  *pairs = nullptr;
  *count = 0;
  int loaded = 0;
  for (const auto& r : rows) loaded += r.loaded ? 1 : 0;
  if (loaded == 0) return 0;
  auto* array = static_cast<addon_pair*>(mem_cache_alloc(array_mem, sizeof(addon_pair) * loaded));
  if (array == nullptr) return 2;
  int n = 0;
  for (const auto& r : rows) {
    if (!r.loaded) continue;
    array[n].name = mem_cache_strdup(text_mem, r.name);
    array[n].kind = mem_cache_strdup(text_mem, r.kind);
    if (array[n].name == nullptr || array[n].kind == nullptr) return 2;
    ++n;
  }
  *pairs = array;
  *count = n;
  return 0;
}

int initialise_subsystems(uint32_t thread_id, plat_handle process_messages, char* error) {
  // 3 when there is no error buffer; otherwise each step's failing code is returned with its text
  // in error, and the later steps are skipped.
  if (error == nullptr) return 3;
  error[0] = '\0';
  if (int rc = init_sysinfo(error); rc != 0) return rc;
  if (int rc = build_sysinfo(error); rc != 0) return rc;
  if (int rc = initialise_text_images(); rc != 0) {
    error_text_set(error, "initialise_text_images %d : error initialising", rc);
    return 1;
  }
  library_messages_install(library_message_to_debug_log);
  // The optional libraries: a library that is not found only turns its feature off.
  libraries = loaded_libraries{};
  int rasterel_loaded = 0;
  if (int rc = pdfraster_init(nullptr, pdfraster_log_callback, &rasterel_loaded, error); rc != 0)
    return rc;
  libraries.rasterel = rasterel_loaded != 0;
  int vistransform_loaded = 0;
  if (int rc = VisTransformInitInstance(nullptr, &vistransform_loaded, error); rc != 0) return rc;
  libraries.vistransform = vistransform_loaded != 0;
  int folmera_loaded = 0;
  if (int rc = folmera_init(nullptr, &folmera_loaded, error); rc != 0) return rc;
  libraries.folmera = folmera_loaded != 0;
  int pdf_writer = 0;
  if (int rc = pdfoutput_init(nullptr, &pdf_writer, error); rc != 0) return rc;
  libraries.tarvelo = pdf_writer != 0;
  if (int rc = init_document_store("initialise_subsystems", error); rc != 0) return rc;
  hCURLStop = plat_event_create(false, false);
  if (hCURLStop == nullptr) {
    uint32_t code = plat_last_error();
    error_text_set(error, "initialise_subsystems error creating hCURLStop (%ld) %s",
                   static_cast<long>(code), system_error_text(code));
    return 1;
  }
  // Stored only after every step has succeeded, so submit_request never posts to a thread before
  // start-up is complete.
  twain_thread_id = thread_id;
  hProcessMessages = process_messages;
  return 0;
}

void terminate_subsystems() {
  // Closes the stop event first and nulls it, so the session-end paths no longer signal it; the
  // stores and libraries are freed after.
  if (hCURLStop != nullptr) plat_close_handle(hCURLStop);
  hCURLStop = nullptr;
  set_profiles_store(nullptr);
  free_sysinfo();
  free_text_images();
  vistransform_unload();
  pdfraster_unload();
  folmera_unload();
  free_document_store();
  twain_thread_id = 0;
  hProcessMessages = nullptr;
}
