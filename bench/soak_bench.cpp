// The soak: a user's day repeated against the running service (build it in Release), cycle after
// cycle of reserve, a scan of 4 colour A4 pages, their thumbnails, image/get of each page, a TIFF
// and a PDF output, output/copyto of the PDF, release. At cycles 1, 50, 100 and 200 it prints the
// child's resident memory and open descriptors, and p50 and p99 of each request kind over the
// cycles since the last line; at the end, how much the memory grew from cycle 50 on (the goal:
// less than 10 MB) and whether the descriptors stayed flat.
//
//   soak_bench [cycles, default 200] [page width and height, default 2480 3508]
//
// With other cycle counts the lines come at cycle 1, a quarter, a half and the last.
#include "bench/bench_timing.h"
#include "tests/e2e/bench_service.h"
#include "tests/e2e/soak_cycle.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int k_pages = 4;

double percentile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t at = static_cast<size_t>(q * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

struct sample {
  int cycle;
  long resident_kib;
  int descriptors;
};

// What the child holds once the cycle's connections have closed on its side too.
sample measure(pid_t child, int cycle) {
  int descriptors = descriptor_count(child);
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    int now = descriptor_count(child);
    if (now == descriptors) break;
    descriptors = now;
  }
  return {cycle, resident_kib(child), descriptors};
}

void print_line(const sample& s, std::map<std::string, std::vector<double>> times) {
  std::printf("cycle %4d  resident %8.1f MB  descriptors %3d\n", s.cycle,
              static_cast<double>(s.resident_kib) / 1024.0, s.descriptors);
  for (const auto& [kind, values] : times)
    std::printf("    %-22s %5zu  p50 %9.1f ms  p99 %9.1f ms\n", kind.c_str(), values.size(),
                percentile(values, 0.5), percentile(values, 0.99));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  int cycles = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  int width = argc > 3 ? std::max(1, std::atoi(argv[2])) : 2480;
  int height = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3508;
  use_programs_beside_this_one();

  bench_service run;
  if (!run.sandbox.ok() || !run.sandbox.link_kits({"libtarvelo.so"})) {
    std::fprintf(stderr, "soak_bench: no sandbox or no PDF writer\n");
    return 1;
  }
  std::string fixture = run.sandbox.root() + "/scanner.json";
  std::ofstream(fixture) << soak_scanner_fixture(k_pages, width, height);
  if (!run.start({{"QUILL_SCAN_TWAIN_FIXTURE", fixture}}, false)) {
    std::fprintf(stderr, "soak_bench: the service did not start\n%s\n",
                 run.service.error_output().c_str());
    return 1;
  }
  pid_t child = run.service.pid();
  std::vector<int> report_at = {1, 50, 100, 200};
  if (cycles != 200) report_at = {1, std::max(1, cycles / 4), std::max(1, cycles / 2), cycles};

  std::printf(
      "%d cycles of reserve, scan of %d colour pages of %d x %d, thumbnails, image/get, "
      "TIFF and PDF outputs, copyto, release\n",
      cycles, k_pages, width, height);
  soak_run soak(run.sandbox, k_pages);
  std::vector<sample> samples;
  for (int cycle = 1; cycle <= cycles; ++cycle) {
    if (std::string why = soak.cycle(); !why.empty()) {
      std::fprintf(stderr, "soak_bench: cycle %d: %s\n", cycle, why.c_str());
      return 1;
    }
    if (std::find(report_at.begin(), report_at.end(), cycle) == report_at.end()) continue;
    samples.push_back(measure(child, cycle));
    print_line(samples.back(), soak.take_times());
  }
  std::printf("copies refused as busy and sent again: %d; requests sent again after a close: %d\n",
              soak.busy_answers(), soak.resent());
  if (samples.size() >= 2) {
    const sample& from = samples[samples.size() >= 3 ? 1 : 0];
    const sample& to = samples.back();
    double from_mb = static_cast<double>(from.resident_kib) / 1024.0;
    double to_mb = static_cast<double>(to.resident_kib) / 1024.0;
    bool flat = true;
    for (const sample& s : samples) flat = flat && s.descriptors == samples.front().descriptors;
    std::printf("memory from cycle %d to %d: %+.1f MB (goal: less than 10 MB) %s; descriptors %s\n",
                from.cycle, to.cycle, to_mb - from_mb, to_mb - from_mb < 10 ? "met" : "NOT MET",
                flat ? "flat" : "NOT FLAT");
    // For the table: the later figure beside the earlier, the goal as the ratio that 10 MB more
    // (and not one descriptor more) would make.
    std::string at = " at cycle " + std::to_string(to.cycle);
    std::string before = "at cycle " + std::to_string(from.cycle);
    print_bench_row("soak: the child's resident memory" + at, to_mb, before, from_mb, "MB",
                    (from_mb + 10) / from_mb);
    print_bench_row("soak: the child's descriptors" + at, to.descriptors, before, from.descriptors,
                    "", 1);
  }
  return 0;
}
