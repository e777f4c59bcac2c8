// An HTTP server inside the test process, on 127.0.0.1 and a port the system picks, for the
// transfers the service makes: it records every request as it arrives (method, target, headers,
// body bytes, a multipart body split into its parts) and answers each with the raw bytes the test
// scripted, in timed pieces when asked. Requests are read with Boost.Beast's parser. Every wait is
// bounded; the server stops and joins its threads when it is destroyed.
#pragma once

#include "tests/platform/loopback_port.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using loopback_headers = std::vector<std::pair<std::string, std::string>>;

struct loopback_part {
  loopback_headers headers;
  std::string name;       // of Content-Disposition
  std::string file_name;  // of Content-Disposition; empty when none
  std::optional<std::string> content_type;
  std::string data;
};

struct loopback_request {
  std::string method;
  std::string target;
  loopback_headers headers;  // in the order sent
  std::string body;          // as it arrived so far (chunked bodies without their framing)
  bool complete = false;     // the whole request arrived

  // The first header of that name, letter case ignored.
  std::optional<std::string> header(const std::string& name) const;
  // A multipart/form-data body split into its parts (empty for another body).
  std::vector<loopback_part> parts() const;
};

struct loopback_piece {
  std::string bytes;
  int delay_ms = 0;  // waited before the piece is sent
};

struct loopback_answer {
  std::vector<loopback_piece> pieces;
  // "100 Continue" to a request that sends "Expect: 100-continue".
  bool continue_on_expect = true;
  // Answers as soon as the head arrived, without reading the body.
  bool answer_at_head = false;
  // Closes the connection after the answer; otherwise the next request may follow on it.
  bool close_after = true;
  // A server that reads the body slowly: it waits this long before each read of the body, and
  // reads at most body_read_size bytes at a time (a small receive buffer keeps the sender waiting).
  int body_read_pause_ms = 0;
  size_t body_read_size = 0;
};

// A whole answer with Content-Length (and "Connection: close"): "HTTP/1.1 <status> <reason>".
loopback_answer http_answer(int status, const std::string& reason, const std::string& body = {},
                            const loopback_headers& headers = {});
// The same body in pieces of piece_size bytes, each after delay_ms; chunked framing when
// chunked, else Content-Length.
loopback_answer timed_answer(int status, const std::string& body, size_t piece_size, int delay_ms,
                             bool chunked, const loopback_headers& headers = {});
// Exactly these bytes, in one piece.
loopback_answer raw_answer(const std::string& bytes);

class loopback_server {
 public:
  loopback_server();
  ~loopback_server();
  loopback_server(const loopback_server&) = delete;
  loopback_server& operator=(const loopback_server&) = delete;

  bool ok() const { return listen_fd_ >= 0; }
  uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port><path>".
  std::string url(const std::string& path) const;

  // Each request takes the next scripted answer; with none left it gets a 404.
  void script(loopback_answer answer);
  // Whether request bodies are kept (they are counted either way); benchmarks send a lot.
  void keep_bodies(bool keep);

  std::vector<loopback_request> requests() const;
  size_t request_count() const;
  // Waits up to limit_ms until count requests arrived whole.
  bool wait_complete(size_t count, int limit_ms) const;
  // Body bytes received over all requests so far.
  uint64_t body_bytes() const;
  bool wait_body_bytes(uint64_t count, int limit_ms) const;
  // Connections that ended (the client or the server closed them).
  size_t closed_connections() const;
  bool wait_closed_connections(size_t count, int limit_ms) const;

 private:
  void accept_loop();
  void serve(int fd);
  loopback_answer next_answer();
  size_t add_request();
  template <typename F>
  void update(size_t index, F&& change);
  bool send_all(int fd, const std::string& bytes);
  bool pause(int milliseconds);

  int listen_fd_ = -1;
  int wake_fds_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::unique_ptr<loopback_port_claim> claim_;
  bool stopping_ = false;
  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  std::deque<loopback_answer> answers_;
  std::vector<loopback_request> requests_;
  uint64_t body_bytes_ = 0;
  bool keep_bodies_ = true;
  size_t closed_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> connections_;
};
