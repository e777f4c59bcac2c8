// Requests per second and latency of a trivial JSON answer on loopback: through the platform
// layer's HTTP server, and through a minimal plain Boost.Beast server for comparison.
//
//   http_server_bench [requests per run, default 20000] [layer|beast]
//
// Each run is bounded by its request count and by 10 seconds.
#include "platform/error_text.h"
#include "platform/http_server.h"
#include "tests/platform/loopback_port.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using steady = std::chrono::steady_clock;
constexpr std::string_view k_json = "{\"method\":\"info\",\"status\":\"success\"}";
constexpr auto k_run_limit = std::chrono::seconds(10);

// One keep-alive client connection sending requests one after the other; records each
// request's round-trip time in microseconds.
void run_client(uint16_t port, size_t requests, steady::time_point stop_at,
                std::vector<double>& latencies) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(fd);
    return;
  }
  std::string request = "GET /marlune/info HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nUser-Agent: bench\r\n\r\n";
  std::string in;
  char chunk[4096];
  for (size_t i = 0; i < requests && steady::now() < stop_at; i++) {
    steady::time_point t0 = steady::now();
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size()))
      break;
    size_t need = 0;
    for (;;) {
      if (need == 0) {
        size_t end = in.find("\r\n\r\n");
        if (end != std::string::npos) {
          size_t cl = in.find("Content-Length: ");
          size_t length = cl < end ? std::strtoul(in.c_str() + cl + 16, nullptr, 10) : 0;
          need = end + 4 + length;
        }
      }
      if (need != 0 && in.size() >= need) break;
      ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
      if (n <= 0) {
        close(fd);
        return;
      }
      in.append(chunk, static_cast<size_t>(n));
    }
    in.erase(0, need);
    latencies.push_back(std::chrono::duration<double, std::micro>(steady::now() - t0).count());
  }
  close(fd);
}

void report(const char* server, int connections, std::vector<std::vector<double>>& per_client,
            double seconds) {
  std::vector<double> all;
  for (auto& v : per_client) all.insert(all.end(), v.begin(), v.end());
  if (all.empty()) {
    std::printf("%-14s %5d  no answers\n", server, connections);
    return;
  }
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) {
    return all[std::min(all.size() - 1, static_cast<size_t>(p * all.size()))];
  };
  std::printf("%-14s %5d %9zu %10.0f %9.1f %9.1f\n", server, connections, all.size(),
              all.size() / seconds, pct(0.50), pct(0.99));
}

void run_clients(const char* server, uint16_t port, int connections, size_t requests) {
  std::vector<std::vector<double>> latencies(connections);
  std::vector<std::thread> clients;
  steady::time_point start = steady::now();
  steady::time_point stop_at = start + k_run_limit;
  for (int i = 0; i < connections; i++)
    clients.emplace_back(run_client, port, requests / connections, stop_at, std::ref(latencies[i]));
  for (auto& t : clients) t.join();
  double seconds = std::chrono::duration<double>(steady::now() - start).count();
  report(server, connections, latencies, seconds);
}

// The platform layer: serving threads pull requests and answer them with one send each.
void bench_layer(int connections, size_t requests) {
  plat_http_initialise(PLAT_HTTP_INITIALISE_SERVER);
  plat_http_queue queue = nullptr;
  if (plat_http_create_queue(&queue) != 0) return;
  uint16_t port = free_loopback_port();
  std::string prefix = "http://127.0.0.1:" + std::to_string(port) + "/marlune/";
  if (uint32_t rc = plat_http_add_url(queue, prefix.c_str()); rc != 0) {
    std::printf("add url: (%u) %s\n", rc, system_error_text(rc));
    return;
  }
  std::vector<std::thread> servers;
  for (int i = 0; i < connections; i++)
    servers.emplace_back([queue] {
      std::vector<uint64_t> storage((16 * 1024 + 472) / 8);
      std::string length = std::to_string(k_json.size());
      plat_http_header_line headers[] = {{"Content-Type", "application/json"},
                                         {"Content-Length", length}};
      std::string_view body[] = {k_json};
      for (;;) {
        uint32_t used = 0;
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
  run_clients("platform layer", port, connections, requests);
  plat_http_shutdown_queue(queue);
  for (auto& t : servers) t.join();
  plat_http_close_queue(queue);
  plat_http_terminate(PLAT_HTTP_INITIALISE_SERVER);
}

// The plain Beast server: a thread per connection reading requests and writing answers.
void bench_beast(int connections, size_t requests) {
  namespace net = boost::asio;
  namespace http = boost::beast::http;
  using tcp = net::ip::tcp;
  net::io_context ioc;
  tcp::acceptor acceptor(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  uint16_t port = acceptor.local_endpoint().port();
  std::atomic<bool> stopping{false};
  std::vector<std::thread> sessions;
  std::thread accepting([&] {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket(ioc);
      acceptor.accept(socket, ec);
      if (ec || stopping) return;
      socket.set_option(tcp::no_delay(true), ec);
      sessions.emplace_back([s = std::move(socket)]() mutable {
        boost::beast::flat_buffer buffer;
        boost::system::error_code ec;
        for (;;) {
          http::request<http::string_body> req;
          http::read(s, buffer, req, ec);
          if (ec) return;
          http::response<http::string_body> res{http::status::ok, req.version()};
          res.set(http::field::content_type, "application/json");
          res.body() = std::string(k_json);
          res.prepare_payload();
          res.keep_alive(req.keep_alive());
          http::write(s, res, ec);
          if (ec) return;
        }
      });
    }
  });
  run_clients("plain Beast", port, connections, requests);
  stopping = true;
  {
    // Wakes the accepting thread.
    tcp::socket poke(ioc);
    boost::system::error_code ec;
    poke.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
  }
  accepting.join();
  for (auto& t : sessions) t.join();
}

}  // namespace

int main(int argc, char** argv) {
  size_t requests = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 20000;
  if (requests == 0) requests = 20000;
  std::printf("trivial JSON answer over loopback keep-alive connections, %zu requests a run\n",
              requests);
  std::printf("%-14s %5s %9s %10s %9s %9s\n", "server", "conns", "requests", "req/s", "p50 us",
              "p99 us");
  std::string only = argc > 2 ? argv[2] : "";
  for (int connections : {1, 4}) {
    if (only.empty() || only == "layer") bench_layer(connections, requests);
    if (only.empty() || only == "beast") bench_beast(connections, requests);
  }
  return 0;
}
