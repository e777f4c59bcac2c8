// What the benchmarks that drive the running service share: the child in a sandbox of its own,
// with a reservation whose pulse stream is read chunk by chunk.
#pragma once

#include "bench/bench_timing.h"
#include "tests/e2e/http_client.h"
#include "tests/e2e/service_harness.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

inline constexpr const char* BENCH_ORIGIN = "Origin: http://localhost:8080";

// QUILL_TEST_BIN, when unset, becomes the folder of the running benchmark.
void use_own_bin_folder();

struct service_run {
  service_sandbox sandbox;
  sandbox_process service;
  std::unique_ptr<event_holder> instance;
  std::unique_ptr<raw_http_connection> stream;
  std::string token;

  std::string request(const std::string& verb, const std::string& path,
                      const std::vector<std::string>& headers, const std::string& body = {});
  // Starts the child with the kits of the bin folder linked into its kit folder and reserves it.
  bool start(const std::vector<std::string>& kits = {});
  // acquire/file of one file with the extra members, up to its completed event: the seconds it
  // took, or a negative number on a failure (reported on standard error).
  double acquire_file(const std::string& path, const std::string& members, int limit_ms);
  // Waits for an event chunk holding the text; false after limit_ms.
  bool wait_for_event(const std::string& text, int limit_ms);
  ~service_run();
};
