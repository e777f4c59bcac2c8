#include "documents/reading_glue.h"

#include "documents/file_digest.h"
#include "documents/folmera_glue.h"
#include "documents/import_sink.h"
#include "documents/library_messages.h"
#include "documents/rasterel_glue.h"
#include "documents/reading_conversation.h"
#include "platform/error_text.h"
#include "platform/helper_process.h"
#include "platform/library.h"
#include "platform/sync.h"
#include "service/error_text.h"
#include "service/logs.h"
#include "service/pulse_events.h"
#include "service/request_dispatch.h"
#include "service/routes.h"
#include "service/test_settings.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// How often a wait for the process looks at the stop check and the waiting thread's own work.
constexpr uint32_t k_poll_ms = 20;
// How long a process whose conversation ended may take to end (a sanitized build checks for leaks
// on its way out), and how long the standard error of an ended one is read.
constexpr uint32_t k_end_wait_ms = 10000;
// A page comes into its file this much at a time.
constexpr size_t k_page_piece_bytes = size_t{1} << 20;
// What of a process's standard error goes on to the service's: its first part, and its last part,
// kept until the process has ended (a sanitizer's report comes last, the limit's report among
// them); what came between is left out, and a line says how much.
constexpr size_t k_error_first_bytes = size_t{64} << 10;
constexpr size_t k_error_last_bytes = size_t{1} << 20;
// The longest content type of an import record.
constexpr size_t k_content_type_max = 31;

bool (*stop_check)() = nullptr;
void (*wait_hook)() = nullptr;
std::string process_folder_for_tests;
uint32_t idle_wait_for_tests = 0;
uint32_t step_processor_for_tests = 0;

void debug_line(const char* text) {
  if (debug_logging_on()) write_debug_log("documents", "read_file_apart", text);
}

std::string process_program() {
  std::string folder =
      process_folder_for_tests.empty() ? plat_executable_folder() : process_folder_for_tests;
  return folder + "/" + READING_PROCESS_PROGRAM;
}

// The variables the process gets beside this process's own.
std::vector<std::string> process_environment() {
  std::vector<std::string> set;
#ifdef READING_SANITIZED
  // AddressSanitizer cannot run under an address-space limit: it ends the process once its
  // resident memory passes the limit instead, and its reports come to this glue (the limit report
  // is told by its words).
  const char* options = std::getenv("ASAN_OPTIONS");
  std::string value = options != nullptr && options[0] != '\0' ? std::string(options) + ":" : "";
  value += "log_path=stderr:hard_rss_limit_mb=" +
           std::to_string((READING_PROCESS_MEMORY_LIMIT - READING_SANITIZER_LIMIT_MARGIN) >> 20);
  set.push_back("ASAN_OPTIONS=" + value);
#endif
  return set;
}

// How a wait for the process came out; broken: it said what the service does not take; stuck: it
// took nothing the service wrote for the idle wait; processor: its step passed its processor
// time, by the service's own measure.
enum class wait_result { ready, ended, stopped, timed_out, stuck, processor, broken };

// A reading process: the conversation with its waits, and its standard error. Every wait is
// bounded, and between its looks at the process the waiting thread asks the stop check, measures
// the step's processor time and does its own work (the wait hook), at least every k_poll_ms, also
// while messages stream in without a pause.
class reading {
 public:
  reading(uint32_t idle_wait_ms, uint32_t step_cpu_ms)
      : idle_wait_ms_(idle_wait_ms), step_cpu_limit_ms_(step_cpu_ms + READING_STEP_GRACE_MS) {
    restart_clock();
  }

  plat_helper_process& process() { return process_; }
  wait_result why() const { return why_; }
  // Its own peak resident memory, as last seen while it ran.
  uint64_t peak_seen() const { return peak_seen_; }
  void note_peak() { peak_seen_ = std::max(peak_seen_, process_.peak_bytes_now()); }

  // A kept process that waits for its next order: it runs, and has said nothing since its last
  // file; its standard error is taken in meanwhile, as far as a process that waits writes.
  bool waiting_for_order() {
    for (size_t taken = 0; taken < k_error_first_bytes + k_error_last_bytes;) {
      plat_helper_ready ready = process_.wait(0);
      if (ready == plat_helper_ready::none) return process_.started();
      if (ready != plat_helper_ready::error) return false;
      char buffer[4096];
      long n = process_.read_error(buffer, sizeof buffer);
      if (n <= 0) return false;
      keep_errors(buffer, static_cast<size_t>(n));
      taken += static_cast<size_t>(n);
    }
    return false;
  }

  // A step that moves the work forward, or an order: its processor time is counted from now, and
  // the wait for a process that does no work begins afresh.
  void begin_step() {
    step_cpu_start_ms_ = process_.processor_ms_now();
    restart_clock();
  }

  // Exactly size bytes of the conversation: false (why() says why) when the process ended, did no
  // work for too long, passed its step's processor time or the work was stopped.
  bool read(void* into, size_t size) {
    auto* bytes = static_cast<uint8_t*>(into);
    while (size > 0) {
      if (look_due() && !look()) return false;
      long n = process_.read_output(bytes, size);
      if (n == 0) return end(wait_result::ended);
      if (n > 0) {
        bytes += n;
        size -= static_cast<size_t>(n);
        continue;
      }
      if (!wait_for_bytes()) return false;
    }
    return true;
  }

  bool send(uint32_t kind, const std::string& bytes) {
    reading_message_head head{kind, static_cast<uint32_t>(bytes.size())};
    return write(&head, sizeof head) && (bytes.empty() || write(bytes.data(), bytes.size()));
  }

  bool answer(int result, const char* text) {
    reading_message_writer out;
    out.put_int(result);
    out.put_text(text != nullptr ? text : "");
    return send(READING_ANSWER, out.bytes());
  }

  // The process is ended, at once or (graceful) by the end of the conversation, which it ends
  // on; its standard error is read to its end and it is reaped, each within its wait. One that
  // is to end gracefully is still looked at meanwhile: the stop check or its processor time ends
  // it at once.
  plat_helper_end finish(bool graceful) {
    note_peak();
    if (graceful)
      process_.end_input();
    else
      process_.kill();
    auto until = std::chrono::steady_clock::now() +
                 std::chrono::milliseconds(graceful ? k_end_wait_ms : PLAT_HELPER_KILLED_WAIT_MS);
    char buffer[4096];
    // Its end may have been read already, while the conversation was waited for.
    while (process_.error_open()) {
      long n = process_.read_error(buffer, sizeof buffer);
      if (n == 0) break;
      if (n > 0) {
        keep_errors(buffer, static_cast<size_t>(n));
        continue;
      }
      if (std::chrono::steady_clock::now() >= until) break;
      if (graceful && !look()) {
        process_.kill();
        graceful = false;
      }
      process_.wait(k_poll_ms);
    }
    plat_helper_end end;
    process_.reap(graceful ? k_end_wait_ms : 0, &end);
    return end;
  }

  // Whether its standard error holds the text, as kept.
  bool errors_hold(std::string_view text) const {
    if (errors_left_out_ == 0)
      return (errors_first_ + errors_last_).find(text) != std::string::npos;
    return errors_first_.find(text) != std::string::npos ||
           errors_last_.find(text) != std::string::npos;
  }

  // What of its standard error goes on to the service's (see k_error_first_bytes), but for the
  // report of the limit that ended it, which comes last.
  void pass_on_errors(bool memory_report) const {
    std::string first = errors_first_;
    std::string last = errors_last_;
    uint64_t left_out = errors_left_out_ + cut_to_last_part(&last);
    // While nothing was left out the two parts are one text.
    if (left_out == 0) {
      first += last;
      last.clear();
    }
    if (memory_report) {
      std::string& holder = left_out == 0 ? first : last;
      size_t report = holder.find(READING_SANITIZER_MEMORY_REPORT);
      if (report != std::string::npos) {
        size_t line = holder.rfind('\n', report);
        holder.resize(line == std::string::npos ? 0 : line + 1);
      }
    }
    std::string passed = first;
    if (left_out > 0) {
      char text[160];
      std::snprintf(text, sizeof text,
                    "%s%s: %llu bytes of the reading process's standard error left out\n",
                    passed.empty() || passed.back() == '\n' ? "" : "\n", READING_PROCESS_PROGRAM,
                    static_cast<unsigned long long>(left_out));
      passed += text;
    }
    passed += last;
    if (passed.empty()) return;
    std::fwrite(passed.data(), 1, passed.size(), stderr);
    std::fflush(stderr);
  }

 private:
  bool end(wait_result why) {
    why_ = why;
    return false;
  }

  // The wait runs only while the process does no work (see READING_IDLE_WAIT_MS).
  void restart_clock() {
    deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(idle_wait_ms_);
    why_ = wait_result::ready;
  }

  void keep_errors(const char* bytes, size_t size) {
    if (errors_first_.size() < k_error_first_bytes) {
      size_t first = std::min(size, k_error_first_bytes - errors_first_.size());
      errors_first_.append(bytes, first);
      bytes += first;
      size -= first;
    }
    errors_last_.append(bytes, size);
    // Cut now and then, not at every piece.
    if (errors_last_.size() > 2 * k_error_last_bytes)
      errors_left_out_ += cut_to_last_part(&errors_last_);
  }

  // Keeps the last k_error_last_bytes of the text, from a line's start where it can: how much was
  // cut.
  static size_t cut_to_last_part(std::string* text) {
    if (text->size() <= k_error_last_bytes) return 0;
    size_t cut = text->size() - k_error_last_bytes;
    size_t line = text->find('\n', cut);
    if (line != std::string::npos && line + 1 < text->size()) cut = line + 1;
    text->erase(0, cut);
    return cut;
  }

  bool look_due() const {
    return std::chrono::steady_clock::now() - last_look_ >= std::chrono::milliseconds(k_poll_ms);
  }

  // The waiting thread's look between its waits: false (why() says why) when the work was
  // stopped or the step passed its processor time, whatever the process says or sets itself.
  bool look() {
    last_look_ = std::chrono::steady_clock::now();
    note_peak();
    if (stop_check != nullptr && stop_check()) return end(wait_result::stopped);
    uint64_t used = process_.processor_ms_now();
    if (used > step_cpu_start_ms_ && used - step_cpu_start_ms_ > step_cpu_limit_ms_)
      return end(wait_result::processor);
    if (wait_hook != nullptr) wait_hook();
    return true;
  }

  // Waits until the conversation has something, keeping the standard error as it comes.
  bool wait_for_bytes() {
    for (;;) {
      if (!look()) return false;
      auto now = std::chrono::steady_clock::now();
      if (process_.worked_since_last_look())
        deadline_ = now + std::chrono::milliseconds(idle_wait_ms_);
      if (now >= deadline_) return end(wait_result::timed_out);
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - now).count();
      plat_helper_ready ready =
          process_.wait(static_cast<uint32_t>(std::min<long long>(left + 1, k_poll_ms)));
      if (ready == plat_helper_ready::output) return true;
      if (ready == plat_helper_ready::failed) return end(wait_result::ended);
      if (ready == plat_helper_ready::error) take_errors();
    }
  }

  // All the bytes to the process; it may take nothing for the idle wait at most (a process that
  // writes and never reads would otherwise hold the service).
  bool write(const void* data, size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(idle_wait_ms_);
    while (size > 0) {
      long n = process_.write_some(bytes, size);
      if (n < 0) return end(wait_result::ended);
      if (n > 0) {
        bytes += n;
        size -= static_cast<size_t>(n);
        deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(idle_wait_ms_);
        continue;
      }
      if (!look()) return false;
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return end(wait_result::stuck);
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
      plat_helper_ready ready =
          process_.wait_input(static_cast<uint32_t>(std::min<long long>(left + 1, k_poll_ms)));
      if (ready == plat_helper_ready::failed) return end(wait_result::ended);
      if (ready == plat_helper_ready::error) take_errors();
    }
    return true;
  }

  void take_errors() {
    char buffer[4096];
    long n = process_.read_error(buffer, sizeof buffer);
    if (n > 0) keep_errors(buffer, static_cast<size_t>(n));
  }

  plat_helper_process process_;
  uint32_t idle_wait_ms_;
  uint64_t step_cpu_limit_ms_;
  uint64_t step_cpu_start_ms_ = 0;
  std::chrono::steady_clock::time_point deadline_;
  std::chrono::steady_clock::time_point last_look_ = std::chrono::steady_clock::now();
  wait_result why_ = wait_result::ready;
  std::string errors_first_;
  std::string errors_last_;
  uint64_t errors_left_out_ = 0;
  uint64_t peak_seen_ = 0;
};

// The process kept for the task's next file.
std::unique_ptr<reading> kept_process;

// One file as the service sees its reading, across the processes that read it.
struct file_reading {
  int method;
  const char* appref;
  const char* path;
  int first_store_page;   // the store's number for the file's first page
  int stored;             // the file's pages stored
  uint64_t stored_bytes;  // their bytes, as stored
  bool store_failed;      // the store did not take a page or the record the process sent
  bool page_cost_posted;  // a page that ended a process was posted
  int step_page;          // the step the process is in (0: the file's own work)
  import_step_kind step_kind;
  reading_position position;  // where the work stands, for the steps that renew its time
  char* error;
  int warning_page;  // the page whose kit warnings are counted
  message_tally warnings;
  file_digest digest;  // of the file's bytes, as the first process read them
};

// A page record that could describe a page of the store.
bool record_sound(const document_info& record) {
  return record.width > 0 && record.length > 0 && record.bits_per_sample > 0 &&
         record.samples_per_pixel > 0 && record.encoding >= DOCUMENT_ENCODING_JPEG &&
         record.encoding <= DOCUMENT_ENCODING_TIFF;
}

// A page from the process into the store, a piece at a time into the place set aside for it, its
// answer back: false when the conversation broke.
bool take_page(reading& run, file_reading& file, uint32_t length) {
  document_info record{};
  if (length < sizeof record || length - sizeof record > READING_PAGE_MAX_BYTES ||
      !run.read(&record, sizeof record))
    return false;
  uint32_t size = length - static_cast<uint32_t>(sizeof record);
  char text[ERROR_TEXT_SIZE] = {};
  document_append place;
  int rc = size == 0 || !record_sound(record) ? 3 : 0;
  if (rc != 0)
    error_text_set(text, "add_new_document the reading process gave no page that can be stored");
  else
    rc = begin_document_append(sizeof record, size, &place, text);
  std::vector<uint8_t> piece(std::min<size_t>(std::max<uint32_t>(size, 1), k_page_piece_bytes));
  for (uint32_t done = 0; done < size;) {
    size_t want = std::min<size_t>(size - done, piece.size());
    if (!run.read(piece.data(), want)) {
      abandon_document_append(&place);
      return false;
    }
    // What the store cannot take is still read, to its end: the conversation goes on.
    if (rc == 0)
      rc = write_document_append(place, done, piece.data(), static_cast<uint32_t>(want), text);
    done += static_cast<uint32_t>(want);
  }
  if (rc == 0)
    rc = end_document_append(&place, 1, &record, text);
  else
    abandon_document_append(&place);
  if (rc == 0) {
    file.stored += 1;
    file.stored_bytes += size;
  } else if (record_sound(record) && size > 0) {
    file.store_failed = true;
  }
  return run.answer(rc, text);
}

// An event the process posts, as the file's own: the method, appref and file name are the
// order's.
bool take_event(const file_reading& file, const std::string& bytes) {
  reading_message_reader in(bytes);
  int32_t kind = in.take_int();
  int32_t page = in.take_int();
  bool named = in.take_int() != 0;
  std::string text = in.take_text();
  if (!in.whole() || page < 0) return false;
  text.resize(std::min<size_t>(text.size(), ERROR_TEXT_SIZE - 1));
  const char* file_name = named ? file.path : nullptr;
  switch (kind) {
    case READING_EVENT_PAGE:
      import_post_page(file.method, file.appref, file_name, page);
      return true;
    case READING_EVENT_ERROR:
      import_post_error(file.method, file.appref, file_name, page, text.c_str());
      return true;
    case READING_EVENT_UNREADABLE:
      import_post_unreadable(file.method, file.appref, file_name, page);
      return true;
    case READING_EVENT_MAX_PAGES:
      import_post_max_pages(file.method, file.appref, file_name, page);
      return true;
    default:
      return false;
  }
}

// The digest of the file's bytes, taken by the first process that read it; one sent again, or
// unasked, changes nothing.
bool take_digest(file_reading& file, const std::string& bytes) {
  reading_message_reader in(bytes);
  const auto high = static_cast<uint32_t>(in.take_int());
  const auto low = static_cast<uint32_t>(in.take_int());
  std::string sha256 = in.take_text();
  if (!in.whole() || sha256.size() != FILE_DIGEST_BYTES) return false;
  if (file.digest.taken) return true;
  file.digest.taken = true;
  file.digest.size = (uint64_t{high} << 32) | low;
  std::memcpy(file.digest.sha256, sha256.data(), FILE_DIGEST_BYTES);
  return true;
}

// The file's record, with the pages the service stored for it and the digest the process took:
// its answer back.
bool take_record(reading& run, file_reading& file, const std::string& bytes) {
  reading_message_reader in(bytes);
  std::string type = in.take_text();
  if (!in.whole() || type.empty() || type.size() > k_content_type_max) return false;
  char text[ERROR_TEXT_SIZE] = {};
  int rc = import_record_file(file.method, file.path, file.first_store_page, file.stored,
                              type.c_str(), text, &file.digest);
  if (rc != 0) file.store_failed = true;
  return run.answer(rc, text);
}

// The step the process is in, which names the page should it never finish. Only a step that
// moves the work forward has its own processor time and the whole wait for a process that does
// no work, and, as an event of the import would, tells the reservation that its work goes on.
bool take_step(reading& run, file_reading& file, const std::string& bytes) {
  reading_message_reader in(bytes);
  int32_t page = in.take_int();
  int32_t kind = in.take_int();
  if (!in.whole() || page < 0 || kind < 0 || kind > static_cast<int32_t>(import_step_kind::render))
    return false;
  file.step_page = page;
  file.step_kind = static_cast<import_step_kind>(kind);
  if (reading_step_forward(&file.position, page, kind)) {
    run.begin_step();
    pulse_current_token();
  }
  return true;
}

// The kit's warnings of a page are over: a line says how many were left out, here or before
// they were sent.
void close_warnings(file_reading& file) {
  uint64_t left_out = file.warnings.end_scope();
  if (left_out == 0) return;
  char text[96];
  std::snprintf(text, sizeof text, "%llu more warnings of this page left out",
                static_cast<unsigned long long>(left_out));
  import_kit_warning(file.path, file.warning_page, "", text);
}

// The warnings are counted by the page they name; a process that sends more than it should is
// held here too.
void count_warnings_of(file_reading& file, int32_t page) {
  if (page == file.warning_page) return;
  close_warnings(file);
  file.warning_page = page;
}

bool take_warning(file_reading& file, const std::string& bytes) {
  reading_message_reader in(bytes);
  int32_t page = in.take_int();
  std::string operation = in.take_text();
  std::string text = in.take_text();
  if (!in.whole()) return false;
  count_warnings_of(file, page);
  if (file.warnings.pass()) import_kit_warning(file.path, page, operation.c_str(), text.c_str());
  return true;
}

bool take_warnings_left_out(file_reading& file, const std::string& bytes) {
  reading_message_reader in(bytes);
  int32_t page = in.take_int();
  int32_t count = in.take_int();
  if (!in.whole() || count < 0) return false;
  count_warnings_of(file, page);
  file.warnings.add_left_out(static_cast<uint64_t>(count));
  return true;
}

// A message's body; texts are short.
bool read_body(reading& run, uint32_t length, std::string* bytes) {
  if (length > READING_TEXT_MAX) return false;
  bytes->assign(length, '\0');
  return run.read(bytes->data(), length);
}

// How one process's reading of a file came out.
struct order_outcome {
  bool finished = false;  // READING_DONE came
  int result = 0;
  int pages = 0;
  int hit_max = 0;
  std::string error;
  std::string setup_failure;  // READING_SETUP_FAILED came
  bool spent = false;         // READING_SPENT came
};

// The conversation of one order, to its end: false when the process ended, did no work for too
// long, the work was stopped or the conversation broke (run.why() says which, ready: broke).
bool converse(reading& run, file_reading& file, const reading_order& order, order_outcome* out) {
  file.position = reading_position{};
  run.begin_step();
  if (!run.send(READING_ORDER, reading_order_encode(order))) return false;
  reading_message_head head{};
  while (run.read(&head, sizeof head)) {
    std::string body;
    bool ok = false;
    if (head.kind == READING_PAGE) {
      ok = take_page(run, file, head.length);
    } else if (read_body(run, head.length, &body)) {
      switch (head.kind) {
        case READING_STEP:
          ok = take_step(run, file, body);
          break;
        case READING_EVENT:
          ok = take_event(file, body);
          break;
        case READING_RECORD:
          ok = take_record(run, file, body);
          break;
        case READING_DIGEST:
          ok = take_digest(file, body);
          break;
        case READING_WARNING:
          ok = take_warning(file, body);
          break;
        case READING_WARNINGS_LEFT_OUT:
          ok = take_warnings_left_out(file, body);
          break;
        case READING_SPENT:
          out->spent = body.empty();
          return false;
        case READING_DONE: {
          reading_message_reader in(body);
          out->result = in.take_int();
          out->pages = in.take_int();
          out->hit_max = in.take_int();
          out->error = in.take_text();
          out->finished = ok = in.whole();
          if (ok) return true;
          break;
        }
        case READING_SETUP_FAILED:
          out->setup_failure = body.empty() ? "the reading process could not begin" : body;
          return false;
        default:
          break;
      }
    }
    if (!ok) return false;
  }
  return false;
}

// The process ends (gracefully: by the end of its conversation; else at once), what it wrote to
// its standard error goes on (its first and last part) but for a limit's report, and its end goes
// to the debug log: its exit, its own peak memory as last seen and the system's count (which also
// holds the service's own peak at its start), its processor time. Whether a limit's report ended
// it comes back in *memory_report.
plat_helper_end close_reading(reading& run, bool graceful, bool* memory_report) {
  uint32_t process_id = run.process().process_id();
  plat_helper_end end = run.finish(graceful);
  *memory_report = !graceful && run.errors_hold(READING_SANITIZER_MEMORY_REPORT);
  run.pass_on_errors(*memory_report);
  char text[ERROR_TEXT_SIZE];
  error_text_set(
      text,
      "reading process %u ended with exit code %d signal %d; peak memory %llu bytes, "
      "limit %llu (counted with the service's at its start: %llu); processor %llu ms",
      process_id, end.exit_code, end.signal, static_cast<unsigned long long>(run.peak_seen()),
      static_cast<unsigned long long>(READING_PROCESS_MEMORY_LIMIT),
      static_cast<unsigned long long>(end.peak_bytes), static_cast<unsigned long long>(end.cpu_ms));
  debug_line(text);
  return end;
}

void end_kept_process() {
  if (!kept_process) return;
  bool memory_report = false;
  close_reading(*kept_process, true, &memory_report);
  kept_process.reset();
}

// What did not finish, for the text that names it.
std::string unfinished_work(const file_reading& file) {
  if (file.step_page == 0) return "file not read";
  char text[64];
  std::snprintf(text, sizeof text, "page %d not %s", file.step_page,
                file.step_kind == import_step_kind::render ? "rendered" : "read");
  return text;
}

// Why the process did not finish its step, into text.
void describe_end(const file_reading& file, wait_result why, const plat_helper_end& end,
                  bool memory_report, const reading_order& order, uint32_t idle_wait_ms,
                  char* text) {
  std::string what = unfinished_work(file);
  const char* whose = file.step_page == 0 ? "a file" : "a page";
  if (why == wait_result::timed_out)
    error_text_set(text, "%s: the reading process did no work for %u ms", what.c_str(),
                   idle_wait_ms);
  else if (why == wait_result::stuck)
    error_text_set(text, "%s: the reading process took nothing for %u ms", what.c_str(),
                   idle_wait_ms);
  else if (why == wait_result::broken)
    error_text_set(text, "%s: the reading process broke off its conversation", what.c_str());
  else if (memory_report || end.exit_code == READING_EXIT_MEMORY)
    error_text_set(text, "%s: it needs more memory than the %llu bytes %s may take", what.c_str(),
                   static_cast<unsigned long long>(PAGE_DECODED_MAX_BYTES), whose);
  else if (why == wait_result::processor || end.signal == SIGXCPU)
    error_text_set(text, "%s: it needs more than the %d s of processor time %s may take",
                   what.c_str(), order.step_cpu_seconds, whose);
  else if (end.signal != 0)
    error_text_set(text, "%s: the reading process ended with signal %d", what.c_str(), end.signal);
  else
    error_text_set(text, "%s: the reading process ended with exit code %d", what.c_str(),
                   end.exit_code);
}

// A process to read with: the one kept for the task, or a new one (*fresh). nullptr with a text
// when none can be started.
std::unique_ptr<reading> take_process(uint32_t idle_wait_ms, uint32_t step_cpu_ms, bool* fresh,
                                      char* error) {
  *fresh = false;
  if (kept_process) {
    std::unique_ptr<reading> run = std::move(kept_process);
    // A kept process says nothing between files (what it wrote to its standard error last may
    // still come): one that did has ended.
    if (run->waiting_for_order()) return run;
    bool memory_report = false;
    close_reading(*run, false, &memory_report);
  }
  *fresh = true;
  auto run = std::make_unique<reading>(idle_wait_ms, step_cpu_ms);
  std::string program = process_program();
  const char* args[] = {program.c_str()};
  std::vector<std::string> environment = process_environment();
  if (!run->process().start(program.c_str(), args, environment)) {
    uint32_t why = plat_last_error();
    error_text_set(error, "import_file_apart : cannot start %s (%lu) %s", program.c_str(),
                   static_cast<unsigned long>(why), system_error_text(why));
    return nullptr;
  }
  return run;
}

}  // namespace

int import_file_apart(int method, const char* appref, const char* path, int max_pages, int* pages,
                      int* hit_max, const pdf_options* options, char* error) {
  *pages = 0;
  *hit_max = 0;
  error[0] = '\0';
  uint32_t idle_wait_ms =
      idle_wait_for_tests != 0 ? idle_wait_for_tests : long_wait_ms(READING_IDLE_WAIT_MS);
  reading_order order;
  order.method = method;
  order.has_appref = appref != nullptr;
  order.appref = appref != nullptr ? appref : "";
  order.path = path;
  order.max_pages = max_pages;
  if (options != nullptr) {
    order.dpi = options->dpi;
    order.bpp = options->bpp;
    order.images = options->images;
  }
  order.step_cpu_seconds =
      step_processor_for_tests != 0
          ? static_cast<int32_t>(step_processor_for_tests)
          : static_cast<int32_t>((long_wait_ms(READING_STEP_CPU_SECONDS * 1000) + 999) / 1000);
  order.rasteriser_kit = pdfraster_library_path();
  order.pdf_reader = folmera_library_path();
  file_reading file{method,
                    appref,
                    path,
                    import_next_page_number(),
                    0,
                    0,
                    false,
                    false,
                    0,
                    import_step_kind::file,
                    reading_position{},
                    error,
                    0,
                    message_tally{},
                    file_digest{}};
  // However the file ends, the count of its last page's warnings goes to the debug log.
  struct warnings_closed {
    file_reading& file;
    ~warnings_closed() { close_warnings(file); }
  } closed{file};
  auto step_cpu_ms = static_cast<uint32_t>(order.step_cpu_seconds) * 1000u;
  for (;;) {
    bool fresh = false;
    std::unique_ptr<reading> run = take_process(idle_wait_ms, step_cpu_ms, &fresh, error);
    if (!run) return 1;
    order.stored_before = file.stored;
    order.stored_bytes_before = file.stored_bytes;
    order.take_digest = !file.digest.taken;
    file.step_page = 0;
    file.step_kind = import_step_kind::file;
    order_outcome outcome;
    if (converse(*run, file, order, &outcome)) {
      kept_process = std::move(run);
      *pages = file.stored;
      *hit_max = outcome.hit_max;
      error_text_set(error, "%s", outcome.error.c_str());
      // A file whose every page ended a process has said so, page by page.
      if (outcome.result == 0 && file.stored == 0 && file.page_cost_posted) return 6;
      if (outcome.result == 0 || outcome.result == 6 || file.store_failed) return outcome.result;
      // Any other failure is the file's own, whatever its code: the process read this file alone,
      // within its own limits, and the store took what it was given. It is posted for the step it
      // ended in, and the task goes on with its next file.
      if (error[0] == '\0')
        error_text_set(error, "%s: its import failed with code %d", unfinished_work(file).c_str(),
                       outcome.result);
      import_post_error(method, appref, path, file.step_page, error);
      return 6;
    }
    // A process whose lifetime cannot give its next step the step's time ends, and a new one goes
    // on from that step's page, which loses nothing. One started for this order must first have
    // moved past the page it began with: every new process moves the file on.
    if (outcome.spent && (!fresh || file.step_page > order.first_page)) {
      bool memory_report = false;
      close_reading(*run, true, &memory_report);
      order.first_page = std::max(order.first_page, file.step_page);
      continue;
    }
    wait_result why = run->why() != wait_result::ready ? run->why() : wait_result::broken;
    bool memory_report = false;
    plat_helper_end end = close_reading(*run, false, &memory_report);
    *pages = file.stored;
    if (!outcome.setup_failure.empty()) {
      error_text_set(error, "import_file_apart : %s", outcome.setup_failure.c_str());
      return 1;
    }
    if (why == wait_result::stopped) {
      error_text_set(error, "import stopped: the reservation has ended");
      return 1;
    }
    char text[ERROR_TEXT_SIZE];
    describe_end(file, why, end, memory_report, order, idle_wait_ms, text);
    if (file.step_page == 0 || file.step_page < order.first_page) {
      // The file's own work did not finish: the file ends.
      import_post_error(method, appref, path, 0, text);
      return 6;
    }
    // The page costs itself: a new process goes on after it; none follows the last page a number
    // can name.
    import_post_error(method, appref, path, file.step_page, text);
    file.page_cost_posted = true;
    if (file.step_page == INT_MAX) return 6;
    order.first_page = file.step_page + 1;
  }
}

void end_reading_process() { end_kept_process(); }

void reading_set_stop_check(bool (*work_ended)()) { stop_check = work_ended; }

void reading_set_wait_hook(void (*hook)()) { wait_hook = hook; }

void reading_set_process_folder_for_tests(const char* folder) {
  process_folder_for_tests = folder != nullptr ? folder : "";
}

void reading_set_idle_wait_for_tests(uint32_t wait_ms) { idle_wait_for_tests = wait_ms; }

void reading_set_step_processor_for_tests(uint32_t seconds) { step_processor_for_tests = seconds; }
