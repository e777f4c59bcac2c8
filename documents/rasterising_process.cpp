// quill_scan_raster: the process in which the rasteriser glue has the kit render a document's
// pages (documents/raster_conversation.h says what the two say to each other). It holds itself to
// its memory and processor-time limits before it loads the kit, so whatever a page's images
// declare, every road of the renderer (each decoder, scaled copies, transparency groups, JBIG2
// region bitmaps) stays within them; a page that needs more ends this process, not the service.
//
// Its standard input and output are the conversation; its standard error goes back to the glue.
#include "documents/raster_conversation.h"
#include "kits/rasterel_kit.h"

#include <dlfcn.h>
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

#ifndef RASTER_SANITIZED
// Under the address-space limit an allocation that would pass it fails. The renderer's decoders
// take such a failure as bad data and draw the page without the image, which would store a page
// that lacks what the document shows; so here any allocation that fails ends the process, and the
// glue reports the page as one that needs more memory than it may take. (A sanitized build has
// AddressSanitizer's allocator and its resident-memory limit, which ends the process itself.)
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void* __libc_valloc(size_t size);
void* __libc_pvalloc(size_t size);

[[noreturn]] static void allocation_failed() { _exit(RASTER_EXIT_MEMORY); }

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

// The kit's entry points this process uses.
struct kit_entries {
  decltype(&rk_convert) convert = nullptr;
  decltype(&rk_set_page_callback) set_page_callback = nullptr;
  decltype(&rk_set_warning_callback) set_warning_callback = nullptr;
  decltype(&rk_set_passwords) set_passwords = nullptr;
};

constexpr int k_input = 0;
constexpr int k_output = 1;

// The glue has gone or said what this process does not understand: nothing more to do.
[[noreturn]] void conversation_lost() { _exit(RASTER_EXIT_CONVERSATION); }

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

void send(uint32_t kind, const void* data, size_t size) {
  raster_message_head head{kind, static_cast<uint32_t>(size)};
  write_all(&head, sizeof head);
  if (size > 0) write_all(data, size);
}

void send_int(uint32_t kind, int32_t value) { send(kind, &value, sizeof value); }

void send_text(uint32_t kind, const char* text) {
  size_t length = std::strlen(text);
  send(kind, text, length < RASTER_TEXT_MAX ? length : RASTER_TEXT_MAX);
}

raster_message_head receive_head() {
  raster_message_head head{};
  read_all(&head, sizeof head);
  return head;
}

// The next message's head, or false when the glue ended the conversation between messages.
bool receive_head_or_end(raster_message_head* head) {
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

// The glue's answer to a page: it wants the rows (true), or the answer for the kit.
bool receive_answer(int32_t* answer) {
  raster_message_head head = receive_head();
  if (head.kind == RASTER_SEND_ROWS && head.length == 0) return true;
  if (head.kind != RASTER_ANSWER || head.length != sizeof *answer) conversation_lost();
  read_all(answer, sizeof *answer);
  return false;
}

// Processor time used so far, in whole seconds rounded up.
rlim_t cpu_seconds_used() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  long long micro = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000LL +
                    usage.ru_utime.tv_usec + usage.ru_stime.tv_usec;
  return static_cast<rlim_t>((micro + 999999) / 1000000);
}

// The processor time each page may take: the order's, else RASTER_PAGE_CPU_SECONDS.
rlim_t page_cpu_seconds = RASTER_PAGE_CPU_SECONDS;

// The next page may take page_cpu_seconds of processor time from now: past it the system ends the
// process (SIGXCPU).
bool allow_next_page() {
  rlimit cpu{};
  if (getrlimit(RLIMIT_CPU, &cpu) != 0) return false;
  rlim_t limit = cpu_seconds_used() + page_cpu_seconds;
  if (cpu.rlim_max != RLIM_INFINITY && limit > cpu.rlim_max) limit = cpu.rlim_max;
  cpu.rlim_cur = limit;
  return setrlimit(RLIMIT_CPU, &cpu) == 0;
}

// The limits, set before the kit is loaded: the memory limit (see above), the processor time of
// the first page, and no core file of a process ended by a limit.
bool hold_to_limits(std::string* failure) {
  rlimit none{0, 0};
  if (setrlimit(RLIMIT_CORE, &none) != 0) {
    *failure = std::string("cannot refuse core files: ") + std::strerror(errno);
    return false;
  }
#ifndef RASTER_SANITIZED
  rlimit space{};
  getrlimit(RLIMIT_AS, &space);
  rlim_t limit = RASTER_PROCESS_MEMORY_LIMIT;
  if (space.rlim_max != RLIM_INFINITY && limit > space.rlim_max) limit = space.rlim_max;
  space.rlim_cur = limit;
  space.rlim_max = limit;
  if (setrlimit(RLIMIT_AS, &space) != 0) {
    *failure = std::string("cannot limit the address space: ") + std::strerror(errno);
    return false;
  }
#endif
  if (!allow_next_page()) {
    *failure = std::string("cannot limit the processor time: ") + std::strerror(errno);
    return false;
  }
  return true;
}

int32_t on_warning(const char* text) {
  send_text(RASTER_WARNING, text != nullptr ? text : "");
  return 0;
}

// Each page goes to the glue; its answer goes back to the kit.
int32_t on_page(int32_t width, int32_t height, int32_t bytes_per_pixel, const uint8_t* rows) {
  int32_t head[3] = {width, height, bytes_per_pixel};
  send(RASTER_PAGE, head, sizeof head);
  int32_t answer = 0;
  if (receive_answer(&answer)) {
    uint64_t size = raster_row_bytes(width, bytes_per_pixel) * static_cast<uint64_t>(height);
    if (rows == nullptr || size == 0 || size > UINT32_MAX) conversation_lost();
    send(RASTER_ROWS, rows, static_cast<size_t>(size));
    if (receive_answer(&answer)) conversation_lost();
  }
  if (!allow_next_page()) conversation_lost();
  return answer;
}

[[noreturn]] void setup_failed(const std::string& text) {
  send_text(RASTER_SETUP_FAILED, text.c_str());
  _exit(RASTER_EXIT_SETUP);
}

template <class Entry>
bool bind(void* kit, const char* name, Entry* entry) {
  *entry = reinterpret_cast<Entry>(dlsym(kit, name));
  return *entry != nullptr;
}

}  // namespace

int main() {
  // This process serves the one that started it and must not outlive it.
  prctl(PR_SET_PDEATHSIG, SIGKILL);

  // One order after another, each for pages of the same document with the same kit, until the
  // glue ends the conversation.
  void* kit = nullptr;
  kit_entries entries;
  std::string kit_path;
  raster_message_head head{};
  while (receive_head_or_end(&head)) {
    if (head.kind != RASTER_ORDER || head.length > RASTER_TEXT_MAX) conversation_lost();
    std::string bytes(head.length, '\0');
    read_all(bytes.data(), bytes.size());
    raster_order order;
    if (!raster_order_decode(bytes, &order)) conversation_lost();
    if (order.page_cpu_seconds > 0) page_cpu_seconds = static_cast<rlim_t>(order.page_cpu_seconds);
    if (kit == nullptr) {
      std::string failure;
      if (!hold_to_limits(&failure)) setup_failed(failure);
      kit = dlopen(order.kit_path.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (kit == nullptr) setup_failed(std::string("cannot load the kit: ") + dlerror());
      if (!bind(kit, "rk_convert", &entries.convert) ||
          !bind(kit, "rk_set_page_callback", &entries.set_page_callback) ||
          !bind(kit, "rk_set_warning_callback", &entries.set_warning_callback) ||
          !bind(kit, "rk_set_passwords", &entries.set_passwords))
        setup_failed("the kit lacks an export");
      kit_path = order.kit_path;
      entries.set_warning_callback(on_warning);
      entries.set_page_callback(on_page);
    } else if (order.kit_path != kit_path) {
      setup_failed("an order for another kit");
    } else if (!allow_next_page()) {
      conversation_lost();
    }
    entries.set_passwords(order.user_password.c_str(), order.owner_password.c_str());
    int32_t result = entries.convert(order.pdf_path.c_str(), "dummy.tif", order.mode, 0, order.dpi,
                                     order.first_page, order.last_page);
    send_int(RASTER_DONE, result);
  }
  if (kit != nullptr) {
    entries.set_page_callback(nullptr);
    entries.set_warning_callback(nullptr);
    dlclose(kit);
  }
  return 0;
}
