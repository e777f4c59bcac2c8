// The running child with a reservation, for benchmarks (no test framework around them): the
// programs built beside the benchmark, a sandbox of its own, the pulse stream read chunk by chunk.
#pragma once

#include "tests/e2e/http_client.h"
#include "tests/e2e/service_harness.h"

#include <memory>
#include <string>

// Points QUILL_TEST_BIN at this program's folder unless it is set already.
void use_programs_beside_this_one();

struct bench_service {
  service_sandbox sandbox;
  sandbox_process service;
  std::unique_ptr<event_holder> instance;
  std::unique_ptr<raw_http_connection> stream;
  std::string token;

  bench_service() = default;
  bench_service(const bench_service&) = delete;
  bench_service& operator=(const bench_service&) = delete;
  ~bench_service();

  // Starts the child (with the extra variables), waits until it answers and, unless told not to,
  // reserves it.
  bool start(const env_list& extra = {}, bool reserve = true);
  // A request with the page's Origin and, once reserved, the token.
  std::string request(const std::string& verb, const std::string& path,
                      const std::string& body = {}) const;
  // acquire/file of the file (picked in the scripted dialog) with the extra request members, up
  // to its completed event: the seconds it took, or a negative number after a failure, which is
  // reported on standard error.
  double acquire_file(const std::string& path, const std::string& members, int limit_ms);
  // Waits for an event chunk holding the text; false after limit_ms.
  bool wait_for_event(const std::string& text, int limit_ms);
};
