/*
 * Measures HTTP over loopback for benchmarks, with hand-written clients and a minimal Beast
 * server. drive_keep_alive starts one thread per connection. Each thread sends the same request
 * again and again, until its share of the requests is done or the deadline passes. The round trips
 * are then merged, sorted and reduced to a count, a rate and the 50th and 99th percentiles.
 * keep_alive_fetcher keeps one connection and the unread input between fetch calls, and it
 * reconnects once when the server had closed a kept connection. bare_beast_server accepts
 * connections on one thread and gives each connection its own session thread, which answers every
 * request with the same body.
 */
#include "bench/keep_alive_clients.h"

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
#include <mutex>
#include <thread>
#include <vector>

namespace {

using steady = std::chrono::steady_clock;

// A connection to the loopback port without delayed small segments, or -1.
int connect_loopback(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  // TCP_NODELAY sends small requests at once rather than holding them back, which would otherwise
  // add to each measured round trip.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) return fd;
  close(fd);
  return -1;
}

// One client: requests one after the other on a keep-alive connection; the round trips in µs.
void run_client(uint16_t port, const std::string& request, steady::time_point stop_at,
                size_t requests, std::vector<double>& latencies) {
  // A client that cannot connect adds no latencies, and the figures count only answers received.
  int fd = connect_loopback(port);
  if (fd < 0) return;
  std::string in;
  char chunk[16384];
  // The deadline is checked only between requests, so a request already sent is always waited for.
  for (size_t i = 0; i < requests && steady::now() < stop_at; i++) {
    steady::time_point t0 = steady::now();
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size()))
      break;
    // need is the length of the head plus the body of the answer at the front of in. A head whose
    // blank line starts at 120, with Content-Length 500, gives 624.
    size_t need = 0;
    for (;;) {
      if (need == 0) {
        size_t end = in.find("\r\n\r\n");
        if (end != std::string::npos) {
          size_t cl = in.find("Content-Length: ");
          // The header must fall before the blank line, or it would belong to a later answer. 16
          // is the length of "Content-Length: ". Without the header, the body counts as empty.
          size_t length = cl < end ? std::strtoul(in.c_str() + cl + 16, nullptr, 10) : 0;
          need = end + 4 + length;
        }
      }
      // Bytes past need stay in in and start the next answer.
      if (need != 0 && in.size() >= need) break;
      ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
      // A close or error ends this client, and the unfinished round trip is not recorded.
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

}  // namespace

run_figures drive_keep_alive(uint16_t port, int connections, const std::string& request,
                             double seconds, size_t requests) {
  // Each client has its own vector, so the threads share nothing that needs a lock.
  std::vector<std::vector<double>> latencies(static_cast<size_t>(connections));
  std::vector<std::thread> clients;
  steady::time_point start = steady::now();
  auto stop_at =
      start + std::chrono::duration_cast<steady::duration>(std::chrono::duration<double>(seconds));
  // The quota is divided evenly and the remainder is dropped. 1000 requests over 3 connections
  // gives 333 each.
  for (int i = 0; i < connections; i++)
    clients.emplace_back(run_client, port, std::cref(request), stop_at,
                         requests / static_cast<size_t>(connections),
                         std::ref(latencies[static_cast<size_t>(i)]));
  for (auto& t : clients) t.join();
  // Elapsed time includes starting and joining the threads.
  double elapsed = std::chrono::duration<double>(steady::now() - start).count();
  std::vector<double> all;
  for (auto& v : latencies) all.insert(all.end(), v.begin(), v.end());
  run_figures f;
  if (all.empty()) return f;
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) {
    // The index is p times the count, truncated and kept within range. With 200 answers, p50 is
    // element 100 and p99 is element 198.
    return all[std::min(all.size() - 1, static_cast<size_t>(p * static_cast<double>(all.size())))];
  };
  f.answers = all.size();
  f.per_second = static_cast<double>(all.size()) / elapsed;
  f.p50_us = pct(0.50);
  f.p99_us = pct(0.99);
  return f;
}

keep_alive_fetcher::~keep_alive_fetcher() { close_connection(); }

void keep_alive_fetcher::close_connection() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  // Clearing in_ keeps bytes from a closed connection from being read as the next answer.
  in_.clear();
}

bool keep_alive_fetcher::connect_once() {
  if (fd_ < 0) fd_ = connect_loopback(port_);
  return fd_ >= 0;
}

bool keep_alive_fetcher::fetch(const std::string& request) {
  // There is a second attempt only after a failed send, or when the kept connection closed before
  // any byte of a head arrived.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!connect_once()) return false;
    if (send(fd_, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
      close_connection();
      continue;
    }
    char chunk[16384];
    size_t end = std::string::npos;
    // in_ may already hold the whole head, left over from the previous answer.
    while ((end = in_.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = recv(fd_, chunk, sizeof(chunk), 0);
      if (n <= 0) break;
      in_.append(chunk, static_cast<size_t>(n));
    }
    if (end == std::string::npos) {
      // The server closed a connection it had kept: once more on a new one.
      bool nothing = in_.empty();
      close_connection();
      if (nothing) continue;
      return false;
    }
    std::string head = in_.substr(0, end);
    in_.erase(0, end + 4);
    // Only a 200 counts as success. The body is still read for any other status, so the connection
    // stays in step.
    bool ok = head.compare(0, 12, "HTTP/1.1 200") == 0;
    size_t at = head.find("Content-Length: ");
    // Without Content-Length the end of the body cannot be found, so the connection is dropped.
    if (at == std::string::npos) {
      close_connection();
      return false;
    }
    size_t length = std::strtoul(head.c_str() + at + 16, nullptr, 10);
    body_.resize(length);
    // Body bytes already buffered are used first, and the rest is received straight into body_.
    size_t have = std::min(length, in_.size());
    std::memcpy(body_.data(), in_.data(), have);
    in_.erase(0, have);
    while (have < length) {
      ssize_t n = recv(fd_, body_.data() + have, length - have, 0);
      if (n <= 0) {
        close_connection();
        return false;
      }
      have += static_cast<size_t>(n);
    }
    // Closing here makes the next fetch open a new connection.
    if (head.find("Connection: close") != std::string::npos) close_connection();
    return ok;
  }
  return false;
}

void print_figures(const char* name, int connections, const run_figures& f) {
  if (f.answers == 0) {
    std::printf("%-16s %5d  no answers\n", name, connections);
    return;
  }
  std::printf("%-16s %5d %9zu %10.0f %9.1f %9.1f\n", name, connections, f.answers, f.per_second,
              f.p50_us, f.p99_us);
}

namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;

struct bare_beast_server::state {
  net::io_context ioc;
  // Port 0 lets the system choose a free port, and port() reads it back.
  tcp::acceptor acceptor{ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)};
  std::string content_type;
  std::string body;
  std::atomic<bool> stopping{false};
  std::mutex sessions_mutex;
  std::vector<std::thread> sessions;
  std::thread accepting;
};

bare_beast_server::bare_beast_server(std::string content_type, std::string body)
    : state_(new state) {
  state_->content_type = std::move(content_type);
  state_->body = std::move(body);
  // The thread holds the state pointer by value and uses it until the destructor joins it.
  state_->accepting = std::thread([s = state_] {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket(s->ioc);
      s->acceptor.accept(socket, ec);
      // Once stopping is set, the destructor's wake-up connection ends the loop without a session.
      if (ec || s->stopping) return;
      socket.set_option(tcp::no_delay(true), ec);
      // The lock guards sessions while this thread adds to it. The destructor reads sessions only
      // after joining this thread.
      std::lock_guard lock(s->sessions_mutex);
      s->sessions.emplace_back([s, socket = std::move(socket)]() mutable {
        boost::beast::flat_buffer buffer;
        boost::system::error_code ec;
        for (;;) {
          http::request<http::string_body> req;
          // A read error, including the client closing, ends the session.
          http::read(socket, buffer, req, ec);
          if (ec) return;
          http::response<http::string_body> res{http::status::ok, req.version()};
          res.set(http::field::content_type, s->content_type);
          // The stored body is copied into each response.
          res.body() = s->body;
          res.prepare_payload();
          res.keep_alive(req.keep_alive());
          http::write(socket, res, ec);
          if (ec) return;
        }
      });
    }
  });
}

uint16_t bare_beast_server::port() const { return state_->acceptor.local_endpoint().port(); }

bare_beast_server::~bare_beast_server() {
  // stopping must be set before the connect below, so the accept it wakes up sees it.
  state_->stopping = true;
  {
    // Wakes the accepting thread.
    tcp::socket poke(state_->ioc);
    boost::system::error_code ec;
    poke.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port()), ec);
  }
  // The accepting thread is joined first, so sessions no longer grows. Each session thread ends
  // only when its read or write fails, as when its client closes.
  state_->accepting.join();
  for (auto& t : state_->sessions) t.join();
  // The state is deleted last, because every thread used it until joined.
  delete state_;
}
