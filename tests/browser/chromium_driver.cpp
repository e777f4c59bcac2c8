/*
 * Starts a headless chromium as the leader of its own process group, then talks to it over two
 * pipes with the DevTools protocol, each message a JSON text ended by a NUL byte. start() forks
 * the browser and waits for its first answer, and open_page() makes a tab whose session later page
 * calls carry. call() sends one command and reads messages until the answer with its id arrives;
 * events read on the way are turned into lines of page_messages_ by note_event(). stop() closes
 * the pipes, then kills and collects every process of the group or of the folder until none is
 * left or its time runs out.
 */
#include "tests/browser/chromium_driver.h"

#include "platform/unique_fd.h"
#include "service/base64.h"
#include "service/error_text.h"
#include "tests/e2e/service_harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

using json = nlohmann::json;

// The machine's network is closed: the flags keep the browser from reaching out at start and in
// the background, and from asking for a desktop, a GPU or a first-run dialog.
const char* const k_flags[] = {
    "--headless",
    "--no-sandbox",
    "--disable-gpu",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--disable-quic",
    "--no-first-run",
    "--no-default-browser-check",
    "--disable-extensions",
    "--window-size=900,1200",
    "--remote-debugging-pipe",
};

// How long stop() keeps killing and collecting before it returns the processes still alive.
constexpr int k_stop_limit_ms = 5000;

// Never negative, because poll() takes a negative timeout as a wait without end; a passed deadline
// gives 0, so poll() only looks and returns.
int milliseconds_left(browser_deadline deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                  deadline - std::chrono::steady_clock::now())
                  .count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// A file of /proc/<pid>/, empty when the process is gone. Read with read(2): a process that ends
// while its file is read fails the read with ESRCH, which a file stream turns into an exception.
std::string process_file(pid_t pid, const char* name) {
  std::string path = "/proc/" + std::to_string(pid) + "/" + name;
  plat_unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::string text;
  if (!fd) return text;
  char buffer[4096];
  for (;;) {
    ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buffer, static_cast<size_t>(got));
  }
  return text;
}

// A field of /proc/<pid>/stat after the command name: 0 is the state, 2 the process group.
std::string stat_field(pid_t pid, int index) {
  // The command name in parentheses may itself hold spaces or a ')', so the fields are counted
  // from the last ')': in "12 (a b) S 1 12 …", index 0 is "S" and index 2 is "12".
  std::string text = process_file(pid, "stat");
  size_t end = text.rfind(')');
  if (end == std::string::npos) return "";
  std::istringstream fields(text.substr(end + 1));
  std::string field;
  // Reading index+1 words leaves field on the one asked for; a stat too short for it gives empty
  // text.
  for (int i = 0; i <= index; ++i)
    if (!(fields >> field)) return "";
  return field;
}

std::string command_line(pid_t pid) { return process_file(pid, "cmdline"); }

struct browser_process {
  pid_t pid;
  bool ended;  // a zombie, waiting to be collected
};

// The processes of the group, and those that name the browser's folder: the crash handlers
// leave the group for sessions of their own.
std::vector<browser_process> browser_processes(pid_t group, const std::string& folder) {
  std::vector<browser_process> found;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return found;
  // Only names made entirely of digits are processes; ".", ".." and names such as "self" are
  // skipped by the strtol check.
  while (dirent* entry = readdir(proc)) {
    char* end = nullptr;
    long number = std::strtol(entry->d_name, &end, 10);
    if (number <= 0 || *end != '\0') continue;
    auto pid = static_cast<pid_t>(number);
    std::string state = stat_field(pid, 0);
    // An empty state means the process ended and was gone before its stat could be read, so it is
    // not listed.
    if (state.empty()) continue;
    // A process is taken when its process group is the browser's, or when its command line holds
    // the folder, which the browser puts there through --user-data-dir.
    if (stat_field(pid, 2) == std::to_string(group) ||
        command_line(pid).find(folder) != std::string::npos)
      found.push_back({pid, state == "Z" || state == "X"});
  }
  closedir(proc);
  return found;
}

}  // namespace

std::optional<std::string> decode_base64_text(const std::string& text) {
  char error[ERROR_TEXT_SIZE];
  long size = 0;
  if (text.empty()) return std::string();
  // The decoded size is asked for first so the buffer can be made once; the decoded length may be
  // shorter, which is why the text is cut to it afterwards.
  if (decode_base64_size(text.c_str(), &size, nullptr, nullptr, error) != 0) return std::nullopt;
  std::string out(static_cast<size_t>(size), '\0');
  long length = 0;
  if (decode_base64(text.c_str(), reinterpret_cast<uint8_t*>(out.data()), &length) != 0)
    return std::nullopt;
  out.resize(static_cast<size_t>(length));
  return out;
}

chromium_browser::~chromium_browser() { stop(); }

bool chromium_browser::start(const std::string& folder, browser_deadline deadline,
                             std::string* error) {
  // Checked before anything is made, so a machine without the browser fails with a message that
  // says so and not with a bare exec failure in the child.
  if (access(CHROMIUM_PROGRAM, X_OK) != 0) {
    *error = std::string(CHROMIUM_PROGRAM) + " is not installed (scripts/setup installs it)";
    return false;
  }
  std::error_code ec;
  // Kept for stop(), which finds processes that left the group by this folder in their command
  // line.
  folder_ = folder;
  profile_ = folder + "/profile";
  std::string home = folder + "/home";
  std::filesystem::create_directories(profile_, ec);
  std::filesystem::create_directories(home, ec);
  log_path_ = folder + "/chromium.log";

  // Everything the child needs is built before the fork.
  std::vector<std::string> arg_texts = {CHROMIUM_PROGRAM};
  for (const char* flag : k_flags) arg_texts.emplace_back(flag);
  arg_texts.push_back("--user-data-dir=" + profile_);
  arg_texts.emplace_back("about:blank");
  std::vector<char*> argv;
  for (auto& text : arg_texts) argv.push_back(text.data());
  argv.push_back(nullptr);
  // The browser keeps what it writes outside its profile (certificate store, caches) in the
  // test's folder too.
  std::vector<std::string> env_texts = environment_with({{"HOME", home},
                                                         {"XDG_CONFIG_HOME", home + "/.config"},
                                                         {"XDG_CACHE_HOME", home + "/.cache"}});
  std::vector<char*> envp;
  for (auto& text : env_texts) envp.push_back(text.data());
  envp.push_back(nullptr);

  int commands[2];
  int answers[2];
  // O_CLOEXEC keeps the pipes out of any other program the test starts; the child's dup2 copies
  // onto 3 and 4 do not carry the flag, so those two survive the browser's execve.
  if (pipe2(commands, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  if (pipe2(answers, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    close(commands[0]);
    close(commands[1]);
    return false;
  }
  // The log is optional: when it cannot be opened, the child keeps the test's own standard output
  // and error.
  int log = open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // Processes that lose their parent come to the test, which collects them at stop().
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  pid_t parent = getpid();
  // After fork in a process that may have threads, the child should only make async-signal-safe
  // calls, which is why argv and envp are built before it.
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    // The browser goes with the test if the test itself is killed.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // PR_SET_PDEATHSIG only acts on a parent death after the call; if the test already died
    // between fork and prctl, the child has a new parent and leaves at once.
    if (getppid() != parent) _exit(127);
    // Descriptors 3 and 4 may be the pipes' own: move them clear first.
    int in = fcntl(commands[0], F_DUPFD, 10);
    int out = fcntl(answers[1], F_DUPFD, 10);
    if (in < 0 || out < 0 || dup2(in, 3) < 0 || dup2(out, 4) < 0) _exit(127);
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, STDIN_FILENO);
    if (log >= 0) {
      dup2(log, STDOUT_FILENO);
      dup2(log, STDERR_FILENO);
    }
    // Closes every descriptor above 4, among them the copies at 10 and above, the log, /dev/null
    // and the original pipe ends.
    close_range(5, ~0U, 0);
    execve(CHROMIUM_PROGRAM, argv.data(), envp.data());
    _exit(127);
  }
  // The parent closes its copy of the log and the child's pipe ends, so the browser's end of each
  // pipe has a single owner and its exit shows up as end of file in read_message().
  if (log >= 0) close(log);
  close(commands[0]);
  close(answers[1]);
  if (pid < 0) {
    *error = std::string("fork: ") + std::strerror(errno);
    close(commands[1]);
    close(answers[0]);
    return false;
  }
  // Set on both sides, so that a kill of the group right after the fork reaches the child.
  setpgid(pid, pid);
  // Only set after a successful fork, so running() and call() see a browser only when there is one
  // to talk to.
  pid_ = pid;
  to_browser_ = commands[1];
  from_browser_ = answers[0];
  // The first answer shows that the browser has started and reads its pipe; when no answer comes
  // by the deadline, start() fails with the reason left in error.
  return call("Browser.getVersion", json::object(), false, deadline, error).has_value();
}

bool chromium_browser::open_page(const std::string& url, browser_deadline deadline,
                                 std::string* error) {
  // The tab starts blank and is only navigated after its domains are enabled, so console lines and
  // errors of the page's first load are not missed.
  auto target = call("Target.createTarget", {{"url", "about:blank"}}, false, deadline, error);
  if (!target) return false;
  // flatten puts the tab's messages on the same pipe, marked with its sessionId, which call() adds
  // when in_page is set.
  auto attached = call("Target.attachToTarget",
                       {{"targetId", target->value("targetId", "")}, {"flatten", true}}, false,
                       deadline, error);
  if (!attached) return false;
  page_session_ = attached->value("sessionId", "");
  if (page_session_.empty()) {
    *error = "Target.attachToTarget gave no session";
    return false;
  }
  // Runtime: console lines and uncaught exceptions; Log: what the browser itself says of the
  // page's requests (a refusal under its cross-origin rules among them).
  if (!call("Runtime.enable", json::object(), true, deadline, error) ||
      !call("Log.enable", json::object(), true, deadline, error) ||
      !call("Page.enable", json::object(), true, deadline, error))
    return false;
  auto navigated = call("Page.navigate", {{"url", url}}, true, deadline, error);
  if (!navigated) return false;
  // A navigation the browser refuses (for example an unreachable address) still returns a result,
  // with errorText in it, not a protocol error.
  if (navigated->contains("errorText")) {
    *error = "Page.navigate: " + (*navigated)["errorText"].get<std::string>();
    return false;
  }
  return true;
}

std::optional<json> chromium_browser::evaluate(const std::string& expression, bool await_promise,
                                               browser_deadline deadline, std::string* error) {
  auto answer = call("Runtime.evaluate",
                     {{"expression", expression},
                      {"returnByValue", true},
                      {"awaitPromise", await_promise},
                      {"timeout", std::max(1, milliseconds_left(deadline))}},
                     true, deadline, error);
  if (!answer) return std::nullopt;
  if (answer->contains("exceptionDetails")) {
    const json& details = (*answer)["exceptionDetails"];
    *error = "the script threw: " +
             details.value("/exception/description"_json_pointer, details.value("text", "?"));
    return std::nullopt;
  }
  // returnByValue makes the result a JSON value; an expression of no value (undefined) gives a
  // null json.
  return answer->value("/result/value"_json_pointer, json());
}

bool chromium_browser::screenshot(const std::string& path, browser_deadline deadline,
                                  std::string* error) {
  auto answer = call("Page.captureScreenshot", {{"format", "png"}}, true, deadline, error);
  if (!answer) return false;
  auto png = decode_base64_text(answer->value("data", ""));
  // An empty picture is a failure as well, so a screenshot answer without data never leaves an
  // empty file.
  if (!png || png->empty()) {
    *error = "Page.captureScreenshot gave no picture";
    return false;
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << *png;
  if (!out) {
    *error = "cannot write " + path;
    return false;
  }
  return true;
}

std::string chromium_browser::log_tail(size_t bytes) const {
  std::ifstream file(log_path_, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // Example: a 5000-byte log with bytes 2000 gives its last 2000 bytes, from offset 3000; a
  // missing log gives empty text.
  return text.size() > bytes ? text.substr(text.size() - bytes) : text;
}

std::vector<pid_t> chromium_browser::stop() {
  // Closing the pipes first lets the browser see its DevTools pipe end, and leaves later call()s
  // failing with "not running".
  if (to_browser_ >= 0) close(to_browser_);
  if (from_browser_ >= 0) close(from_browser_);
  to_browser_ = from_browser_ = -1;
  // A second stop(), as from the destructor after an explicit one, finds pid_ already reset and
  // returns an empty list.
  if (pid_ <= 0) return {};
  // The group's id equals the browser's pid, since setpgid(pid, pid) made it leader of its own
  // group.
  pid_t group = pid_;
  pid_ = -1;
  kill(-group, SIGKILL);
  // Every process of the browser is killed and, being the test's child (directly or handed over
  // when its parent died), collected; those still alive at the limit are the answer.
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(k_stop_limit_ms);
  std::vector<pid_t> alive;
  for (;;) {
    // Only the last round counts: a process killed in an earlier round that has since been
    // collected is no longer found.
    alive.clear();
    std::vector<browser_process> found = browser_processes(group, folder_);
    for (const browser_process& process : found) {
      if (!process.ended) {
        kill(process.pid, SIGKILL);
        alive.push_back(process.pid);
      }
      // Another's child (ECHILD) comes to the test once its parent has ended.
      waitpid(process.pid, nullptr, WNOHANG);
    }
    // Without found processes the work is done; otherwise the loop stops at the limit and returns
    // those not yet ended.
    if (found.empty() || std::chrono::steady_clock::now() >= end) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return alive;
}

std::optional<json> chromium_browser::call(const std::string& method, json params, bool in_page,
                                           browser_deadline deadline, std::string* error) {
  if (pid_ <= 0 || to_browser_ < 0) {
    *error = method + ": the browser is not running";
    return std::nullopt;
  }
  // Ids grow with each command, so an answer can be matched to the call that waits for it.
  int id = next_id_++;
  json message = {{"id", id}, {"method", method}, {"params", std::move(params)}};
  if (in_page) message["sessionId"] = page_session_;
  if (!send_text(message.dump() + std::string(1, '\0'), deadline)) {
    *error = method + ": cannot send the command to the browser";
    return std::nullopt;
  }
  for (;;) {
    auto answer = read_message(deadline, error);
    if (!answer) {
      *error = method + ": " + *error;
      return std::nullopt;
    }
    if (!answer->contains("id")) {
      note_event(*answer);
      continue;
    }
    // An answer to another id belongs to an earlier call that gave up at its deadline, and is
    // dropped.
    if ((*answer)["id"] != id) continue;
    if (answer->contains("error")) {
      *error = method + ": " + (*answer)["error"].dump();
      return std::nullopt;
    }
    // A command whose answer has no result gives an empty object, so callers can call value() on
    // it directly.
    return answer->value("result", json::object());
  }
}

bool chromium_browser::send_text(const std::string& text, browser_deadline deadline) {
  size_t done = 0;
  // Writes may be partial on a full pipe; each round waits for room with what is left of the
  // deadline.
  while (done < text.size()) {
    pollfd p{to_browser_, POLLOUT, 0};
    int ready = poll(&p, 1, milliseconds_left(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || (p.revents & (POLLERR | POLLHUP)) != 0) return false;
    ssize_t n = write(to_browser_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::optional<json> chromium_browser::read_message(browser_deadline deadline, std::string* error) {
  for (;;) {
    // pending_ keeps bytes read past a message's NUL for the next call, and the start of a message
    // that is not yet complete.
    size_t end = pending_.find('\0');
    // A complete message already in pending_ is returned without polling, even when the deadline
    // has passed.
    if (end != std::string::npos) {
      std::string text = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      json message = json::parse(text, nullptr, false);
      if (message.is_discarded()) {
        *error = "the browser sent a message that is not JSON";
        return std::nullopt;
      }
      return message;
    }
    pollfd p{from_browser_, POLLIN, 0};
    int ready = poll(&p, 1, milliseconds_left(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      *error = "no answer from the browser in time";
      return std::nullopt;
    }
    char buffer[65536];
    // A failed poll is treated as a failed read, so it ends the same way as a closed pipe.
    ssize_t n = ready > 0 ? read(from_browser_, buffer, sizeof buffer) : -1;
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *error = "the browser closed its DevTools pipe (it ended)";
      return std::nullopt;
    }
    pending_.append(buffer, static_cast<size_t>(n));
  }
}

void chromium_browser::note_event(const json& message) {
  const std::string method = message.value("method", "");
  const json& params = message.contains("params") ? message["params"] : json::object();
  // Example: console.log("a", 2) gives "console.log: a 2"; strings are shown without quotes, other
  // values as JSON, and objects without a value by their description.
  if (method == "Runtime.consoleAPICalled") {
    std::string line = "console." + params.value("type", "log") + ":";
    if (params.contains("args"))
      for (const json& arg : params["args"])
        line += " " + (arg.contains("value")
                           ? (arg["value"].is_string() ? arg["value"].get<std::string>()
                                                       : arg["value"].dump())
                           : arg.value("description", "?"));
    page_messages_.push_back(line);
  } else if (method == "Runtime.exceptionThrown") {
    page_messages_.push_back(
        "uncaught: " + params.value("/exceptionDetails/exception/description"_json_pointer,
                                    params.value("/exceptionDetails/text"_json_pointer, "?")));
  } else if (method == "Log.entryAdded") {
    page_messages_.push_back("browser " + params.value("/entry/level"_json_pointer, "?") + ": " +
                             params.value("/entry/text"_json_pointer, "?"));
  } else if (method == "Inspector.targetCrashed") {
    page_messages_.emplace_back("the tab crashed");
  }
}
