#include "service/monitor.h"

#include "platform/clock.h"
#include "platform/error_text.h"
#include "platform/files.h"
#include "platform/ini_file.h"
#include "platform/known_folders.h"
#include "platform/messages.h"
#include "platform/named_event.h"
#include "platform/path_match.h"
#include "platform/process.h"
#include "platform/session.h"
#include "platform/sync.h"
#include "service/error_text.h"
#include "service/service_config.h"
#include "service/test_settings.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr const char* k_monitor_event = "Global\\QuillScanMonitor";
constexpr const char* k_window_class = "W3TessivarMonitorWindow";
constexpr size_t k_debug_option_size = 32;

// A child that ends sooner than this after its start failed to come up (or crashed at once);
// restarting it at once would only spin.
constexpr uint64_t k_quick_end_ms = 3000;
// A child that ran this long was healthy: the next failure starts the delays afresh.
constexpr uint64_t k_steady_run_ms = 60000;
constexpr uint32_t k_first_delay_ms = 1000;
constexpr uint32_t k_longest_delay_ms = 30000;
// A child ends with 0 unasked only when the session ends, and its end may reach the monitor
// before the monitor's own: a restart waits this long for the session end to arrive.
constexpr uint32_t k_session_end_grace_ms = 1000;
// What a child is given to end after the end of the session was handed on to it, and then to be
// collected once it was ended.
constexpr uint32_t k_child_session_end_ms = 30000;
constexpr uint32_t k_child_killed_ms = 10000;

struct control_pattern {
  const char* pattern;
  int kind;
};
// Tried in this order.
constexpr control_pattern k_control_patterns[] = {
    {"debug.*", CONTROL_DEBUG},
    {"stop.*", CONTROL_STOP},
    {"start.*", CONTROL_START},
    {"restart.*", CONTROL_RESTART},
};

// Set by the hidden window when the session ends.
bool session_ending = false;

void monitor_debug(const char* format, ...) __attribute__((format(printf, 1, 2)));
void monitor_debug(const char* format, ...) {
  char text[ERROR_TEXT_SIZE];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  plat_debug_output(text);
}

intptr_t monitor_wnd_proc(plat_hwnd hwnd, uint32_t message, uintptr_t wparam, intptr_t lparam) {
  if (message == PLAT_WM_ENDSESSION) session_ending = true;
  return plat_default_window_proc(hwnd, message, wparam, lparam);
}

std::vector<plat_file_info> folder_files(const char* folder) {
  std::vector<plat_file_info> entries;
  if (!plat_list_folder(folder, nullptr, &entries)) entries.clear();
  std::erase_if(entries, [](const plat_file_info& entry) { return entry.is_folder; });
  return entries;
}

// The window that receives the end of the session; nullptr with the last error set.
plat_hwnd create_monitor_window() {
  const plat_window_class window_class{k_window_class, monitor_wnd_proc, 0};
  if (plat_register_class(&window_class) == 0)
    monitor_debug("atom fail %ld\r\n", static_cast<long>(plat_last_error()));
  return plat_create_window(k_window_class, "", 0, 0, 0, 1, 1, nullptr, nullptr);
}

int open_control_folder_watch(plat_handle* watch, char* error, const char* data_folder) {
  *watch = plat_folder_watch_open(data_folder);
  if (*watch == nullptr) {
    error_text_set(error, "error %ld opening directory %s", static_cast<long>(plat_last_error()),
                   data_folder);
    return 1;
  }
  return 0;
}

// The child is tied to the monitor: however the monitor ends (killed too), the child ends with
// it, as at the end of its session, rather than serve on where no monitor stops or restarts it.
// The monitor launches from its one thread, which lives as long as it does.
plat_handle launch_child(uint32_t* error_code) {
  plat_handle child = plat_process_launch_self(nullptr, PLAT_LAUNCH_ENDS_WITH_LAUNCHER);
  *error_code = child == nullptr ? plat_last_error() : 0;
  return child;
}

struct monitor_state {
  const char* data_folder = nullptr;
  plat_handle stop_event = nullptr;
  plat_handle debugging_event = nullptr;
  plat_unique_handle monitor_event;
  plat_unique_handle watch;
  plat_unique_handle child;
  uint64_t child_started_ms = 0;
  // The restart delay of the last quick end, and a restart waiting for its time.
  uint32_t restart_delay_ms = 0;
  bool restart_pending = false;
  uint64_t restart_due_ms = 0;
};

// Starts a child; false when it could not be started (the text is written).
bool start_child(monitor_state& state, const char* failure_format) {
  state.restart_pending = false;
  uint32_t code = 0;
  state.child.reset(launch_child(&code));
  if (!state.child) {
    monitor_debug(failure_format, static_cast<long>(code));
    return false;
  }
  state.child_started_ms = plat_tick_count64();
  return true;
}

// Asks the child to stop and waits for its end, however long it takes.
void stop_child(monitor_state& state) {
  if (!state.child) return;
  plat_event_set(state.stop_event);
  plat_wait_one(state.child.get(), PLAT_INFINITE);
  plat_event_reset(state.stop_event);
  uint32_t code = 0;
  plat_process_exit_code(state.child.get(), &code);
  monitor_debug("child exitted with code %d stop signal 1\n", static_cast<int>(code));
  state.child.reset();
}

// The end of the session came to the monitor alone: a signal reaches one process, not the
// child beside it as the end of a Windows session does. It is handed on, and the child, which
// would go on serving, gets a bounded time to end; one that does not is ended.
void end_child_with_session(monitor_state& state) {
  if (!state.child) return;
  if (!plat_session_end_hand_on(state.child.get()))
    monitor_debug("error %ld handing the end of the session on to the child\n",
                  static_cast<long>(plat_last_error()));
  const uint32_t wait_ms = long_wait_ms(k_child_session_end_ms);
  if (plat_wait_one(state.child.get(), wait_ms) != PLAT_WAIT_OBJECT_0) {
    monitor_debug("child did not end within %lu ms of the end of the session: ended\n",
                  static_cast<unsigned long>(wait_ms));
    plat_process_terminate(state.child.get());
    plat_wait_one(state.child.get(), k_child_killed_ms);
  }
  uint32_t code = PLAT_STILL_ACTIVE;
  plat_process_exit_code(state.child.get(), &code);
  monitor_debug("child exitted with code %d stop signal 0\n", static_cast<int>(code));
  state.child.reset();
}

bool session_ended() { return session_ending || plat_session_end_signalled(); }

// Dispatches the queued messages; true when the monitor must end (a quit message, which is posted
// again, or the end of the session).
bool pump_messages() {
  plat_msg msg{};
  while (plat_peek_message(&msg, nullptr, true)) {
    if (msg.message == PLAT_WM_QUIT) {
      plat_post_quit_message(static_cast<int>(msg.wparam));
      return true;
    }
    plat_dispatch_message(&msg);
  }
  // A session end signalled before the window existed reached no window.
  return session_ended();
}

// The child ended: -1 to go on, else the monitor's exit code.
int on_child_end(monitor_state& state) {
  uint32_t code = 0;
  plat_process_exit_code(state.child.get(), &code);
  bool stop_set = plat_wait_one(state.stop_event, 0) == PLAT_WAIT_OBJECT_0;
  monitor_debug("child exitted with code %d stop signal %d\n", static_cast<int>(code),
                stop_set ? 1 : 0);
  uint64_t ran_ms = plat_tick_count64() - state.child_started_ms;
  state.child.reset();
  // Failures that a restart would not cure.
  if (code == 1 || code == 4 || code == 5) return MONITOR_EXIT_OK;
  plat_event_reset(state.stop_event);
  if (stop_set) return -1;
  uint32_t delay_ms = child_restart_delay(&state.restart_delay_ms, ran_ms);
  if (code == 0) delay_ms = std::max(delay_ms, k_session_end_grace_ms);
  if (delay_ms == 0)
    return start_child(state, "Error %ld launching child process\n") ? -1 : MONITOR_EXIT_LAUNCH;
  monitor_debug("child restart in %lu ms\n", static_cast<unsigned long>(delay_ms));
  state.restart_pending = true;
  state.restart_due_ms = plat_tick_count64() + delay_ms;
  return -1;
}

// A batch of folder changes: -1 to go on, else the monitor's exit code.
int on_folder_change(monitor_state& state) {
  std::vector<plat_folder_change> changes;
  bool renewed = plat_folder_watch_read(state.watch.get(), &changes);
  if (!renewed)
    monitor_debug("ReadDirectoryChangesW failed error %ld\n", static_cast<long>(plat_last_error()));
  control_batch batch = read_control_batch(changes);
  bool running = static_cast<bool>(state.child);
  monitor_action action = resolve_control_flags(batch.flags, running);
  // A restart waiting for its time stands for a child: a stop keeps it from coming.
  if (!running && state.restart_pending && batch.flags.stop && action == monitor_action::none)
    state.restart_pending = false;
  delete_control_files(state.data_folder);
  if (batch.debug == debug_decision::on)
    plat_event_set(state.debugging_event);
  else if (batch.debug == debug_decision::off)
    plat_event_reset(state.debugging_event);

  switch (action) {
    case monitor_action::start:
      if (!start_child(state, "Error %ld launching child process\n")) return MONITOR_EXIT_LAUNCH;
      break;
    case monitor_action::stop:
      stop_child(state);
      break;
    case monitor_action::restart:
      stop_child(state);
      if (!start_child(state, "Error %ld launching child process\n")) return MONITOR_EXIT_LAUNCH;
      break;
    case monitor_action::none:
      break;
  }
  return renewed ? -1 : MONITOR_EXIT_WATCH;
}

int monitor_loop(monitor_state& state) {
  // A session end signalled before the window existed reached no window, and would wake no wait.
  if (session_ended()) {
    end_child_with_session(state);
    return MONITOR_EXIT_OK;
  }
  for (;;) {
    std::vector<plat_handle> waits;
    if (state.child) waits.push_back(state.child.get());
    const size_t child_count = waits.size();
    waits.push_back(state.monitor_event.get());
    waits.push_back(state.watch.get());
    uint32_t timeout = PLAT_INFINITE;
    if (state.restart_pending) {
      uint64_t now = plat_tick_count64();
      timeout = state.restart_due_ms > now ? static_cast<uint32_t>(state.restart_due_ms - now) : 0;
    }
    uint32_t r = plat_wait_any_or_queue(waits, timeout);
    // Messages first: a session end that came with the child's end must not restart it.
    if (pump_messages()) {
      if (session_ended()) end_child_with_session(state);
      return MONITOR_EXIT_OK;
    }
    if (r == PLAT_WAIT_FAILED) {
      monitor_debug("monitor wait failed error %ld\n", static_cast<long>(plat_last_error()));
      return MONITOR_EXIT_SETUP;
    }
    int exit_code = -1;
    if (r == PLAT_WAIT_TIMEOUT) {
      if (state.restart_pending && !start_child(state, "Error %ld launching child process\n"))
        exit_code = MONITOR_EXIT_LAUNCH;
    } else if (child_count == 1 && r == PLAT_WAIT_OBJECT_0) {
      exit_code = on_child_end(state);
    } else if (r == PLAT_WAIT_OBJECT_0 + child_count) {
      stop_child(state);
      exit_code = MONITOR_EXIT_OK;
    } else if (r == PLAT_WAIT_OBJECT_0 + child_count + 1) {
      exit_code = on_folder_change(state);
    }
    if (exit_code >= 0) return exit_code;
  }
}

// Steps 1 to 6 of the start and the loop; the window is the caller's to take down.
int monitor_run(monitor_state& state, plat_hwnd* window) {
  state.monitor_event.reset(plat_named_event_create(k_monitor_event, false, nullptr));
  if (!state.monitor_event) {
    monitor_debug("Error creating QuillScanMonitor event\r\n");
    return MONITOR_EXIT_SETUP;
  }
  // Orders left from before the start are not acted on.
  control_flags present;
  scan_control_files(state.data_folder, &present);
  delete_control_files(state.data_folder);
  if (present.debug || read_monitor_debug_option(state.data_folder) == 1)
    plat_event_set(state.debugging_event);
  else
    plat_event_reset(state.debugging_event);

  *window = create_monitor_window();
  if (*window == nullptr) {
    monitor_debug("create window failed error %ld\r\n", static_cast<long>(plat_last_error()));
    return MONITOR_EXIT_SETUP;
  }
  char error[ERROR_TEXT_SIZE] = "";
  plat_handle watch = nullptr;
  if (open_control_folder_watch(&watch, error, state.data_folder) != 0) {
    monitor_debug("%s\n", error);
    return MONITOR_EXIT_SETUP;
  }
  state.watch.reset(watch);
  if (!start_child(state, "Error %ld launching child process on start\n"))
    return MONITOR_EXIT_LAUNCH;
  return monitor_loop(state);
}

}  // namespace

int classify_control_file(const char* name) {
  if (name == nullptr) return CONTROL_NONE;
  for (const auto& row : k_control_patterns)
    if (plat_path_matches(name, row.pattern)) return row.kind;
  return CONTROL_NONE;
}

void scan_control_files(const char* data_folder, control_flags* flags) {
  *flags = {};
  for (const auto& entry : folder_files(data_folder)) {
    switch (classify_control_file(entry.name.c_str())) {
      case CONTROL_DEBUG:
        flags->debug = true;
        break;
      case CONTROL_START:
        flags->start = true;
        break;
      case CONTROL_STOP:
        flags->stop = true;
        break;
      case CONTROL_RESTART:
        flags->restart = true;
        break;
      default:
        break;
    }
  }
}

void delete_control_files(const char* data_folder) {
  for (const auto& entry : folder_files(data_folder)) {
    int kind = classify_control_file(entry.name.c_str());
    if (kind == CONTROL_START || kind == CONTROL_STOP || kind == CONTROL_RESTART)
      plat_delete_file((std::string(data_folder) + "/" + entry.name).c_str());
  }
}

int read_monitor_debug_option(const char* data_folder) {
  std::string ini_path = std::string(data_folder) + "/" + plat_executable_base_name() + ".ini";
  plat_file_info info{};
  if (!plat_path_info(ini_path.c_str(), &info) || info.is_folder) return 0;
  char value[k_debug_option_size] = "";
  plat_ini_read_string("options", "debug", "0", value, sizeof value, ini_path.c_str());
  return parse_truthy(value);
}

control_batch read_control_batch(std::span<const plat_folder_change> changes) {
  control_batch batch;
  for (const auto& change : changes) {
    bool comes = change.action == PLAT_FILE_ACTION_ADDED ||
                 change.action == PLAT_FILE_ACTION_RENAMED_NEW_NAME;
    bool leaves = change.action == PLAT_FILE_ACTION_REMOVED ||
                  change.action == PLAT_FILE_ACTION_RENAMED_OLD_NAME;
    switch (classify_control_file(change.name.c_str())) {
      case CONTROL_DEBUG:
        if (comes)
          batch.debug = debug_decision::on;
        else if (leaves)
          batch.debug = debug_decision::off;
        break;
      case CONTROL_START:
        batch.flags.start = batch.flags.start || comes;
        break;
      case CONTROL_STOP:
        batch.flags.stop = batch.flags.stop || comes;
        break;
      case CONTROL_RESTART:
        batch.flags.restart = batch.flags.restart || comes;
        break;
      default:
        break;
    }
  }
  return batch;
}

monitor_action resolve_control_flags(const control_flags& flags, bool child_running) {
  if (!child_running)
    return flags.start || flags.restart ? monitor_action::start : monitor_action::none;
  if (flags.restart) return monitor_action::restart;
  if (flags.stop) return monitor_action::stop;
  return monitor_action::none;
}

uint32_t child_restart_delay(uint32_t* delay_ms, uint64_t run_ms) {
  if (run_ms >= k_steady_run_ms) {
    *delay_ms = 0;
    return 0;
  }
  if (run_ms >= k_quick_end_ms) return 0;
  *delay_ms = *delay_ms == 0 ? k_first_delay_ms : std::min(*delay_ms * 2, k_longest_delay_ms);
  return *delay_ms;
}

int run_monitor(const char* data_folder, plat_handle /*instance_event*/, plat_handle stop_event,
                plat_handle debugging_event) {
  session_ending = false;
  monitor_state state;
  state.data_folder = data_folder;
  state.stop_event = stop_event;
  state.debugging_event = debugging_event;
  plat_hwnd window = nullptr;
  int exit_code = monitor_run(state, &window);

  monitor_debug("exit monitor\r\n");
  plat_post_quit_message(exit_code);
  plat_msg msg{};
  while (plat_peek_message(&msg, nullptr, true) && msg.message != PLAT_WM_QUIT)
    plat_dispatch_message(&msg);
  if (window != nullptr) plat_destroy_window(window);
  plat_unregister_class(k_window_class);
  // The instance, stop and debugging events are WinMain's; it closes them.
  return exit_code;
}
