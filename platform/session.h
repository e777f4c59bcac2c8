// The end of the user's session. SIGTERM and SIGHUP, and SIGINT when the program runs in a
// terminal, end the session: every window of the process then receives WM_ENDSESSION with
// wparam 1. The signal handler only writes to a pipe; a watcher thread does the posting.
#pragma once

// Installs the handlers and starts the watcher; false with the last error set on failure.
// Calling it again while the watcher runs does nothing.
bool plat_session_watch_start();
// Restores the previous handlers and ends the watcher.
void plat_session_watch_stop();
// Whether a session-end signal has arrived since the watcher started.
bool plat_session_end_signalled();
