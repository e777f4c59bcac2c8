// Requests per second and latency of a trivial JSON answer on loopback: through the platform
// layer's HTTP server, and through a minimal plain Boost.Beast server for comparison.
//
//   http_server_bench [requests per run, default 20000] [layer|beast]
//
// Each run is bounded by its request count and by 10 seconds.
#include "bench/bench_timing.h"
#include "bench/keep_alive_clients.h"
#include "platform/error_text.h"
#include "platform/http_server.h"
#include "tests/platform/loopback_port.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

// The body each serving thread sends; its size becomes the Content-Length header, and the Beast
// server gets the same text.
constexpr std::string_view k_json = "{\"method\":\"info\",\"status\":\"success\"}";
constexpr double k_run_seconds = 10;

// HTTP/1.1 keeps a connection open unless told otherwise, and this request sends no Connection
// header, so each client connection stays open for all of its requests.
std::string info_request(uint16_t port) {
  return "GET /marlune/info HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nUser-Agent: bench\r\n\r\n";
}

// The platform layer: serving threads pull requests and answer them with one send each.
run_figures bench_layer(int connections, size_t requests) {
  plat_http_initialise(PLAT_HTTP_INITIALISE_SERVER);
  plat_http_queue queue = nullptr;
  if (plat_http_create_queue(&queue) != 0) return {};
  uint16_t port = free_loopback_port();
  std::string prefix = "http://127.0.0.1:" + std::to_string(port) + "/marlune/";
  // The prefix registered has to name the same address, port and /marlune/ path that info_request
  // targets.
  if (uint32_t rc = plat_http_add_url(queue, prefix.c_str()); rc != 0) {
    std::printf("add url: (%u) %s\n", rc, system_error_text(rc));
    return {};
  }
  std::vector<std::thread> servers;
  // One serving thread for each client connection.
  for (int i = 0; i < connections; i++)
    servers.emplace_back([queue] {
      // (16 × 1024 + 472) / 8 = 2107 eight-byte words, which is 16,856 bytes; words of uint64_t
      // keep the buffer aligned for reading it as a plat_http_request, and the size is passed in
      // bytes.
      std::vector<uint64_t> storage((16 * 1024 + 472) / 8);
      std::string length = std::to_string(k_json.size());
      // Built once per thread and reused for every answer; length lives as long as the thread, and
      // the header line's value is built from it.
      plat_http_header_line headers[] = {{"Content-Type", "application/json"},
                                         {"Content-Length", length}};
      std::string_view body[] = {k_json};
      for (;;) {
        uint32_t used = 0;
        // Any non-zero return ends the thread, and the joins below wait for each thread to end.
        if (plat_http_receive_request(queue, 0, storage.data(),
                                      static_cast<uint32_t>(storage.size() * 8), &used) != 0)
          return;
        auto* r = reinterpret_cast<const plat_http_request*>(storage.data());
        plat_http_response head;
        head.status = 200;
        head.reason = "OK";
        head.headers = headers;
        head.body = body;
        plat_http_send_response(queue, r->request_id, 0, head, nullptr);
      }
    });
  run_figures figures =
      drive_keep_alive(port, connections, info_request(port), k_run_seconds, requests);
  print_figures("platform layer", connections, figures);
  // The queue is shut down before the joins and closed only after them, so no serving thread still
  // uses a closed queue.
  plat_http_shutdown_queue(queue);
  for (auto& t : servers) t.join();
  plat_http_close_queue(queue);
  plat_http_terminate(PLAT_HTTP_INITIALISE_SERVER);
  return figures;
}

run_figures bench_beast(int connections, size_t requests) {
  bare_beast_server beast("application/json", std::string(k_json));
  run_figures figures = drive_keep_alive(beast.port(), connections, info_request(beast.port()),
                                         k_run_seconds, requests);
  print_figures("plain Beast", connections, figures);
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  // 0, or text that is not a number, falls back to 20000.
  size_t requests = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 20000;
  if (requests == 0) requests = 20000;
  std::printf("trivial JSON answer over loopback keep-alive connections, %zu requests a run\n",
              requests);
  std::printf("%-16s %5s %9s %10s %9s %9s\n", "server", "conns", "requests", "req/s", "p50 us",
              "p99 us");
  // Empty runs both servers; "layer" or "beast" runs just that one, and any other word runs
  // neither.
  std::string only = argc > 2 ? argv[2] : "";
  for (int connections : {1, 4}) {
    run_figures layer, beast;
    if (only.empty() || only == "layer") layer = bench_layer(connections, requests);
    if (only.empty() || only == "beast") beast = bench_beast(connections, requests);
    // The row needs figures from both servers, so a run of only one prints its own line but no
    // bench-row.
    if (layer.answers > 0 && beast.answers > 0)
      print_bench_row("platform HTTP server, trivial JSON answer, " + std::to_string(connections) +
                          " keep-alive connection(s), p50",
                      layer.p50_us, "a plain Boost.Beast server", beast.p50_us, "us");
  }
  return 0;
}
