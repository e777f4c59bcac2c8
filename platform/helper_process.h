// A helper process: a program that does one piece of work for this process in a process of its
// own, so that the system can hold it to limits and its end costs this process nothing. Its
// standard input is a local socket written here (a helper that has gone never raises SIGPIPE
// here), its standard output and error are pipes read here without blocking (the output's as
// large as the system lets a pipe be, so that a large answer passes in few pieces); it can be
// ended at once, and once reaped it tells how it ended and what it used. No wait on it is without
// a bound: a helper that takes nothing, or that a kill does not end (it sleeps where no signal
// reaches it), never holds this process.
//
// The child gets no other descriptor of this process, default signal handling (but for the
// session signals that stay ignored, plat_session_launch_defaults) and an empty signal mask. Only
// one thread at a time uses a helper.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

// How long a reap waits for a helper it has killed. A killed process ends within milliseconds
// unless it sleeps where no signal reaches it (an uninterruptible wait on a device or a network
// file system); such a one is then reaped by a thread of its own once it ends.
inline constexpr uint32_t PLAT_HELPER_KILLED_WAIT_MS = 2000;

// How a helper ended.
struct plat_helper_end {
  int exit_code = -1;  // its exit status, or -1 when a signal ended it
  int signal = 0;      // the signal that ended it, else 0
  // Its peak resident memory as the system counts it for a child: the larger of its own
  // high-water mark and the one its start took over from this process.
  uint64_t peak_bytes = 0;
  uint64_t cpu_ms = 0;  // processor time it used, user and system
  // A kill did not end it within the reap's wait: it is reaped in the background once it ends,
  // and how it ended is not known (exit_code -1, signal SIGKILL, which it will end by).
  bool in_background = false;
};

// What a wait found.
enum class plat_helper_ready {
  output,  // bytes (or its end) to read from its standard output
  error,   // bytes (or its end) to read from its standard error
  input,   // its standard input takes bytes (or it has closed it)
  none,    // nothing within the wait
  failed,  // the wait itself failed
};

class plat_helper_process {
 public:
  plat_helper_process() = default;
  // Ends the helper at once when it still runs, and reaps it.
  ~plat_helper_process();
  plat_helper_process(const plat_helper_process&) = delete;
  plat_helper_process& operator=(const plat_helper_process&) = delete;

  // Starts program with the argument list args (args[0] included; at least one) and this
  // process's environment in which the "NAME=value" texts of set replace or add their variables.
  // false with the last error set (PLAT_ERR_FILE_NOT_FOUND, PLAT_ERR_ACCESS_DENIED, ...).
  bool start(const char* program, std::span<const char* const> args,
             std::span<const std::string> set = {});
  bool started() const { return pid_ > 0; }
  // Its process id, 0 before it started.
  uint32_t process_id() const { return pid_ > 0 ? static_cast<uint32_t>(pid_) : 0; }

  // Up to size bytes to its standard input, as many as it takes now: the count (0 when it takes
  // nothing now), or -1 when it no longer takes them (it ended or closed it). Never raises
  // SIGPIPE.
  long write_some(const void* data, size_t size);
  // All size bytes; false when the helper no longer takes them, or took nothing for idle_ms.
  bool write(const void* data, size_t size, uint32_t idle_ms);
  // Waits at most wait_ms until its standard input takes bytes or its standard error has
  // something to read; the input first when both.
  plat_helper_ready wait_input(uint32_t wait_ms);
  // Ends its standard input: the helper reads its end once it has read the rest.
  void end_input();
  // Waits at most wait_ms until its standard output or error has something to read (bytes, or
  // its end); the output first when both have.
  plat_helper_ready wait(uint32_t wait_ms);
  // Up to size bytes that are there now: the count, 0 at the end of the stream, -1 when nothing
  // is there now (or the stream is closed here).
  long read_output(void* buffer, size_t size);
  long read_error(void* buffer, size_t size);
  // Whether its standard error is still open here (its end not read yet).
  bool error_open() const { return error_ >= 0; }

  // Its own peak resident memory so far (its high-water mark since it started its program), or 0
  // when it cannot be read (it has ended). The count the system gives a reaped child (see
  // plat_helper_end) also holds the starting process's own peak, which its start inherits.
  uint64_t peak_bytes_now() const;
  // Whether it worked since the last look: it runs or waits only for a processor, or its
  // processor time grew. A helper that does neither for long is stuck (waiting on something that
  // does not come), not slow: a busy machine only makes it wait for a processor.
  bool worked_since_last_look();
  // Its processor time so far, user and system, as the system counts it (in its clock ticks), or
  // 0 when it cannot be read.
  uint64_t processor_ms_now() const;

  // Ends it at once (SIGKILL); it is still to be reaped.
  void kill();
  // Waits at most wait_ms for it to end, then ends it (SIGKILL) and waits for that, at most
  // PLAT_HELPER_KILLED_WAIT_MS: one still there then is left to be reaped in the background; *end
  // tells how it ended. false when it was never started or was reaped already.
  bool reap(uint32_t wait_ms, plat_helper_end* end);

 private:
  void close_streams();
  // Its state letter and its processor time in clock ticks, from /proc/<pid>/stat.
  bool read_stat(char* state, uint64_t* ticks) const;

  int pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  int error_ = -1;
  uint64_t cpu_ticks_seen_ = 0;
};
