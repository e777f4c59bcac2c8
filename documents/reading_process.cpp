// quill_scan_reader: the process in which the service reads the files it imports
// (documents/reading_conversation.h says what the two say to each other). It holds itself to its
// memory and processor-time limits before it loads anything that reads a file, so whatever a file
// declares, every road of the import (Leptonica's decoders, the TIFF reader, the PDF reader, the
// kit's renderer) stays within them; a page that needs more ends this process, not the service.
//
// Its standard input and output are the conversation; its standard error goes back to the service.
#include "documents/reading_process.h"
#include "documents/file_import.h"
#include "documents/folmera_glue.h"
#include "documents/import_sink.h"
#include "documents/rasterel_glue.h"
#include "documents/reading_conversation.h"
#include "service/error_text.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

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

// The processor time each step may take: the order's, else READING_STEP_CPU_SECONDS.
rlim_t step_cpu_seconds = READING_STEP_CPU_SECONDS;

// The next step may take step_cpu_seconds of processor time from now: past it the system ends the
// process (SIGXCPU).
bool allow_next_step() {
  rlimit cpu{};
  if (getrlimit(RLIMIT_CPU, &cpu) != 0) return false;
  rlim_t limit = cpu_seconds_used() + step_cpu_seconds;
  if (cpu.rlim_max != RLIM_INFINITY && limit > cpu.rlim_max) limit = cpu.rlim_max;
  cpu.rlim_cur = limit;
  return setrlimit(RLIMIT_CPU, &cpu) == 0;
}

// The limits, set before anything reads a file: the memory limit (see above), the processor time
// of the first step, and no core file of a process ended by a limit.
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
  if (!allow_next_step()) {
    *failure = std::string("cannot limit the processor time: ") + std::strerror(errno);
    return false;
  }
  return true;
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

// One file, read as the order says; its end goes back with the import's result.
void read_file(const reading_order& order) {
  if (order.step_cpu_seconds > 0) step_cpu_seconds = static_cast<rlim_t>(order.step_cpu_seconds);
  if (!allow_next_step()) conversation_lost();
  pdf_options options{order.dpi, order.bpp, order.images};
  import_resume resume{order.first_page, order.stored_before};
  char error[ERROR_TEXT_SIZE] = {};
  int pages = 0;
  int hit_max = 0;
  int rc = import_one_file(order.method, order.has_appref ? order.appref.c_str() : nullptr,
                           order.path.c_str(), order.max_pages, &pages, &hit_max, &options, error,
                           &resume);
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
  if (!allow_next_step()) conversation_lost();
}

int main() {
  // This process serves the one that started it and must not outlive it.
  prctl(PR_SET_PDEATHSIG, SIGKILL);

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
