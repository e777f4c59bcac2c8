// A stand-in for quill_scan_raster that the glue's tests start in its place: it speaks the
// rasterising conversation as the scenario in QUILL_TEST_FAKE_RASTER says, and writes what it was
// told to the file QUILL_TEST_FAKE_RASTER_OUT names. Scenarios:
//   order        writes its order and its command line, then hands over one 2 x 2 red page
//   huge_page    says a page of 30000 x 30000 colour pixels comes and writes the glue's answer
//   dies_in_page hands over half of a page's rows, then ends by SIGSEGV
//   memory_limit writes a line and then AddressSanitizer's limit report to its standard error, and
//                ends as a process that passed hard_rss_limit_mb does
//   silent       reads its order and then waits without a word
//   busy         works without a word for QUILL_TEST_FAKE_RASTER_BUSY_MS of processor time, then
//                hands over the page of "order"
#include "documents/raster_conversation.h"
#include "kits/rasterel_kit.h"

#include <signal.h>
#include <unistd.h>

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
    if (n <= 0) _exit(RASTER_EXIT_CONVERSATION);
    bytes += n;
    size -= static_cast<size_t>(n);
  }
}

void send(uint32_t kind, const void* data, size_t size) {
  raster_message_head head{kind, static_cast<uint32_t>(size)};
  write_all(&head, sizeof head);
  write_all(data, size);
}

// The glue's next message: its kind, and its int answer when it has one.
uint32_t receive(int32_t* answer) {
  raster_message_head head{};
  if (!read_all(&head, sizeof head)) _exit(RASTER_EXIT_CONVERSATION);
  if (head.kind == RASTER_ANSWER && !read_all(answer, sizeof *answer))
    _exit(RASTER_EXIT_CONVERSATION);
  return head.kind;
}

void note(const std::string& text) {
  const char* out = std::getenv("QUILL_TEST_FAKE_RASTER_OUT");
  if (out != nullptr) std::ofstream(out, std::ios::app) << text << "\n";
}

void page(int32_t width, int32_t height, size_t rows_sent) {
  int32_t head[3] = {width, height, 3};
  send(RASTER_PAGE, head, sizeof head);
  int32_t answer = 0;
  uint32_t kind = receive(&answer);
  note(kind == RASTER_SEND_ROWS ? "rows asked" : "answer " + std::to_string(answer));
  if (kind != RASTER_SEND_ROWS) return;
  std::string rows;
  for (int i = 0; i < width * height; ++i) rows += std::string{'\xFF', '\0', '\0'};
  raster_message_head message{RASTER_ROWS, static_cast<uint32_t>(rows.size())};
  write_all(&message, sizeof message);
  write_all(rows.data(), rows_sent < rows.size() ? rows_sent : rows.size());
  if (rows_sent < rows.size()) {
    signal(SIGSEGV, SIG_DFL);
    raise(SIGSEGV);
  }
  receive(&answer);
  note("answer " + std::to_string(answer));
}

}  // namespace

int main(int argc, char** argv) {
  raster_message_head head{};
  if (!read_all(&head, sizeof head) || head.kind != RASTER_ORDER) return RASTER_EXIT_CONVERSATION;
  std::string bytes(head.length, '\0');
  raster_order order;
  if (!read_all(bytes.data(), bytes.size()) || !raster_order_decode(bytes, &order))
    return RASTER_EXIT_CONVERSATION;
  const char* scenario = std::getenv("QUILL_TEST_FAKE_RASTER");
  std::string which = scenario != nullptr ? scenario : "";
  if (which == "order") {
    std::string command_line;
    for (int i = 0; i < argc; ++i) command_line += std::string(i ? " " : "") + argv[i];
    note("command line: " + command_line);
    note("kit " + order.kit_path + " file " + order.pdf_path + " user '" + order.user_password +
         "' owner '" + order.owner_password + "' mode " + std::to_string(order.mode) + " dpi " +
         std::to_string(order.dpi) + " pages " + std::to_string(order.first_page) + " to " +
         std::to_string(order.last_page) + " processor " + std::to_string(order.page_cpu_seconds) +
         " s a page");
    page(2, 2, 12);
  } else if (which == "huge_page") {
    page(30000, 30000, 0);
  } else if (which == "dies_in_page") {
    page(4, 4, 24);
  } else if (which == "memory_limit") {
    std::fprintf(stderr, "a line of the renderer\n");
    std::fprintf(stderr,
                 "==%d==AddressSanitizer: hard rss limit exhausted (1024Mb vs 1030Mb)\n"
                 "Process memory map follows:\n\t0x000000000000-0x000000001000\t\n",
                 static_cast<int>(getpid()));
    std::fflush(stderr);
    _exit(1);
  } else if (which == "silent") {
    for (;;) pause();
  } else if (which == "busy") {
    // Works without a word for a while (processor time, however long that takes the machine),
    // then hands over its page.
    const char* text = std::getenv("QUILL_TEST_FAKE_RASTER_BUSY_MS");
    long busy_ms = text != nullptr ? std::atol(text) : 0;
    timespec used{};
    do {
      clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used);
    } while (used.tv_sec * 1000L + used.tv_nsec / 1000000L < busy_ms);
    page(2, 2, 12);
  }
  int32_t result = 0;
  send(RASTER_DONE, &result, sizeof result);
  return 0;
}
