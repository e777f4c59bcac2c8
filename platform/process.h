// Child processes: launch without a shell, a waitable handle that becomes signalled when the
// child ends, and its exit code.
//
// Children get no descriptor of the parent beyond standard input, output and error, the
// parent's environment and current folder, default signal handling (but for the session signals
// that stay ignored, plat_session_launch_defaults) and an empty signal mask.
#pragma once

#include "platform/types.h"

#include <span>
#include <string>

// What a launch of "this executable" starts: the program named by QUILL_SCAN_CHILD_PROGRAM when
// that is set (tests put a scripted child there; it inherits the environment, so a test can hand
// it its script the same way), else the running executable itself (/proc/self/exe, which still
// works when the file was replaced since the start).
std::string plat_self_launch_program();

// Starts program with the argument list args (args[0] included; at least one) and returns a
// waitable handle, and the child's process id when process_id is not NULL; flags: the
// PLAT_LAUNCH_ flags below. nullptr with the last error set on failure (PLAT_ERR_FILE_NOT_FOUND,
// PLAT_ERR_ACCESS_DENIED, PLAT_ERR_BAD_EXE_FORMAT, ...).
plat_handle plat_process_launch(const char* program, std::span<const char* const> args,
                                uint32_t* process_id, uint32_t flags = 0);

// Launch flag: the child ends when this process ends, however it ends (SIGKILL too): it then gets
// SIGTERM, which the service takes as the end of its session. A child whose launcher ended before
// it was tied to it ends by the same signal at once. The system ties the child to the launching
// thread (Linux's parent-death signal): launch it from a thread that lives as long as the process.
// The test setting QUILL_SCAN_TEST_TIE_LATE "1" has such a child wait, before it is tied, until
// its launcher has ended (the launch does not return meanwhile: the launcher is ended from
// outside), so that a test sees the tie of a child whose launcher ended first. The product never
// sets it.
inline constexpr uint32_t PLAT_LAUNCH_ENDS_WITH_LAUNCHER = 1;

// Called by a process launched with PLAT_LAUNCH_ENDS_WITH_LAUNCHER, on its first thread: its
// launcher's end no longer ends it. The system signals the launcher's end again each time the
// process passes to another parent (the launcher's threads end one after another, then a
// reaper's): a process that is already ending takes no more of them. Harmless in any other process.
void plat_process_untie();

// Starts this executable as its own child: plat_self_launch_program(), with the executable's path
// as the whole argument list.
plat_handle plat_process_launch_self(uint32_t* process_id, uint32_t flags = 0);

// PLAT_STILL_ACTIVE while the child runs; then its exit status, or 128 + the signal number for a
// child killed by a signal (137 after SIGKILL).
bool plat_process_exit_code(plat_handle process, uint32_t* code);

// Sends the signal to the child while it runs; one that has ended is left alone (true), as its id
// may be another process's by then. False with the last error set when the handle is no child
// process or the signal cannot be sent.
bool plat_process_signal(plat_handle process, int signal_number);

// Ends the child at once (SIGKILL); its exit code becomes 137.
bool plat_process_terminate(plat_handle process);
