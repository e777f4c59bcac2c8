// A small HTTP client over a loopback socket that sends exactly the bytes a test gives and reads
// back the answer as it came, so that tests can check status lines and headers byte for byte.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// How long a test waits for an answer it expects: a bound that only catches an answer that never
// comes, far past what a slow or busy machine takes (a page of 81 million pixels decoded under
// AddressSanitizer on a loaded machine takes tens of seconds). A test that expects no answer, or
// one within a time the service promises, gives its own limit.
inline constexpr int E2E_ANSWER_LIMIT_MS = 180000;

struct raw_http_answer {
  std::string head;  // status line and headers, up to and including the blank line
  std::string body;
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order sent
  bool closed = false;                                       // the server closed the connection

  // The value of a header (first of that name, letter case ignored), or none.
  std::optional<std::string> header(const std::string& name) const;
};

// One connection to 127.0.0.1:port.
class raw_http_connection {
 public:
  explicit raw_http_connection(uint16_t port);
  ~raw_http_connection();
  raw_http_connection(const raw_http_connection&) = delete;
  raw_http_connection& operator=(const raw_http_connection&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool send_bytes(const std::string& bytes);
  // Reads one answer: the head, then a body of Content-Length bytes, a chunked body, or (without
  // either) the bytes until the connection closes. None on a time-out or a broken answer.
  std::optional<raw_http_answer> read_answer(int limit_ms = E2E_ANSWER_LIMIT_MS,
                                             bool head_request = false);

  // After a head read with head_request set: the next chunk of a chunked body exactly as sent
  // ("<hex>\r\n<data>\r\n", or "0\r\n\r\n" for the last), or none on a time-out.
  std::optional<std::string> read_chunk(int limit_ms);
  // Whether the server closed the connection within limit_ms (nothing more may be pending).
  bool closed_within(int limit_ms);
  // Whether something came from the server (not yet read by the test) within limit_ms.
  bool input_within(int limit_ms);
  // Closes the connection now, as a browser that leaves the page.
  void close_now();

 private:
  bool fill(int limit_ms);
  int fd_ = -1;
  std::string pending_;
  bool eof_ = false;
};

// A client's keep-alive connection, opened again whenever the server closed it. An answer of
// several pieces ends its connection after its last piece without saying so in its head, so a
// request sent on that connection before the close arrived finds it closed without an answer;
// like a browser, the client then sends the request again on a new connection, and counts that.
class keep_alive_connection {
 public:
  explicit keep_alive_connection(uint16_t port) : port_(port) {}

  std::optional<raw_http_answer> exchange(const std::string& request,
                                          int limit_ms = E2E_ANSWER_LIMIT_MS);
  // Closes the connection now (the next exchange opens a new one).
  void close() { connection_.reset(); }
  // Requests sent again after their connection closed unanswered.
  int resent() const { return resent_; }

 private:
  uint16_t port_;
  std::unique_ptr<raw_http_connection> connection_;
  int resent_ = 0;
};

// Sends the request on a fresh connection and reads its answer.
std::optional<raw_http_answer> http_exchange(uint16_t port, const std::string& request,
                                             int limit_ms = E2E_ANSWER_LIMIT_MS);

// A request text: "<verb> <target> HTTP/1.1", Host, the extra header lines (each "Name: value"),
// Content-Length when there is a body, and the body.
std::string http_request_text(const std::string& verb, const std::string& target, uint16_t port,
                              const std::vector<std::string>& headers = {},
                              const std::string& body = {}, bool with_length = true);
