// quill_scan_reader: the process in which the service reads the files it imports
// (documents/reading_conversation.h says what the two say to each other). It holds itself to its
// memory and processor-time limits, hard ones, before it loads anything that reads a file, so
// whatever a file declares, every road of the import (Leptonica's decoders, the TIFF reader, the
// PDF reader, the kit's renderer) stays within them; a page that needs more ends this process, not
// the service.
//
// Its standard input and output are the conversation; its standard error goes back to the
// service, and with it a few of the messages of libtiff and Leptonica of each page
// (documents/library_messages.h).
#include "documents/reading_process.h"
#include "documents/file_digest.h"
#include "documents/file_import.h"
#include "documents/folmera_glue.h"
#include "documents/import_sink.h"
#include "documents/library_messages.h"
#include "documents/rasterel_glue.h"
#include "documents/reading_conversation.h"
#include "service/error_text.h"
#include "service/test_settings.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#ifndef READING_SANITIZED
// Under the address-space limit an allocation that would pass it fails. The decoders take such a
// failure as bad data (the renderer draws the page without the image, a reader calls the page
// unreadable), which would store a page that lacks what the file shows or name the wrong reason;
// so here any allocation that fails ends the process, and the service reports the page as one
// that needs more memory than it may take. (A sanitized build has AddressSanitizer's allocator and
// its resident-memory limit, which ends the process itself.)
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void* __libc_valloc(size_t size);
void* __libc_pvalloc(size_t size);

[[noreturn]] static void allocation_failed() { _exit(READING_EXIT_MEMORY); }

void* malloc(size_t size) noexcept {
  void* block = __libc_malloc(size);
  if (block == nullptr) allocation_failed();
  return block;
}

void* calloc(size_t count, size_t size) noexcept {
  void* block = __libc_calloc(count, size);
  if (block == nullptr && count != 0 && size != 0) allocation_failed();
  return block;
}

void* realloc(void* block, size_t size) noexcept {
  void* moved = __libc_realloc(block, size);
  if (moved == nullptr && size != 0) allocation_failed();
  return moved;
}

void* memalign(size_t alignment, size_t size) noexcept {
  void* block = __libc_memalign(alignment, size);
  if (block == nullptr) allocation_failed();
  return block;
}

void* aligned_alloc(size_t alignment, size_t size) noexcept { return memalign(alignment, size); }

int posix_memalign(void** block, size_t alignment, size_t size) noexcept {
  if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
  *block = memalign(alignment, size);
  return 0;
}

void* valloc(size_t size) noexcept {
  void* block = __libc_valloc(size);
  if (block == nullptr) allocation_failed();
  return block;
}

void* pvalloc(size_t size) noexcept {
  void* block = __libc_pvalloc(size);
  if (block == nullptr) allocation_failed();
  return block;
}
}
#endif

namespace {

constexpr int k_input = 0;
constexpr int k_output = 1;

// The service has gone or said what this process does not understand: nothing more to do.
[[noreturn]] void conversation_lost() { _exit(READING_EXIT_CONVERSATION); }

void write_all(const void* data, size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(k_output, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) conversation_lost();
    bytes += n;
    size -= static_cast<size_t>(n);
  }
}

void read_all(void* data, size_t size) {
  auto* bytes = static_cast<char*>(data);
  while (size > 0) {
    ssize_t n = ::read(k_input, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) conversation_lost();
    bytes += n;
    size -= static_cast<size_t>(n);
  }
}

// The next message's head, or false when the service ended the conversation between messages.
bool receive_head_or_end(reading_message_head* head) {
  auto* bytes = reinterpret_cast<char*>(head);
  size_t got = 0;
  while (got < sizeof *head) {
    ssize_t n = ::read(k_input, bytes + got, sizeof *head - got);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 && got == 0) return false;
    if (n <= 0) conversation_lost();
    got += static_cast<size_t>(n);
  }
  return true;
}

std::string receive_body(const reading_message_head& head) {
  if (head.length > READING_TEXT_MAX) conversation_lost();
  std::string bytes(head.length, '\0');
  read_all(bytes.data(), bytes.size());
  return bytes;
}

// Processor time used so far, in whole seconds rounded up.
rlim_t cpu_seconds_used() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  long long micro = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000LL +
                    usage.ru_utime.tv_usec + usage.ru_stime.tv_usec;
  return static_cast<rlim_t>((micro + 999999) / 1000000);
}

// The processor time each step may take (the first order's, else READING_STEP_CPU_SECONDS), and
// the cap of the process's whole life under which each step's limit is set.
rlim_t step_cpu_seconds = READING_STEP_CPU_SECONDS;
rlim_t lifetime_cpu_seconds = READING_STEP_CPU_SECONDS * READING_PROCESS_CPU_STEPS;

// Where the file's work stands, and the step announced last (reading_send notes it).
reading_position position;
int32_t announced_page = 0;
int32_t announced_kind = 0;

// The kit's warnings of the page they name.
int warning_page = 0;
message_tally kit_warnings;

// Whether the next step can have its whole processor time under the lifetime's cap.
bool step_under_cap() { return cpu_seconds_used() + step_cpu_seconds <= lifetime_cpu_seconds; }

// The next step may take step_cpu_seconds of processor time from now: past it the system ends the
// process (SIGXCPU). Only the soft limit moves; the hard one stays the cap.
bool allow_next_step() {
  rlimit cpu{};
  if (getrlimit(RLIMIT_CPU, &cpu) != 0) return false;
  cpu.rlim_cur = cpu_seconds_used() + step_cpu_seconds;
  return cpu.rlim_cur <= cpu.rlim_max && setrlimit(RLIMIT_CPU, &cpu) == 0;
}

// The limits, hard, set before anything reads a file: the memory limit (see above), no core file
// of a process ended by a limit, and the processor time of the process's life (the cap, a second
// under the hard limit, so that the system's signal at a step's end, SIGXCPU at the soft limit,
// always comes before its SIGKILL at the hard one) with the first step's under it.
bool hold_to_limits(std::string* failure) {
  rlimit none{0, 0};
  if (setrlimit(RLIMIT_CORE, &none) != 0) {
    *failure = std::string("cannot refuse core files: ") + std::strerror(errno);
    return false;
  }
#ifndef READING_SANITIZED
  rlimit space{};
  getrlimit(RLIMIT_AS, &space);
  rlim_t limit = READING_PROCESS_MEMORY_LIMIT;
  if (space.rlim_max != RLIM_INFINITY && limit > space.rlim_max) limit = space.rlim_max;
  space.rlim_cur = limit;
  space.rlim_max = limit;
  if (setrlimit(RLIMIT_AS, &space) != 0) {
    *failure = std::string("cannot limit the address space: ") + std::strerror(errno);
    return false;
  }
#endif
  rlimit cpu{};
  getrlimit(RLIMIT_CPU, &cpu);
  rlim_t hard = lifetime_cpu_seconds + 1;
  if (cpu.rlim_max != RLIM_INFINITY && hard > cpu.rlim_max) hard = cpu.rlim_max;
  lifetime_cpu_seconds = hard > 0 ? hard - 1 : 0;
  cpu.rlim_cur = hard;
  cpu.rlim_max = hard;
  if (setrlimit(RLIMIT_CPU, &cpu) != 0 || !allow_next_step()) {
    *failure = std::string("cannot limit the processor time: ") + std::strerror(errno);
    return false;
  }
  return true;
}

// The page's warnings are over: how many were not sent goes to the service.
void close_kit_warnings() {
  uint64_t left_out = kit_warnings.end_scope();
  if (left_out == 0) return;
  reading_message_writer out;
  out.put_int(warning_page);
  out.put_int(static_cast<int32_t>(std::min<uint64_t>(left_out, INT32_MAX)));
  reading_send(READING_WARNINGS_LEFT_OUT, out.bytes());
}

// The step announced last cannot have its processor time: the service has a new process go on
// from it.
[[noreturn]] void spent() {
  close_kit_warnings();
  library_messages_end_scope();
  reading_send(READING_SPENT, std::string());
  _exit(READING_EXIT_SPENT);
}

// Tests: the processor time a page's step spends before its work (test_step_work_ms).
void work_for_tests() {
  uint32_t work_ms = test_step_work_ms();
  if (work_ms == 0) return;
  auto used_ms = [] {
    timespec used{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used);
    return used.tv_sec * 1000LL + used.tv_nsec / 1000000;
  };
  long long until = used_ms() + work_ms;
  while (used_ms() < until) {
  }
}

// Libraries' messages go to the standard error, which reaches the service's.
void to_standard_error(const char* library, const char* text) {
  std::fprintf(stderr, "%s: %s: %s\n", READING_PROCESS_PROGRAM, library, text);
}

[[noreturn]] void setup_failed(const std::string& text) {
  reading_send(READING_SETUP_FAILED, text.substr(0, READING_TEXT_MAX - 4));
  _exit(READING_EXIT_SETUP);
}

// The folder of a library's file, where its glue looks for it again.
std::string folder_of(const std::string& file) {
  size_t slash = file.rfind('/');
  return slash == std::string::npos ? std::string(".") : file.substr(0, slash);
}

// The libraries the service loaded, loaded here the same way; the kit's warnings go to the
// service's debug log.
void load_libraries(const reading_order& order) {
  char error[ERROR_TEXT_SIZE] = {};
  int available = 0;
  if (!order.pdf_reader.empty() &&
      (folmera_init(folder_of(order.pdf_reader).c_str(), &available, error) != 0 || !available))
    setup_failed(std::string("cannot load the PDF reader: ") + error);
  if (!order.rasteriser_kit.empty() &&
      (pdfraster_init(folder_of(order.rasteriser_kit).c_str(), import_kit_warning, &available,
                      error) != 0 ||
       !available))
    setup_failed(std::string("cannot load the rasteriser kit: ") + error);
}

// The digest of the file's bytes, from one handle and one pass from its start, goes to the
// service ahead of anything the import reads: importedimage/get sends the file only while its
// bytes give it. What the import will not read (a name too long, anything but a regular file) and
// what could not be sent whole (4 GiB or more) get none. The pass costs the file's own step about
// 4 s of processor time a GiB where the processor has no instructions of its own for SHA-256
// (a fraction of that where it has): capped at 4 GiB, the digest fits well within a step.
void send_file_digest(const std::string& path) {
  file_digest digest{};
  if (path.size() > IMPORT_PATH_MAX || !take_file_digest(path.c_str(), &digest)) return;
  reading_message_writer out;
  out.put_int(static_cast<int32_t>(digest.size >> 32));
  out.put_int(static_cast<int32_t>(digest.size & 0xFFFFFFFFu));
  out.put_text(
      std::string_view(reinterpret_cast<const char*>(digest.sha256), sizeof digest.sha256));
  reading_send(READING_DIGEST, out.bytes());
}

// One file, read as the order says; its end goes back with the import's result. The file's work
// until its first step is a step of its own: its digest among it.
void read_file(const reading_order& order) {
  position = reading_position{};
  if (!step_under_cap()) spent();
  if (!allow_next_step()) conversation_lost();
  if (order.take_digest) send_file_digest(order.path);
  pdf_options options{order.dpi, order.bpp, order.images};
  import_resume resume{order.first_page, order.stored_before, order.stored_bytes_before};
  char error[ERROR_TEXT_SIZE] = {};
  int pages = 0;
  int hit_max = 0;
  int rc = import_one_file(order.method, order.has_appref ? order.appref.c_str() : nullptr,
                           order.path.c_str(), order.max_pages, &pages, &hit_max, &options, error,
                           &resume);
  close_kit_warnings();
  library_messages_end_scope();
  reading_message_writer out;
  out.put_int(rc);
  out.put_int(pages);
  out.put_int(hit_max);
  out.put_text(error);
  reading_send(READING_DONE, out.bytes());
}

}  // namespace

void reading_send(uint32_t kind, const std::string& bytes) {
  reading_send(kind, bytes.data(), bytes.size(), nullptr, 0);
}

void reading_send(uint32_t kind, const void* first, size_t first_size, const void* second,
                  size_t second_size) {
  if (kind == READING_STEP && second_size == 0) {
    reading_message_reader step(std::string_view(static_cast<const char*>(first), first_size));
    announced_page = step.take_int();
    announced_kind = step.take_int();
  }
  reading_message_head head{kind, static_cast<uint32_t>(first_size + second_size)};
  write_all(&head, sizeof head);
  if (first_size > 0) write_all(first, first_size);
  if (second_size > 0) write_all(second, second_size);
}

int reading_receive_answer(char* error) {
  reading_message_head head{};
  if (!receive_head_or_end(&head) || head.kind != READING_ANSWER) conversation_lost();
  std::string body = receive_body(head);
  reading_message_reader in(body);
  int32_t result = in.take_int();
  std::string text = in.take_text();
  if (!in.whole()) conversation_lost();
  if (error != nullptr) error_text_set(error, "%s", text.c_str());
  return result;
}

void reading_begin_step() {
  if (!reading_step_forward(&position, announced_page, announced_kind)) return;
  library_messages_end_scope();
  if (!step_under_cap()) spent();
  if (!allow_next_step()) conversation_lost();
  if (announced_page > 0) work_for_tests();
}

void reading_send_warning(int page, const char* operation, const char* text) {
  if (page != warning_page) {
    close_kit_warnings();
    warning_page = page;
  }
  if (!kit_warnings.pass()) return;
  reading_message_writer out;
  out.put_int(page);
  out.put_text(operation != nullptr ? operation : "");
  out.put_text(text != nullptr ? text : "");
  reading_send(READING_WARNING, out.bytes());
}

int main() {
  // This process serves the one that started it and must not outlive it.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  library_messages_install(to_standard_error);

  // One order after another, each for one file, with the same libraries, until the service ends
  // the conversation.
  bool held = false;
  std::string libraries;
  reading_message_head head{};
  while (receive_head_or_end(&head)) {
    if (head.kind != READING_ORDER) conversation_lost();
    reading_order order;
    if (!reading_order_decode(receive_body(head), &order)) conversation_lost();
    std::string these = order.pdf_reader + '\n' + order.rasteriser_kit;
    if (!held) {
      // The first order sets the processor time of a step and of the process's life.
      if (order.step_cpu_seconds > 0) {
        step_cpu_seconds = static_cast<rlim_t>(order.step_cpu_seconds);
        lifetime_cpu_seconds = step_cpu_seconds * READING_PROCESS_CPU_STEPS;
      }
      std::string failure;
      if (!hold_to_limits(&failure)) setup_failed(failure);
      load_libraries(order);
      libraries = these;
      held = true;
    } else if (these != libraries) {
      setup_failed("an order for other libraries");
    }
    read_file(order);
  }
  folmera_unload();
  pdfraster_unload();
  return 0;
}
