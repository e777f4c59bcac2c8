#include "platform/http_queue.h"

#include <sys/resource.h>
#include <unistd.h>
#include <cstdlib>

namespace plat_http_server {

namespace {

// The test setting that shortens the two client limits (milliseconds), read when a queue is made.
constexpr char k_test_limit_variable[] = "QUILL_SCAN_TEST_HTTP_LIMIT_MS";

}  // namespace

thread_local bool t_receiving = false;

std::atomic<plat_http_request_id> g_next_request_id{1};

std::optional<std::chrono::milliseconds> test_limit() {
  const char* text = std::getenv(k_test_limit_variable);
  if (text == nullptr || text[0] == '\0') return std::nullopt;
  char* end = nullptr;
  unsigned long value = std::strtoul(text, &end, 10);
  if (*end != '\0' || value == 0 || value > 0xFFFFFFFEul) return std::nullopt;
  return std::chrono::milliseconds(value);
}

void raise_descriptor_limit() {
  static std::once_flag once;
  std::call_once(once, [] {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
      limit.rlim_cur = limit.rlim_max;
      setrlimit(RLIMIT_NOFILE, &limit);
    }
  });
}

void kick(queue_impl& q) {
  uint64_t one = 1;
  ssize_t n = ::write(q.kick_fd, &one, sizeof(one));
  (void)n;  // a full counter is still readable
}

}  // namespace plat_http_server
