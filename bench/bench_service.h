// The running child of a benchmark that goes through the service: a sandbox of its own, a
// reservation, and its pulse stream read chunk by chunk; plus the timing helpers the benchmarks
// share.
#pragma once

#include "tests/e2e/http_client.h"
#include "tests/e2e/service_harness.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

struct bench_service {
  service_sandbox sandbox;
  sandbox_process service;
  std::unique_ptr<event_holder> instance;
  std::unique_ptr<raw_http_connection> stream;
  std::string token;

  std::string request(const std::string& verb, const std::string& path,
                      const std::vector<std::string>& headers, const std::string& body = {});
  // The Origin and the reservation's token.
  std::vector<std::string> token_headers() const;
  // Starts the child (the kits named are linked into its kit folder first) and reserves it.
  bool start(const std::vector<std::string>& kits = {});
  // Waits for an event chunk holding the text; false after limit_ms.
  bool wait_for_event(const std::string& text, int limit_ms);
  // Imports the files with acquire/file (the dialog scripted) up to the completed event.
  bool import(const std::vector<std::string>& paths, int limit_ms);

  bench_service() = default;
  bench_service(const bench_service&) = delete;
  bench_service& operator=(const bench_service&) = delete;
  ~bench_service();
};

// The programs run are the ones built beside the benchmark (QUILL_TEST_BIN, unless set).
void bench_use_built_programs();
double seconds_since(std::chrono::steady_clock::time_point start);
double median(std::vector<double> values);
