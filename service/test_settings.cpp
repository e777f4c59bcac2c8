#include "service/test_settings.h"

#include <cstdlib>
#include <cstring>

namespace {

uint32_t read_positive(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr || text[0] == '\0') return 0;
  char* end = nullptr;
  unsigned long value = std::strtoul(text, &end, 10);
  if (*end != '\0' || value == 0 || value > 0xFFFFFFFEul) return 0;
  return static_cast<uint32_t>(value);
}

uint32_t read_wait_cap() { return read_positive("QUILL_SCAN_TEST_WAIT_MS"); }

}  // namespace

uint32_t long_wait_ms(uint32_t product_ms) {
  static const uint32_t cap = read_wait_cap();
  return cap != 0 && cap < product_ms ? cap : product_ms;
}

bool test_twain_never_starts() {
  const char* text = std::getenv("QUILL_SCAN_TEST_TWAIN_HOLD");
  return text != nullptr && std::strcmp(text, "1") == 0;
}

uint32_t test_method_delay_ms() {
  static const uint32_t delay = read_positive("QUILL_SCAN_TEST_METHOD_DELAY_MS");
  return delay;
}

uint32_t test_inactive_seconds() {
  static const uint32_t seconds = read_positive("QUILL_SCAN_TEST_INACTIVE_SECONDS");
  return seconds;
}
