#include "tests/e2e/service_harness.h"

#include "tests/program_checks.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace {

int counter = 0;
// Between two asks to end: a program that missed the first (not yet holding its stop event, say)
// gets the next.
constexpr int k_stop_interval_ms = 250;

// The variable's value in this process followed by the options, or the options alone.
std::string options_after(const char* name, const std::string& options) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0' ? std::string(value) + ":" + options : options;
}

}  // namespace

std::string bin_program(const std::string& name) {
  const char* bin = std::getenv("QUILL_TEST_BIN");
  return std::string(bin != nullptr ? bin : ".") + "/" + name;
}

service_sandbox::service_sandbox() {
  if (port_.port() == 0) return;
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/quill_e2e_XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) return;
  std::error_code ec;
  std::filesystem::create_directory(pattern + "/appdata", ec);
  std::filesystem::create_directory(pattern + "/ipc", ec);
  std::filesystem::permissions(pattern + "/ipc", std::filesystem::perms::owner_all, ec);
  std::filesystem::create_directory(pattern + "/kits", ec);
  root_ = pattern;
  std::ofstream(urlacl()) << base_url() << "\n";
}

service_sandbox::~service_sandbox() {
  std::error_code ignored;
  if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
}

bool service_sandbox::run_as(uid_t user, gid_t group) {
  namespace fs = std::filesystem;
  if (root_.empty() || geteuid() != 0) return false;
  std::error_code ec;
  if (chown(root_.c_str(), user, group) != 0) return false;
  for (const auto& entry : fs::recursive_directory_iterator(root_, ec))
    if (lchown(entry.path().c_str(), user, group) != 0) return false;
  if (ec) return false;
  // The copies stay root's, readable by all: the user runs them and cannot change them.
  std::string bin = bin_program("");
  if (!fs::create_directory(copied_programs(), ec) || ec) return false;
  fs::permissions(copied_programs(), fs::perms::owner_all | fs::perms::group_read |
                                         fs::perms::group_exec | fs::perms::others_read |
                                         fs::perms::others_exec);
  for (const auto& entry : fs::directory_iterator(bin, ec)) {
    std::string name = entry.path().filename().string();
    bool ran = name.rfind("quill_scan", 0) == 0 || entry.path().extension() == ".so";
    if (!ran || !entry.is_regular_file()) continue;
    if (!fs::copy_file(entry.path(), copied_programs() + "/" + name, ec) || ec) return false;
  }
  if (ec || !fs::copy_file(lsan_suppressions_file(), copied_suppressions(), ec) || ec) return false;
  fs::permissions(copied_suppressions(), fs::perms::others_read, fs::perm_options::add, ec);
  // Kits linked before now lead into the build: they lead to the copies from now on.
  for (const auto& entry : fs::directory_iterator(kit_folder(), ec)) {
    if (!entry.is_symlink()) continue;
    std::string name = entry.path().filename().string();
    fs::remove(entry.path(), ec);
    fs::create_symlink(copied_programs() + "/" + name, entry.path(), ec);
    if (ec || lchown(entry.path().c_str(), user, group) != 0) return false;
  }
  if (ec) return false;
  user_ = std::make_pair(user, group);
  return true;
}

std::string service_sandbox::program_folder() const {
  if (user_) return copied_programs();
  std::string bin = bin_program("");
  bin.pop_back();  // the '/' before the empty name
  return bin;
}

std::string service_sandbox::program(const std::string& name) const {
  return program_folder() + "/" + name;
}

bool service_sandbox::link_kits(const std::vector<std::string>& names) const {
  for (const std::string& name : names) {
    std::error_code ec;
    std::filesystem::create_symlink(program(name), kit_folder() + "/" + name, ec);
    if (ec) return false;
    if (user_ && lchown((kit_folder() + "/" + name).c_str(), user_->first, user_->second) != 0)
      return false;
  }
  return true;
}

std::string service_sandbox::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port_.port()) + "/marlune/";
}

env_list service_sandbox::environment(const env_list& extra) const {
  env_list env = {{"QUILL_SCAN_APPDATA", appdata()},
                  {"QUILL_SCAN_IPC_DIR", ipc_folder()},
                  {"QUILL_SCAN_URLACL", urlacl()}};
  env.insert(env.end(), extra.begin(), extra.end());
  auto given = [&](const char* name) {
    for (const auto& entry : extra)
      if (entry.first == name) return true;
    return false;
  };
  // The tests read the programs' debugger lines from their standard error, unless a test
  // says otherwise.
  if (!given("QUILL_SCAN_DEBUG_OUTPUT")) env.emplace_back("QUILL_SCAN_DEBUG_OUTPUT", "1");
  // The optional kits are looked for only in the sandbox's own kit folder, empty unless the test
  // puts kits there (link_kits), so that the kits built beside quill_scan change no answer of a
  // test that does not ask for them.
  if (!given("QUILL_SCAN_KIT_DIR")) env.emplace_back("QUILL_SCAN_KIT_DIR", kit_folder());
  // The file dialogs answer from the sandbox's script (none: every dialog is cancelled).
  if (!given("QUILL_SCAN_DIALOG_SCRIPT"))
    env.emplace_back("QUILL_SCAN_DIALOG_SCRIPT", dialog_script());
  if (!given("QUILL_SCAN_DIALOG_TRANSCRIPT"))
    env.emplace_back("QUILL_SCAN_DIALOG_TRANSCRIPT", dialog_transcript());
  // Leak checking stays on whatever the caller's options say; library leaks that are not ours are
  // overlooked by name. The sanitizers' reports go to standard error, where the harness reads them.
  if (!given("ASAN_OPTIONS"))
    env.emplace_back("ASAN_OPTIONS", options_after("ASAN_OPTIONS", "detect_leaks=1"));
  if (!given("LSAN_OPTIONS"))
    env.emplace_back(
        "LSAN_OPTIONS",
        options_after("LSAN_OPTIONS",
                      std::string("suppressions=") +
                          (user_ ? copied_suppressions() : std::string(lsan_suppressions_file()))));
  if (!given("UBSAN_OPTIONS"))
    env.emplace_back("UBSAN_OPTIONS", options_after("UBSAN_OPTIONS", "print_stacktrace=1"));
  return env;
}

bool service_sandbox::script_dialogs(const std::vector<std::string>& lines) const {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  // Written whole and renamed into place: the program may be reading the script.
  std::string temporary = dialog_script() + ".new";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) return false;
  }
  return std::rename(temporary.c_str(), dialog_script().c_str()) == 0;
}

sandbox_process::~sandbox_process() {
  std::string problem = finish();
  if (!problem.empty()) report_program_problem(problem);
}

std::string sandbox_process::finish(int limit_ms) {
  if (pid_ <= 0 || checked_) return {};
  checked_ = true;
  std::string problem;
  if (running()) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (!wait_exit(0) && std::chrono::steady_clock::now() < end) {
      if (stop_)
        stop_();
      else
        kill(pid_, SIGTERM);
      wait_exit(k_stop_interval_ms);
    }
    if (!wait_exit(0)) {
      kill(pid_, SIGKILL);
      wait_exit(10000);
      problem = name_ + " did not end within " + std::to_string(limit_ms) + " ms of being asked";
    }
  }
  if (problem.empty() && exit_code_ != expected_exit_)
    problem = name_ + " ended with " + (exit_code_ ? std::to_string(*exit_code_) : "nothing") +
              ", expected " + std::to_string(expected_exit_);
  std::string errors = error_output();
  std::string report = sanitizer_report(errors);
  if (!report.empty())
    problem +=
        (problem.empty() ? "" : "; ") + name_ + " reported on its standard error:\n" + report;
  else if (!problem.empty())
    problem += "; its standard error (end):\n" +
               errors.substr(errors.size() > 4000 ? errors.size() - 4000 : 0);
  return problem;
}

bool sandbox_process::start(const service_sandbox& sandbox, const std::string& program,
                            const std::vector<std::string>& args, const env_list& extra_env) {
  int n = ++counter;
  std::string base = std::filesystem::path(program).filename().string() + "." + std::to_string(n);
  out_path_ = sandbox.root() + "/" + base + ".out";
  err_path_ = sandbox.root() + "/" + base + ".err";

  // A program of the build runs from the sandbox's program folder (its copy, for another user).
  std::string run = program;
  if (std::filesystem::path(program).parent_path() ==
      std::filesystem::path(bin_program("")).parent_path())
    run = sandbox.program(std::filesystem::path(program).filename().string());

  // Everything the child needs is built before the fork.
  std::vector<std::string> env_texts = environment_with(sandbox.environment(extra_env));
  std::vector<char*> envp;
  for (auto& text : env_texts) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::vector<std::string> arg_texts = {run};
  arg_texts.insert(arg_texts.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& text : arg_texts) argv.push_back(text.data());
  argv.push_back(nullptr);

  int out = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int err = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0 || err < 0) {
    if (out >= 0) close(out);
    if (err >= 0) close(err);
    return false;
  }
  std::optional<std::pair<uid_t, gid_t>> user = sandbox.user();
  // A terminal of its own: a fresh pseudo-terminal, the process leading a new session on it.
  std::string terminal_name;
  if (in_terminal_) {
    terminal_.reset(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    const char* name = terminal_ ? ptsname(terminal_.get()) : nullptr;
    if (name == nullptr || grantpt(terminal_.get()) != 0 || unlockpt(terminal_.get()) != 0) {
      close(out);
      close(err);
      return false;
    }
    terminal_name = name;
  }
  const int ignored = ignored_at_start_;
  pid_t pid = fork();
  if (pid == 0) {
    // No terminal unless asked for, whatever runs the tests.
    if (!terminal_name.empty()) setsid();
    int input =
        terminal_name.empty() ? open("/dev/null", O_RDONLY) : open(terminal_name.c_str(), O_RDWR);
    if (input < 0) _exit(127);
    dup2(input, STDIN_FILENO);
    if (ignored != 0) ::signal(ignored, SIG_IGN);
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    // Nothing else of the test process reaches the program (descriptors that the test runner
    // opened without close-on-exec among them), so that its descriptor counts are its own.
    close_range(3, ~0U, 0);
    // The sandbox's user, without any group of the test's.
    if (user &&
        (setgroups(0, nullptr) != 0 || setgid(user->second) != 0 || setuid(user->first) != 0))
      _exit(126);
    execve(run.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(out);
  close(err);
  if (pid < 0) return false;
  pid_ = pid;
  exit_code_.reset();
  checked_ = false;
  name_ = base;
  return true;
}

std::optional<int> sandbox_process::wait_exit(int limit_ms) {
  if (pid_ <= 0 || exit_code_) return exit_code_;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return exit_code_;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool sandbox_process::signal(int number) { return running() && kill(pid_, number) == 0; }

bool sandbox_process::signal_terminal_group(int number) {
  return running() && terminal_ && kill(-pid_, number) == 0;
}

std::string sandbox_process::output() const { return read_file(out_path_); }

std::string sandbox_process::error_output() const { return read_file(err_path_); }

void expect_clean_end(sandbox_process& process) {
  std::string problem = process.finish();
  if (!problem.empty()) report_program_problem(problem);
}

bool start_quill_scan(sandbox_process& process, const service_sandbox& sandbox,
                      const env_list& extra_env) {
  // The sandbox lives at least as long as the process: the process is ended before the sandbox's
  // folder goes.
  process.set_stop([&sandbox] {
    if (run_event_command(sandbox, "set", "Global\\QuillScanMonitor") != 0)
      run_event_command(sandbox, "set", "Global\\QuillScanStop");
  });
  return process.start(sandbox, bin_program("quill_scan"), {}, extra_env);
}

event_holder::event_holder(const service_sandbox& sandbox, const std::string& name) {
  started_ = process_.start(sandbox, bin_program("quill_scan_event"), {"hold", name});
}

bool event_holder::held(std::string* how) {
  if (!started_) return false;
  std::string said;
  bool done = wait_until(
      [&] {
        said = process_.output();
        return said.find('\n') != std::string::npos || process_.wait_exit(0).has_value();
      },
      10000);
  if (!done || said.find('\n') == std::string::npos) return false;
  said.resize(said.find('\n'));
  if (how != nullptr) *how = said;
  return said == "created" || said == "existed";
}

hold_point::hold_point(const service_sandbox& sandbox, std::string name)
    : sandbox_(sandbox), name_(std::move(name)), go_(sandbox, "Global\\QuillScanTestGo." + name_) {}

bool hold_point::reached(int limit_ms) {
  return wait_until(
      [&] { return event_state(sandbox_, "Global\\QuillScanTestHeld." + name_) == "set"; },
      limit_ms);
}

bool hold_point::let_go() {
  return go_.held() && run_event_command(sandbox_, "set", "Global\\QuillScanTestGo." + name_) == 0;
}

std::optional<int> run_event_command(const service_sandbox& sandbox, const std::string& verb,
                                     const std::string& name) {
  sandbox_process command;
  if (!command.start(sandbox, bin_program("quill_scan_event"), {verb, name})) return std::nullopt;
  std::optional<int> code = command.wait_exit(10000);
  if (code) command.expect_exit(*code);
  return code;
}

std::string event_state(const service_sandbox& sandbox, const std::string& name) {
  sandbox_process command;
  if (!command.start(sandbox, bin_program("quill_scan_event"), {"state", name})) return "";
  // Exit 1: no process holds the event.
  if (command.wait_exit(10000) == 1) command.expect_exit(1);
  if (command.wait_exit(0) != 0) return "";
  std::string said = command.output();
  return said.substr(0, said.find('\n'));
}

namespace {

// The parent and the state letter of a process from /proc/<pid>/stat; false when it is gone.
bool process_status(pid_t pid, pid_t* parent, char* state) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  // The command name in parentheses may hold blanks and parentheses of its own.
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(stat.substr(close + 1));
  long ppid = 0;
  rest >> *state >> ppid;
  *parent = static_cast<pid_t>(ppid);
  return static_cast<bool>(rest);
}

}  // namespace

std::vector<pid_t> child_processes(pid_t parent) {
  std::vector<pid_t> children;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = static_cast<pid_t>(std::stol(name));
    pid_t ppid = 0;
    char state = 0;
    // An ended child its parent has not reaped counts: it is the parent's fault.
    if (process_status(pid, &ppid, &state) && ppid == parent && state != 'X')
      children.push_back(pid);
  }
  std::sort(children.begin(), children.end());
  return children;
}

long long peak_resident_bytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  return -1;
}

bool process_alive(pid_t pid) {
  pid_t ppid = 0;
  char state = 0;
  if (!process_status(pid, &ppid, &state) || state == 'X') return false;
  // An ended one its parent has not reaped is still there, unless it was left to init, which
  // reaps orphans on its own time (or, in some containers, never).
  return state != 'Z' || ppid != 1;
}

bool process_ended(pid_t pid) {
  pid_t ppid = 0;
  char state = 0;
  return !process_status(pid, &ppid, &state) || state == 'Z' || state == 'X';
}

std::map<int, std::string> open_descriptors(pid_t pid) {
  std::map<int, std::string> targets;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code gone;
    std::string target = std::filesystem::read_symlink(it->path(), gone).string();
    if (!gone) targets[std::stoi(it->path().filename().string())] = target;
  }
  return targets;
}

std::string write_script(const service_sandbox& sandbox, const std::string& name,
                         const std::string& body) {
  std::string path = sandbox.root() + "/" + name;
  std::ofstream(path) << "#!/bin/sh\n" << body;
  std::error_code ec;
  std::filesystem::permissions(path, std::filesystem::perms::owner_all, ec);
  return path;
}

std::vector<std::string> files_in(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
    if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool wait_until(const std::function<bool()>& done, int limit_ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::vector<std::string> environment_with(const env_list& set) {
  std::vector<std::string> texts;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    for (const auto& [name, value] : set)
      if (entry.starts_with(name + "=")) replaced = true;
    if (!replaced) texts.emplace_back(entry);
  }
  for (const auto& [name, value] : set) texts.push_back(name + "=" + value);
  return texts;
}

std::vector<std::string> access_log::fields(const std::string& line) {
  std::vector<std::string> fields;
  std::stringstream stream(line);
  std::string field;
  while (std::getline(stream, field, '|')) fields.push_back(field);
  if (!line.empty() && line.back() == '|') fields.emplace_back();
  return fields;
}
