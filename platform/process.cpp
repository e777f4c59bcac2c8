#include "platform/process.h"

#include "platform/error_text.h"
#include "platform/kernel.h"
#include "platform/library.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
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

}  // namespace

std::string plat_self_launch_program() {
  const char* program = std::getenv("QUILL_SCAN_CHILD_PROGRAM");
  return program != nullptr && program[0] != '\0' ? std::string(program)
                                                  : std::string("/proc/self/exe");
}

plat_handle plat_process_launch(const char* program, std::span<const char* const> args,
                                uint32_t* process_id) {
  if (program == nullptr || program[0] == '\0' || args.empty() || args[0] == nullptr) {
    plat_set_last_error(PLAT_ERR_INVALID_PARAMETER);
    return nullptr;
  }
  std::vector<char*> argv;
  for (const char* arg : args) {
    if (arg == nullptr) break;
    argv.push_back(const_cast<char*>(arg));  // the spawn functions take char* but do not write
  }
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  if (posix_spawn_file_actions_init(&actions) != 0) {
    plat_set_last_error(PLAT_ERR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  if (posix_spawnattr_init(&attributes) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    plat_set_last_error(PLAT_ERR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // Descriptors that some library opened without close-on-exec must not leak into the child
  // either (a named event's lock would outlive its holder).
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &empty);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = 0;
  int error = posix_spawn(&pid, program, &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    plat_set_last_error_from_errno(error);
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

plat_handle plat_process_launch_self(uint32_t* process_id) {
  std::string program = plat_self_launch_program();
  std::string path = plat_executable_path();
  const char* args[] = {path.empty() ? program.c_str() : path.c_str()};
  return plat_process_launch(program.c_str(), args, process_id);
}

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
