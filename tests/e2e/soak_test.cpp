// The soak benchmark's short form: cycles of a user's day (reserve, scan, thumbnails, pages,
// outputs, copyto, release) must leave the child holding what it held: the same descriptors, no
// temporary file, and memory that does not grow by a page a cycle (asserted in the Release build:
// tests/documents/resident_peak.h). It measures growth, not time.
#include "tests/documents/resident_peak.h"
#include "tests/e2e/reservation_fixture.h"
#include "tests/e2e/soak_cycle.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

constexpr int k_cycles = 20;
// Memory is compared between the end of this cycle (the allocator's pools and caches grown to
// their size) and the last.
constexpr int k_settled_cycle = 8;
constexpr int k_pages = 4;
// A4 at 150 dpi rather than 300, so that the cycles stay well within a minute under the sanitizers
// on 2 cores: a page decoded is 8.7 MB, stored about 0.4 MB.
constexpr int k_page_width = 1240;
constexpr int k_page_height = 1754;
// The allowed growth from the settled cycle to the last, in stored pages: 12 cycles that each keep
// one stored page (let alone a decoded one) go well past it, while the sanitizer's allocator
// itself drifts by about two.
constexpr long k_allowed_stored_pages = 6;

class Soak : public reservation_fixture {
 protected:
  // The child's descriptors once the count stays the same for a while: connections the clients
  // closed are closed on the child's side a moment later.
  int settled_descriptors() {
    int last = -1;
    int same = 0;
    wait_until(
        [&] {
          int now = descriptor_count(service.pid());
          same = now == last ? same + 1 : 0;
          last = now;
          return same >= 10;
        },
        10000);
    return last;
  }
};

TEST_F(Soak, CyclesLeaveNeitherDescriptorsNorFilesNorPagesBehind) {
  ASSERT_TRUE(sandbox.link_kits({"libtarvelo.so"}));
  std::string fixture = sandbox.root() + "/scanner.json";
  std::ofstream(fixture) << soak_scanner_fixture(k_pages, k_page_width, k_page_height);
  std::string temporary = sandbox.root() + "/tmp";
  std::filesystem::create_directory(temporary);
  // Without a quarantine of freed memory: it would swing the resident size by tens of MB from
  // cycle to cycle and hide a page's growth. Leak checking stays on.
  std::string asan = std::getenv("ASAN_OPTIONS") != nullptr ? std::getenv("ASAN_OPTIONS") : "";
  ASSERT_NO_FATAL_FAILURE(start({{"QUILL_SCAN_TWAIN_FIXTURE", fixture},
                                 {"QUILL_SCAN_DEBUG_OUTPUT", "0"},
                                 {"TMPDIR", temporary},
                                 {"ASAN_OPTIONS", asan + (asan.empty() ? "" : ":") +
                                                      "detect_leaks=1:quarantine_size_mb=0"}}));

  soak_run soak(sandbox, k_pages);
  int descriptors = -1;
  long settled_kib = -1;
  for (int cycle = 1; cycle <= k_cycles; ++cycle) {
    ASSERT_EQ(soak.cycle(), "") << "cycle " << cycle;
    if (cycle == 1) descriptors = settled_descriptors();
    if (cycle == k_settled_cycle) settled_kib = resident_kib(service.pid());
  }
  long last_kib = resident_kib(service.pid());

  EXPECT_EQ(settled_descriptors(), descriptors) << "descriptors after cycle 1 and at the end";
  EXPECT_EQ(files_in(temporary), std::vector<std::string>{}) << "temporary files left";
  long allowed_kib = k_allowed_stored_pages * static_cast<long>(soak.stored_page_bytes()) / 1024;
  ASSERT_GT(settled_kib, 0);
  EXPECT_RESIDENT_LT(last_kib - settled_kib, allowed_kib)
      << "resident memory after cycle " << k_settled_cycle << ": " << settled_kib
      << " KiB, after cycle " << k_cycles << ": " << last_kib << " KiB (a stored page is "
      << soak.stored_page_bytes() << " bytes)";
  std::printf(
      "resident memory after cycle %d: %ld KiB, after cycle %d: %ld KiB (%+ld KiB); "
      "descriptors %d\n",
      k_settled_cycle, settled_kib, k_cycles, last_kib, last_kib - settled_kib, descriptors);
}

}  // namespace
