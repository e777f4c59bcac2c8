// A stand-in for quill_scan_reader that the reading glue's tests start in its place: it speaks the
// reading conversation as the scenario in QUILL_TEST_FAKE_READER says, and writes what it was told
// to the file QUILL_TEST_FAKE_READER_OUT names. A process that goes on with a file after an
// earlier one ended (its order's first page above 1) finishes the file at once. Scenarios:
//   order          writes its command line and its order, then stores one 2 x 2 gray page as page
//                  1 with its page event and the file's record
//   dies_in_page   begins page 1, then ends by SIGSEGV
//   dies_in_file   begins the file's own work, then ends by SIGSEGV
//   memory_limit   begins page 1, writes a line and then AddressSanitizer's limit report to its
//                  standard error, and ends as a process that passed hard_rss_limit_mb does
//   silent         begins page 1 and then waits without a word
//   busy           begins page 1, works without a word for QUILL_TEST_FAKE_READER_BUSY_MS of
//                  processor time, then does as "order" does
//   huge_page      declares a page longer than a page may be
//   floods         begins page 1, then sends the file's record over and over and never reads the
//                  answers
//   repeats_step   begins page 1 over and over, as fast as it can, for 6 s of processor time, then
//                  does as "order" does
//   raises_limit   begins page 1, raises its processor-time limit as far as it may, works without
//                  a word for 6 s of processor time, then does as "order" does
//   warns          begins page 1, sends 1000 warnings of the kit for it and a count of 5000 more
//                  left out, then does as "order" does
//   spent          stores page 1, begins page 2, then says its processor time is spent and ends
//   digest_spent   sends a digest (of 1 byte: 0, 1, ... 31) when its order wants one, then does
//                  as "spent" does; the process that goes on notes whether its order wants one and
//                  sends the file's record
//   spent_at_once  begins page 1, then says its processor time is spent and ends
//   dies_in_last   begins the last page a number can name, then ends by SIGSEGV
//   chatters       begins page 1, writes 524288 numbered lines ("line %09d", 7.5 MiB) and then
//                  "the last line" to its standard error, then does as "order" does
//   fails_in_page  stores page 1, begins page 2, then ends the file with result 2 and the text
//                  "out of memory in page 2", or with the store's answer when the store refused
//                  page 1
#include "documents/reading_conversation.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>

namespace {

bool read_all(void* data, size_t size) {
  auto* bytes = static_cast<char*>(data);
  while (size > 0) {
    ssize_t n = read(0, bytes, size);
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void write_all(const void* data, size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = write(1, bytes, size);
    if (n <= 0) _exit(READING_EXIT_CONVERSATION);
    bytes += n;
    size -= static_cast<size_t>(n);
  }
}

void send(uint32_t kind, const std::string& bytes) {
  reading_message_head head{kind, static_cast<uint32_t>(bytes.size())};
  write_all(&head, sizeof head);
  if (!bytes.empty()) write_all(bytes.data(), bytes.size());
}

// The service's answer to a page or a record: its result.
int32_t answer() {
  reading_message_head head{};
  if (!read_all(&head, sizeof head) || head.kind != READING_ANSWER)
    _exit(READING_EXIT_CONVERSATION);
  std::string bytes(head.length, '\0');
  if (!read_all(bytes.data(), bytes.size())) _exit(READING_EXIT_CONVERSATION);
  return reading_message_reader(bytes).take_int();
}

void note(const std::string& text) {
  const char* out = std::getenv("QUILL_TEST_FAKE_READER_OUT");
  if (out != nullptr) std::ofstream(out, std::ios::app) << text << "\n";
}

void step(int page, int kind) {
  reading_message_writer out;
  out.put_int(page);
  out.put_int(kind);
  send(READING_STEP, out.bytes());
}

void done(int result, int pages, const std::string& error = "") {
  reading_message_writer out;
  out.put_int(result);
  out.put_int(pages);
  out.put_int(0);
  out.put_text(error);
  send(READING_DONE, out.bytes());
}

long long processor_ms() {
  timespec used{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used);
  return used.tv_sec * 1000LL + used.tv_nsec / 1000000;
}

// Longer than the processor time of a step in the tests that meet it (1 s, and the service's
// grace), and short enough that a glue that lets it finish fails at once.
constexpr long long k_long_work_ms = 6000;

// Page 1 of the file, a few bytes under a sound record (the store keeps what it is given), stored
// with its event when the store took it: the service's answer.
int32_t stored_page_one() {
  step(1, 1);
  document_info record{2, 2, 8, 1, 200, 200, DOCUMENT_ENCODING_JPEG, 0};
  const char page[] = "not really a JPEG";
  reading_message_writer out;
  out.put_bytes(&record, sizeof record);
  out.put_bytes(page, sizeof page);
  send(READING_PAGE, out.bytes());
  int32_t result = answer();
  if (result != 0) return result;
  reading_message_writer event;
  event.put_int(READING_EVENT_PAGE);
  event.put_int(1);
  event.put_int(1);
  event.put_text("");
  send(READING_EVENT, event.bytes());
  return result;
}

// Page 1 and the file's record, and the file's end.
void store_one_page() {
  note("page answer " + std::to_string(stored_page_one()));
  reading_message_writer record_message;
  record_message.put_text("image/jpeg");
  send(READING_RECORD, record_message.bytes());
  note("record answer " + std::to_string(answer()));
  done(0, 1);
}

[[noreturn]] void crash() {
  signal(SIGSEGV, SIG_DFL);
  raise(SIGSEGV);
  _exit(99);
}

}  // namespace

int main(int argc, char** argv) {
  reading_message_head head{};
  while (read_all(&head, sizeof head)) {
    if (head.kind != READING_ORDER) return READING_EXIT_CONVERSATION;
    std::string bytes(head.length, '\0');
    reading_order order;
    if (!read_all(bytes.data(), bytes.size()) || !reading_order_decode(bytes, &order))
      return READING_EXIT_CONVERSATION;
    const char* scenario = std::getenv("QUILL_TEST_FAKE_READER");
    std::string which = scenario != nullptr ? scenario : "";
    if (order.first_page > 1) {
      note("went on from page " + std::to_string(order.first_page) + " after " +
           std::to_string(order.stored_before) + " pages");
      if (which == "digest_spent") {
        note(std::string("digest wanted ") + (order.take_digest ? "yes" : "no"));
        reading_message_writer record_message;
        record_message.put_text("image/jpeg");
        send(READING_RECORD, record_message.bytes());
        note("record answer " + std::to_string(answer()));
      }
      done(0, order.stored_before);
      continue;
    }
    if (which == "order") {
      std::string command_line;
      for (int i = 0; i < argc; ++i) command_line += std::string(i ? " " : "") + argv[i];
      note("command line: " + command_line);
      note("file " + order.path + " method " + std::to_string(order.method) + " appref '" +
           order.appref + "' pages " + std::to_string(order.max_pages) + " dpi " +
           std::to_string(order.dpi) + " bpp " + std::to_string(order.bpp) + " images " +
           std::to_string(order.images) + " processor " + std::to_string(order.step_cpu_seconds) +
           " s a step digest " + (order.take_digest ? "wanted" : "not wanted"));
      store_one_page();
    } else if (which == "dies_in_page") {
      step(1, 1);
      crash();
    } else if (which == "dies_in_file") {
      step(0, 0);
      crash();
    } else if (which == "memory_limit") {
      step(1, 2);
      std::fprintf(stderr, "a line of the reader\n");
      std::fprintf(stderr,
                   "==%d==AddressSanitizer: hard rss limit exhausted (1024Mb vs 1030Mb)\n"
                   "Process memory map follows:\n\t0x000000000000-0x000000001000\t\n",
                   static_cast<int>(getpid()));
      std::fflush(stderr);
      _exit(1);
    } else if (which == "silent") {
      step(1, 1);
      for (;;) pause();
    } else if (which == "busy") {
      // Works without a word for a while (processor time, however long that takes the machine),
      // then stores its page.
      step(1, 1);
      const char* text = std::getenv("QUILL_TEST_FAKE_READER_BUSY_MS");
      long busy_ms = text != nullptr ? std::atol(text) : 0;
      while (processor_ms() < busy_ms) {
      }
      store_one_page();
    } else if (which == "floods") {
      step(1, 1);
      reading_message_writer record;
      record.put_text("image/jpeg");
      for (;;) send(READING_RECORD, record.bytes());
    } else if (which == "repeats_step") {
      for (long sent = 1;; ++sent) {
        step(1, 1);
        if (sent % 1000 == 0 && processor_ms() >= k_long_work_ms) break;
      }
      store_one_page();
    } else if (which == "raises_limit") {
      step(1, 1);
      rlimit cpu{};
      getrlimit(RLIMIT_CPU, &cpu);
      cpu.rlim_cur = cpu.rlim_max;
      setrlimit(RLIMIT_CPU, &cpu);
      while (processor_ms() < k_long_work_ms) {
      }
      store_one_page();
    } else if (which == "warns") {
      step(1, 2);
      for (int i = 0; i < 1000; ++i) {
        reading_message_writer warning;
        warning.put_int(1);
        warning.put_text("rk_convert");
        warning.put_text("Unknown operator 'zz' number " + std::to_string(i));
        send(READING_WARNING, warning.bytes());
      }
      reading_message_writer left_out;
      left_out.put_int(1);
      left_out.put_int(5000);
      send(READING_WARNINGS_LEFT_OUT, left_out.bytes());
      store_one_page();
    } else if (which == "spent" || which == "digest_spent") {
      if (which == "digest_spent" && order.take_digest) {
        reading_message_writer digest;
        digest.put_int(0);
        digest.put_int(1);
        std::string sha256(32, '\0');
        for (int i = 0; i < 32; ++i) sha256[static_cast<size_t>(i)] = static_cast<char>(i);
        digest.put_text(sha256);
        send(READING_DIGEST, digest.bytes());
      }
      stored_page_one();
      step(2, 1);
      send(READING_SPENT, "");
      _exit(READING_EXIT_SPENT);
    } else if (which == "spent_at_once") {
      step(1, 1);
      send(READING_SPENT, "");
      _exit(READING_EXIT_SPENT);
    } else if (which == "chatters") {
      step(1, 1);
      for (int line = 0; line < 524288; ++line) std::fprintf(stderr, "line %09d\n", line);
      std::fprintf(stderr, "the last line\n");
      std::fflush(stderr);
      store_one_page();
    } else if (which == "dies_in_last") {
      step(INT_MAX, 1);
      crash();
    } else if (which == "fails_in_page") {
      int32_t stored = stored_page_one();
      if (stored != 0) {
        done(stored, 0, "the store refused page 1");
        continue;
      }
      step(2, 1);
      done(2, 1, "out of memory in page 2");
    } else if (which == "huge_page") {
      step(1, 1);
      reading_message_head page{READING_PAGE, 0xFFFFFFF0u};
      write_all(&page, sizeof page);
      for (;;) pause();
    } else {
      done(0, 0);
    }
  }
  return 0;
}
