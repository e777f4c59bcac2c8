// Child processes: launch without a shell, a waitable handle that becomes signalled when the
// child ends, and its exit code.
//
// Children get no descriptor of the parent beyond standard input, output and error, the
// parent's environment and current folder, default signal handling and an empty signal mask.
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
// waitable handle, and the child's process id when process_id is not NULL. nullptr with the last
// error set on failure (PLAT_ERR_FILE_NOT_FOUND, PLAT_ERR_ACCESS_DENIED, PLAT_ERR_BAD_EXE_FORMAT,
// ...).
plat_handle plat_process_launch(const char* program, std::span<const char* const> args,
                                uint32_t* process_id);

// Starts this executable as its own child: plat_self_launch_program(), with the executable's path
// as the whole argument list.
plat_handle plat_process_launch_self(uint32_t* process_id);

// PLAT_STILL_ACTIVE while the child runs; then its exit status, or 128 + the signal number for a
// child killed by a signal (137 after SIGKILL).
bool plat_process_exit_code(plat_handle process, uint32_t* code);

// Sends the signal to the child while it runs; one that has ended is left alone (true), as its id
// may be another process's by then. False with the last error set when the handle is no child
// process or the signal cannot be sent.
bool plat_process_signal(plat_handle process, int signal_number);

// Ends the child at once (SIGKILL); its exit code becomes 137.
bool plat_process_terminate(plat_handle process);
