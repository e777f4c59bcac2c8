/*
 * Supports end-to-end tests of reading outside files. SetUp holds and sets a named debugging event
 * before any child starts, so start_reserved then links the PDF kits, starts the child and
 * reserves. Tests write files under files_, pick them in a scripted dialog and ask acquire/file,
 * then read event lines up to the completed one. The checks parse every reading process's end line
 * from the child's debug logs, so they see each process that has ended so far whenever they are
 * called.
 */
#include "tests/e2e/reading_fixture.h"

#include "tests/documents/pdf_fixtures.h"
#include "tests/documents/resident_peak.h"

namespace {

// A process that finished its files, or handed its step on when its life's processor time was
// spent.
bool finished(const process_end& end) {
  // Both the exit code and the signal must agree: exit 0 with signal 9 is not finished, and
  // neither is an exit of READING_EXIT_MEMORY.
  return (end.exit_code == 0 || end.exit_code == READING_EXIT_SPENT) && end.signal == 0;
}

}  // namespace

#include <cstdio>
#include <filesystem>
#include <regex>
#include <system_error>

void reading_fixture::SetUp() {
  reservation_fixture::SetUp();
  files_ = sandbox.root() + "/files";
  std::filesystem::create_directories(files_);
  debugging_ = std::make_unique<event_holder>(sandbox, "Global\\QuillScanDebugging");
  // A fatal assertion here stops the test before any child starts without the debugging event.
  ASSERT_TRUE(debugging_->held());
  ASSERT_EQ(run_event_command(sandbox, "set", "Global\\QuillScanDebugging"), 0);
}

void reading_fixture::start_reserved(env_list extra) {
  // The kits are linked before start, since the child is started with them in place.
  ASSERT_TRUE(sandbox.link_kits({"librasterel.so", "libfolmera.so"}));
  start(std::move(extra));
  reserve();
}

std::string reading_fixture::write(const std::string& name, const std::string& bytes) const {
  std::string path = files_ + "/" + name;
  pdf_fixtures::write_file(path, bytes);
  return path;
}

void reading_fixture::ask_import(const std::vector<std::string>& paths,
                                 const std::string& members) {
  std::string list;
  // Each path is quoted and joined with commas, e.g. {"/f/a.jpg","/f/b.png"} becomes
  // "/f/a.jpg","/f/b.png".
  for (size_t i = 0; i < paths.size(); ++i) list += (i ? ",\"" : "\"") + paths[i] + "\"";
  // The dialog's answer is scripted before acquire/file is asked, so the dialog the request opens
  // returns these files.
  ASSERT_TRUE(sandbox.script_dialogs({R"({"files":[)" + list + "]}"}));
  raw_http_answer answer =
      with_token("acquire/file", R"({"appref":"a1","multi_select":true)" + members + "}");
  ASSERT_NE(answer.body.find(R"("status":"success")"), std::string::npos) << answer.body;
  // The first event after the answer must be the request's success status; the page events follow
  // it.
  EXPECT_EQ(next_event_line().value_or(""),
            R"({"method":"acquire/file","appref":"a1","status":"success"})");
}

std::vector<std::string> reading_fixture::import(const std::vector<std::string>& paths,
                                                 const std::string& members) {
  ask_import(paths, members);
  std::vector<std::string> lines;
  // Lines are gathered until one carries the completed status; a wait of READING_EVENT_LIMIT_MS
  // with no line ends the loop as a failure.
  while (std::optional<std::string> line = next_event_line(READING_EVENT_LIMIT_MS)) {
    lines.push_back(*line);
    if (line->find(R"("status":"completed")") != std::string::npos) return lines;
  }
  ADD_FAILURE() << "no completed event";
  return lines;
}

std::string reading_fixture::completed(int count, int acquired) {
  // completed(2, 1) gives ..."data":{"image_count":2,"acquired_count":1}}.
  return R"({"method":"acquire/file","appref":"a1","status":"completed","data":{"image_count":)" +
         std::to_string(count) + R"(,"acquired_count":)" + std::to_string(acquired) + "}}";
}

std::vector<process_end> reading_fixture::process_ends() const {
  std::vector<process_end> ends;
  // Captures exit code, signal, peak, limit and processor ms in that order, matching the order of
  // process_end's fields; static, so it is compiled once.
  static const std::regex line(
      "reading process [0-9]+ ended with exit code (-?[0-9]+) signal ([0-9]+); peak memory "
      "([0-9]+) bytes, limit ([0-9]+) [^;]*; processor ([0-9]+) ms");
  for (const std::string& name : files_in(sandbox.log_folder("debug"))) {
    std::string log = read_file(sandbox.log_folder("debug") + "/" + name);
    // Every matching line in every debug log becomes one entry, so repeated calls return the
    // processes anew, including ones already seen.
    for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it)
      ends.push_back({std::stoi((*it)[1]), std::stoi((*it)[2]), std::stoll((*it)[3]),
                      std::stoll((*it)[4]), std::stoll((*it)[5])});
  }
  return ends;
}

void reading_fixture::print_processes(const char* what) {
  for (const process_end& end : process_ends()) {
    std::printf(
        "%s: reading process peak %lld bytes (exit %d, signal %d), limit %lld; processor %lld ms\n",
        what, end.peak, end.exit_code, end.signal, end.limit, end.processor_ms);
    RecordProperty("reading_process_peak_bytes", std::to_string(end.peak));
    EXPECT_GT(end.peak, 0);
#ifndef READING_SANITIZED
    // Only builds that hold the address space to the limit can promise this; a sanitized peak may
    // pass it.
    EXPECT_LE(end.peak, end.limit) << what;
#endif
  }
}

void reading_fixture::expect_processes_finished(const char* what) {
  print_processes(what);
  for (const process_end& end : process_ends())
    EXPECT_TRUE(finished(end)) << what << ": exit code " << end.exit_code << " signal "
                               << end.signal;
}

void reading_fixture::expect_one_ended_for_its_memory(const char* what) {
  print_processes(what);
  int ended = 0;
  for (const process_end& end : process_ends()) {
    // Each process that did not finish counts once, and each must show the memory exit.
    if (finished(end)) continue;
    ++ended;
#ifdef READING_SANITIZED
    // AddressSanitizer's exit code; that its limit report came is the event's text.
    EXPECT_EQ(end.exit_code, 1) << what;
#else
    EXPECT_EQ(end.exit_code, READING_EXIT_MEMORY) << what << ": not an allocation past the limit";
#endif
    EXPECT_EQ(end.signal, 0) << what;
  }
  // Exactly one: zero means the limit never ended a process, two means a page ended one too many.
  EXPECT_EQ(ended, 1) << what << ": processes ended otherwise than finished";
}

void reading_fixture::expect_one_ended_by_its_processor_time(const char* what) {
  print_processes(what);
  int by_time = 0;
  for (const process_end& end : process_ends()) {
    if (finished(end)) continue;
    // The system's SIGXCPU at the step's limit, or the service's SIGKILL once its own measure of
    // the step's processor time passed the limit and its grace: the two count processor time
    // their own ways (the system by its clock's ticks), and on a busy machine either may come
    // first. Either way the import's event gives the processor time as the reason.
    const bool by_its_time = end.signal == SIGXCPU || end.signal == SIGKILL;
    EXPECT_TRUE(by_its_time) << what << ": exit code " << end.exit_code << " signal " << end.signal;
    // The bool adds 1 only for SIGXCPU or SIGKILL, so a process ended any other way fails the
    // count too.
    by_time += by_its_time;
  }
  EXPECT_EQ(by_time, 1) << what << ": one reading process ended by its processor time";
}

void reading_fixture::expect_service_peak_low(const char* what) {
  long long peak = peak_resident_bytes(service.pid());
  std::printf("%s: service peak %lld bytes, bound %lld\n", what, peak, READING_SERVICE_PEAK_LIMIT);
  RecordProperty("child_peak_bytes", std::to_string(peak));
  EXPECT_GT(peak, 0);
  EXPECT_RESIDENT_LT(peak, READING_SERVICE_PEAK_LIMIT) << what;
}

pid_t reading_fixture::reading_process() const {
  // The system keeps the first 15 bytes of a program's name; an ended process has no program
  // file left to name it.
  const std::string short_name = std::string(READING_PROCESS_PROGRAM).substr(0, 15);
  for (pid_t child : child_processes(service.pid())) {
    std::error_code ignored;
    std::filesystem::path program =
        std::filesystem::read_symlink("/proc/" + std::to_string(child) + "/exe", ignored);
    // A live child names its program through its exe link; for an ended one read_symlink fails,
    // the error is ignored and the filename is empty, so the stat check decides.
    if (program.filename() == READING_PROCESS_PROGRAM) return child;
    std::string stat = read_file("/proc/" + std::to_string(child) + "/stat");
    // In stat the name sits in parentheses followed by the state, so a reaped-not-yet child shows
    // "(name) Z".
    if (stat.find("(" + short_name + ") Z") != std::string::npos) return child;
  }
  return 0;
}

std::optional<raw_http_answer> reading_fixture::info(int limit_ms) {
  // info is asked with the origin alone, without the token header.
  return http_exchange(sandbox.port(), request("GET", "info", {E2E_ORIGIN}), limit_ms);
}

raw_http_answer reading_fixture::get_page(const std::string& path_and_query) {
  std::optional<raw_http_answer> answer = http_exchange(
      sandbox.port(), request("GET", path_and_query, {E2E_ORIGIN, "x-quillscan-token: " + token}),
      READING_EVENT_LIMIT_MS);
  EXPECT_TRUE(answer.has_value()) << path_and_query;
  // The status event is read off so that a later import's events start with their own lines.
  next_event_line();  // its status event
  // With no answer the test has already failed; an empty answer is returned.
  return answer.value_or(raw_http_answer{});
}

std::string reading_fixture::image_info(int number) {
  raw_http_answer answer = exchange(request("GET", "image/info?number=" + std::to_string(number),
                                            {E2E_ORIGIN, "x-quillscan-token: " + token}));
  next_event_line();  // its status event
  return answer.body;
}
