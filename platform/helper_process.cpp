/*
 * Starts a helper program with posix_spawn, its standard input on one end of a socket pair and its
 * output and error on pipes, and keeps this side's ends, set non-blocking, with its pid. Writes go
 * through send without SIGPIPE, reads through read_some, and the two waits poll one stream
 * together with standard error. While it runs, /proc gives its peak memory, state and processor
 * time. reap polls wait4 until a deadline, kills, waits a bounded while more and otherwise hands
 * the pid to a detached thread; afterwards pid_ is -1 and the streams closed, so start may be
 * called again.
 */
#include "platform/helper_process.h"

#include "platform/error_text.h"
#include "platform/session.h"
#include "platform/types.h"
#include "platform/unique_fd.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

// The current environment, read by environment_with.
extern char** environ;

namespace {

// How often a reap looks whether the helper has ended by itself.
constexpr auto k_reap_poll = std::chrono::milliseconds(2);
// The size asked for the output's pipe; the system gives at most its own largest (1 MiB unless
// changed), else it keeps its default.
constexpr int k_output_pipe_bytes = 1 << 20;

// The spawn's settings, released however the spawn ends.
struct spawn_settings {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  bool have_actions = false;
  // Mark which inits succeeded, so the destructor destroys only those.
  bool have_attributes = false;
  ~spawn_settings() {
    if (have_attributes) posix_spawnattr_destroy(&attributes);
    if (have_actions) posix_spawn_file_actions_destroy(&actions);
  }
};

// This process's environment with the given variables replaced or added.
std::vector<std::string> environment_with(std::span<const std::string> set) {
  // Example: environ holds PATH=/bin and HOME=/h, set holds PATH=/x; PATH=/bin is skipped, HOME=/h
  // kept, and PATH=/x appended after the inherited ones.
  std::vector<std::string> entries;
  auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    bool replaced = false;
    for (const std::string& variable : set)
      if (name_of(variable) == name_of(text)) replaced = true;
    if (!replaced) entries.emplace_back(text);
  }
  for (const std::string& variable : set) entries.push_back(variable);
  return entries;
}

// -1 for a stream closed here or with nothing now, 0 at its end, else the count.
long read_some(int fd, void* buffer, size_t size) {
  if (fd < 0) return -1;
  for (;;) {
    ssize_t n = ::read(fd, buffer, size);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    // Nothing there now; any other failure reads as its end.
    return errno == EAGAIN || errno == EWOULDBLOCK ? -1 : 0;
  }
}

// A killed helper that has not ended yet: a thread of its own waits for it and reaps it, so that
// it leaves no zombie. Should no thread start, it stays one until this process ends.
void reap_in_background(pid_t pid) {
  try {
    std::thread([pid] {
      int status = 0;
      // Retries only on EINTR; any other failure ends the thread.
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
  }
}

uint64_t milliseconds(const timeval& time) {
  // Example: tv_sec 2 and tv_usec 345678 give 2000 + 345 = 2345 ms.
  return static_cast<uint64_t>(time.tv_sec) * 1000u + static_cast<uint64_t>(time.tv_usec) / 1000u;
}

}  // namespace

plat_helper_process::~plat_helper_process() {
  // A wait of 0 means a helper still running is killed at once, then waited for at most
  // PLAT_HELPER_KILLED_WAIT_MS.
  if (pid_ > 0) reap(0, nullptr);
  close_streams();
}

void plat_helper_process::close_streams() {
  for (int* fd : {&input_, &output_, &error_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

bool plat_helper_process::start(const char* program, std::span<const char* const> args,
                                std::span<const std::string> set) {
  // A helper already started is refused; args must hold a non-null first entry.
  if (pid_ > 0 || program == nullptr || program[0] == '\0' || args.empty() || args[0] == nullptr) {
    plat_set_last_error(PLAT_ERR_INVALID_PARAMETER);
    return false;
  }
  int pair[2];
  // A socket rather than a pipe, so send can take MSG_NOSIGNAL and end_input can shut down only
  // the writing side.
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    plat_set_last_error_from_errno(errno);
    return false;
  }
  plat_unique_fd input_write(pair[0]), input_read(pair[1]);
  int output_ends[2];
  if (pipe2(output_ends, O_CLOEXEC) != 0) {
    plat_set_last_error_from_errno(errno);
    return false;
  }
  plat_unique_fd output_read(output_ends[0]), output_write(output_ends[1]);
  fcntl(output_read.get(), F_SETPIPE_SZ, k_output_pipe_bytes);
  int error_ends[2];
  if (pipe2(error_ends, O_CLOEXEC) != 0) {
    plat_set_last_error_from_errno(errno);
    return false;
  }
  plat_unique_fd error_read(error_ends[0]), error_write(error_ends[1]);

  std::vector<char*> argv;
  for (const char* arg : args) {
    // The list ends at the first null entry; entries after it are not passed.
    if (arg == nullptr) break;
    argv.push_back(const_cast<char*>(arg));  // the spawn functions take char* but do not write
  }
  argv.push_back(nullptr);
  std::vector<std::string> variables = environment_with(set);
  std::vector<char*> envp;
  // envp points into variables, which live until the end of start and so outlast posix_spawn.
  for (std::string& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);

  spawn_settings settings;
  settings.have_actions = posix_spawn_file_actions_init(&settings.actions) == 0;
  settings.have_attributes =
      settings.have_actions && posix_spawnattr_init(&settings.attributes) == 0;
  // Attributes are set up only after actions succeeded; either failure is reported as out of
  // memory.
  if (!settings.have_attributes) {
    plat_set_last_error(PLAT_ERR_NOT_ENOUGH_MEMORY);
    return false;
  }
  // dup2 clears close-on-exec on the copies; every other descriptor goes.
  posix_spawn_file_actions_adddup2(&settings.actions, input_read.get(), 0);
  posix_spawn_file_actions_adddup2(&settings.actions, output_write.get(), 1);
  posix_spawn_file_actions_adddup2(&settings.actions, error_write.get(), 2);
  posix_spawn_file_actions_addclosefrom_np(&settings.actions, 3);
  sigset_t empty, defaults;
  sigemptyset(&empty);
  plat_session_launch_defaults(&defaults);
  posix_spawnattr_setsigmask(&settings.attributes, &empty);
  posix_spawnattr_setsigdefault(&settings.attributes, &defaults);
  // Without these flags the mask and defaults given above are not applied.
  posix_spawnattr_setflags(&settings.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = 0;
  // posix_spawn returns its error number instead of setting errno.
  int failure =
      posix_spawn(&pid, program, &settings.actions, &settings.attributes, argv.data(), envp.data());
  if (failure != 0) {
    plat_set_last_error_from_errno(failure);
    return false;
  }
  pid_ = pid;
  // Reset so the first worked_since_last_look compares against zero ticks.
  cpu_ticks_seen_ = 0;
  // The helper's ends are its own alone.
  fcntl(input_write.get(), F_SETFL, fcntl(input_write.get(), F_GETFL) | O_NONBLOCK);
  fcntl(output_read.get(), F_SETFL, fcntl(output_read.get(), F_GETFL) | O_NONBLOCK);
  fcntl(error_read.get(), F_SETFL, fcntl(error_read.get(), F_GETFL) | O_NONBLOCK);
  input_ = input_write.release();
  output_ = output_read.release();
  error_ = error_read.release();
  return true;
}

long plat_helper_process::write_some(const void* data, size_t size) {
  for (;;) {
    if (input_ < 0) {
      plat_set_last_error(PLAT_ERR_BROKEN_PIPE);
      return -1;
    }
    // MSG_NOSIGNAL makes a helper gone show as EPIPE, handled below, instead of a signal.
    ssize_t n = ::send(input_, data, size, MSG_NOSIGNAL);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    plat_set_last_error(PLAT_ERR_BROKEN_PIPE);
    return -1;
  }
}

bool plat_helper_process::write(const void* data, size_t size, uint32_t idle_ms) {
  const auto* bytes = static_cast<const char*>(data);
  // An idle deadline, renewed after each write that makes progress: with idle_ms 100, a large
  // write succeeds as long as every 100 ms some bytes go.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(idle_ms);
  while (size > 0) {
    long n = write_some(bytes, size);
    if (n < 0) return false;
    if (n > 0) {
      bytes += n;
      size -= static_cast<size_t>(n);
      deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(idle_ms);
      continue;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) {
      plat_set_last_error(PLAT_ERR_TIMEOUT);
      return false;
    }
    pollfd writable{input_, POLLOUT, 0};
    // A timeout or EINTR just loops; the next write_some returns 0 and the deadline check ends the
    // write.
    if (poll(&writable, 1, static_cast<int>(left)) < 0 && errno != EINTR) {
      plat_set_last_error_from_errno(errno);
      return false;
    }
  }
  return true;
}

void plat_helper_process::end_input() {
  // The socket stays open here, so a later write_some fails with -1 rather than reaching a closed
  // descriptor.
  if (input_ >= 0) shutdown(input_, SHUT_WR);
}

namespace {

// Waits for the first stream, reported as first_ready, or standard error (the second); a closed
// stream (-1) is never reported, its end having been read already.
plat_helper_ready poll_streams(pollfd streams[2], plat_helper_ready first_ready, uint32_t wait_ms) {
  // Values above 0x7FFFFFFF become -1, which poll treats as no limit.
  int timeout = wait_ms > 0x7FFFFFFFu ? -1 : static_cast<int>(wait_ms);
  int n = poll(streams, 2, timeout);
  if (n < 0) {
    // An interrupted wait reports nothing found; the caller may wait again.
    if (errno == EINTR) return plat_helper_ready::none;
    plat_set_last_error_from_errno(errno);
    return plat_helper_ready::failed;
  }
  // revents also carries POLLHUP and POLLERR, so a stream's end counts as ready to read.
  if (streams[0].revents != 0) return first_ready;
  if (streams[1].revents != 0) return plat_helper_ready::error;
  return plat_helper_ready::none;
}

}  // namespace

plat_helper_ready plat_helper_process::wait(uint32_t wait_ms) {
  pollfd streams[2] = {{output_, POLLIN, 0}, {error_, POLLIN, 0}};
  return poll_streams(streams, plat_helper_ready::output, wait_ms);
}

plat_helper_ready plat_helper_process::wait_input(uint32_t wait_ms) {
  pollfd streams[2] = {{input_, POLLOUT, 0}, {error_, POLLIN, 0}};
  return poll_streams(streams, plat_helper_ready::input, wait_ms);
}

long plat_helper_process::read_output(void* buffer, size_t size) {
  long n = read_some(output_, buffer, size);
  // At the end of the stream the descriptor is closed and set to -1, so later reads return -1 and
  // waits no longer report it.
  if (n == 0 && output_ >= 0) {
    ::close(output_);
    output_ = -1;
  }
  return n;
}

long plat_helper_process::read_error(void* buffer, size_t size) {
  long n = read_some(error_, buffer, size);
  if (n == 0 && error_ >= 0) {
    ::close(error_);
    error_ = -1;
  }
  return n;
}

uint64_t plat_helper_process::peak_bytes_now() const {
  if (pid_ <= 0) return 0;
  std::string path = "/proc/" + std::to_string(pid_) + "/status";
  plat_unique_fd status(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!status) return 0;
  char text[4096];
  ssize_t n = ::read(status.get(), text, sizeof text - 1);
  if (n <= 0) return 0;
  text[n] = '\0';
  const char* line = std::strstr(text, "\nVmHWM:");
  // Skips the 7 characters of "\nVmHWM:"; strtoull skips the spaces. Example: "VmHWM:   2048 kB"
  // gives 2048 * 1024 = 2097152.
  return line != nullptr ? std::strtoull(line + 7, nullptr, 10) * 1024u : 0;
}

bool plat_helper_process::read_stat(char* state, uint64_t* ticks) const {
  if (pid_ <= 0) return false;
  std::string path = "/proc/" + std::to_string(pid_) + "/stat";
  plat_unique_fd stat(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!stat) return false;
  char text[1024];
  ssize_t n = ::read(stat.get(), text, sizeof text - 1);
  if (n <= 0) return false;
  text[n] = '\0';
  // The program's name stands in parentheses and may hold anything; the fields follow the last
  // one: the state, then eleven fields up to the user and system time.
  const char* rest = std::strrchr(text, ')');
  unsigned long long user = 0;
  unsigned long long system = 0;
  if (rest == nullptr ||
      std::sscanf(rest + 1, " %c %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %llu %llu", state, &user,
                  &system) != 3)
    return false;
  *ticks = user + system;
  return true;
}

bool plat_helper_process::worked_since_last_look() {
  char state = '\0';
  uint64_t ticks = 0;
  if (!read_stat(&state, &ticks)) return false;
  // State R counts as working even with no new ticks; cpu_ticks_seen_ is updated either way.
  bool worked = state == 'R' || ticks != cpu_ticks_seen_;
  cpu_ticks_seen_ = ticks;
  return worked;
}

uint64_t plat_helper_process::processor_ms_now() const {
  char state = '\0';
  uint64_t ticks = 0;
  static const long k_ticks_per_second = sysconf(_SC_CLK_TCK);
  if (k_ticks_per_second <= 0 || !read_stat(&state, &ticks)) return 0;
  // Example: 100 ticks a second and 250 ticks give 250 * 1000 / 100 = 2500 ms.
  return ticks * 1000u / static_cast<uint64_t>(k_ticks_per_second);
}

void plat_helper_process::kill() {
  // Only signals; pid_ stays set so reap still collects the helper.
  if (pid_ > 0) ::kill(pid_, SIGKILL);
}

bool plat_helper_process::reap(uint32_t wait_ms, plat_helper_end* end) {
  if (pid_ <= 0) return false;
  int status = 0;
  rusage usage{};
  pid_t reaped = 0;
  bool killed = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  for (;;) {
    reaped = wait4(pid_, &status, WNOHANG, &usage);
    // Stops once the helper is reaped or wait4 fails for a reason other than EINTR (reaped then <
    // 0).
    if (reaped != 0 && !(reaped < 0 && errno == EINTR)) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      // The second deadline, after the kill, has passed too: give up waiting here.
      if (killed) break;
      ::kill(pid_, SIGKILL);
      killed = true;
      deadline =
          std::chrono::steady_clock::now() + std::chrono::milliseconds(PLAT_HELPER_KILLED_WAIT_MS);
      continue;
    }
    // Checks every 2 ms until the deadline.
    std::this_thread::sleep_for(k_reap_poll);
  }
  // Only a helper still there after the kill's wait goes to the background; a failed wait4 does
  // not.
  bool in_background = reaped == 0;
  if (in_background) reap_in_background(pid_);
  pid_ = -1;
  close_streams();
  if (end != nullptr) {
    *end = plat_helper_end{};
    // A failed wait4 leaves exit_code -1, signal 0 and zero usage.
    if (reaped > 0 && WIFEXITED(status)) end->exit_code = WEXITSTATUS(status);
    if (reaped > 0 && WIFSIGNALED(status)) end->signal = WTERMSIG(status);
    if (in_background) end->signal = SIGKILL;
    end->in_background = in_background;
    // ru_maxrss is counted in kilobytes.
    end->peak_bytes = static_cast<uint64_t>(usage.ru_maxrss) * 1024u;
    end->cpu_ms = milliseconds(usage.ru_utime) + milliseconds(usage.ru_stime);
  }
  return true;
}
