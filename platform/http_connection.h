// Inside the HTTP server: a client's connection, the request it is serving, the URL prefixes
// registered with a queue and the addresses the queue listens on.
#pragma once

#include "platform/http_request_parser.h"
#include "platform/http_server.h"
#include "platform/url_split.h"

#include <sys/socket.h>
#include <unistd.h>
#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace plat_http_server {

using steady = std::chrono::steady_clock;

// What a connection reads from its socket at a time.
inline constexpr size_t HTTP_READ_CHUNK = 16 * 1024;

inline bool iequals(std::string_view a, std::string_view b) { return plat_ascii_iequals(a, b); }

// Names of the known headers, in the order of plat_http_header.
inline constexpr std::string_view HTTP_KNOWN_HEADERS[] = {
    "Content-Length", "Content-Type", "Transfer-Encoding", "User-Agent", "Referer", "Host"};
static_assert(std::size(HTTP_KNOWN_HEADERS) == static_cast<size_t>(plat_http_header::count));

// reading: waiting for a request (head, then a small body) on the I/O threads; handed_over: a
// request is with the application; draining: the answer is complete but the kernel has not
// taken all of it yet; lingering: closing after the server's own answer.
enum class phase { reading, handed_over, draining, lingering };

struct request_entry;

struct connection {
  explicit connection(int socket) : fd(socket) {}
  ~connection() {
    if (fd >= 0) ::close(fd);
  }
  connection(const connection&) = delete;
  connection& operator=(const connection&) = delete;

  // Closes both directions at once; the descriptor itself goes with the last reference, so a
  // thread still using it never writes to a number that has been reused.
  void abort() {
    gone = true;
    ::shutdown(fd, SHUT_RDWR);
  }

  const int fd;
  sockaddr_storage local{};
  sockaddr_storage remote{};
  uint16_t local_port = 0;

  // Unparsed input: buffer[start, end).
  std::string buffer;
  size_t start = 0;
  std::unique_ptr<request_parser> parser;

  // Under io: used by the thread handling the connection's socket events while it reads a
  // request, drains an answer or lingers, and by the thread serving the request in between.
  phase state = phase::reading;
  std::atomic<bool> in_epoll{false};
  bool eof = false;
  steady::time_point deadline{};    // lingering: when to give up
  steady::time_point idle_since{};  // reading without a request: since when
  // reading: the first byte of the request being read has arrived, at request_start.
  bool request_begun = false;
  steady::time_point request_start{};
  // A request whose head is in, waiting for the rest of its small body before it is queued.
  std::shared_ptr<request_entry> waiting;

  // Answer bytes the kernel has not taken yet: out[out_start, end), and when it last took some.
  std::string out;
  size_t out_start = 0;
  steady::time_point out_progress{};
  bool close_after_drain = false;  // draining: close instead of reading the next request
  // Answer bytes the serving thread keeps back to send with the pieces that follow
  // (PLAT_HTTP_SEND_BUFFER_DATA); they go out before anything sent later.
  std::string gathered;

  std::mutex io;
  std::atomic<bool> gone{false};
  // The client went away (or stopped reading) during a send: later sends say so.
  bool send_failed = false;
  bool keep_alive = true;
  bool http10 = false;
  bool expect_continue = false;
  bool continue_sent = false;

  std::string_view unparsed() const { return std::string_view(buffer).substr(start); }
  void consume(size_t n) {
    start += n;
    if (start == buffer.size()) {
      buffer.clear();
      start = 0;
    } else if (start > 32 * 1024 && start * 2 > buffer.size()) {
      buffer.erase(0, start);
      start = 0;
    }
  }
  size_t output_left() const { return out.size() - out_start; }
  // No request in progress and nothing being sent: a connection the server may close first.
  bool idle() const {
    return state == phase::reading && !request_begun && !waiting && unparsed().empty();
  }
};

struct request_entry {
  plat_http_request_id id = 0;
  std::shared_ptr<connection> conn;
  steady::time_point deadline{};  // the head and the body complete by then

  plat_http_verb verb = plat_http_verb::other;
  std::string verb_text;
  uint16_t major = 1, minor = 1;
  std::string path, query, raw_url, prefix;
  std::optional<std::string> known[static_cast<size_t>(plat_http_header::count)];
  std::vector<std::pair<std::string, std::string>> unknown;

  // Serving state, under conn->io.
  bool body_done = false;
  bool response_started = false;
  bool close_after = false;
};

struct registration {
  std::string prefix;
  plat_url_parts parts;
};

// A listening address: family, address bytes and port.
struct listen_key {
  int family = AF_INET;
  std::array<unsigned char, 16> address{};
  uint16_t port = 0;
  auto operator<=>(const listen_key&) const = default;
};

struct listen_want {
  listen_key key;
  bool optional = false;  // an IPv6 address on a machine without IPv6 is skipped
};

}  // namespace plat_http_server
