// End-to-end harness: runs the real quill_scan (and the tools beside it) from the build's bin
// folder inside a sandbox of its own, so that tests run in parallel and never touch a user's
// setup.
//
// A sandbox is a fresh temporary folder holding the local application-data folder
// (QUILL_SCAN_APPDATA), the named-object folder (QUILL_SCAN_IPC_DIR) and the URL reservation
// store (QUILL_SCAN_URLACL, one loopback prefix on a free port). Every program started through
// it gets those three variables, plus any extra ones the test gives.
#pragma once

#include "platform/unique_fd.h"
#include "tests/platform/loopback_port.h"

#include <sys/types.h>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

using env_list = std::vector<std::pair<std::string, std::string>>;

// The ordinary user (and group) a test runs the service as where it needs one (run_as): nobody.
inline constexpr uid_t ORDINARY_USER = 65534;
inline constexpr gid_t ORDINARY_GROUP = 65534;

// A program of the build's bin folder (QUILL_TEST_BIN).
std::string bin_program(const std::string& name);

class service_sandbox {
 public:
  service_sandbox();
  ~service_sandbox();
  service_sandbox(const service_sandbox&) = delete;
  service_sandbox& operator=(const service_sandbox&) = delete;

  bool ok() const { return !root_.empty(); }
  const std::string& root() const { return root_; }
  std::string appdata() const { return root_ + "/appdata"; }
  std::string ipc_folder() const { return root_ + "/ipc"; }
  std::string urlacl() const { return root_ + "/urlacl"; }
  // QUILL_SCAN_KIT_DIR of every program started in the sandbox unless the test gives its own:
  // empty until link_kits puts the named kits of the program folder there.
  std::string kit_folder() const { return root_ + "/kits"; }
  bool link_kits(const std::vector<std::string>& names) const;
  // Where the sandbox's programs, libraries and kits come from: the build's bin folder, or, once
  // the sandbox runs as another user, its own copy of them.
  std::string program_folder() const;
  // The program of that name in the program folder; a program of the build's bin folder maps
  // to it (sandbox_process::start runs every program so).
  std::string program(const std::string& name) const;
  // QUILL_SCAN_DIALOG_SCRIPT and QUILL_SCAN_DIALOG_TRANSCRIPT of every program started in the
  // sandbox unless the test gives its own: no script (every dialog cancelled) until
  // script_dialogs writes the answers, one JSON line each.
  std::string dialog_script() const { return root_ + "/dialog_script"; }
  std::string dialog_transcript() const { return root_ + "/dialog_transcript"; }
  bool script_dialogs(const std::vector<std::string>& lines) const;
  // The data folder and the folders of the three logs ("http", "errors", "debug").
  std::string data_folder() const { return appdata() + "/quill_scan"; }
  std::string log_folder(const std::string& name) const { return data_folder() + "/logs/" + name; }
  // The loopback port of the reserved prefix, and the prefix.
  uint16_t port() const { return port_.port(); }
  std::string base_url() const;
  env_list environment(const env_list& extra = {}) const;
  // Every program started in the sandbox from now on runs as this user and group, who are given
  // the sandbox's folder and all it holds: a service run by an ordinary user, whom file
  // permissions bind (the tests run as root, who passes every check). The user gets a copy of
  // what it runs (the build's programs and libraries, the kits, the leak suppressions) in the
  // sandbox, since the build may lie where only its owner can enter (a clone in root's home).
  // false when the sandbox cannot be given away (the test does not run as root).
  bool run_as(uid_t user, gid_t group);
  std::optional<std::pair<uid_t, gid_t>> user() const { return user_; }

 private:
  // The copies run_as makes: the programs and libraries, and the leak suppressions.
  std::string copied_programs() const { return root_ + "/bin"; }
  std::string copied_suppressions() const { return root_ + "/lsan_suppressions.txt"; }

  std::string root_;
  std::optional<std::pair<uid_t, gid_t>> user_;
  // Claimed for the sandbox's life, so that no other test process picks it before the child
  // binds it.
  loopback_port_claim port_;
};

// A program started in a sandbox, its standard output and error kept in files of the sandbox.
//
// The test owns its end. At destruction (or at finish), a program that still runs is asked to
// end the way its users end it (its stop: the stop event for the service, see start_quill_scan),
// waited for, and killed only when it does not end; then the test fails when the program's exit
// code is not the one it expects (0 unless it says otherwise) or when its standard error holds a
// sanitizer report, which the failure shows.
class sandbox_process {
 public:
  sandbox_process() = default;
  ~sandbox_process();
  sandbox_process(const sandbox_process&) = delete;
  sandbox_process& operator=(const sandbox_process&) = delete;

  // Before start: the program runs in a terminal of its own (its standard input), as the
  // leader of a new session and process group, which is what a terminal's Ctrl-C reaches.
  // Without one, its standard input is /dev/null, whatever runs the tests.
  void use_terminal() { in_terminal_ = true; }
  // Before start: the program starts with the signal ignored, as a non-interactive shell starts
  // `cmd &` with SIGINT ignored.
  void ignore_at_start(int number) { ignored_at_start_ = number; }
  bool start(const service_sandbox& sandbox, const std::string& program,
             const std::vector<std::string>& args, const env_list& extra_env = {});
  // How the harness asks the program to end; asked again until it ends. Without one it gets
  // SIGTERM.
  void set_stop(std::function<void()> stop) { stop_ = std::move(stop); }
  // The exit code the test expects (128 + n for signal n); 0 unless said.
  void expect_exit(int code) { expected_exit_ = code; }
  // The exit code (128 + signal for a signal), or none when it still runs after limit_ms.
  std::optional<int> wait_exit(int limit_ms);
  bool signal(int number);
  // To the whole process group of a program started in its terminal (Ctrl-C sends SIGINT so).
  bool signal_terminal_group(int number);
  bool running() const { return pid_ > 0 && !exit_code_; }
  pid_t pid() const { return pid_; }
  std::string output() const;
  std::string error_output() const;
  // Ends the program as said above and checks its end once: what was wrong, empty when nothing.
  std::string finish(int limit_ms = 20000);

 private:
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
  int expected_exit_ = 0;
  bool checked_ = false;
  std::function<void()> stop_;
  std::string name_;
  std::string out_path_;
  std::string err_path_;
  bool in_terminal_ = false;
  int ignored_at_start_ = 0;
  plat_unique_fd terminal_;  // the terminal's controlling side
};

// Ends the program (see sandbox_process::finish) and fails the running test on what was wrong.
void expect_clean_end(sandbox_process& process);

// Starts quill_scan itself, as the monitor or (when the test holds the instance marker) as the
// child. Its stop sets "Global\QuillScanMonitor" while a monitor runs in the sandbox, else the
// stop event "Global\QuillScanStop".
bool start_quill_scan(sandbox_process& process, const service_sandbox& sandbox,
                      const env_list& extra_env = {});

// Holds a named event for as long as it lives ("quill_scan_event hold"), once it said so; at the
// end the command is ended as a person ends it (SIGTERM) and must exit with 0.
class event_holder {
 public:
  event_holder(const service_sandbox& sandbox, const std::string& name);
  // true once the event is held; "created" or "existed" in *how when given.
  bool held(std::string* how = nullptr);

 private:
  sandbox_process process_;
  bool started_ = false;
};

// A point where the service holds its work (QUILL_SCAN_TEST_HOLD lists it): the test waits until
// a thread of the service is there, acts at that moment, and lets it go on. The go event is held
// for the object's life, so that once let go a later arrival (a next child's) goes on at once.
class hold_point {
 public:
  hold_point(const service_sandbox& sandbox, std::string name);
  // Lets the point go, so that a test that failed before it did never keeps the service held.
  ~hold_point() { let_go(); }
  hold_point(const hold_point&) = delete;
  hold_point& operator=(const hold_point&) = delete;
  // Whether a thread of the service waits at the point within limit_ms.
  bool reached(int limit_ms = 20000);
  // Lets it go on; true when the go event was set.
  bool let_go();

 private:
  const service_sandbox& sandbox_;
  std::string name_;
  event_holder go_;
};

// "quill_scan_event <verb> <name>": the command's exit code, or none when it did not end. The code
// is the caller's to judge; a sanitizer report of the command fails the test.
std::optional<int> run_event_command(const service_sandbox& sandbox, const std::string& verb,
                                     const std::string& name);

// The processes whose parent is parent, lowest id first: those that run, and those that have
// ended but that the parent has not reaped yet.
std::vector<pid_t> child_processes(pid_t parent);
// Whether the process is still there: it runs, or it has ended and its parent has not reaped it
// (an orphan left to init does not count).
bool process_alive(pid_t pid);
// Whether the process has ended, reaped or not.
bool process_ended(pid_t pid);
// The process's peak resident memory in bytes (VmHWM), -1 when it cannot be read.
long long peak_resident_bytes(pid_t pid);
// What the process's open descriptors lead to (/proc/<pid>/fd), by number; one closed while they
// are listed is left out.
std::map<int, std::string> open_descriptors(pid_t pid);
// Writes an executable shell script into the sandbox and returns its path.
std::string write_script(const service_sandbox& sandbox, const std::string& name,
                         const std::string& body);

// "quill_scan_event state <name>": "set", "not set", or empty when no process holds the event.
std::string event_state(const service_sandbox& sandbox, const std::string& name);

// The regular files of a folder, by name; empty when there is no folder.
std::vector<std::string> files_in(const std::string& folder);
std::string read_file(const std::string& path);
// Polls every 10 ms until done() holds or limit_ms passed; returns the last answer.
bool wait_until(const std::function<bool()>& done, int limit_ms);

// This process's environment with the given variables set (replacing any of the same name), as
// the "NAME=value" texts a new program gets.
std::vector<std::string> environment_with(const env_list& set);

// An access-log line split at its "|" separators: the date-time, then the columns below.
namespace access_log {
enum column {
  IP = 1,
  VERB,
  URI,
  AGENT,
  REFERER,
  STATUS,
  WIN,
  RECD,
  SENT,
  TYPE,
  REQ_STATUS,
  TAKEN,
  DATA
};
std::vector<std::string> fields(const std::string& line);
}  // namespace access_log
