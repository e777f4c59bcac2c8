#include "twain/twain_thread.h"

#include "documents/acquire_requests.h"
#include "documents/document_store.h"
#include "documents/file_dialogs.h"
#include "documents/library_messages.h"
#include "documents/output_copyto.h"
#include "documents/reading_glue.h"
#include "documents/transfer_requests.h"
#include "platform/error_text.h"
#include "platform/messages.h"
#include "platform/session.h"
#include "platform/sync.h"
#include "service/app_token.h"
#include "service/error_text.h"
#include "service/logs.h"
#include "service/pulse_events.h"
#include "service/request_dispatch.h"
#include "service/response_envelope.h"
#include "service/routes.h"
#include "service/test_settings.h"
#include "service/tray_icon.h"
#include "service/winmain.h"
#include "twain/capability_requests.h"
#include "twain/enable_source.h"
#include "twain/scanner_profiles.h"
#include "twain/source_requests.h"
#include "twain/twn_layer.h"

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr const char* k_window_class = "W3TessivarWindow";
constexpr uint32_t k_loop_wait_ms = 1000;
constexpr size_t k_source_name_size = 512;

struct twain_thread_state {
  std::atomic<twn_session*> session{nullptr};
  plat_hwnd window = nullptr;
  plat_handle hDisableSource = nullptr;
  plat_handle hShutdown = nullptr;
  plat_handle hProcessMessages = nullptr;
  char current_source_name[k_source_name_size] = {};
  int scan_page_limit = INT_MAX;
  int scanned_pages = 0;
  std::atomic<bool> session_ending{false};
  char twain_error_text[TWAIN_ERROR_TEXT_SIZE] = {};
  source_message_callback_fn source_message_callback = nullptr;
  std::atomic<bool> window_shown{false};
  // Whether the first source is enabled, as this thread last left it: other threads read this,
  // never the session, which only this thread changes and frees.
  std::atomic<bool> source_enabled{false};
  // The token of the reservation that the running scan or import serves (empty: none).
  std::string work_token;
};

// What the thread's work is bound to: the reservation it serves (for reservation_work_ended and
// for its events) and that reservation's store.
struct work_binding {
  std::string token;
  std::string events;
  uint64_t store = 0;
};

// The appref of the events the source callbacks post: always empty.
constexpr const char* k_callback_appref = "";

twain_thread_state state;
// While a scan runs: the binding it replaced, given back when the source is no longer enabled.
std::optional<work_binding> scan_binding;
// While an import task runs on this thread: the acquisition session it found (a scan's, or none),
// given back when the task ends.
thread_local std::optional<acquire_session_mark> task_outer_session;
// Whether requests are still taken; cleared under the lock before the queue is drained, so that
// no request is posted into a queue nobody reads again.
std::mutex accepting_lock;
bool accepting_requests = false;

void debug_line(const char* function, const char* text) {
  if (debug_logging_on()) write_debug_log("twain", function, text);
}

// The session as this thread sees it.
bool source_enabled_now() {
  twn_session* session = state.session;
  return session != nullptr && session->source_count > 0 && session->sources != nullptr &&
         session->sources[0] != nullptr && session->sources[0]->state >= 5;
}

void restore_work(work_binding previous);

// Publishes the source's state for the other threads; called after every change of it.
void note_source_state() {
  state.source_enabled = source_enabled_now();
  // A scan speaks and stores only for the reservation it began for, and only while it runs.
  if (!state.source_enabled && scan_binding) {
    restore_work(std::move(*scan_binding));
    scan_binding.reset();
  }
}

void end_of_session() {
  state.session_ending = true;
  if (state.hShutdown != nullptr) plat_event_set(state.hShutdown);
}

void fill_identity(TW_IDENTITY* identity) {
  *identity = TW_IDENTITY{};
  identity->Id = 0;
  identity->Version.MajorNum = 1;
  identity->Version.MinorNum = 703;
  identity->Version.Language = 13;
  identity->Version.Country = 1;
  std::snprintf(identity->Version.Info, sizeof identity->Version.Info, "%s", "w3Tessivar_twain");
  identity->ProtocolMajor = 1;
  identity->ProtocolMinor = 9;
  identity->SupportedGroups = 3;
  std::snprintf(identity->Manufacturer, sizeof identity->Manufacturer, "%s", "QORL");
  std::snprintf(identity->ProductFamily, sizeof identity->ProductFamily, "%s", "QORL");
  std::snprintf(identity->ProductName, sizeof identity->ProductName, "%s", "w3Tessivar_twain");
}

int initialise_twain(char* error, plat_hwnd parent) {
  TW_IDENTITY identity;
  fill_identity(&identity);
  twn_session* session = nullptr;
  if (int rc = twn_init(&identity, &session); rc != 0) {
    error_text_set(error, "initialise_twain twn_init error %d", rc);
    return rc;
  }
  state.session = session;
  if (int rc = twn_opendsm(session, parent); rc != 0) {
    error_text_set(error, "initialise_twain twn_opendsm error %d", rc);
    return rc;
  }
  return 0;
}

int create_events(char* error) {
  state.hDisableSource = plat_event_create(false, false);
  if (state.hDisableSource == nullptr) {
    uint32_t code = plat_last_error();
    error_text_set(error, "create_events error creating hDisableSource (%ld) %s",
                   static_cast<long>(code), system_error_text(code));
    return 1;
  }
  return 0;
}

// Closes the source and the manager and frees the session; failures are of no further use.
void close_twain_session() {
  twn_session* session = state.session.exchange(nullptr);
  state.source_enabled = false;
  if (session == nullptr) return;
  twn_closeds(session, 0);
  twn_closedsm(session);
  twn_free(&session);
}

void disable_enabled_source() {
  twn_disableds(state.session, 0);
  plat_event_reset(state.hDisableSource);
  plat_event_reset(state.hProcessMessages);
  end_acquire_session();
  // Published last, so that whoever sees the source disabled sees the session ended too.
  note_source_state();
}

// The window has nothing to show on this desktop; whether it would be shown is kept so that the
// scanner's dialogs and the selection dialog have their parent in the state the protocol expects.
void hide_twain_window() { state.window_shown = false; }

// The import tasks posted to the window, by message. A task frees its record with what it owns;
// a record never run is freed by discard (a download's file is deleted with it).
struct import_task_row {
  uint32_t message;
  const char* text;  // the debug line
  int method;
  int (*run)(intptr_t record, char* error);
  void (*discard)(intptr_t record);
  const char* (*reservation)(intptr_t record);  // the token of the reservation it is for
};

template <typename Task>
const char* task_reservation(intptr_t record) {
  return reinterpret_cast<const Task*>(record)->reservation;
}

const import_task_row k_import_tasks[] = {
    {WM_ACQUIRE_FILE_TASK, "have acquire file post message", METHOD_ACQUIRE_FILE,
     [](intptr_t record, char* error) {
       return process_file_acquire_task(reinterpret_cast<file_acquire_task*>(record), error);
     },
     [](intptr_t record) { free_file_acquire_task(reinterpret_cast<file_acquire_task*>(record)); },
     task_reservation<file_acquire_task>},
    {WM_ACQUIRE_FOLDER_TASK, "have acquire folder post message", METHOD_ACQUIRE_FOLDER,
     [](intptr_t record, char* error) {
       return process_folder_acquire_task(reinterpret_cast<folder_acquire_task*>(record), error);
     },
     [](intptr_t record) {
       free_folder_acquire_task(reinterpret_cast<folder_acquire_task*>(record));
     },
     task_reservation<folder_acquire_task>},
    {WM_DOWNLOAD_TASK, "have download post message", METHOD_ACQUIRE_DOWNLOAD,
     [](intptr_t record, char* error) {
       return process_download_acquire_task(reinterpret_cast<download_acquire_task*>(record),
                                            error);
     },
     [](intptr_t record) {
       free_download_acquire_task(reinterpret_cast<download_acquire_task*>(record));
     },
     task_reservation<download_acquire_task>},
};

const import_task_row* find_import_task(uint32_t message) {
  for (const import_task_row& row : k_import_tasks)
    if (row.message == message) return &row;
  return nullptr;
}

// Binds the thread's work to the reservation of token and its open store; returns the binding it
// replaced, for restore_work.
work_binding bind_work(const std::string& token) {
  return {std::exchange(state.work_token, token), bind_thread_events(token),
          bind_thread_to_store()};
}

void restore_work(work_binding previous) {
  state.work_token = std::move(previous.token);
  bind_thread_events(std::move(previous.events));
  restore_thread_store_binding(previous.store);
}

// A task whose reservation ended before it could run belongs to nobody: it is dropped unheard,
// so that the next reservation neither stores its pages nor hears of it (nor is kept alive by it).
void drop_import_task(const import_task_row& row, intptr_t lparam) {
  row.discard(lparam);
  plat_event_reset(state.hProcessMessages);
}

// While an import task waits for the files it has read, the thread serves the requests that
// leave the task alone (see k_method_quick); the other requests and every window message wait
// until the task is over, then come in the order they came, before what the queue holds.
std::deque<plat_msg> held_messages;
bool serving_meanwhile = false;

void serve_requests_while_importing();

intptr_t run_import_task(const import_task_row& row, intptr_t lparam) {
  if (debug_logging_on()) write_debug_log("twain", "twain_wnd_proc", row.text);
  std::string owner = row.reservation(lparam);
  if (owner.empty() || owner != current_app_token()) {
    drop_import_task(row, lparam);
    return 0;
  }
  test_hold("import_task_checked");
  // A download's task may run between the pages of a scan, which goes on serving its own.
  work_binding outer = bind_work(owner);
  // A release and a reserve may have come since the look above: bound to the next reservation's
  // store, the task would fill it. Once bound, a reservation that ends only makes its store
  // refuse the task's pages, and the token seen now is the one of the bound store or a later one.
  if (owner != current_app_token()) {
    restore_work(std::move(outer));
    drop_import_task(row, lparam);
    return 0;
  }
  // The scan's session stays the scan's: the task counts its own pages and gives it back.
  task_outer_session = mark_acquire_session();
  start_acquire_session();
  // The task posts its own events; its result is of no further use. A release or the service's
  // stop ends the reading of its file at once.
  reading_set_stop_check(reservation_work_ended);
  reading_set_wait_hook(serve_requests_while_importing);
  row.run(lparam, state.twain_error_text);
  // What the libraries said while the task's pages were checked and stored ends with the task,
  // as a request's does.
  library_messages_end_scope();
  reading_set_wait_hook(nullptr);
  reading_set_stop_check(nullptr);
  resume_acquire_session(*task_outer_session);
  task_outer_session.reset();
  restore_work(std::move(outer));
  if (owner == current_app_token()) end_long_request(row.method);
  plat_event_reset(state.hProcessMessages);
  return 0;
}

intptr_t twain_wnd_proc(plat_hwnd hwnd, uint32_t message, uintptr_t wparam, intptr_t lparam) {
  switch (message) {
    case PLAT_WM_CREATE:
      if (initialise_twain(state.twain_error_text, hwnd) != 0) return -1;
      plat_debug_output("wm create after inittwain\n");
      tray_icon_add(hwnd, TRAY_ICON_READY, nullptr);
      plat_debug_output("wm create after notification\n");
      return 0;
    case PLAT_WM_CLOSE:
      if (!state.session_ending) return 0;
      break;
    case PLAT_WM_ENDSESSION:
      end_of_session();
      break;
    case WM_ACQUIRE_FILE_TASK:
    case WM_ACQUIRE_FOLDER_TASK:
    case WM_DOWNLOAD_TASK:
      return run_import_task(*find_import_task(message), lparam);
    default:
      break;
  }
  return plat_default_window_proc(hwnd, message, wparam, lparam);
}

// What process_twain_request does for each method the thread serves.
constexpr uint32_t k_method_shows_window = 1;  // the window is shown before the handler runs
constexpr uint32_t k_method_quiet = 2;         // no token pulse and no status event afterwards
constexpr uint32_t k_method_starts_scan = 4;   // success starts the store's acquisition session
// Served while an import task reads its files: it shows no window, starts no scan or import and
// leaves the store alone.
constexpr uint32_t k_method_quick = 8;

struct twain_method {
  int method;
  uint32_t flags;
  // Installed as the source-message callback before the handler runs (nullptr: left as it is).
  source_message_callback_fn callback;
  request_handler handler;  // nullptr: the method is not built yet
};

constexpr twain_method k_twain_methods[] = {
    {METHOD_INFO, k_method_quiet | k_method_quick, nullptr, quillscan_info},
    {METHOD_SOURCE_OPEN, k_method_shows_window, nullptr, quillscan_opensource},
    {METHOD_SOURCE_ENABLE, k_method_shows_window | k_method_starts_scan, process_twain_message,
     quillscan_enable_source},
    {METHOD_SOURCE_CLOSE, k_method_quick, nullptr, quillscan_closesource},
    {METHOD_CAPABILITIES_GET, k_method_quick, nullptr, w3Tessivar_capabilities_get},
    {METHOD_CAPABILITIES_GETDEFAULT, k_method_quick, nullptr, quillscan_capabilities_getdefault},
    {METHOD_CAPABILITIES_GETCURRENT, k_method_quick, nullptr, quillscan_capabilities_getcurrent},
    {METHOD_CAPABILITIES_QUERYSUPPORT, k_method_quick, nullptr,
     quillscan_capabilities_querysupport},
    {METHOD_CAPABILITIES_RESET, k_method_quick, nullptr, quillscan_capabilities_reset},
    {METHOD_CAPABILITIES_SET, k_method_quick, nullptr, quillscan_capabilities_set},
    {METHOD_PROFILE_CREATE, k_method_shows_window, process_profile_message,
     w3Tessivar_profile_create},
    {METHOD_PROFILE_VIEW, k_method_shows_window, process_profile_message, w3Tessivar_profile_view},
    {METHOD_PROFILE_EDIT, k_method_shows_window, process_profile_message, w3Tessivar_profile_edit},
    {METHOD_OUTPUT_COPYTO, 0, nullptr, w3Tessivar_output_copyto},
    {METHOD_ACQUIRE_FILE, 0, nullptr, acquirefile_request},
    {METHOD_ACQUIRE_FOLDER, 0, nullptr, acquirefolder_request},
};

const twain_method* find_twain_method(int method) {
  for (const twain_method& row : k_twain_methods)
    if (row.method == method) return &row;
  return nullptr;
}

// The answer of a method whose handler is not part of the service yet.
int answer_not_built(submitted_request* request) {
  respond_not_implemented(request->status, request->response);
  prepare_jsonresponse_data_source(request->context, request->response);
  return 0;
}

// Answers every request that this thread will not serve, so that no waiter is left behind.
void discard_request(submitted_request* request) {
  if (request != nullptr) plat_event_set(request->done_event);
}

void handle_thread_message(const plat_msg& msg) {
  if (msg.message == WM_SUBMIT_REQUEST)
    process_twain_request(reinterpret_cast<submitted_request*>(msg.lparam),
                          static_cast<int>(msg.wparam));
}

void serve_requests_while_importing() {
  if (serving_meanwhile) return;
  serving_meanwhile = true;
  plat_msg msg{};
  while (plat_peek_message(&msg, nullptr, true)) {
    const twain_method* row = msg.hwnd == nullptr && msg.message == WM_SUBMIT_REQUEST
                                  ? find_twain_method(static_cast<int>(msg.wparam))
                                  : nullptr;
    // What came before a request waits for it too: nothing overtakes what it waits behind.
    if (held_messages.empty() && row != nullptr && (row->flags & k_method_quick) != 0)
      handle_thread_message(msg);
    else
      held_messages.push_back(msg);
  }
  serving_meanwhile = false;
}

// The next message for the loop: one held during an import task first, then the queue's.
bool next_message(plat_msg* msg) {
  if (!held_messages.empty()) {
    *msg = held_messages.front();
    held_messages.pop_front();
    return true;
  }
  return plat_peek_message(msg, nullptr, true);
}

struct wait_list {
  std::vector<plat_handle> handles;
  // What a source callback polls: the same without hProcessMessages.
  std::vector<plat_handle> callback_handles;
  int disable_index = -1;
  int process_index = -1;
  int pulse_index = -1;
  plat_handle pulse_duplicate = nullptr;
};

void build_wait_list(wait_list& list) {
  list.handles.clear();
  list.handles.push_back(state.hShutdown);
  list.disable_index = -1;
  list.pulse_index = -1;
  if (source_enabled_now()) {
    list.disable_index = static_cast<int>(list.handles.size());
    list.handles.push_back(state.hDisableSource);
  }
  list.process_index = static_cast<int>(list.handles.size());
  list.handles.push_back(state.hProcessMessages);
  if (plat_handle pulse = pulse_thread_running(); pulse != nullptr) {
    if (plat_duplicate_handle(pulse, &list.pulse_duplicate)) {
      list.pulse_index = static_cast<int>(list.handles.size());
      list.handles.push_back(list.pulse_duplicate);
    }
  }
  list.callback_handles.clear();
  for (int i = 0; i < static_cast<int>(list.handles.size()); ++i)
    if (i != list.process_index) list.callback_handles.push_back(list.handles[i]);
}

void close_pulse_duplicate(wait_list& list) {
  if (list.pulse_duplicate != nullptr) plat_close_handle(list.pulse_duplicate);
  list.pulse_duplicate = nullptr;
}

// The reservation's pulse stream has ended: the source is closed and the reservation ends.
void end_reservation_of_stream() {
  auto guard = reservation_change_guard();
  // A reservation made since has a stream of its own.
  if (pulse_thread_running() != nullptr) return;
  twn_closeds(state.session, 0);
  note_source_state();
  plat_event_reset(state.hProcessMessages);
  end_session_on_pulse_stop();
  state.current_source_name[0] = '\0';
}

// What the loop does when an event of the wait list fired; true when the thread must shut down.
bool handle_wait_result(wait_list& list, uint32_t r) {
  if (r == PLAT_WAIT_TIMEOUT || r == PLAT_WAIT_FAILED || r >= list.handles.size()) return false;
  int index = static_cast<int>(r);
  if (index == list.process_index) {
    // Only a wake-up: the request itself waits in the queue.
    plat_event_reset(state.hProcessMessages);
    return false;
  }
  close_file_dialog();
  if (source_enabled_now()) {
    char text[64];
    std::snprintf(text, sizeof text, "ret %d disabling ds", index);
    debug_line("twain_proc", text);
    disable_enabled_source();
    hide_twain_window();
  }
  if (index == list.pulse_index) {
    char text[64];
    std::snprintf(text, sizeof text, "ret %d pulse thread stopped", index);
    debug_line("twain_proc", text);
    close_pulse_duplicate(list);
    // The handle is closed (and the end noted) by this call; a new stream would run now.
    if (pulse_thread_running() == nullptr && take_pulse_thread_end()) end_reservation_of_stream();
  }
  return index == 0;
}

void check_token_expiry() {
  std::string token = current_app_token();
  if (token.empty() ||
      app_token_state(token.c_str()) != static_cast<int>(app_token_state_code::expired))
    return;
  if (source_enabled_now()) {
    debug_line("twain_proc", "token expired disabling ds");
    disable_enabled_source();
  }
  twn_closeds(state.session, 0);
  note_source_state();
  state.current_source_name[0] = '\0';
  end_inactive_session();
  plat_event_reset(state.hProcessMessages);
}

// Hands an event the source consumed to the callback the last request installed, and finishes
// what the end of a scan or of the source's dialog leaves to the thread.
void run_source_callback(wait_list& list, TW_EVENT* event) {
  const bool was_enabled = source_enabled_now();
  if (state.source_message_callback != nullptr) {
    state.source_message_callback(state.session, event, list.callback_handles.data(),
                                  static_cast<int>(list.callback_handles.size()), k_callback_appref,
                                  state.twain_error_text);
  }
  if (state.twain_error_text[0] != '\0') {
    write_error_log("twain_thread", "process_twain_message", state.twain_error_text);
    state.twain_error_text[0] = '\0';
  }
  if (event->TWMessage == MSG_CLOSEDSREQ || event->TWMessage == MSG_CLOSEDSOK) {
    char text[64];
    std::snprintf(text, sizeof text, "twain message %s",
                  event->TWMessage == MSG_CLOSEDSREQ ? "closed ds request" : "closed ok");
    debug_line("twain_proc", text);
    plat_event_reset(state.hDisableSource);
    hide_twain_window();
    end_acquire_session();
    // The event goes out once the thread's state says what it announces: a client that sends
    // its next request as soon as it reads "ui closed" finds the source no longer enabled.
    note_source_state();
    post_pulse_ui_closed();
  } else if (was_enabled && !source_enabled_now()) {
    // The callback ended the scan itself (page limit, or a wait object whose signal its poll
    // took): the acquisition session ends with it, and a disable request has nothing left to do.
    plat_event_reset(state.hDisableSource);
    end_acquire_session();
  }
  note_source_state();
}

void run_loop() {
  wait_list list;
  for (;;) {
    close_pulse_duplicate(list);
    build_wait_list(list);
    // A stream that ended before it ever was on the wait list.
    if (take_pulse_thread_end()) {
      if (source_enabled_now()) {
        disable_enabled_source();
        hide_twain_window();
      }
      end_reservation_of_stream();
    }
    uint32_t r = PLAT_WAIT_TIMEOUT;
    bool signalled = false;
    // A request or a source callback may change what the wait list must hold: the pass ends
    // after one, and the next pass builds the list anew.
    bool rebuild = false;
    plat_msg msg{};
    while (!rebuild && next_message(&msg)) {
      if (msg.hwnd == nullptr) {
        rebuild = msg.message == WM_SUBMIT_REQUEST;
        handle_thread_message(msg);
      } else {
        TW_EVENT event{};
        if (offer_message_to_source(state.session, &msg, &event)) {
          run_source_callback(list, &event);
          rebuild = true;
        } else {
          plat_dispatch_message(&msg);
        }
      }
      r = plat_wait_any(list.handles, 0);
      if (r != PLAT_WAIT_TIMEOUT) {
        signalled = true;
        break;
      }
    }
    if (!signalled && !rebuild) r = plat_wait_any_or_queue(list.handles, k_loop_wait_ms);
    if (handle_wait_result(list, r)) break;
    check_token_expiry();
  }
  close_pulse_duplicate(list);
}

void shut_down(twain_thread_start_block* block) {
  {
    std::lock_guard lock(accepting_lock);
    accepting_requests = false;
  }
  // An end of the session that the main wait saw first (its message held by a task, or not read
  // yet) is the end of the session all the same.
  if (plat_session_end_signalled()) state.session_ending = true;
  if (!state.session_ending) {
    tray_icon_delete();
    plat_destroy_window(state.window);
    plat_post_quit_message(0);
  }
  // Requests still queued are not served, but their waiters are released.
  plat_msg msg{};
  while (plat_peek_message(&msg, nullptr, true)) {
    if (msg.message == PLAT_WM_QUIT) break;
    if (msg.hwnd == nullptr && msg.message == WM_SUBMIT_REQUEST)
      discard_request(reinterpret_cast<submitted_request*>(msg.lparam));
    else if (const import_task_row* row = find_import_task(msg.message);
             msg.hwnd != nullptr && row != nullptr)
      row->discard(msg.lparam);
  }
  if (block->end_session_callback != nullptr) block->end_session_callback();
  close_twain_session();
  if (state.hDisableSource != nullptr) plat_close_handle(state.hDisableSource);
  state.hDisableSource = nullptr;
  state.window = nullptr;
  state.hShutdown = nullptr;
}

}  // namespace

uint32_t twain_thread(void* arg) {
  auto* block = static_cast<twain_thread_start_block*>(arg);
  if (create_events(block->error) != 0) return 0;
  plat_debug_output("created events\n");
  state.hShutdown = block->hShutdown;
  state.hProcessMessages = block->hProcessMessages;
  state.twain_error_text[0] = '\0';

  plat_window_class window_class{k_window_class, twain_wnd_proc, 0};
  plat_register_class(&window_class);
  plat_debug_output("registered window class\n");
  state.window = plat_create_window(k_window_class, "", 0, 0, 0, 100, 100, nullptr, nullptr);
  if (state.window == nullptr) {
    uint32_t code = plat_last_error();
    if (state.twain_error_text[0] != '\0')
      error_text_set(block->error, "%s", state.twain_error_text);
    else
      error_text_set(block->error, "twain_thread creating window error (%ld) %s",
                     static_cast<long>(code), system_error_text(code));
    plat_debug_output(block->error);
    plat_debug_output("\r\n");
    close_twain_session();
    plat_close_handle(state.hDisableSource);
    state.hDisableSource = nullptr;
    state.hShutdown = nullptr;
    return 0;
  }
  plat_debug_output("have window\n");
  // The dialogs' set-up; a failure leaves its text and start-up goes on.
  init_explorer(block->error);
  plat_debug_output("init explorer\n");
  // A session end that arrived before the window existed reached no window.
  if (plat_session_end_signalled()) end_of_session();
  {
    std::lock_guard lock(accepting_lock);
    accepting_requests = true;
  }
  if (!test_twain_never_starts()) plat_event_set(block->hStarted);

  run_loop();
  shut_down(block);
  return 0;
}

bool post_twain_request(uint32_t thread_id, submitted_request* request, int method) {
  std::lock_guard lock(accepting_lock);
  if (!accepting_requests) {
    plat_set_last_error(PLAT_ERR_INVALID_HANDLE);
    return false;
  }
  return plat_post_thread_message(thread_id, WM_SUBMIT_REQUEST, static_cast<uintptr_t>(method),
                                  reinterpret_cast<intptr_t>(request));
}

void process_twain_request(submitted_request* request, int method) {
  plat_event_reset(state.hProcessMessages);
  request->context->twain_session = state.session;
  request->response->twain_session = state.session;
  request->status->method = method;
  const twain_method* row = find_twain_method(method);
  // A disable request that came too late for the last scan must not end the next one.
  if (!source_enabled_now()) plat_event_reset(state.hDisableSource);
  int rc = 0;
  begin_serving_request();
  if (row != nullptr) {
    if ((row->flags & k_method_shows_window) != 0) show_twain_window();
    if (row->callback != nullptr) state.source_message_callback = row->callback;
    rc = row->handler != nullptr
             ? row->handler(request->context, request->parsed, request->status, request->response)
             : answer_not_built(request);
    // A scan's pages go into an acquisition session; a failed enable starts none.
    if ((row->flags & k_method_starts_scan) != 0 && rc == 0 &&
        request->status->status == REQUEST_SUCCESS) {
      if (!scan_binding) scan_binding = bind_work(current_app_token());
      start_acquire_session();
    }
  }
  if (debug_logging_on()) {
    char text[ERROR_TEXT_SIZE];
    error_text_set(text, "method %s completed with ret %d", request_method_name(method), rc);
    write_debug_log("twain", "twain_proc", text);
    if (request->context->error[0] != '\0')
      write_debug_log("twain", "twain_proc method error", request->context->error);
  }
  if (row == nullptr || (row->flags & k_method_quiet) == 0) {
    std::string token = current_app_token();
    if (!token.empty()) {
      if (int pulse = app_token_pulse(token.c_str(), false); pulse != 0) {
        error_text_set(state.twain_error_text,
                       "process_twain_request token %s could not pulse. error %d", token.c_str(),
                       pulse);
        write_error_log("twain_thread", "process_twain_request", state.twain_error_text);
      }
    }
    if (rc != 0 && rc != 5) request->status->status = REQUEST_ERROR;
    if (rc != 5) post_pulse_status(request->status, 0);
  }
  end_serving_request();
  // The request belongs to the request processor again once its done event is set; the next
  // request it takes already sees the source as this one left it.
  note_source_state();
  bool keep_window = rc == 0 && method != METHOD_ACQUIRE_FILE && method != METHOD_ACQUIRE_FOLDER &&
                     source_enabled_now();
  // The long request ends before the answer can go out, so that a client's next request, sent
  // as soon as this answer arrives, is never refused as "in progress".
  if (!keep_window) {
    end_long_request(method);
    hide_twain_window();
  }
  plat_event_set(request->done_event);
}

bool twain_source_enabled() { return state.source_enabled; }

int request_disable_source() {
  if (!twain_source_enabled()) return 1;
  plat_event_set(state.hDisableSource);
  return 0;
}

void set_scan_page_limit(int max_pages) {
  state.scanned_pages = 0;
  state.scan_page_limit = max_pages >= 0 ? max_pages : INT_MAX;
}

bool count_scanned_page() {
  if (state.scanned_pages < INT_MAX) ++state.scanned_pages;
  return state.scanned_pages == state.scan_page_limit;
}

bool offer_message_to_source(twn_session* session, plat_msg* msg, TW_EVENT* event) {
  event->pEvent = msg;
  event->TWMessage = MSG_NULL;
  // With no source open the layer refuses the call.
  return twn_processevent(session, 0, event) == TWRC_DSEVENT;
}

plat_hwnd get_twain_window() { return state.window; }

bool pulse_stream_alive() {
  plat_handle pulse = pulse_thread_running();
  return pulse != nullptr && plat_wait_one(pulse, 0) == PLAT_WAIT_TIMEOUT;
}

bool reservation_work_ended() {
  if (state.hShutdown != nullptr && plat_wait_one(state.hShutdown, 0) == PLAT_WAIT_OBJECT_0)
    return true;
  // Work begun outside a reservation belongs to none (its pages find no store).
  if (state.work_token.empty()) return false;
  // Released, or released and reserved again: the pages would go into another reservation.
  if (current_app_token() != state.work_token) return true;
  return !pulse_stream_alive() || app_token_state(state.work_token.c_str()) ==
                                      static_cast<int>(app_token_state_code::expired);
}

void set_current_source_name(const char* name) {
  std::snprintf(state.current_source_name, sizeof state.current_source_name, "%s",
                name != nullptr ? name : "");
}

const char* get_current_source_name() { return state.current_source_name; }

bool twain_session_ending() { return state.session_ending; }

void show_twain_window() { state.window_shown = true; }

bool twain_window_shown() { return state.window_shown; }

void post_acquire_completed(int method, const char* appref) {
  int stored = get_document_count();
  int acquired = get_session_image_count();
  // The session ends before the event goes out, so that a client that asks image/count as soon
  // as it reads the event finds the import over (and a scan it ran beside in its own session).
  if (task_outer_session)
    resume_acquire_session(*task_outer_session);
  else
    end_acquire_session();
  post_pulse_completed(method, appref, stored, acquired);
}
