/*
 * Reads test-only settings from the environment. Each number is parsed by read_positive and kept
 * in a function-local static at its first call, so later changes to the environment go unseen.
 * test_hold parses its comma list once into a set guarded by a mutex. It removes each point at its
 * first arrival, so only one thread ever waits there, and that thread signals and waits through a
 * pair of global named events.
 */
#include "service/test_settings.h"

#include "platform/named_event.h"
#include "platform/sync.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <sstream>
#include <string>

namespace {

uint32_t read_positive(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr || text[0] == '\0') return 0;
  char* end = nullptr;
  unsigned long value = std::strtoul(text, &end, 10);
  // Trailing characters, zero and values above 0xFFFFFFFE all give 0, which means "not set". For
  // example "250ms" gives 0, while "60000" gives 60000.
  if (*end != '\0' || value == 0 || value > 0xFFFFFFFEul) return 0;
  return static_cast<uint32_t>(value);
}

uint32_t read_wait_cap() { return read_positive("QUILL_SCAN_TEST_WAIT_MS"); }

// A test that never lets a point go does not keep the service from ending.
constexpr uint32_t k_hold_limit_ms = 60000;

// The points QUILL_SCAN_TEST_HOLD lists that no thread has reached yet.
struct hold_points {
  std::mutex lock;
  std::set<std::string> waiting;
};

hold_points* read_hold_points() {
  const char* text = std::getenv("QUILL_SCAN_TEST_HOLD");
  if (text == nullptr || text[0] == '\0') return nullptr;
  auto* points = new hold_points;
  std::istringstream list(text);
  // Empty items, from ",," or a trailing comma, are skipped, and duplicates collapse in the set.
  // Blanks are not trimmed, so " scan" is a different point from "scan".
  for (std::string point; std::getline(list, point, ',');)
    if (!point.empty()) points->waiting.insert(point);
  return points;
}

}  // namespace

uint32_t long_wait_ms(uint32_t product_ms) {
  static const uint32_t cap = read_wait_cap();
  // The cap can only shorten a wait. With a cap of 500 and product_ms 60000 the result is 500;
  // with a cap of 90000 it stays 60000.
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

uint32_t test_step_work_ms() {
  static const uint32_t work = read_positive("QUILL_SCAN_TEST_STEP_WORK_MS");
  return work;
}

uint32_t test_inactive_seconds() {
  static const uint32_t seconds = read_positive("QUILL_SCAN_TEST_INACTIVE_SECONDS");
  return seconds;
}

void test_hold(const char* point) {
  // Made once and kept for the process's life: holds may come until the very end.
  static hold_points* const points = read_hold_points();
  if (points == nullptr || point == nullptr) return;
  {
    std::lock_guard lock(points->lock);
    // erase returns 0 for a point that is not listed or was already taken. This is what limits the
    // hold to the first arrival.
    if (points->waiting.erase(point) == 0) return;
  }
  plat_unique_handle held(plat_named_event_create(
      (std::string("Global\\QuillScanTestHeld.") + point).c_str(), false, nullptr));
  plat_unique_handle go(plat_named_event_create(
      (std::string("Global\\QuillScanTestGo.") + point).c_str(), false, nullptr));
  // If either event cannot be made, the thread goes on without holding.
  if (!held || !go) return;
  plat_event_set(held.get());
  // The wait's result is ignored, so after k_hold_limit_ms the thread simply continues.
  plat_wait_one(go.get(), k_hold_limit_ms);
  plat_event_reset(held.get());
}
