/*
 * Turns SIGTERM, SIGHUP and SIGINT into a session end that threads and windows can see.
 * plat_session_watch_start publishes a pipe's write end, an event and a flag in atomics, starts a
 * watcher thread on the read end, and only then installs on_signal. The handler just writes the
 * signal's number to the pipe, and watch turns each byte into the flag, a posted WM_ENDSESSION and
 * the set event. The mutex-guarded watch_state holds what stop must undo.
 */
#include "platform/session.h"

#include "platform/error_text.h"
#include "platform/messages.h"
#include "platform/process.h"
#include "platform/sync.h"

#include <fcntl.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <thread>

namespace {

struct watch_state {
  std::mutex mutex;
  bool running = false;
  int pipe_fds[2] = {-1, -1};
  std::thread watcher;
  struct sigaction previous[3];
  int signals[3] = {SIGTERM, SIGHUP, SIGINT};
  bool installed[3] = {false, false, false};
  // Found ignored at the start and left so.
  sigset_t kept_ignored;
};

// Whether the signal, found ignored at the start, stays ignored: the user's Ctrl-C and hang-up
// that the program's starter chose to keep from it (a shell's `cmd &`, nohup). A service
// manager's SIGTERM always ends the session.
bool stays_ignored(int signum, const struct sigaction& found) {
  return signum != SIGTERM && found.sa_handler == SIG_IGN;
}

watch_state& state() {
  // Allocated once and never deleted, so code that runs while static objects are being destroyed
  // still finds it.
  static watch_state* s = new watch_state;
  return *s;
}

// Read by on_signal without the mutex; -1 makes the handler drop the signal.
std::atomic<int> g_write_fd{-1};
std::atomic<bool> g_ended{false};
std::atomic<plat_handle> g_ended_event{nullptr};

// Async-signal-safe: one write, errno kept.
void on_signal(int signum) {
  int saved = errno;
  int fd = g_write_fd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    // Signal numbers start at 1, so a signal's byte (15 for SIGTERM) never equals the stop byte 0.
    char byte = static_cast<char>(signum);
    ssize_t ignored = write(fd, &byte, 1);
    (void)ignored;
  }
  errno = saved;
}

void watch(int read_fd) {
  for (;;) {
    char byte;
    ssize_t n = read(read_fd, &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || byte == 0) return;  // 0 is the stop request
    g_ended.store(true);
    plat_post_to_every_window(PLAT_WM_ENDSESSION, 1, 0);
    plat_event_set(g_ended_event.load());
  }
}

}  // namespace

bool plat_session_watch_start() {
  watch_state& s = state();
  std::lock_guard lock(s.mutex);
  if (s.running) return true;
  plat_handle ended_event = plat_event_create(true, false);
  if (ended_event == nullptr) return false;
  if (pipe2(s.pipe_fds, O_CLOEXEC) != 0) {
    plat_set_last_error_from_errno(errno);
    plat_close_handle(ended_event);
    return false;
  }
  // A full pipe makes the handler's write fail instead of blocking the interrupted thread; the
  // bytes still unread already end the session.
  fcntl(s.pipe_fds[1], F_SETFL, O_NONBLOCK);
  // Published before the thread starts and before the handlers are installed, so a signal that
  // arrives at once finds both the pipe and the event.
  g_ended.store(false);
  g_ended_event.store(ended_event);
  g_write_fd.store(s.pipe_fds[1]);
  s.watcher = std::thread(watch, s.pipe_fds[0]);
  sigemptyset(&s.kept_ignored);
  for (int i = 0; i < 3; i++) {
    struct sigaction found {};
    if (sigaction(s.signals[i], nullptr, &found) == 0 && stays_ignored(s.signals[i], found)) {
      sigaddset(&s.kept_ignored, s.signals[i]);
      continue;
    }
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    // Stop restores only the handlers recorded here as installed.
    s.installed[i] = sigaction(s.signals[i], &action, &s.previous[i]) == 0;
  }
  s.running = true;
  return true;
}

void plat_session_watch_stop() {
  watch_state& s = state();
  std::lock_guard lock(s.mutex);
  if (!s.running) return;
  for (int i = 0; i < 3; i++) {
    if (s.installed[i]) sigaction(s.signals[i], &s.previous[i], nullptr);
    s.installed[i] = false;
  }
  // Handlers are restored first, so no new signal reaches on_signal before the write end is
  // withdrawn and the stop byte is sent.
  g_write_fd.store(-1);
  char stop = 0;
  ssize_t ignored = write(s.pipe_fds[1], &stop, 1);
  (void)ignored;
  // Joined before the closes, so the watcher never reads a closed descriptor.
  s.watcher.join();
  close(s.pipe_fds[0]);
  close(s.pipe_fds[1]);
  s.pipe_fds[0] = s.pipe_fds[1] = -1;
  // Exchanged to nullptr so that plat_session_end_event reports no event once the watcher is
  // stopped.
  plat_close_handle(g_ended_event.exchange(nullptr));
  sigemptyset(&s.kept_ignored);
  s.running = false;
}

bool plat_session_end_signalled() { return g_ended.load(); }

plat_handle plat_session_end_event() { return g_ended_event.load(); }

void plat_session_ignored_signals(sigset_t* kept) {
  watch_state& s = state();
  std::lock_guard lock(s.mutex);
  if (!s.running) return;
  for (int signum : s.signals)
    if (sigismember(&s.kept_ignored, signum) == 1) sigaddset(kept, signum);
}

// With SIGHUP kept ignored, *defaults ends up holding every signal but SIGHUP.
void plat_session_launch_defaults(sigset_t* defaults) {
  sigset_t kept;
  sigemptyset(&kept);
  plat_session_ignored_signals(&kept);
  sigfillset(defaults);
  for (int signum = 1; signum < NSIG; ++signum)
    if (sigismember(&kept, signum) == 1) sigdelset(defaults, signum);
}

bool plat_session_end_hand_on(plat_handle process) { return plat_process_signal(process, SIGTERM); }
