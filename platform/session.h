// The end of the user's session. SIGTERM, SIGHUP and SIGINT (Ctrl-C, with or without a terminal)
// end the session: every window of the process then receives WM_ENDSESSION with wparam 1, and the
// session-end event is set. The signal handler only writes to a pipe; a watcher thread does the
// posting. SIGINT or SIGHUP ignored when the program started (a non-interactive shell's `cmd &`,
// nohup) stays ignored, here and in the processes it launches (plat_process_launch,
// plat_helper_process).
#pragma once

#include "platform/types.h"

#include <csignal>

// Installs the handlers and starts the watcher; false with the last error set on failure.
// Calling it again while the watcher runs does nothing.
bool plat_session_watch_start();
// Restores the previous handlers and ends the watcher.
void plat_session_watch_stop();
// Whether a session-end signal has arrived since the watcher started.
bool plat_session_end_signalled();
// A manual-reset event, set once a session-end signal has arrived (after the windows' messages
// were posted): the wait of a thread that must see the end even while the thread of the windows
// is busy and reads no message. nullptr while the watcher does not run.
plat_handle plat_session_end_event();
// Adds to *kept the session signals that were ignored when the watcher started and stay ignored.
void plat_session_ignored_signals(sigset_t* kept);
// The signals that a process launched from this one gets back at their default handling: every
// one but those that stay ignored (above). Every launch gives a new process these
// (plat_process_launch, plat_helper_process).
void plat_session_launch_defaults(sigset_t* defaults);
// Hands the end of the session on to a child process, which takes it as the end of its own
// session (SIGTERM): a signal to one process reaches that process only, where the end of a
// Windows session reaches every program of it. A child that has ended is left alone. False with
// the last error set when the handle is no child process.
bool plat_session_end_hand_on(plat_handle process);
