#include "tests/loopback/loopback_server.h"

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string_view>

namespace http = boost::beast::http;

namespace {

// No connection lives longer than this, whatever a test scripted.
constexpr int k_connection_limit_ms = 120000;
// How many kernel-chosen ports the constructor tries when their claims are refused.
constexpr int k_bind_attempts = 64;
// Polls wait at most this long, so the connection deadline is checked at least every 50 ms.
constexpr int k_poll_slice_ms = 50;
// Size of each receive buffer and the upper bound on a scripted body_read_size.
constexpr size_t k_read_size = 16384;

using clock_type = std::chrono::steady_clock;

// Sizes must match first, so "Expect" equals "expect" but "Expec" does not.
bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Records the head and hands every body piece on as it arrives.
class recording_parser : public http::basic_parser<true> {
 public:
  // Eager parsing lets one put() consume the head and any body bytes already buffered, so body
  // pieces can arrive before the caller has reacted to the head.
  explicit recording_parser(std::function<void(std::string_view)> on_body)
      : on_body_(std::move(on_body)) {
    header_limit(256 * 1024);
    body_limit(std::numeric_limits<std::uint64_t>::max());
    eager(true);
  }

  // Filled by the head callbacks and meant to be read once is_header_done() holds.
  std::string method;
  std::string target;
  loopback_headers fields;

 private:
  void on_request_impl(http::verb, boost::beast::string_view m, boost::beast::string_view t, int,
                       boost::beast::error_code&) override {
    method.assign(m.data(), m.size());
    target.assign(t.data(), t.size());
  }
  void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code&) override {}
  // Fields are appended in arrival order and duplicates are kept.
  void on_field_impl(http::field, boost::beast::string_view name, boost::beast::string_view value,
                     boost::beast::error_code&) override {
    fields.emplace_back(std::string(name.data(), name.size()),
                        std::string(value.data(), value.size()));
  }
  void on_header_impl(boost::beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&,
                         boost::beast::error_code&) override {}
  // Returning the full size tells the parser every byte was consumed.
  size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code&) override {
    on_body_(std::string_view(body.data(), body.size()));
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view,
                            boost::beast::error_code&) override {}
  // Chunk data goes through the same callback, so chunked and length-delimited bodies look alike
  // to the server; chunk extensions are ignored.
  size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                            boost::beast::error_code&) override {
    on_body_(std::string_view(body.data(), body.size()));
    return body.size();
  }
  void on_finish_impl(boost::beast::error_code&) override {}

  std::function<void(std::string_view)> on_body_;
};

// The value of a parameter of a header value ('name="x"' or 'boundary=y').
std::string header_parameter(std::string_view value, std::string_view name) {
  // Only parameters after a ';' are checked, the first match wins, and the size test leaves room
  // for the '='. For "multipart/form-data; boundary=abc" and "boundary" this returns "abc"; for
  // 'form-data; name="x"' and "name" the quote is found at 2 and "x" is returned; "filename" never
  // matches "name" because the match must start right after the spaces.
  size_t at = 0;
  while ((at = value.find(';', at)) != std::string_view::npos) {
    ++at;
    while (at < value.size() && value[at] == ' ') ++at;
    if (value.size() - at > name.size() && iequal(value.substr(at, name.size()), name) &&
        value[at + name.size()] == '=') {
      std::string_view rest = value.substr(at + name.size() + 1);
      if (!rest.empty() && rest.front() == '"') {
        size_t end = rest.find('"', 1);
        // Without a closing quote the rest of the value is returned.
        return std::string(rest.substr(1, end == std::string_view::npos ? end : end - 1));
      }
      return std::string(rest.substr(0, rest.find(';')));
    }
  }
  return {};
}

// Builds only the status line and headers; callers append the framing headers and the blank line.
std::string head_of(int status, const std::string& reason, const loopback_headers& headers) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
  for (const auto& [name, value] : headers) head += name + ": " + value + "\r\n";
  return head;
}

}  // namespace

// Only the first case-insensitive match is returned.
std::optional<std::string> loopback_request::header(const std::string& name) const {
  for (const auto& [key, value] : headers)
    if (iequal(key, name)) return value;
  return std::nullopt;
}

std::vector<loopback_part> loopback_request::parts() const {
  std::vector<loopback_part> parts;
  std::optional<std::string> type = header("Content-Type");
  // Anything but a multipart/form-data body yields no parts.
  if (!type || type->find("multipart/form-data") != 0) return parts;
  std::string boundary = "--" + header_parameter(*type, "boundary");
  std::string_view body = this->body;
  size_t at = body.find(boundary);
  while (at != std::string_view::npos) {
    at += boundary.size();
    // A "--" straight after a delimiter is the closing delimiter.
    if (body.substr(at, 2) == "--") break;
    if (body.substr(at, 2) != "\r\n") break;
    at += 2;
    size_t head_end = body.find("\r\n\r\n", at);
    if (head_end == std::string_view::npos) break;
    loopback_part part;
    std::string_view head = body.substr(at, head_end - at);
    // Header lines are split on CRLF; lines without a colon are skipped and leading spaces are
    // trimmed from values.
    while (!head.empty()) {
      size_t line_end = head.find("\r\n");
      std::string_view line = head.substr(0, line_end);
      size_t colon = line.find(':');
      if (colon != std::string_view::npos) {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        part.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
      }
      if (line_end == std::string_view::npos) break;
      head.remove_prefix(line_end + 2);
    }
    // If a part repeats these headers, the last one wins.
    for (const auto& [name, value] : part.headers) {
      if (iequal(name, "Content-Disposition")) {
        part.name = header_parameter(value, "name");
        part.file_name = header_parameter(value, "filename");
      } else if (iequal(name, "Content-Type")) {
        part.content_type = value;
      }
    }
    size_t data_start = head_end + 4;
    // The CRLF before the next delimiter belongs to the delimiter, so "--b\r\nContent-Disposition:
    // form-data; name=\"f\"\r\n\r\nhi\r\n--b--" yields one part named "f" with data "hi". A part
    // with no following delimiter is dropped.
    size_t next = body.find("\r\n" + boundary, data_start);
    if (next == std::string_view::npos) break;
    part.data = std::string(body.substr(data_start, next - data_start));
    parts.push_back(std::move(part));
    // Points back at the delimiter so that the loop's step skips exactly past it.
    at = next + 2;
  }
  return parts;
}

loopback_answer http_answer(int status, const std::string& reason, const std::string& body,
                            const loopback_headers& headers) {
  std::string text = head_of(status, reason, headers);
  // Connection: close is set so the client does not wait for another answer on this connection.
  text += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  text += body;
  return raw_answer(text);
}

// The head is sent at once; the body is cut into piece_size pieces, each sent after delay_ms. The
// reason phrase is "OK" for 200 and "Status" for every other code.
loopback_answer timed_answer(int status, const std::string& body, size_t piece_size, int delay_ms,
                             bool chunked, const loopback_headers& headers) {
  loopback_answer answer;
  std::string head = head_of(status, status == 200 ? "OK" : "Status", headers);
  head += chunked ? "Transfer-Encoding: chunked\r\n"
                  : "Content-Length: " + std::to_string(body.size()) + "\r\n";
  head += "Connection: close\r\n\r\n";
  answer.pieces.push_back({head, 0});
  for (size_t at = 0; at < body.size(); at += piece_size) {
    std::string piece = body.substr(at, piece_size);
    if (chunked) {
      char size[32];
      // Chunked framing in hex: the body "hello" with piece_size 2 becomes "2\r\nhe\r\n",
      // "2\r\nll\r\n" and "1\r\no\r\n".
      std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
      piece = size + piece + "\r\n";
    }
    answer.pieces.push_back({piece, delay_ms});
  }
  // The last chunk goes out without delay.
  if (chunked) answer.pieces.push_back({"0\r\n\r\n", 0});
  return answer;
}

loopback_answer raw_answer(const std::string& bytes) {
  loopback_answer answer;
  answer.pieces.push_back({bytes, 0});
  return answer;
}

loopback_server::loopback_server() {
  // Without the wake pipe no socket is opened and no acceptor runs.
  if (pipe(wake_fds_) != 0) return;
  // A port another test process has claimed for a service it is starting is not ours to take.
  for (int attempt = 0; attempt < k_bind_attempts && listen_fd_ < 0; ++attempt) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a port, which getsockname then reads back.
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd, 16) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      close(fd);
      // Any socket, bind or listen failure ends construction with no server.
      return;
    }
    auto claim = std::make_unique<loopback_port_claim>(ntohs(address.sin_port));
    // A claim whose port() is 0 is treated as refused; the socket is closed and another port is
    // tried.
    if (claim->port() == 0) {
      close(fd);
      continue;
    }
    claim_ = std::move(claim);
    port_ = claim_->port();
    listen_fd_ = fd;
  }
  if (listen_fd_ < 0) return;
  // The acceptor starts only once a socket is listening.
  acceptor_ = std::thread([this] { accept_loop(); });
}

loopback_server::~loopback_server() {
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
  }
  // The byte is never read, so the pipe stays readable and every later poll on it returns, waking
  // all threads.
  if (wake_fds_[1] >= 0) {
    char byte = 1;
    (void)!write(wake_fds_[1], &byte, 1);
  }
  // The acceptor is joined first so that connections_ stops growing before it is walked.
  if (acceptor_.joinable()) acceptor_.join();
  for (std::thread& connection : connections_)
    if (connection.joinable()) connection.join();
  // Descriptors are closed only after every thread that polls them has ended.
  if (listen_fd_ >= 0) close(listen_fd_);
  for (int fd : wake_fds_)
    if (fd >= 0) close(fd);
}

std::string loopback_server::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

// Answers are consumed in FIFO order, one per request head, across all connections.
void loopback_server::script(loopback_answer answer) {
  std::lock_guard guard(lock_);
  answers_.push_back(std::move(answer));
}

// Affects only body pieces arriving later; body_bytes_ counts pieces either way.
void loopback_server::keep_bodies(bool keep) {
  std::lock_guard guard(lock_);
  keep_bodies_ = keep;
}

std::vector<loopback_request> loopback_server::requests() const {
  std::lock_guard guard(lock_);
  return requests_;
}

size_t loopback_server::request_count() const {
  std::lock_guard guard(lock_);
  return requests_.size();
}

// Counts only requests whose body parsed to the end; returns false on timeout.
bool loopback_server::wait_complete(size_t count, int limit_ms) const {
  std::unique_lock guard(lock_);
  return changed_.wait_for(guard, std::chrono::milliseconds(limit_ms), [&] {
    return std::count_if(requests_.begin(), requests_.end(), [](const loopback_request& r) {
             return r.complete;
           }) >= static_cast<std::ptrdiff_t>(count);
  });
}

uint64_t loopback_server::body_bytes() const {
  std::lock_guard guard(lock_);
  return body_bytes_;
}

bool loopback_server::wait_body_bytes(uint64_t count, int limit_ms) const {
  std::unique_lock guard(lock_);
  return changed_.wait_for(guard, std::chrono::milliseconds(limit_ms),
                           [&] { return body_bytes_ >= count; });
}

size_t loopback_server::closed_connections() const {
  std::lock_guard guard(lock_);
  return closed_;
}

bool loopback_server::wait_closed_connections(size_t count, int limit_ms) const {
  std::unique_lock guard(lock_);
  return changed_.wait_for(guard, std::chrono::milliseconds(limit_ms),
                           [&] { return closed_ >= count; });
}

// connections_ is grown only by this thread, and the destructor reads it only after joining it.
void loopback_server::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fds_[0], POLLIN, 0}};
    // Poll errors are retried; a readable wake pipe ends the loop.
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    connections_.emplace_back([this, fd] { serve(fd); });
  }
}

loopback_answer loopback_server::next_answer() {
  std::lock_guard guard(lock_);
  // An empty queue answers 404.
  if (answers_.empty()) return http_answer(404, "Not Found");
  loopback_answer answer = std::move(answers_.front());
  answers_.pop_front();
  return answer;
}

// The returned index stays valid because requests_ is only appended to.
size_t loopback_server::add_request() {
  std::lock_guard guard(lock_);
  requests_.emplace_back();
  return requests_.size() - 1;
}

template <typename F>
void loopback_server::update(size_t index, F&& change) {
  {
    std::lock_guard guard(lock_);
    change(requests_[index]);
  }
  // Waiters are notified after the lock is released.
  changed_.notify_all();
}

bool loopback_server::send_all(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error rather than SIGPIPE.
    ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Waits, or returns false at once when the server stops.
bool loopback_server::pause(int milliseconds) {
  if (milliseconds <= 0) return true;
  pollfd wake{wake_fds_[0], POLLIN, 0};
  // Returns true only when poll times out; a stop or a poll error returns false.
  return poll(&wake, 1, milliseconds) == 0;
}

void loopback_server::serve(int fd) {
  // Every connection is cut at this deadline, whatever the scripted delays.
  const auto deadline = clock_type::now() + std::chrono::milliseconds(k_connection_limit_ms);
  std::string pending;
  bool peer_closed = false;
  // Reads more bytes into pending: false at the end of the stream, a failure, the deadline or a
  // stop.
  // Set once the answer of a request that reads its body slowly is known.
  int read_pause_ms = 0;
  size_t read_size = k_read_size;
  auto read_more = [&]() {
    // A scripted read pause throttles each read, so the client's sends back up.
    if (!pause(read_pause_ms)) return false;
    while (clock_type::now() < deadline) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fds_[0], POLLIN, 0}};
      if (poll(fds, 2, k_poll_slice_ms) < 0) return false;
      if (fds[1].revents != 0) return false;
      if (fds[0].revents == 0) continue;
      char buffer[k_read_size];
      ssize_t n = recv(fd, buffer, std::min(sizeof buffer, read_size), 0);
      // End of stream marks the peer closed, so the drain below is skipped.
      if (n <= 0) {
        peer_closed = true;
        return false;
      }
      pending.append(buffer, static_cast<size_t>(n));
      return true;
    }
    return false;
  };

  bool open = true;
  while (open) {
    // A new request starts only when bytes are present; leftover pipelined bytes are parsed first.
    if (pending.empty() && !read_more()) break;
    size_t index = add_request();
    // One parser per request; its body callback feeds the counters and waiters.
    recording_parser parser([&](std::string_view piece) {
      {
        std::lock_guard guard(lock_);
        if (keep_bodies_) requests_[index].body.append(piece);
        body_bytes_ += piece.size();
      }
      changed_.notify_all();
    });
    bool head_seen = false;
    bool failed = false;
    loopback_answer answer;
    while (!parser.is_done()) {
      boost::beast::error_code ec;
      size_t used = pending.empty()
                        ? 0
                        : parser.put(boost::asio::const_buffer(pending.data(), pending.size()), ec);
      pending.erase(0, used);
      // need_more is the normal state of a partial message, not a failure.
      if (ec && ec != http::error::need_more) {
        failed = true;
        break;
      }
      if (!head_seen && parser.is_header_done()) {
        head_seen = true;
        update(index, [&](loopback_request& r) {
          r.method = parser.method;
          r.target = parser.target;
          r.headers = parser.fields;
        });
        answer = next_answer();
        // The answer is sent without reading the body, and the connection then closes.
        if (answer.answer_at_head) break;
        // With a body_read_pause_ms of 100 and a body_read_size of 1024, at most 1024 bytes are
        // read per 100 ms, and the small receive buffer stops the kernel from buffering ahead. The
        // pause stays in effect for the rest of the connection.
        if (answer.body_read_pause_ms > 0) {
          read_pause_ms = answer.body_read_pause_ms;
          if (answer.body_read_size > 0) read_size = std::min(answer.body_read_size, k_read_size);
          int small = static_cast<int>(read_size);
          setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        }
        std::optional<std::string> expect;
        for (const auto& [name, value] : parser.fields)
          if (iequal(name, "Expect")) expect = value;
        // 100 Continue is sent only when the client asked for it and the answer allows it.
        if (expect && iequal(*expect, "100-continue") && answer.continue_on_expect &&
            !send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n")) {
          failed = true;
          break;
        }
        // The loop is re-entered because eager parsing may already have finished the body.
        continue;
      }
      if (parser.is_done()) break;
      // When no more bytes can be read, the request ends without an answer.
      if ((ec == http::error::need_more || used == 0) && !read_more()) {
        failed = true;
        break;
      }
    }
    // A parse failure or a missing head closes the connection without answering.
    if (failed || !head_seen) break;
    // Requests answered at the head stay incomplete.
    if (parser.is_done()) update(index, [](loopback_request& r) { r.complete = true; });
    for (const loopback_piece& piece : answer.pieces) {
      if (!pause(piece.delay_ms) || !send_all(fd, piece.bytes)) {
        open = false;
        break;
      }
    }
    // Otherwise the connection stays open for further requests.
    if (answer.close_after || answer.answer_at_head) open = false;
  }
  // Half-close and drain briefly, so that an answer sent before the request ended is read by the
  // client rather than cut by a reset.
  shutdown(fd, SHUT_WR);
  // The drain lasts at most two seconds and never passes the connection deadline.
  const auto drain_until = std::min(deadline, clock_type::now() + std::chrono::milliseconds(2000));
  while (!peer_closed && clock_type::now() < drain_until) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fds_[0], POLLIN, 0}};
    if (poll(fds, 2, k_poll_slice_ms) <= 0) continue;
    if (fds[1].revents != 0) break;
    char buffer[k_read_size];
    if (recv(fd, buffer, sizeof buffer, 0) <= 0) break;
  }
  close(fd);
  {
    std::lock_guard guard(lock_);
    // Counted after close, so a waiter sees the socket already gone.
    ++closed_;
  }
  changed_.notify_all();
}
