// The monitor process: keeps one child process (a second instance of this executable) running,
// restarts it when it ends unexpectedly, and takes orders through control files in the data
// folder:
//   "debug.*"    debug logging is on while one is present ("Global\QuillScanDebugging")
//   "start.*"    start the child when none runs
//   "stop.*"     stop the child
//   "restart.*"  stop the child and start it again (when none runs: start it)
// Start, stop and restart files are deleted once read. "Global\QuillScanMonitor", set by another
// program, stops the child and ends the monitor; the end of the session ends the monitor alone
// (the child receives it itself). Everything the monitor reports goes to the debugger output.
//
// A child that ends within a few seconds of its start is restarted only after a delay that
// doubles with each such end, so that a child that can never start does not make the monitor
// spin; the delay never holds up control files, the monitor event or the session end.
//
// Exit codes: 0 ended normally; 7 its event, window or folder watch failed; 8 the child could not
// be started; 9 the folder watch could not be renewed.
#pragma once

#include "platform/folder_watch.h"
#include "platform/types.h"

#include <cstdint>
#include <span>

inline constexpr int MONITOR_EXIT_OK = 0;
inline constexpr int MONITOR_EXIT_SETUP = 7;
inline constexpr int MONITOR_EXIT_LAUNCH = 8;
inline constexpr int MONITOR_EXIT_WATCH = 9;

enum control_kind : int {
  CONTROL_NONE = 0,
  CONTROL_DEBUG = 1,
  CONTROL_START = 2,
  CONTROL_STOP = 3,
  CONTROL_RESTART = 4,
};

// Which kinds of control file are present, or came in with a batch.
struct control_flags {
  bool debug = false;
  bool start = false;
  bool stop = false;
  bool restart = false;
};

enum class debug_decision { unchanged, on, off };

// What a batch of folder changes asks for.
struct control_batch {
  control_flags flags;  // start, stop and restart: a file of that kind came in
  debug_decision debug = debug_decision::unchanged;
};

enum class monitor_action { none, start, stop, restart };

int run_monitor(const char* data_folder, plat_handle instance_event, plat_handle stop_event,
                plat_handle debugging_event);

// The kind of a file name; patterns tried in the order debug, stop, start, restart, letter case
// ignored.
int classify_control_file(const char* name);
void scan_control_files(const char* data_folder, control_flags* flags);
// Deletes the start, stop and restart files (folders of those names are left alone).
void delete_control_files(const char* data_folder);
// [options] debug of the ini file through parse_truthy; 0 without the file.
int read_monitor_debug_option(const char* data_folder);

// Reads a batch: a debug file that comes in (added, renamed to) turns debugging on, one that
// leaves (removed, renamed away) turns it off, the last such entry deciding; a start, stop or
// restart file that comes in raises its flag.
control_batch read_control_batch(std::span<const plat_folder_change> changes);
// What the flags come to: without a child stop is dropped and restart becomes start; with a child
// start is dropped and restart wins over stop.
monitor_action resolve_control_flags(const control_flags& flags, bool child_running);

// The restart delay after a child's end, in milliseconds, given how long it ran. *delay_ms holds
// the last delay and is updated: a quick end doubles it (1 s first, 30 s at most), a run of a
// minute or more clears it; other ends restart at once and keep it.
uint32_t child_restart_delay(uint32_t* delay_ms, uint64_t run_ms);
