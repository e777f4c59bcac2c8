/*
 * Implements the loopback HTTP client that the end-to-end tests drive. Each raw_http_connection
 * keeps one socket and a pending_ buffer that fill() tops up with one recv per readiness poll.
 * read_answer, read_chunk, closed_within and input_within all draw on that buffer, so bytes left
 * after one answer stay there for the next call. eof_ is set when recv returns zero or fails, and
 * from then on every fill returns false at once. keep_alive_connection keeps one connection across
 * exchanges, while http_exchange opens a new one for each request.
 */
#include "tests/e2e/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>

// Matches the whole name ignoring letter case and returns the first match in the order received.
std::optional<std::string> raw_http_answer::header(const std::string& name) const {
  for (const auto& [key, value] : headers)
    if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  return std::nullopt;
}

raw_http_connection::raw_http_connection(uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // On a failed socket or connect, fd_ stays at -1, so connected() reports false.
  if (fd_ < 0) return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

raw_http_connection::~raw_http_connection() {
  if (fd_ >= 0) ::close(fd_);
}

bool raw_http_connection::send_bytes(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    // A signal interruption retries; zero or another error returns false, and any bytes already
    // sent stay sent.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Returns false on a poll time-out or poll error without setting eof_; only a recv of zero or less
// marks the end.
bool raw_http_connection::fill(int limit_ms) {
  if (eof_) return false;
  pollfd p{fd_, POLLIN, 0};
  int r = ::poll(&p, 1, limit_ms);
  if (r <= 0) return false;
  char buffer[16384];
  ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  pending_.append(buffer, static_cast<size_t>(n));
  return true;
}

std::optional<std::string> raw_http_connection::read_chunk(int limit_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  // Clamps the time left to zero so that poll returns at once after the deadline; a negative poll
  // timeout would wait without end.
  auto left = [&] {
    return static_cast<int>(std::max<long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  deadline - std::chrono::steady_clock::now())
                                                  .count()));
  };
  size_t line_end;
  while ((line_end = pending_.find("\r\n")) == std::string::npos)
    if (!fill(left())) return std::nullopt;
  // The size line is hex, and strtoul stops at the first non-hex character. For example,
  // "5\r\nhello\r\n" gives line_end 1 and total 1+2+5+2 = 10.
  size_t length = std::strtoul(pending_.substr(0, line_end).c_str(), nullptr, 16);
  size_t total = line_end + 2 + length + 2;
  while (pending_.size() < total)
    if (!fill(left())) return std::nullopt;
  std::string chunk = pending_.substr(0, total);
  pending_.erase(0, total);
  return chunk;
}

bool raw_http_connection::closed_within(int limit_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  while (!eof_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // The result is ignored. The loop ends only on eof_ or the deadline, and data that arrives
    // meanwhile is kept in pending_.
    fill(static_cast<int>(left.count()));
  }
  return true;
}

bool raw_http_connection::input_within(int limit_ms) {
  // Buffered unread bytes, or a close already seen, count as input without polling.
  if (!pending_.empty() || eof_) return true;
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, limit_ms) > 0;
}

void raw_http_connection::close_now() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  eof_ = true;
}

std::optional<raw_http_answer> raw_http_connection::read_answer(int limit_ms, bool head_request) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  auto left = [&] {
    return static_cast<int>(std::max<long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  deadline - std::chrono::steady_clock::now())
                                                  .count()));
  };
  size_t end;
  while ((end = pending_.find("\r\n\r\n")) == std::string::npos)
    if (!fill(left())) return std::nullopt;
  raw_http_answer answer;
  answer.head = pending_.substr(0, end + 4);
  pending_.erase(0, end + 4);
  size_t line_end = answer.head.find("\r\n");
  std::string status_line = answer.head.substr(0, line_end);
  // "HTTP/1.1 200" is 12 characters: the code sits at 9..11, and the reason starts after the
  // space, at 13.
  if (status_line.size() < 12) return std::nullopt;
  answer.status = std::atoi(status_line.substr(9, 3).c_str());
  answer.reason = status_line.size() > 13 ? status_line.substr(13) : "";
  size_t pos = line_end + 2;
  // The head ends in "\r\n\r\n", so stopping at size-2 skips the final empty line. Lines without a
  // colon are dropped, and leading spaces are trimmed from values.
  while (pos < answer.head.size() - 2) {
    size_t next = answer.head.find("\r\n", pos);
    std::string line = answer.head.substr(pos, next - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      size_t value = line.find_first_not_of(' ', colon + 1);
      answer.headers.emplace_back(line.substr(0, colon),
                                  value == std::string::npos ? "" : line.substr(value));
    }
    pos = next + 2;
  }
  // A 100 Continue returns after its head, leaving anything that follows for the next read_answer.
  bool no_body =
      head_request || answer.status == 204 || answer.status == 304 || answer.status < 200;
  if (no_body) {
    return answer;
  }
  if (auto length = answer.header("Content-Length")) {
    size_t want = std::strtoul(length->c_str(), nullptr, 10);
    while (pending_.size() < want)
      if (!fill(left())) {
        answer.body = pending_;
        pending_.clear();
        answer.closed = eof_;
        return answer;  // cut short: the test sees the short body
      }
    answer.body = pending_.substr(0, want);
    pending_.erase(0, want);
  } else if (auto coding = answer.header("Transfer-Encoding");
             coding && strcasecmp(coding->c_str(), "chunked") == 0) {
    for (;;) {
      size_t crlf;
      while ((crlf = pending_.find("\r\n")) == std::string::npos)
        if (!fill(left())) return std::nullopt;
      size_t size = std::strtoul(pending_.substr(0, crlf).c_str(), nullptr, 16);
      while (pending_.size() < crlf + 2 + size + 2)
        if (!fill(left())) return std::nullopt;
      answer.body += pending_.substr(crlf + 2, size);
      // Removes the size line, data and both CRLFs; the zero chunk consumes "0\r\n\r\n", and
      // trailers are not read.
      pending_.erase(0, crlf + 2 + size + 2);
      if (size == 0) break;
    }
  } else {
    // Without a length or chunking, the body runs until the close or the time-out.
    while (fill(left())) {
    }
    answer.body = pending_;
    pending_.clear();
  }
  // A zero-wait peek notices a close the server already sent, without consuming a data byte.
  if (pending_.empty()) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) {
      char c;
      if (::recv(fd_, &c, 1, MSG_PEEK) == 0) eof_ = true;
    }
  }
  answer.closed = eof_;
  return answer;
}

std::optional<raw_http_answer> keep_alive_connection::exchange(const std::string& request,
                                                               int limit_ms) {
  for (;;) {
    // A resend happens only when a reused connection turned out closed with no answer. A fresh
    // connection that fails returns none, so the loop runs at most once past a reused connection.
    bool reused = connection_ != nullptr;
    if (!reused) connection_ = std::make_unique<raw_http_connection>(port_);
    std::optional<raw_http_answer> answer;
    if (connection_->send_bytes(request))
      answer = connection_->read_answer(limit_ms, request.rfind("HEAD ", 0) == 0);
    bool closed_unanswered = !answer && connection_->closed_within(0);
    // The Connection value is compared exactly to "close", with letter case significant.
    if (!answer || answer->closed || answer->header("Connection") == "close") connection_.reset();
    if (answer || !reused || !closed_unanswered) return answer;
    ++resent_;
  }
}

std::optional<raw_http_answer> http_exchange(uint16_t port, const std::string& request,
                                             int limit_ms) {
  raw_http_connection connection(port);
  if (!connection.connected() || !connection.send_bytes(request)) return std::nullopt;
  return connection.read_answer(limit_ms, request.rfind("HEAD ", 0) == 0);
}

std::string http_request_text(const std::string& verb, const std::string& target, uint16_t port,
                              const std::vector<std::string>& headers, const std::string& body,
                              bool with_length) {
  std::string text =
      verb + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const std::string& line : headers) text += line + "\r\n";
  // An empty POST still gets "Content-Length: 0" unless with_length is false.
  if (with_length && (!body.empty() || verb == "POST"))
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  text += "\r\n";
  text += body;
  return text;
}
