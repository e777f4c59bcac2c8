// The end of the user's session. SIGTERM and SIGHUP, and SIGINT when the program runs in a
// terminal, end the session: every window of the process then receives WM_ENDSESSION with
// wparam 1. The signal handler only writes to a pipe; a watcher thread does the posting.
#pragma once

#include "platform/types.h"

// Installs the handlers and starts the watcher; false with the last error set on failure.
// Calling it again while the watcher runs does nothing.
bool plat_session_watch_start();
// Restores the previous handlers and ends the watcher.
void plat_session_watch_stop();
// Whether a session-end signal has arrived since the watcher started.
bool plat_session_end_signalled();
// Hands the end of the session on to a child process, which takes it as the end of its own
// session (SIGTERM): a signal to one process reaches that process only, where the end of a
// Windows session reaches every program of it. A child that has ended is left alone. False with
// the last error set when the handle is no child process.
bool plat_session_end_hand_on(plat_handle process);
