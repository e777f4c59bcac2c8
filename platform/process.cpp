#include "platform/process.h"

#include "platform/error_text.h"
#include "platform/kernel.h"
#include "platform/library.h"
#include "platform/session.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace plat_kernel;

struct process_object final : object {
  pid_t pid = 0;
  bool finished = false;
  uint32_t exit_code = PLAT_STILL_ACTIVE;
  bool signalled(uint32_t) const override { return finished; }
};

uint32_t exit_code_from_info(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return static_cast<uint32_t>(info.si_status);
  if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED)
    return 128u + static_cast<uint32_t>(info.si_status);
  return 1;
}

// One waiter thread per child: a launch is rare (the monitor keeps one child), and a blocking
// wait needs no polling. It holds its own reference, so closing the handle early still reaps
// the child. The child is marked finished before it is collected: until then its id is its own,
// so a signal sent while it is not finished (plat_process_signal) never reaches another process.
void reap(std::shared_ptr<process_object> self) {
  siginfo_t info{};
  int r;
  do {
    r = waitid(P_PID, static_cast<id_t>(self->pid), &info, WEXITED | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  uint32_t code;
  if (r == 0 && info.si_pid == self->pid) {
    code = exit_code_from_info(info);
  } else {
    // Someone else collected the child (SIGCHLD ignored): it ended, with an unknown code.
    plat_debug_output("a child process was reaped elsewhere; its exit code is lost\n");
    code = 0;
  }
  wake_list wakes;
  guard lock(lock_mutex());
  self->exit_code = code;
  self->finished = true;
  wakes.add(*self);
  lock.unlock();
  if (r == 0) {
    while (waitpid(self->pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

// What a new process needs between fork and exec, all made before the fork.
struct launch_plan {
  const char* program;
  char* const* argv;
  char* const* envp;
  sigset_t defaults;  // signals set back to their default handling (plat_session_launch_defaults)
  pid_t launcher;     // the process it must not outlive, or 0
  bool tie_late;      // test setting: tied only once the launcher has ended
  int report_fd;      // close-on-exec: takes errno when exec fails
  int descriptor_limit;
};

// Where the descriptors end, for a system that cannot mark them all at once.
int descriptor_limit() {
  constexpr rlim_t k_most = 1 << 20;
  struct rlimit limit {};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur > k_most) return k_most;
  return static_cast<int>(limit.rlim_cur);
}

// The new process, from fork to exec: only calls that are safe after a fork of a threaded process.
[[noreturn]] void start_program(const launch_plan& plan) {
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  // The system refuses SIGKILL, SIGSTOP and the signals the C library keeps for itself.
  for (int signum = 1; signum < NSIG; ++signum)
    if (sigismember(&plan.defaults, signum) == 1) sigaction(signum, &fallback, nullptr);
  if (plan.launcher != 0) {
    // A test's launcher ends first (QUILL_SCAN_TEST_TIE_LATE); it is gone once the process has
    // passed to another parent.
    while (plan.tie_late && getppid() == plan.launcher) {
      const timespec pause{0, 1000000};
      nanosleep(&pause, nullptr);
    }
    // SIGTERM is the end of the session to the service, which ends cleanly on it. The launcher
    // may have ended before the signal was asked for: the process ends as the signal would have
    // ended it, once the signals are let through below.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != plan.launcher) raise(SIGTERM);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // Descriptors that some library opened without close-on-exec must not leak into the new
  // program either (a named event's lock would outlive its holder).
  if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
    for (int fd = 3; fd < plan.descriptor_limit; ++fd) fcntl(fd, F_SETFD, FD_CLOEXEC);
  execve(plan.program, plan.argv, plan.envp);
  int error = errno;
  ssize_t ignored = write(plan.report_fd, &error, sizeof error);
  (void)ignored;
  _exit(127);
}

// errno of a failed exec, 0 once the new program runs (the pipe closed at exec).
int read_exec_error(int fd) {
  int error = 0;
  ssize_t n;
  do {
    n = read(fd, &error, sizeof error);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(sizeof error) ? error : 0;
}

}  // namespace

std::string plat_self_launch_program() {
  const char* program = std::getenv("QUILL_SCAN_CHILD_PROGRAM");
  return program != nullptr && program[0] != '\0' ? std::string(program)
                                                  : std::string("/proc/self/exe");
}

plat_handle plat_process_launch(const char* program, std::span<const char* const> args,
                                uint32_t* process_id, uint32_t flags) {
  if (program == nullptr || program[0] == '\0' || args.empty() || args[0] == nullptr) {
    plat_set_last_error(PLAT_ERR_INVALID_PARAMETER);
    return nullptr;
  }
  std::vector<char*> argv;
  for (const char* arg : args) {
    if (arg == nullptr) break;
    argv.push_back(const_cast<char*>(arg));  // execve takes char* but does not write
  }
  argv.push_back(nullptr);

  launch_plan plan{program, argv.data(), environ, {}, 0, false, -1, descriptor_limit()};
  plat_session_launch_defaults(&plan.defaults);
  if ((flags & PLAT_LAUNCH_ENDS_WITH_LAUNCHER) != 0) {
    plan.launcher = getpid();
    const char* late = std::getenv("QUILL_SCAN_TEST_TIE_LATE");
    plan.tie_late = late != nullptr && std::strcmp(late, "1") == 0;
  }
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    plat_set_last_error_from_errno(errno);
    return nullptr;
  }
  plan.report_fd = report[1];
  // No handler of this process may run in the new one before its own are in place.
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  pid_t pid = fork();
  if (pid == 0) start_program(plan);
  int fork_error = errno;
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  close(report[1]);
  int exec_error = 0;
  if (pid > 0) exec_error = read_exec_error(report[0]);
  close(report[0]);
  if (pid < 0 || exec_error != 0) {
    if (pid > 0) {
      while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    plat_set_last_error_from_errno(pid < 0 ? fork_error : exec_error);
    return nullptr;
  }

  auto child = std::make_shared<process_object>();
  child->pid = pid;
  plat_handle handle = create_handle(child);
  if (handle != nullptr) {
    try {
      std::thread(reap, child).detach();
    } catch (const std::system_error& e) {
      std::shared_ptr<object> gone;
      {
        guard lock(lock_mutex());
        gone = remove(handle);
      }
      handle = nullptr;
      plat_set_last_error(plat_error_from_errno(e.code().value()));
    }
  }
  if (handle == nullptr) {
    // Nobody could wait for it: end it now rather than leave it running unseen.
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return nullptr;
  }
  if (process_id != nullptr) *process_id = static_cast<uint32_t>(pid);
  return handle;
}

plat_handle plat_process_launch_self(uint32_t* process_id, uint32_t flags) {
  std::string program = plat_self_launch_program();
  std::string path = plat_executable_path();
  const char* args[] = {path.empty() ? program.c_str() : path.c_str()};
  return plat_process_launch(program.c_str(), args, process_id, flags);
}

void plat_process_untie() { prctl(PR_SET_PDEATHSIG, 0); }

bool plat_process_exit_code(plat_handle process, uint32_t* code) {
  guard lock(lock_mutex());
  auto p = lookup_as<process_object>(process);
  if (!p || code == nullptr) {
    lock.unlock();
    plat_set_last_error(p ? PLAT_ERR_INVALID_PARAMETER : PLAT_ERR_INVALID_HANDLE);
    return false;
  }
  *code = p->exit_code;
  return true;
}

bool plat_process_signal(plat_handle process, int signal_number) {
  guard lock(lock_mutex());
  auto p = lookup_as<process_object>(process);
  if (!p) {
    lock.unlock();
    plat_set_last_error(PLAT_ERR_INVALID_HANDLE);
    return false;
  }
  if (p->finished) return true;
  if (kill(p->pid, signal_number) == 0) return true;
  int err = errno;
  lock.unlock();
  plat_set_last_error_from_errno(err);
  return false;
}

bool plat_process_terminate(plat_handle process) { return plat_process_signal(process, SIGKILL); }
