// The cost of a round trip through the whole service: GET /marlune/info answered by quill_scan
// (the serving child with folders of its own, as the end-to-end tests run it; build it in
// Release) beside a bare Boost.Beast server answering the same JSON, both driven by keep-alive
// clients at 1 and 8 connections. Prints requests per second, p50 and p99 of each, and the
// ratios: how many times the Beast server's rate the service's is short of, and how many times
// its latencies the service's are.
//
//   service_round_trip_bench [seconds per run, default 5]
#include "bench/bench_timing.h"
#include "bench/keep_alive_clients.h"
#include "tests/e2e/bench_service.h"
#include "tests/e2e/http_client.h"
#include "tests/e2e/service_harness.h"

#include <unistd.h>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace {

constexpr const char* k_instance_event = "Global\\w3TessivarTwain";
constexpr size_t k_unbounded = SIZE_MAX;

// The processor time the process has used so far (user and system), in microseconds.
double cpu_us(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; i++) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) * 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The thread switches of all the process's threads so far (a thread that sleeps and is woken
// again counts one).
double thread_switches(pid_t pid) {
  double total = 0;
  std::error_code ec;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream status(task.path() / "status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
          line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        total += std::stod(line.substr(line.find(':') + 1));
  }
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::strtod(argv[1], nullptr) : 5;
  if (seconds <= 0) seconds = 5;
  use_programs_beside_this_one();

  service_sandbox sandbox;
  if (!sandbox.ok()) return 1;
  event_holder instance(sandbox, k_instance_event);
  if (!instance.held()) {
    std::fprintf(stderr, "cannot hold %s\n", k_instance_event);
    return 1;
  }
  sandbox_process service;
  if (!start_quill_scan(service, sandbox, {{"QUILL_SCAN_DEBUG_OUTPUT", "0"}})) return 1;
  const std::string request = http_request_text("GET", "/marlune/info", sandbox.port());
  std::optional<raw_http_answer> first;
  wait_until(
      [&] {
        first = http_exchange(sandbox.port(), request, 5000);
        return first.has_value() && first->status == 200;
      },
      30000);
  if (!first || first->status != 200) {
    std::fprintf(stderr, "quill_scan does not answer: %s\n", service.error_output().c_str());
    return 1;
  }
  bare_beast_server beast(first->header("Content-Type").value_or("application/json"), first->body);
  std::string beast_request = http_request_text("GET", "/marlune/info", beast.port());

  std::printf(
      "GET /marlune/info (%zu-byte JSON answer) over loopback keep-alive connections, "
      "%.0f s a run\n",
      first->body.size(), seconds);
  std::printf("%-16s %5s %9s %10s %9s %9s\n", "server", "conns", "answers", "req/s", "p50 us",
              "p99 us");
  // Warm both up (caches, the service's first allocations, the Beast threads).
  drive_keep_alive(sandbox.port(), 1, request, 0.5, k_unbounded);
  drive_keep_alive(beast.port(), 1, beast_request, 0.5, k_unbounded);
  for (int connections : {1, 8}) {
    double cpu_before = cpu_us(service.pid());
    double switches_before = thread_switches(service.pid());
    run_figures ours = drive_keep_alive(sandbox.port(), connections, request, seconds, k_unbounded);
    double answers = ours.answers > 0 ? static_cast<double>(ours.answers) : 1;
    double cpu_per_answer = (cpu_us(service.pid()) - cpu_before) / answers;
    double switches_per_answer = (thread_switches(service.pid()) - switches_before) / answers;
    run_figures bare =
        drive_keep_alive(beast.port(), connections, beast_request, seconds, k_unbounded);
    print_figures("quill_scan", connections, ours);
    print_figures("bare Beast", connections, bare);
    if (ours.answers > 0 && bare.answers > 0)
      std::printf("%-16s %5d %9s %9.2fx %8.2fx %8.2fx\n", "ratio", connections, "",
                  bare.per_second / ours.per_second, ours.p50_us / bare.p50_us,
                  ours.p99_us / bare.p99_us);
    std::printf(
        "%-16s %5d  quill_scan per answer: %.1f us of processor time, %.1f thread switches\n", "",
        connections, cpu_per_answer, switches_per_answer);
    if (ours.answers > 0 && bare.answers > 0)
      print_bench_row("GET info through quill_scan, " + std::to_string(connections) +
                          " keep-alive connection(s), p50",
                      ours.p50_us, "a bare Boost.Beast server, the same JSON", bare.p50_us, "us");
  }

  expect_clean_end(service);
  return 0;
}
