// The TWAIN thread: the one thread that talks to the Data Source Manager and the scanners. It owns
// a hidden window with its message loop, serves the methods dispatch hands it, runs the import
// tasks posted to its window, and ends the reservation whose pulse stream ended or whose token
// expired.
#pragma once

#include "platform/types.h"
#include "twain/twain_types.h"

#include <cstddef>
#include <cstdint>

struct plat_msg;
struct submitted_request;
struct twn_session;

inline constexpr size_t TWAIN_ERROR_TEXT_SIZE = 512;

// Window messages of the import tasks (lParam the task record, which the task frees).
inline constexpr uint32_t WM_ACQUIRE_FILE_TASK = 0x0400 + 1;
inline constexpr uint32_t WM_ACQUIRE_FOLDER_TASK = 0x0400 + 2;
inline constexpr uint32_t WM_DOWNLOAD_TASK = 0x0400 + 3;

// What an event the enabled source consumed is handed to: the session, the event, the callback
// wait list (shutdown, the disable request while a source is enabled, the end of the pulse
// stream), the appref of its events and an error text of TWAIN_ERROR_TEXT_SIZE.
using source_message_callback_fn = int (*)(twn_session* session, TW_EVENT* event,
                                           const plat_handle* wait_list, int count,
                                           const char* appref, char* error);

// Owned by the child's main thread; the TWAIN thread reads and writes it.
struct twain_thread_start_block {
  plat_handle hStarted;   // set by the thread when it is ready
  plat_handle hShutdown;  // manual reset; set at shutdown
  plat_handle hProcessMessages;
  char error[TWAIN_ERROR_TEXT_SIZE];  // why the thread ended without setting hStarted
  void (*end_session_callback)();     // may be null; called once as the thread ends
};

// The thread procedure; returns 0.
uint32_t twain_thread(void* start_block);
// Hands a request to the thread (WM_SUBMIT_REQUEST): false, with the last error set, when the
// thread no longer takes requests. A request handed over is always finished or, at shutdown,
// released unserved: its done event is set either way.
bool post_twain_request(uint32_t thread_id, submitted_request* request, int method);
// Runs one request handed over by dispatch.
void process_twain_request(submitted_request* request, int method);

// Whether the first open source is enabled (TWAIN state 5 or higher).
bool twain_source_enabled();
// 0 when a source is enabled and it is asked to disable; 1 when none is enabled.
int request_disable_source();
void set_scan_page_limit(int max_pages);
// Counts a page of the current scan: true when that reaches the page limit.
bool count_scanned_page();
plat_hwnd get_twain_window();
// Whether the reservation's pulse stream still runs.
bool pulse_stream_alive();
// Whether the reservation that the running scan or import serves (the one current when it began)
// has ended without the loop having seen it yet: the service stops, the reservation was released,
// its pulse stream has ended or its token expired. The work looks between pages and stops, as it
// stops when a release closes the store under it.
bool reservation_work_ended();
void set_current_source_name(const char* name);
const char* get_current_source_name();
// Hands a window message to the first open source: true when the source consumed it, with the
// source's event in *event (TWMessage MSG_NULL when it has none).
bool offer_message_to_source(twn_session* session, plat_msg* msg, TW_EVENT* event);
// Whether the hidden window received the end of the session.
bool twain_session_ending();
// The window is the parent of the scanner's own dialogs and of the selection dialog while shown.
void show_twain_window();
bool twain_window_shown();
// Posts the completed event of an import task: the store's page count and the pages of the
// current acquisition session.
void post_acquire_completed(int method, const char* appref);
