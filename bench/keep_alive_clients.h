// Keep-alive clients over loopback for the HTTP benchmarks, and a bare Boost.Beast server to
// compare with: each client sends a request, reads the whole answer, and sends the next.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// What one run gave: answers, their rate, and the round-trip times in microseconds.
struct run_figures {
  size_t answers = 0;
  double per_second = 0;
  double p50_us = 0;
  double p99_us = 0;
};

// connections clients send request (whole, as bytes) for seconds, or until requests answers came.
run_figures drive_keep_alive(uint16_t port, int connections, const std::string& request,
                             double seconds, size_t requests);

// A plain Boost.Beast server on a loopback port: a thread per connection reading requests and
// writing the same answer to each (status 200, the content type, the body).
class bare_beast_server {
 public:
  bare_beast_server(std::string content_type, std::string body);
  ~bare_beast_server();
  bare_beast_server(const bare_beast_server&) = delete;
  bare_beast_server& operator=(const bare_beast_server&) = delete;

  uint16_t port() const;

 private:
  struct state;
  state* state_;
};

// One client connection that fetches answers one after the other, opening a new connection when
// the server closed the last one (counted in the fetch's time). Bodies are read straight into
// one buffer, so that a large body costs the client little beside what it costs the server.
class keep_alive_fetcher {
 public:
  explicit keep_alive_fetcher(uint16_t port) : port_(port) {}
  ~keep_alive_fetcher();
  keep_alive_fetcher(const keep_alive_fetcher&) = delete;
  keep_alive_fetcher& operator=(const keep_alive_fetcher&) = delete;

  // Sends the request (whole, as bytes) and reads the answer: true for a status 200 with a
  // Content-Length body, which is then in body().
  bool fetch(const std::string& request);
  const std::string& body() const { return body_; }

 private:
  bool connect_once();
  void close_connection();
  uint16_t port_;
  int fd_ = -1;
  std::string in_;
  std::string body_;
};

// "name conns answers req/s p50 p99" as one line of a table.
void print_figures(const char* name, int connections, const run_figures& f);
