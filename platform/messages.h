// Thread message queues, windows and timers.
//
// A thread gets its message queue the first time it looks at it (peek, get, a wait that includes
// the queue), creates a window, or sets a thread timer; posting to a thread that has no queue
// yet fails. Every window belongs to the thread that created it, and messages posted to a window
// go to that thread's queue. Posting is safe from any thread and any module of the process.
#pragma once

#include "platform/types.h"

#include <cstddef>

inline constexpr uint32_t PLAT_WM_NULL = 0x0000;
inline constexpr uint32_t PLAT_WM_CREATE = 0x0001;
inline constexpr uint32_t PLAT_WM_DESTROY = 0x0002;
inline constexpr uint32_t PLAT_WM_CLOSE = 0x0010;
inline constexpr uint32_t PLAT_WM_QUIT = 0x0012;
inline constexpr uint32_t PLAT_WM_ENDSESSION = 0x0016;
inline constexpr uint32_t PLAT_WM_TIMER = 0x0113;
inline constexpr uint32_t PLAT_WM_USER = 0x0400;

struct plat_msg {
  plat_hwnd hwnd;  // nullptr for a thread message
  uint32_t message;
  uintptr_t wparam;
  intptr_t lparam;
  uint32_t time;  // plat_tick_count() when posted
};

using plat_window_proc = intptr_t (*)(plat_hwnd hwnd, uint32_t message, uintptr_t wparam,
                                      intptr_t lparam);

struct plat_window_class {
  const char* name;  // matched without regard to letter case
  plat_window_proc proc;
  uint32_t style;
};

// What WM_CREATE's lparam points to.
struct plat_create_params {
  void* create_param;
  plat_hwnd parent;
  const char* class_name;
  const char* title;
  uint32_t style;
  int x, y, width, height;
};

// Window classes and windows. Failures return 0 / nullptr / false with the last error set.
uint16_t plat_register_class(const plat_window_class* window_class);
bool plat_unregister_class(const char* name);
// WM_CREATE is delivered to the window procedure before this returns; an answer of -1 destroys
// the window again and the creation fails.
plat_hwnd plat_create_window(const char* class_name, const char* title, uint32_t style, int x,
                             int y, int width, int height, plat_hwnd parent, void* create_param);
// Only the owning thread may destroy a window; WM_DESTROY is delivered first.
bool plat_destroy_window(plat_hwnd hwnd);
bool plat_is_window(plat_hwnd hwnd);
uint32_t plat_window_thread_id(plat_hwnd hwnd);  // 0 for no window
// Default processing: WM_CLOSE destroys the window; everything else answers 0.
intptr_t plat_default_window_proc(plat_hwnd hwnd, uint32_t message, uintptr_t wparam,
                                  intptr_t lparam);

// Posting. The test setting QUILL_SCAN_TEST_FAIL_POST (message numbers separated by commas)
// makes every post of those messages fail with 8, as a post into a full queue does.
bool plat_post_thread_message(uint32_t thread_id, uint32_t message, uintptr_t wparam,
                              intptr_t lparam);
// To the window's thread; hwnd nullptr posts a thread message to the calling thread (whose queue
// is made if it has none yet).
bool plat_post_message(plat_hwnd hwnd, uint32_t message, uintptr_t wparam, intptr_t lparam);
// WM_QUIT with the exit code, returned once the queue holds no posted message.
void plat_post_quit_message(int exit_code);
// Posts to every window of the process; returns how many windows it reached.
size_t plat_post_to_every_window(uint32_t message, uintptr_t wparam, intptr_t lparam);

// Receiving, in this order: posted messages, then WM_QUIT, then due timers. filter nullptr takes
// messages for any window and thread messages; otherwise only that window's.
bool plat_peek_message(plat_msg* msg, plat_hwnd filter, bool remove);
// Waits for a message: 1, 0 for WM_QUIT, -1 for a bad argument.
int plat_get_message(plat_msg* msg, plat_hwnd filter);
// Calls the window procedure of msg->hwnd; thread messages and gone windows answer 0.
intptr_t plat_dispatch_message(const plat_msg* msg);

// Timers post WM_TIMER (wparam = the timer id) to the queue of the window's thread, or of the
// calling thread when hwnd is nullptr; one pending WM_TIMER per timer at most. With a window the
// id is the caller's; without, a new id is returned. Intervals below 10 ms count as 10 ms.
uintptr_t plat_set_timer(plat_hwnd hwnd, uintptr_t id, uint32_t interval_ms);
bool plat_kill_timer(plat_hwnd hwnd, uintptr_t id);
