#include "platform/http_server.h"

#include "platform/error_text.h"
#include "platform/http_request_target.h"
#include "platform/url_split.h"

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/uio.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

namespace http = boost::beast::http;
using steady = std::chrono::steady_clock;

constexpr uint32_t k_header_limit = 64 * 1024;
// A connection without a request in progress for this long has gone.
constexpr auto k_idle_limit = std::chrono::seconds(120);
// A request head and its body must be complete within this of their first byte, however the
// client paces them: a client that trickles bytes cannot hold anyone up for longer.
constexpr auto k_request_limit = std::chrono::milliseconds(30000);
// A send that makes no progress for this long ends as a gone client.
constexpr auto k_send_stall_limit = std::chrono::milliseconds(10000);
// The part of an answer the kernel has not taken yet that the server keeps for the client, so
// that the answering thread goes on while a slow or stuck client reads. Beyond it the answering
// thread waits for room itself.
constexpr size_t k_send_buffered_limit = 256 * 1024;
// The system's send buffer of each connection (see io_accept).
constexpr int k_socket_send_buffer = 128 * 1024;
// The test setting that shortens the two limits above (milliseconds), read when a queue is made.
constexpr char k_test_limit_variable[] = "QUILL_SCAN_TEST_HTTP_LIMIT_MS";
// After the answer that closes a connection, unread input is drained this long, so that the
// client's kernel does not answer our close with a reset that destroys the answer in flight.
constexpr auto k_linger_limit = std::chrono::seconds(2);
constexpr size_t k_max_connections = 1024;
constexpr std::uint64_t k_body_buffered_limit = 64 * 1024;
// How long no thread may have received before the timer thread handles the sockets itself.
constexpr std::chrono::milliseconds k_stand_in_after(50);
constexpr size_t k_read_chunk = 16 * 1024;

bool iequals(std::string_view a, std::string_view b) { return plat_ascii_iequals(a, b); }

// Names of the known headers, in the order of plat_http_header.
constexpr std::string_view k_known[] = {"Content-Length", "Content-Type", "Transfer-Encoding",
                                        "User-Agent",     "Referer",      "Host"};
static_assert(std::size(k_known) == static_cast<size_t>(plat_http_header::count));

bool istarts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
}

// ---------------------------------------------------------------------------------------------
// The parser: Beast's HTTP/1.1 request parser, keeping the request line and the header fields
// as sent, and copying body bytes into whatever buffer the reader of the body gives it.

class request_parser final : public http::basic_parser<true> {
 public:
  request_parser() {
    header_limit(k_header_limit);
    // The body is read piece by piece into the application's buffer, so its size costs no
    // memory here; the application sets its own limit. (Not boost::none: this Beast compares
    // the length against the empty optional and refuses every body.)
    body_limit(std::numeric_limits<std::uint64_t>::max());
    eager(false);
  }

  std::string method;
  std::string target;
  http::verb verb_code = http::verb::unknown;
  int version = 11;
  std::vector<std::pair<std::string, std::string>> fields;

  void set_destination(char* data, size_t room) {
    dest_ = data;
    room_ = room;
    taken_ = 0;
  }
  size_t taken() const { return taken_; }

 private:
  void on_request_impl(http::verb v, boost::beast::string_view m, boost::beast::string_view t,
                       int ver, boost::beast::error_code&) override {
    verb_code = v;
    method.assign(m.data(), m.size());
    target.assign(t.data(), t.size());
    version = ver;
  }
  void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code&) override {}
  void on_field_impl(http::field, boost::beast::string_view name, boost::beast::string_view value,
                     boost::beast::error_code&) override {
    fields.emplace_back(std::string(name.data(), name.size()),
                        std::string(value.data(), value.size()));
  }
  void on_header_impl(boost::beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&,
                         boost::beast::error_code&) override {}
  size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code& ec) override {
    return take(body, ec);
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view,
                            boost::beast::error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                            boost::beast::error_code& ec) override {
    return take(body, ec);
  }
  void on_finish_impl(boost::beast::error_code&) override {}

  size_t take(boost::beast::string_view body, boost::beast::error_code& ec) {
    size_t n = std::min(body.size(), room_ - taken_);
    if (n > 0) std::memcpy(dest_ + taken_, body.data(), n);
    taken_ += n;
    if (n < body.size()) ec = http::error::need_buffer;
    return n;
  }

  char* dest_ = nullptr;
  size_t room_ = 0;
  size_t taken_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Connections and requests.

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

// ---------------------------------------------------------------------------------------------
// The queue.

// Receiving threads do the socket work themselves: a thread in plat_http_receive_request with
// nothing pending waits on the queue's epoll set and handles what comes (accepts, reads request
// heads, answers refusals), so that a request reaches the thread that read it without a hand-off
// between threads. A timer thread closes connections that have been idle too long, and stands in
// for the receiving threads while none has waited for a moment.
struct listener_socket {
  explicit listener_socket(int socket) : fd(socket) {}
  ~listener_socket() { ::close(fd); }
  listener_socket(const listener_socket&) = delete;
  listener_socket& operator=(const listener_socket&) = delete;
  const int fd;
};

struct queue_impl {
  queue_impl() = default;
  ~queue_impl() {
    // A queue the program never closed goes at exit, with the table of queues.
    if (timer_thread.joinable()) {
      {
        std::lock_guard lock(m);
        stop_timer = true;
      }
      timer_wake.notify_all();
      timer_thread.join();
    }
    if (epoll_fd >= 0) ::close(epoll_fd);
    if (kick_fd >= 0) ::close(kick_fd);
    if (abort_fd >= 0) ::close(abort_fd);
  }
  queue_impl(const queue_impl&) = delete;
  queue_impl& operator=(const queue_impl&) = delete;

  // The client limits, shortened by the test setting.
  std::chrono::milliseconds request_limit = k_request_limit;
  std::chrono::milliseconds send_stall_limit = k_send_stall_limit;

  std::mutex m;  // everything down to the descriptors
  bool shut_down = false;
  bool stop_timer = false;
  std::condition_variable timer_wake;
  std::deque<std::shared_ptr<request_entry>> pending;
  std::unordered_map<plat_http_request_id, std::shared_ptr<request_entry>> in_flight;
  std::vector<registration> registrations;

  int epoll_fd = -1;  // connections, listening sockets, kick_fd and abort_fd
  int kick_fd = -1;   // readable while a request waits that no receiving thread has seen
  int abort_fd = -1;  // readable once the queue is shut down: wakes receives and body reads
  std::thread timer_thread;

  std::mutex reg_m;  // one change of registrations and listening sockets at a time

  std::atomic<int> polling{0};  // receiving threads waiting on the sockets
  std::atomic<bool> listeners_paused{false};
  std::atomic<steady::rep> last_poll_end{0};

  std::mutex io_m;  // the three maps
  std::map<listen_key, std::shared_ptr<listener_socket>> listeners;
  std::unordered_map<int, std::shared_ptr<listener_socket>> listener_fds;
  std::unordered_map<int, std::shared_ptr<connection>> connections;
};

// Set while a thread handles input inside plat_http_receive_request: a request it finds is its
// own to take, so no other thread needs waking.
thread_local bool t_receiving = false;

std::atomic<plat_http_request_id> g_next_request_id{1};

std::mutex g_queues_mutex;
std::unordered_map<uintptr_t, std::shared_ptr<queue_impl>> g_queues;
uintptr_t g_next_queue = 1;

std::mutex g_init_mutex;
uint32_t g_server_users = 0;
uint32_t g_config_users = 0;

// The test setting that shortens the client limits, when given.
std::optional<std::chrono::milliseconds> test_limit() {
  const char* text = std::getenv(k_test_limit_variable);
  if (text == nullptr || text[0] == '\0') return std::nullopt;
  char* end = nullptr;
  unsigned long value = std::strtoul(text, &end, 10);
  if (*end != '\0' || value == 0 || value > 0xFFFFFFFEul) return std::nullopt;
  return std::chrono::milliseconds(value);
}

// A server keeps a descriptor per client: the process may use as many as the system lets it,
// so that the connection limit, not the descriptor limit, decides who waits.
void raise_descriptor_limit() {
  static std::once_flag once;
  std::call_once(once, [] {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
      limit.rlim_cur = limit.rlim_max;
      setrlimit(RLIMIT_NOFILE, &limit);
    }
  });
}

std::shared_ptr<queue_impl> find_queue(plat_http_queue queue) {
  std::lock_guard lock(g_queues_mutex);
  auto it = g_queues.find(reinterpret_cast<uintptr_t>(queue));
  return it == g_queues.end() ? nullptr : it->second;
}

void kick(queue_impl& q) {
  uint64_t one = 1;
  ssize_t n = ::write(q.kick_fd, &one, sizeof(one));
  (void)n;  // a full counter is still readable
}

// ---------------------------------------------------------------------------------------------
// Writing. Sockets are non-blocking. What the kernel does not take at once is kept in the
// connection's output, up to k_send_buffered_limit, and the I/O threads send it as the client
// reads; a writer whose bytes do not fit waits for room itself. Either way a send that makes no
// progress for the stall limit ends as a gone client.

constexpr size_t k_gather = 16;

// Takes n sent bytes off the front of iov[first...].
void advance(std::vector<iovec>& iov, size_t& first, size_t n) {
  while (n > 0 && first < iov.size()) {
    size_t part = std::min(n, iov[first].iov_len);
    iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + part;
    iov[first].iov_len -= part;
    n -= part;
    if (iov[first].iov_len == 0) first++;
  }
  while (first < iov.size() && iov[first].iov_len == 0) first++;
}

void take_output(connection& c, size_t n) {
  c.out_start += n;
  if (c.out_start == c.out.size()) {
    c.out.clear();
    c.out_start = 0;
  }
}

// Under c.io: sends the kept output, then the pieces, keeping what the kernel does not take.
// 0, or PLAT_ERR_NETNAME_DELETED when the client has gone or stopped reading.
uint32_t write_out(queue_impl& q, connection& c, std::vector<iovec>& pieces) {
  size_t first = 0;
  advance(pieces, first, 0);
  steady::time_point stall_end = steady::now() + q.send_stall_limit;
  for (;;) {
    std::array<iovec, k_gather> gather;
    size_t count = 0;
    if (c.output_left() > 0) gather[count++] = {c.out.data() + c.out_start, c.output_left()};
    for (size_t i = first; i < pieces.size() && count < k_gather; i++)
      if (pieces[i].iov_len > 0) gather[count++] = pieces[i];
    if (count == 0) return 0;
    msghdr msg{};
    msg.msg_iov = gather.data();
    msg.msg_iovlen = count;
    ssize_t n = ::sendmsg(c.fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      size_t sent = static_cast<size_t>(n);
      size_t from_output = std::min(sent, c.output_left());
      take_output(c, from_output);
      advance(pieces, first, sent - from_output);
      c.out_progress = steady::now();
      stall_end = c.out_progress + q.send_stall_limit;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      size_t rest = 0;
      for (size_t i = first; i < pieces.size(); i++) rest += pieces[i].iov_len;
      if (c.output_left() + rest <= k_send_buffered_limit) {
        if (c.output_left() == 0) c.out_progress = steady::now();
        if (c.out_start > 0) {
          c.out.erase(0, c.out_start);
          c.out_start = 0;
        }
        for (size_t i = first; i < pieces.size(); i++)
          c.out.append(static_cast<const char*>(pieces[i].iov_base), pieces[i].iov_len);
        return 0;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(stall_end - steady::now());
      if (left.count() <= 0) return PLAT_ERR_NETNAME_DELETED;
      pollfd p{c.fd, POLLOUT, 0};
      ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
      continue;
    }
    return PLAT_ERR_NETNAME_DELETED;
  }
}

// Under c.io: sends what the kernel takes of the kept output now. false when the client has
// gone.
bool drain_output(connection& c) {
  while (c.output_left() > 0) {
    ssize_t n =
        ::send(c.fd, c.out.data() + c.out_start, c.output_left(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      take_output(c, static_cast<size_t>(n));
      c.out_progress = steady::now();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  return true;
}

// An answer of the server's own: status line, a plain-text body, and the end of the connection.
std::string refusal_text(int status, const char* reason, const char* text) {
  char head[512];
  int n = std::snprintf(head, sizeof(head),
                        "HTTP/1.1 %d %s\r\nContent-Type: text/plain\r\nContent-Length: %zu\r\n"
                        "Connection: close\r\n\r\n%s",
                        status, reason, std::strlen(text), text);
  return n > 0 ? std::string(head, std::min<size_t>(static_cast<size_t>(n), sizeof(head) - 1))
               : std::string();
}

// Small texts of the server's own, sent without waiting: the socket has room for them, and a
// client that does not take them loses nothing.
bool send_small(connection& c, std::string_view text) {
  ssize_t sent = ::send(c.fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  return sent == static_cast<ssize_t>(text.size());
}

// Whether the client has closed its side (or reset the connection). Input still unread counts
// as a live client.
bool client_gone(connection& c) {
  if (c.gone) return true;
  char byte;
  ssize_t n = ::recv(c.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return true;
  return n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

// ---------------------------------------------------------------------------------------------
// Socket events: accepting, reading requests, draining answers, answering what the application
// never sees.

void io_forget(queue_impl& q, const std::shared_ptr<connection>& c) {
  std::lock_guard maps(q.io_m);
  if (c->in_epoll.exchange(false)) {
    ::epoll_ctl(q.epoll_fd, EPOLL_CTL_DEL, c->fd, nullptr);
    auto it = q.connections.find(c->fd);
    if (it != q.connections.end() && it->second == c) q.connections.erase(it);
  }
}

// Closes the connection at once and takes it out of the epoll set.
void drop_connection(queue_impl& q, const std::shared_ptr<connection>& c) {
  c->abort();
  io_forget(q, c);
}

// The client stopped taking the answer: the connection is reset rather than closed, so that the
// bytes it never took are dropped at once instead of waiting in the system for it.
void give_up_sending(queue_impl& q, const std::shared_ptr<connection>& c) {
  linger reset{1, 0};
  ::setsockopt(c->fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
  c->send_failed = true;
  drop_connection(q, c);
}

// Connections stay in the epoll set from accept to close, one-shot: armed for input while they
// wait for a request or linger, for output while kept answer bytes wait for the client, and
// disarmed while the application serves a request.
epoll_event arm_event(const connection& c) {
  epoll_event ev{};
  ev.events = (c.output_left() > 0 ? EPOLLOUT : EPOLLIN | EPOLLRDHUP) | EPOLLONESHOT;
  ev.data.fd = c.fd;
  return ev;
}

void io_arm(queue_impl& q, const std::shared_ptr<connection>& c) {
  epoll_event ev = arm_event(*c);
  if (c->in_epoll) {
    ::epoll_ctl(q.epoll_fd, EPOLL_CTL_MOD, c->fd, &ev);
    return;
  }
  std::lock_guard maps(q.io_m);
  q.connections[c->fd] = c;
  c->in_epoll = true;
  if (::epoll_ctl(q.epoll_fd, EPOLL_CTL_ADD, c->fd, &ev) != 0) {
    c->in_epoll = false;
    c->abort();
    q.connections.erase(c->fd);
  }
}

void io_linger(queue_impl& q, const std::shared_ptr<connection>& c) {
  ::shutdown(c->fd, SHUT_WR);
  c->state = phase::lingering;
  c->waiting.reset();
  c->out.clear();
  c->out_start = 0;
  c->deadline = steady::now() + k_linger_limit;
  io_arm(q, c);
}

// An answer of the server's own, after which the connection closes.
void io_refuse(queue_impl& q, const std::shared_ptr<connection>& c, int status, const char* reason,
               const char* text) {
  send_small(*c, refusal_text(status, reason, text));
  io_linger(q, c);
}

struct match_result {
  int status = 0;  // 0 matched, else 400 (host) or 404 (path)
  const registration* reg = nullptr;
};

// Host header to host and port: "name", "name:port", "1.2.3.4:port", "[v6]:port".
bool split_host(std::string_view value, std::string_view& host, uint16_t& port) {
  return plat_url_split_authority(value, 80, host, port, nullptr);
}

bool same_host(std::string_view a, std::string_view b) {
  int fa = 0, fb = 0;
  unsigned char xa[16], xb[16];
  if (plat_url_host_address(a, &fa, xa) && plat_url_host_address(b, &fb, xb))
    return fa == fb && std::memcmp(xa, xb, fa == AF_INET ? 4 : 16) == 0;
  return iequals(a, b);
}

bool path_matches(std::string_view prefix_path, std::string_view path) {
  if (istarts_with(path, prefix_path)) return true;
  // "/marlune" reaches the prefix "/marlune/", as the original server routes it.
  return prefix_path.size() == path.size() + 1 && prefix_path.back() == '/' &&
         istarts_with(prefix_path, path);
}

// The longest matching prefix among "+" and explicit hosts wins; "*" takes what none took.
match_result match_prefix(const std::vector<registration>& regs, uint16_t local_port,
                          std::string_view host, uint16_t host_port, std::string_view path) {
  match_result result;
  result.status = 400;
  const registration* best = nullptr;
  const registration* weak = nullptr;
  for (const auto& r : regs) {
    if (r.parts.port != local_port) continue;
    bool weak_host = r.parts.host == "*";
    bool host_ok = weak_host || r.parts.host == "+" ||
                   (host_port == r.parts.port && same_host(host, r.parts.host));
    if (!host_ok) continue;
    if (result.status == 400) result.status = 404;
    if (!path_matches(r.parts.path, path)) continue;
    const registration*& slot = weak_host ? weak : best;
    if (slot == nullptr || r.parts.path.size() > slot->parts.path.size()) slot = &r;
  }
  result.reg = best != nullptr ? best : weak;
  if (result.reg != nullptr) result.status = 0;
  return result;
}

std::string address_host_text(const sockaddr_storage& a) {
  char text[INET6_ADDRSTRLEN + 2] = "";
  if (a.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(a).sin_addr, text, sizeof(text));
    return text;
  }
  inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(a).sin6_addr, text + 1,
            sizeof(text) - 2);
  text[0] = '[';
  return std::string(text) + "]";
}

// The request is whole (head and any small body): it waits for the application.
void io_queue(queue_impl& q, const std::shared_ptr<connection>& c,
              std::shared_ptr<request_entry> e) {
  {
    std::lock_guard lock(q.m);
    if (q.shut_down) return drop_connection(q, c);
    e->id = g_next_request_id.fetch_add(1);
    e->body_done = c->parser->is_done();
    c->state = phase::handed_over;
    c->request_begun = false;
    q.pending.push_back(std::move(e));
  }
  if (!t_receiving) kick(q);
}

// A complete request head has been parsed: check it and find its prefix, or answer it.
void io_head_done(queue_impl& q, const std::shared_ptr<connection>& c) {
  request_parser& p = *c->parser;
  auto e = std::make_shared<request_entry>();
  e->conn = c;
  e->verb_text = p.method;
  switch (p.verb_code) {
    case http::verb::get:
      e->verb = plat_http_verb::get;
      break;
    case http::verb::post:
      e->verb = plat_http_verb::post;
      break;
    case http::verb::options:
      e->verb = plat_http_verb::options;
      break;
    default:
      e->verb = plat_http_verb::other;
      break;
  }
  e->major = static_cast<uint16_t>(p.version / 10);
  e->minor = static_cast<uint16_t>(p.version % 10);
  e->raw_url = p.target;

  int hosts = 0;
  for (auto& [name, value] : p.fields) {
    size_t k = 0;
    while (k < std::size(k_known) && !iequals(name, k_known[k])) k++;
    if (k == std::size(k_known)) {
      e->unknown.emplace_back(std::move(name), std::move(value));
      continue;
    }
    if (k == static_cast<size_t>(plat_http_header::host)) hosts++;
    // Repeated headers are one list, as HTTP defines them.
    if (e->known[k])
      e->known[k]->append(", ").append(value);
    else
      e->known[k] = std::move(value);
  }
  p.fields.clear();
  // Beast accepts repeated equal lengths ("5, 5"); the application gets the one number.
  constexpr size_t k_length = static_cast<size_t>(plat_http_header::content_length);
  if (auto length = p.content_length(); length && e->known[k_length])
    e->known[k_length] = std::to_string(*length);

  c->http10 = p.version == 10;
  c->keep_alive = p.keep_alive();
  c->expect_continue = false;
  c->continue_sent = false;
  for (const auto& [name, value] : e->unknown)
    if (iequals(name, "Expect") && iequals(value, "100-continue") && p.version >= 11)
      c->expect_continue = true;

  // A transfer coding we cannot take apart leaves no way to tell where the body ends.
  if (const auto& te = e->known[static_cast<size_t>(plat_http_header::transfer_encoding)];
      te && !p.chunked() && !iequals(*te, "identity"))
    return io_refuse(q, c, 501, "Not Implemented", "Not Implemented");

  request_target target;
  if (!split_request_target(p.target, target))
    return io_refuse(q, c, 400, "Bad Request", "Bad Request - Invalid URL");
  e->path = std::move(target.path);
  e->query = std::move(target.query);

  std::string_view host;
  uint16_t host_port = 80;
  std::string local_host;
  if (!target.authority.empty()) {
    if (!split_host(target.authority, host, host_port))
      return io_refuse(q, c, 400, "Bad Request", "Bad Request - Invalid Hostname");
  } else if (const auto& h = e->known[static_cast<size_t>(plat_http_header::host)]; h) {
    if (hosts != 1 || !split_host(*h, host, host_port))
      return io_refuse(q, c, 400, "Bad Request", "Bad Request - Invalid Hostname");
  } else if (c->http10) {
    // HTTP/1.0 may leave Host out: the address the client connected to stands for it.
    local_host = address_host_text(c->local);
    host = local_host;
    host_port = c->local_port;
  } else {
    return io_refuse(q, c, 400, "Bad Request", "Bad Request - Invalid Hostname");
  }

  int refusal = 0;
  {
    std::lock_guard lock(q.m);
    if (q.shut_down) return drop_connection(q, c);
    match_result found = match_prefix(q.registrations, c->local_port, host, host_port, e->path);
    refusal = found.status;
    if (found.status == 0) e->prefix = found.reg->prefix;
  }
  if (refusal == 404) return io_refuse(q, c, 404, "Not Found", "Not Found");
  if (refusal != 0) return io_refuse(q, c, 400, "Bad Request", "Bad Request - Invalid Hostname");
  e->deadline = c->request_start + q.request_limit;
  // A small body of known length is read whole before the request is queued, so that the
  // thread that reads a body never waits on a slow client while others wait for it; a client
  // that waits to be told to go on is told so now.
  auto length = p.content_length();
  if (length && *length <= k_body_buffered_limit && !p.is_done() &&
      c->unparsed().size() < *length) {
    if (c->expect_continue) {
      c->continue_sent = true;
      if (!send_small(*c, "HTTP/1.1 100 Continue\r\n\r\n")) return drop_connection(q, c);
    }
    c->waiting = std::move(e);
    return;
  }
  io_queue(q, c, std::move(e));
}

// Under c->io: the client left while its request waited for the rest of its body. The waiting
// request and its connection hold each other, so the request is let go here, or neither would
// ever be freed.
void io_abandon_waiting(queue_impl& q, const std::shared_ptr<connection>& c) {
  c->waiting.reset();
  io_forget(q, c);
}

// Parses what the connection has read so far.
void io_parse(queue_impl& q, const std::shared_ptr<connection>& c) {
  if (c->waiting) {
    // The head is in; the rest of a small body was still to come.
    auto length = c->parser->content_length();
    if (c->unparsed().size() >= length.value_or(0)) {
      std::shared_ptr<request_entry> e = std::move(c->waiting);
      return io_queue(q, c, std::move(e));
    }
    if (c->eof) io_abandon_waiting(q, c);  // the client left before its body was whole
    return;
  }
  if (c->unparsed().empty()) {
    if (c->eof) io_forget(q, c);
    return;
  }
  if (!c->parser) c->parser = std::make_unique<request_parser>();
  boost::beast::error_code ec;
  std::string_view data = c->unparsed();
  size_t used = c->parser->put(boost::asio::const_buffer(data.data(), data.size()), ec);
  c->consume(used);
  if (ec == http::error::need_more) {
    if (c->eof) io_forget(q, c);  // the client left in the middle of a request head
    return;
  }
  if (ec == http::error::header_limit)
    return io_refuse(q, c, 400, "Bad Request", "Bad Request - Request Too Long");
  if (ec) return io_refuse(q, c, 400, "Bad Request", "Bad Request");
  if (!c->parser->is_header_done()) return;
  c->parser->eager(true);
  io_head_done(q, c);
  if (c->waiting && c->eof) io_abandon_waiting(q, c);
}

// Under c->io, for a connection waiting for a request (or lingering): reads what has come.
void io_read(queue_impl& q, const std::shared_ptr<connection>& c) {
  char chunk[k_read_chunk];
  for (int round = 0; round < 8; round++) {
    ssize_t n = ::recv(c->fd, chunk, sizeof(chunk), 0);
    if (n > 0) {
      if (c->state == phase::lingering) continue;
      if (!c->request_begun) {
        c->request_begun = true;
        c->request_start = steady::now();
      }
      c->buffer.append(chunk, static_cast<size_t>(n));
      if (c->unparsed().size() > k_header_limit + k_body_buffered_limit + k_read_chunk) break;
      // A short read took what there was; anything later raises a new event once re-armed.
      if (static_cast<size_t>(n) < sizeof(chunk)) break;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    // End of input or an error.
    if (c->state == phase::lingering || n < 0) {
      io_forget(q, c);
      return;
    }
    c->eof = true;
    break;
  }
  if (c->state == phase::reading) io_parse(q, c);
  // Still waiting for input (a head or body not yet complete, or lingering): wait for more.
  if (c->in_epoll && (c->state == phase::reading || c->state == phase::lingering)) io_arm(q, c);
}

// Under c->io: the connection is ready for the next request, or closes after its answer.
void io_next_request(queue_impl& q, const std::shared_ptr<connection>& c, bool keep) {
  if (c->gone) return io_forget(q, c);
  bool shut_down;
  {
    std::lock_guard lock(q.m);
    shut_down = q.shut_down;
  }
  if (!keep || shut_down) return io_linger(q, c);
  c->state = phase::reading;
  c->parser.reset();
  c->idle_since = steady::now();
  // A request the client sent before this answer is parsed here, as just begun; otherwise the
  // connection waits for input again.
  c->request_begun = !c->unparsed().empty();
  c->request_start = c->idle_since;
  io_parse(q, c);
  if (c->in_epoll && (c->state == phase::reading || c->state == phase::lingering)) io_arm(q, c);
}

// Under c->io, for a connection with kept answer bytes: sends what the client takes now.
void io_write(queue_impl& q, const std::shared_ptr<connection>& c) {
  if (!drain_output(*c)) return give_up_sending(q, c);
  if (c->output_left() > 0) return io_arm(q, c);
  if (c->state == phase::draining) io_next_request(q, c, !c->close_after_drain);
}

void io_event(queue_impl& q, const std::shared_ptr<connection>& c) {
  std::lock_guard io(c->io);
  if (!c->in_epoll) return;
  if (c->output_left() > 0) return io_write(q, c);
  if (c->state == phase::reading || c->state == phase::lingering) io_read(q, c);
}

void set_listener_events(queue_impl& q, uint32_t events) {
  std::lock_guard maps(q.io_m);
  for (auto& [fd, l] : q.listener_fds) {
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = fd;
    ::epoll_ctl(q.epoll_fd, EPOLL_CTL_MOD, fd, &ev);
  }
}

void pause_listeners(queue_impl& q) {
  if (!q.listeners_paused.exchange(true)) set_listener_events(q, 0);
}

void resume_listeners(queue_impl& q) {
  if (q.listeners_paused.exchange(false)) set_listener_events(q, EPOLLIN);
}

// Whether the client has sent something the server has not read yet.
bool input_pending(const connection& c) {
  char byte;
  return ::recv(c.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

// Closes the connection that has waited longest for a request (none in progress, nothing being
// sent, nothing sent by the client and not yet read), to make room for a new one. false when
// there is none.
bool close_idle_longest(queue_impl& q) {
  std::vector<std::shared_ptr<connection>> busy;  // found to have input after all
  for (int attempt = 0; attempt < 8; attempt++) {
    std::shared_ptr<connection> oldest;
    {
      std::lock_guard maps(q.io_m);
      for (auto& [fd, c] : q.connections) {
        // One that is locked this moment is not idle.
        std::unique_lock io(c->io, std::try_to_lock);
        if (io && c->idle() && (!oldest || c->idle_since < oldest->idle_since) &&
            std::find(busy.begin(), busy.end(), c) == busy.end())
          oldest = c;
      }
    }
    if (!oldest) return false;
    std::lock_guard io(oldest->io);
    if (!oldest->in_epoll || !oldest->idle()) continue;  // it took up a request meanwhile
    if (input_pending(*oldest)) {
      busy.push_back(oldest);
      continue;
    }
    drop_connection(q, oldest);
    return true;
  }
  return false;
}

void io_accept(queue_impl& q, int listen_fd) {
  int evicted_for_descriptors = 0;
  for (;;) {
    sockaddr_storage remote{};
    socklen_t len = sizeof(remote);
    int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&remote), &len,
                       SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors: an idle connection makes room for the new client. Without one,
        // the pending connection stays ready, so waiting threads would only spin on it: stop
        // watching the listening sockets until the timer thread looks again.
        if ((errno == EMFILE || errno == ENFILE) && evicted_for_descriptors++ < 4 &&
            close_idle_longest(q))
          continue;
        pause_listeners(q);
      }
      return;
    }
    size_t open;
    {
      std::lock_guard maps(q.io_m);
      open = q.connections.size();
    }
    // At the limit the connection idle longest goes; with none idle the new one is refused.
    if (open >= k_max_connections && !close_idle_longest(q)) {
      ::close(fd);
      continue;
    }
    auto c = std::make_shared<connection>(fd);
    c->remote = remote;
    len = sizeof(c->local);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&c->local), &len);
    c->local_port =
        ntohs(c->local.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(c->local).sin6_port
                                             : reinterpret_cast<sockaddr_in&>(c->local).sin_port);
    // Small pieces (the pulse stream's chunks) must leave at once.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    // A fixed send buffer: plenty for the local clients this server has, and a client that
    // stops reading pins no more of the system's memory than this.
    int send_buffer = k_socket_send_buffer;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof(send_buffer));
    c->idle_since = steady::now();
    std::lock_guard io(c->io);
    io_arm(q, c);
  }
}

// Ends what has run out of time: an idle connection, a request not whole in time (answered
// 408), a linger, a send the client has not taken anything of for the stall limit.
void io_expire(queue_impl& q) {
  std::vector<std::shared_ptr<connection>> all;
  {
    std::lock_guard maps(q.io_m);
    all.reserve(q.connections.size());
    for (auto& [fd, c] : q.connections) all.push_back(c);
  }
  for (auto& c : all) {
    // One that is busy this moment is looked at next time.
    std::unique_lock io(c->io, std::try_to_lock);
    if (!io || !c->in_epoll) continue;
    steady::time_point now = steady::now();
    if (c->output_left() > 0) {
      if (now - c->out_progress >= q.send_stall_limit) give_up_sending(q, c);
      continue;
    }
    switch (c->state) {
      case phase::reading:
        if (c->request_begun && now - c->request_start >= q.request_limit)
          io_refuse(q, c, 408, "Request Timeout", "Request Timeout");
        else if (!c->request_begun && now - c->idle_since >= k_idle_limit)
          drop_connection(q, c);
        break;
      case phase::lingering:
        if (now >= c->deadline) drop_connection(q, c);
        break;
      case phase::handed_over:
      case phase::draining:
        break;
    }
  }
}

// Waits up to timeout_ms for one event on the queue's sockets and handles it. False when the
// event was for the receiving threads alone (a kick) and the caller is not one of them.
bool poll_once(queue_impl& q, int timeout_ms) {
  epoll_event ev;
  int n = ::epoll_wait(q.epoll_fd, &ev, 1, timeout_ms);
  if (n != 1) return true;
  int fd = ev.data.fd;
  if (fd == q.abort_fd) return false;
  if (fd == q.kick_fd) {
    if (!t_receiving) return false;
    uint64_t count;
    ssize_t r = ::read(q.kick_fd, &count, sizeof(count));
    (void)r;
    return true;
  }
  std::shared_ptr<listener_socket> listener;
  std::shared_ptr<connection> c;
  {
    std::lock_guard maps(q.io_m);
    if (auto l = q.listener_fds.find(fd); l != q.listener_fds.end())
      listener = l->second;
    else if (auto it = q.connections.find(fd); it != q.connections.end())
      c = it->second;
  }
  if (listener) io_accept(q, listener->fd);
  if (c) io_event(q, c);
  return true;
}

// A receiving thread waits on the sockets; the count and the time let the timer thread see
// that none has for a while.
void receiving_poll(queue_impl& q) {
  q.polling++;
  t_receiving = true;
  poll_once(q, -1);
  t_receiving = false;
  q.last_poll_end = steady::now().time_since_epoch().count();
  q.polling--;
}

// The timer thread closes idle connections and, while no thread has received for a moment (the
// application is busy elsewhere), handles the sockets itself: refusals are answered and
// requests queued as usual. Requests it queues wake a receiving thread through the kick.
void timer_loop(queue_impl& q) {
  // Once a second, or more often when a test has shortened the limits.
  const auto period = std::clamp(std::min(q.request_limit, q.send_stall_limit) / 4,
                                 std::chrono::milliseconds(20), std::chrono::milliseconds(1000));
  steady::time_point next_expiry = steady::now() + period;
  std::unique_lock lock(q.m);
  while (!q.stop_timer) {
    q.timer_wake.wait_for(lock, k_stand_in_after);
    bool stand_in = !q.shut_down;
    lock.unlock();
    auto quiet_since = steady::time_point(steady::duration(q.last_poll_end.load()));
    while (stand_in && q.polling == 0 && steady::now() - quiet_since >= k_stand_in_after &&
           steady::now() < next_expiry) {
      if (!poll_once(q, static_cast<int>(k_stand_in_after.count()))) break;
    }
    if (steady::now() >= next_expiry) {
      io_expire(q);
      resume_listeners(q);
      next_expiry = steady::now() + period;
    }
    lock.lock();
  }
}

// ---------------------------------------------------------------------------------------------
// Listening sockets.

std::vector<listen_want> wanted_listeners(const std::vector<registration>& regs) {
  std::map<listen_key, bool> wanted;  // key -> optional
  auto want = [&](int family, const unsigned char* address, uint16_t port, bool optional) {
    listen_key k;
    k.family = family;
    if (address != nullptr) std::memcpy(k.address.data(), address, family == AF_INET ? 4 : 16);
    k.port = port;
    auto [it, added] = wanted.emplace(k, optional);
    if (!added) it->second = it->second && optional;
  };
  const unsigned char any[16] = {};
  unsigned char loop4[4] = {127, 0, 0, 1};
  unsigned char loop6[16] = {};
  loop6[15] = 1;
  for (const auto& r : regs) {
    int family = 0;
    unsigned char address[16];
    uint16_t port = r.parts.port;
    if (plat_url_host_address(r.parts.host, &family, address)) {
      want(family, address, port, false);
    } else if (iequals(r.parts.host, "localhost")) {
      want(AF_INET, loop4, port, false);
      want(AF_INET6, loop6, port, true);
    } else {
      want(AF_INET, any, port, false);
      want(AF_INET6, any, port, true);
    }
  }
  // A wildcard address already takes every connection to its port and family.
  std::vector<listen_want> result;
  for (const auto& [k, optional] : wanted) {
    listen_key wild = k;
    wild.address = {};
    if (k != wild && wanted.count(wild) != 0) continue;
    result.push_back({k, optional});
  }
  return result;
}

uint32_t open_listener(queue_impl& q, const listen_want& w) {
  int fd = ::socket(w.key.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    if (w.optional && errno == EAFNOSUPPORT) return 0;
    return plat_error_from_errno(errno);
  }
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_storage addr{};
  socklen_t len;
  if (w.key.family == AF_INET6) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
    auto& a = reinterpret_cast<sockaddr_in6&>(addr);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(w.key.port);
    std::memcpy(&a.sin6_addr, w.key.address.data(), 16);
    len = sizeof(a);
  } else {
    auto& a = reinterpret_cast<sockaddr_in&>(addr);
    a.sin_family = AF_INET;
    a.sin_port = htons(w.key.port);
    std::memcpy(&a.sin_addr, w.key.address.data(), 4);
    len = sizeof(a);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::close(fd);
    if (w.optional && (err == EADDRNOTAVAIL || err == EAFNOSUPPORT)) return 0;
    return err == EADDRINUSE ? PLAT_ERR_SHARING_VIOLATION : plat_error_from_errno(err);
  }
  auto l = std::make_shared<listener_socket>(fd);
  std::lock_guard maps(q.io_m);
  q.listeners[w.key] = l;
  q.listener_fds[fd] = l;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = fd;
  if (::epoll_ctl(q.epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0) {
    uint32_t rc = plat_error_from_errno(errno);
    q.listeners.erase(w.key);
    q.listener_fds.erase(fd);
    return rc;
  }
  return 0;
}

// With io_m held. The descriptor closes with the last reference, so a thread about to accept on
// it never accepts on a reused number.
void close_listener(queue_impl& q,
                    std::map<listen_key, std::shared_ptr<listener_socket>>::iterator it) {
  ::epoll_ctl(q.epoll_fd, EPOLL_CTL_DEL, it->second->fd, nullptr);
  q.listener_fds.erase(it->second->fd);
  q.listeners.erase(it);
}

// With reg_m held: makes the listening sockets those the registrations need. Sockets no longer
// needed close first, so that a wildcard can take the port of the addresses it replaces.
uint32_t reconcile(queue_impl& q) {
  std::vector<listen_want> wanted;
  {
    std::lock_guard lock(q.m);
    wanted = wanted_listeners(q.registrations);
  }
  std::vector<listen_want> missing;
  {
    std::lock_guard maps(q.io_m);
    for (auto it = q.listeners.begin(); it != q.listeners.end();) {
      bool keep = false;
      for (const auto& w : wanted) keep = keep || w.key == it->first;
      auto next = std::next(it);
      if (!keep) close_listener(q, it);
      it = next;
    }
    for (const auto& w : wanted)
      if (q.listeners.count(w.key) == 0) missing.push_back(w);
  }
  for (const auto& w : missing)
    if (uint32_t rc = open_listener(q, w); rc != 0) return rc;
  return 0;
}

// ---------------------------------------------------------------------------------------------
// The request record in the caller's buffer: measured and written by the same walk.

class record_writer {
 public:
  record_writer(char* base, size_t first_free) : base_(base), pos_(first_free) {}
  const char* text(std::string_view s) {
    const char* at = nullptr;
    if (base_ != nullptr) {
      std::memcpy(base_ + pos_, s.data(), s.size());
      base_[pos_ + s.size()] = '\0';
      at = base_ + pos_;
    }
    pos_ += s.size() + 1;
    return at;
  }
  size_t size() const { return pos_; }

 private:
  char* base_;
  size_t pos_;
};

size_t write_record(const request_entry& e, void* buffer) {
  size_t head = sizeof(plat_http_request) + e.unknown.size() * sizeof(plat_http_unknown_header);
  char* base = static_cast<char*>(buffer);
  record_writer w(base, head);
  plat_http_request scratch{};
  plat_http_request& r = base != nullptr ? *reinterpret_cast<plat_http_request*>(base) : scratch;
  auto* unknown =
      base != nullptr
          ? reinterpret_cast<plat_http_unknown_header*>(base + sizeof(plat_http_request))
          : nullptr;
  r = plat_http_request{};
  r.request_id = e.id;
  r.verb = e.verb;
  r.verb_text = w.text(e.verb_text);
  r.version_major = e.major;
  r.version_minor = e.minor;
  r.path = w.text(e.path);
  r.path_length = static_cast<uint32_t>(e.path.size());
  r.query = w.text(e.query);
  r.query_length = static_cast<uint32_t>(e.query.size());
  r.raw_url = w.text(e.raw_url);
  r.raw_url_length = static_cast<uint32_t>(e.raw_url.size());
  for (size_t k = 0; k < std::size(e.known); k++) {
    if (!e.known[k]) continue;
    r.known[k].value = w.text(*e.known[k]);
    r.known[k].length = static_cast<uint32_t>(e.known[k]->size());
  }
  for (size_t i = 0; i < e.unknown.size(); i++) {
    plat_http_unknown_header h{};
    h.name = w.text(e.unknown[i].first);
    h.name_length = static_cast<uint32_t>(e.unknown[i].first.size());
    h.value = w.text(e.unknown[i].second);
    h.value_length = static_cast<uint32_t>(e.unknown[i].second.size());
    if (unknown != nullptr) unknown[i] = h;
  }
  r.unknown = unknown;
  r.unknown_count = static_cast<uint32_t>(e.unknown.size());
  r.prefix = w.text(e.prefix);
  r.remote_address = e.conn->remote;
  r.local_address = e.conn->local;
  return w.size();
}

// ---------------------------------------------------------------------------------------------
// Serving threads.

std::shared_ptr<request_entry> find_in_flight(queue_impl& q, plat_http_request_id id) {
  std::lock_guard lock(q.m);
  auto it = q.in_flight.find(id);
  return it == q.in_flight.end() ? nullptr : it->second;
}

void forget_request(queue_impl& q, plat_http_request_id id) {
  std::lock_guard lock(q.m);
  q.in_flight.erase(id);
}

// Reads more input for a body into the connection's buffer. 0, or the error that ends the read:
// PLAT_ERR_TIMEOUT once the request's time is up.
uint32_t read_body_input(queue_impl& q, connection& c, steady::time_point give_up) {
  for (;;) {
    char chunk[k_read_chunk];
    ssize_t n = ::recv(c.fd, chunk, sizeof(chunk), MSG_DONTWAIT);
    if (n > 0) {
      c.buffer.append(chunk, static_cast<size_t>(n));
      return 0;
    }
    if (n == 0) return PLAT_ERR_NETNAME_DELETED;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return PLAT_ERR_NETNAME_DELETED;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - steady::now());
    if (left.count() <= 0) return PLAT_ERR_TIMEOUT;
    pollfd p[2] = {{c.fd, POLLIN, 0}, {q.abort_fd, POLLIN, 0}};
    ::poll(p, 2, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    if (p[1].revents & POLLIN) return PLAT_ERR_OPERATION_ABORTED;
  }
}

bool token_char(char ch) {
  if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9')) return true;
  return std::strchr("!#$%&'*+-.^_`|~", ch) != nullptr && ch != '\0';
}

// Header values and the reason phrase may not hold CR, LF or NUL: they would end the line and
// let text in the value become headers of its own.
bool field_text(std::string_view text) {
  for (char ch : text)
    if (ch == '\r' || ch == '\n' || ch == '\0') return false;
  return true;
}

bool valid_head(const plat_http_response& r) {
  if (r.status < 100 || r.status > 999 || !field_text(r.reason)) return false;
  for (const auto& h : r.headers) {
    if (h.name.empty() || !field_text(h.value)) return false;
    for (char ch : h.name)
      if (!token_char(ch)) return false;
  }
  return true;
}

bool has_header(const plat_http_response& r, std::string_view name) {
  for (const auto& h : r.headers)
    if (iequals(h.name, name)) return true;
  return false;
}

uint32_t send_pieces(queue_impl& q, plat_http_request_id id, uint32_t flags,
                     const plat_http_response* head, std::span<const std::string_view> pieces,
                     uint32_t* bytes_sent) {
  if (bytes_sent != nullptr) *bytes_sent = 0;
  if (head != nullptr && !valid_head(*head)) return PLAT_ERR_INVALID_PARAMETER;
  std::shared_ptr<request_entry> e = find_in_flight(q, id);
  if (!e) return PLAT_ERR_CONNECTION_INVALID;
  connection& c = *e->conn;
  std::lock_guard io(c.io);
  if ((head != nullptr) == e->response_started) return PLAT_ERR_INVALID_PARAMETER;
  if (c.gone) {
    forget_request(q, id);
    return c.send_failed ? PLAT_ERR_NETNAME_DELETED : PLAT_ERR_CONNECTION_INVALID;
  }
  if (client_gone(c)) {
    drop_connection(q, e->conn);
    forget_request(q, id);
    return PLAT_ERR_NETNAME_DELETED;
  }

  bool last = (flags & PLAT_HTTP_SEND_MORE_DATA) == 0;
  if (flags & PLAT_HTTP_SEND_DISCONNECT) e->close_after = true;
  std::string head_text;
  if (head != nullptr) {
    e->response_started = true;
    bool shut_down;
    {
      std::lock_guard lock(q.m);
      shut_down = q.shut_down;
    }
    bool no_body = head->status < 200 || head->status == 204 || head->status == 304;
    bool framed =
        no_body || has_header(*head, "Content-Length") || has_header(*head, "Transfer-Encoding");
    // Without framing the end of the connection is the end of the body. Unread body input
    // cannot be told apart from the next request.
    if (!c.keep_alive || !framed || shut_down || (last && !e->body_done)) e->close_after = true;
    char status_line[64];
    std::snprintf(status_line, sizeof(status_line), "HTTP/1.1 %03u ",
                  static_cast<unsigned>(head->status));
    head_text.append(status_line).append(head->reason).append("\r\n");
    for (const auto& h : head->headers)
      head_text.append(h.name).append(": ").append(h.value).append("\r\n");
    if (!has_header(*head, "Connection")) {
      if (e->close_after)
        head_text.append("Connection: close\r\n");
      else if (c.http10)
        head_text.append("Connection: keep-alive\r\n");
    }
    head_text.append("\r\n");
  }
  if (last && !e->body_done) e->close_after = true;

  std::vector<iovec> iov;
  iov.reserve(pieces.size() + 1);
  size_t total = head_text.size();
  if (!head_text.empty()) iov.push_back({head_text.data(), head_text.size()});
  for (std::string_view piece : pieces) {
    iov.push_back({const_cast<char*>(piece.data()), piece.size()});
    total += piece.size();
  }
  uint32_t rc = write_out(q, c, iov);
  if (rc != 0) {
    give_up_sending(q, e->conn);
    forget_request(q, id);
    return rc;
  }
  if (bytes_sent != nullptr)
    *bytes_sent = static_cast<uint32_t>(std::min<size_t>(total, UINT32_MAX));
  if (last) {
    // The connection reads its next request only once the kernel has taken the whole answer.
    forget_request(q, id);
    if (c.output_left() > 0) {
      c.state = phase::draining;
      c.close_after_drain = e->close_after;
      io_arm(q, e->conn);
    } else {
      io_next_request(q, e->conn, !e->close_after);
    }
  } else if (c.output_left() > 0) {
    // The I/O threads send the rest while the application makes its next piece.
    io_arm(q, e->conn);
  }
  return 0;
}

}  // namespace

// -----------------------------------------------------------------------------------------------

uint32_t plat_http_initialise(uint32_t flags) {
  if (flags == 0 || (flags & ~(PLAT_HTTP_INITIALISE_SERVER | PLAT_HTTP_INITIALISE_CONFIG)) != 0)
    return PLAT_ERR_INVALID_PARAMETER;
  std::lock_guard lock(g_init_mutex);
  if (flags & PLAT_HTTP_INITIALISE_SERVER) g_server_users++;
  if (flags & PLAT_HTTP_INITIALISE_CONFIG) g_config_users++;
  return 0;
}

uint32_t plat_http_terminate(uint32_t flags) {
  if (flags == 0 || (flags & ~(PLAT_HTTP_INITIALISE_SERVER | PLAT_HTTP_INITIALISE_CONFIG)) != 0)
    return PLAT_ERR_INVALID_PARAMETER;
  std::lock_guard lock(g_init_mutex);
  if (((flags & PLAT_HTTP_INITIALISE_SERVER) && g_server_users == 0) ||
      ((flags & PLAT_HTTP_INITIALISE_CONFIG) && g_config_users == 0))
    return PLAT_ERR_INVALID_PARAMETER;
  if (flags & PLAT_HTTP_INITIALISE_SERVER) g_server_users--;
  if (flags & PLAT_HTTP_INITIALISE_CONFIG) g_config_users--;
  return 0;
}

uint32_t plat_http_create_queue(plat_http_queue* queue) {
  if (queue == nullptr) return PLAT_ERR_INVALID_PARAMETER;
  *queue = nullptr;
  {
    std::lock_guard lock(g_init_mutex);
    if (g_server_users == 0) return PLAT_ERR_DLL_INIT_FAILED;
  }
  raise_descriptor_limit();
  auto q = std::make_shared<queue_impl>();
  if (auto cap = test_limit(); cap) {
    q->request_limit = std::min(q->request_limit, *cap);
    q->send_stall_limit = std::min(q->send_stall_limit, *cap);
  }
  q->epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  q->kick_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  q->abort_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (q->epoll_fd < 0 || q->kick_fd < 0 || q->abort_fd < 0) return plat_error_from_errno(errno);
  for (int fd : {q->kick_fd, q->abort_fd}) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    if (::epoll_ctl(q->epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0) return plat_error_from_errno(errno);
  }
  try {
    q->timer_thread = std::thread([raw = q.get()] { timer_loop(*raw); });
  } catch (const std::system_error&) {
    return PLAT_ERR_NO_SYSTEM_RESOURCES;
  }
  std::lock_guard lock(g_queues_mutex);
  uintptr_t id = g_next_queue++;
  g_queues[id] = q;
  *queue = reinterpret_cast<plat_http_queue>(id);
  return 0;
}

uint32_t plat_http_shutdown_queue(plat_http_queue queue) {
  std::shared_ptr<queue_impl> q = find_queue(queue);
  if (!q) return PLAT_ERR_INVALID_HANDLE;
  std::deque<std::shared_ptr<request_entry>> dropped;
  {
    std::lock_guard lock(q->m);
    if (q->shut_down) return 0;
    q->shut_down = true;
    dropped.swap(q->pending);
  }
  // Stays readable: every waiting and later receive sees it.
  uint64_t one = 1;
  ssize_t n = ::write(q->abort_fd, &one, sizeof(one));
  (void)n;
  for (auto& e : dropped) drop_connection(*q, e->conn);
  // Stop listening; connections waiting for a request head close, those being answered close
  // once their answer is out.
  std::vector<std::shared_ptr<connection>> idle;
  {
    std::lock_guard reg(q->reg_m);
    std::lock_guard maps(q->io_m);
    while (!q->listeners.empty()) close_listener(*q, q->listeners.begin());
    for (auto& [fd, c] : q->connections) {
      std::unique_lock io(c->io, std::try_to_lock);
      if (io && c->state == phase::reading) {
        c->waiting.reset();  // it and the connection hold each other
        idle.push_back(c);
      }
    }
  }
  for (auto& c : idle) drop_connection(*q, c);
  return 0;
}

uint32_t plat_http_close_queue(plat_http_queue queue) {
  std::shared_ptr<queue_impl> q = find_queue(queue);
  if (!q) return PLAT_ERR_INVALID_HANDLE;
  plat_http_shutdown_queue(queue);
  {
    std::lock_guard lock(g_queues_mutex);
    g_queues.erase(reinterpret_cast<uintptr_t>(queue));
  }
  {
    std::lock_guard lock(q->m);
    q->stop_timer = true;
  }
  q->timer_wake.notify_all();
  if (q->timer_thread.joinable()) q->timer_thread.join();
  std::vector<std::shared_ptr<connection>> open;
  {
    std::lock_guard lock(q->m);
    for (auto& [id, e] : q->in_flight) open.push_back(e->conn);
    q->in_flight.clear();
    q->registrations.clear();
  }
  {
    std::lock_guard maps(q->io_m);
    for (auto& [fd, c] : q->connections) open.push_back(c);
  }
  // Wakes a thread blocked in a send to one of them.
  for (auto& c : open) {
    drop_connection(*q, c);
    std::lock_guard io(c->io);
    c->waiting.reset();  // a request still waiting for its body holds the connection
  }
  return 0;
}

uint32_t plat_http_add_url(plat_http_queue queue, const char* prefix) {
  std::shared_ptr<queue_impl> q = find_queue(queue);
  if (!q) return PLAT_ERR_INVALID_HANDLE;
  if (prefix == nullptr) return PLAT_ERR_INVALID_PARAMETER;
  registration r;
  r.prefix = prefix;
  char error[512];
  if (plat_url_prefix_check(r.prefix, r.parts, error, sizeof(error)) != 0)
    return PLAT_ERR_INVALID_PARAMETER;
  if (r.parts.scheme == plat_url_scheme::https) {
    char text[640];
    std::snprintf(text, sizeof(text),
                  "http server: %s cannot be served: https needs TLS, which this server does not "
                  "provide\n",
                  prefix);
    plat_debug_output(text);
    return PLAT_ERR_NOT_SUPPORTED;
  }
  std::lock_guard reg(q->reg_m);
  {
    std::lock_guard lock(q->m);
    if (q->shut_down) return PLAT_ERR_OPERATION_ABORTED;
    for (const auto& existing : q->registrations)
      if (iequals(existing.prefix, r.prefix)) return PLAT_ERR_ALREADY_EXISTS;
    q->registrations.push_back(r);
  }
  uint32_t rc = reconcile(*q);
  if (rc != 0) {
    {
      std::lock_guard lock(q->m);
      for (auto it = q->registrations.begin(); it != q->registrations.end(); ++it)
        if (it->prefix == r.prefix) {
          q->registrations.erase(it);
          break;
        }
    }
    reconcile(*q);
  }
  return rc;
}

uint32_t plat_http_remove_url(plat_http_queue queue, const char* prefix) {
  std::shared_ptr<queue_impl> q = find_queue(queue);
  if (!q) return PLAT_ERR_INVALID_HANDLE;
  if (prefix == nullptr) return PLAT_ERR_INVALID_PARAMETER;
  std::lock_guard reg(q->reg_m);
  {
    std::lock_guard lock(q->m);
    auto it = q->registrations.begin();
    while (it != q->registrations.end() && !iequals(it->prefix, prefix)) ++it;
    if (it == q->registrations.end()) return PLAT_ERR_FILE_NOT_FOUND;
    q->registrations.erase(it);
    if (q->shut_down) return 0;
  }
  reconcile(*q);
  return 0;
}

uint32_t plat_http_receive_request(plat_http_queue queue, plat_http_request_id request_id,
                                   void* buffer, uint32_t size, uint32_t* bytes_returned) {
  std::shared_ptr<queue_impl> q = find_queue(queue);
  if (!q) return PLAT_ERR_INVALID_HANDLE;
  if ((buffer == nullptr && size != 0) ||
      reinterpret_cast<uintptr_t>(buffer) % alignof(plat_http_request) != 0)
    return PLAT_ERR_INVALID_PARAMETER;
  if (bytes_returned != nullptr) *bytes_returned = 0;
  std::shared_ptr<request_entry> e;
  bool more_waiting = false;
  {
    std::unique_lock lock(q->m);
    auto it = q->pending.end();
    for (;;) {
      if (q->shut_down) return PLAT_ERR_OPERATION_ABORTED;
      if (request_id == 0) {
        if (!q->pending.empty()) {
          it = q->pending.begin();
          break;
        }
        lock.unlock();
        receiving_poll(*q);
        lock.lock();
        continue;
      }
      it = q->pending.begin();
      while (it != q->pending.end() && (*it)->id != request_id) ++it;
      if (it == q->pending.end()) return PLAT_ERR_CONNECTION_INVALID;
      break;
    }
    size_t needed = write_record(**it, nullptr);
    if (needed > size) {
      if (bytes_returned != nullptr) *bytes_returned = static_cast<uint32_t>(needed);
      if (size >= sizeof(plat_http_request_id))
        std::memcpy(buffer, &(*it)->id, sizeof(plat_http_request_id));
      return PLAT_ERR_MORE_DATA;
    }
    e = *it;
    q->pending.erase(it);
    q->in_flight[e->id] = e;
    more_waiting = !q->pending.empty();
  }
  // Another receiving thread may be waiting on the sockets without knowing of it.
  if (more_waiting) kick(*q);
  size_t used = write_record(*e, buffer);
  if (bytes_returned != nullptr) *bytes_returned = static_cast<uint32_t>(used);
  return 0;
}

uint32_t plat_http_receive_body(plat_http_queue queue, plat_http_request_id request_id,
                                uint32_t flags, void* buffer, uint32_t size,
                                uint32_t* bytes_received) {
  std::shared_ptr<queue_impl> q = find_queue(queue);
  if (!q) return PLAT_ERR_INVALID_HANDLE;
  if (bytes_received != nullptr) *bytes_received = 0;
  if (buffer == nullptr || size == 0) return PLAT_ERR_INVALID_PARAMETER;
  std::shared_ptr<request_entry> e = find_in_flight(*q, request_id);
  if (!e) return PLAT_ERR_CONNECTION_INVALID;
  connection& c = *e->conn;
  std::lock_guard io(c.io);
  if (e->body_done) return PLAT_ERR_HANDLE_EOF;
  {
    std::lock_guard lock(q->m);
    if (q->shut_down) return PLAT_ERR_OPERATION_ABORTED;
  }
  if (c.gone) return PLAT_ERR_NETNAME_DELETED;
  if (c.expect_continue && !c.continue_sent && !e->response_started) {
    c.continue_sent = true;
    std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
    std::vector<iovec> iov{{const_cast<char*>(go_on.data()), go_on.size()}};
    if (uint32_t rc = write_out(*q, c, iov); rc != 0) {
      drop_connection(*q, e->conn);
      return rc;
    }
  }
  char* out = static_cast<char*>(buffer);
  size_t got = 0;
  request_parser& p = *c.parser;
  for (;;) {
    if (p.is_done()) {
      e->body_done = true;
      break;
    }
    if (got == size || (got > 0 && (flags & PLAT_HTTP_RECEIVE_FILL_BUFFER) == 0)) break;
    std::string_view data = c.unparsed();
    if (!data.empty()) {
      p.set_destination(out + got, size - got);
      boost::beast::error_code ec;
      size_t used = p.put(boost::asio::const_buffer(data.data(), data.size()), ec);
      c.consume(used);
      got += p.taken();
      if (ec == http::error::need_buffer) continue;
      if (ec && ec != http::error::need_more) {
        drop_connection(*q, e->conn);
        return PLAT_ERR_INVALID_DATA;
      }
      if (!ec && (used > 0 || p.taken() > 0)) continue;
    }
    if (got > 0 && (flags & PLAT_HTTP_RECEIVE_FILL_BUFFER) == 0) break;
    if (uint32_t rc = read_body_input(*q, c, e->deadline); rc != 0) {
      // A body not whole in time is answered here, as a head would have been.
      if (rc == PLAT_ERR_TIMEOUT && !e->response_started)
        send_small(c, refusal_text(408, "Request Timeout", "Request Timeout"));
      if (rc != PLAT_ERR_OPERATION_ABORTED) drop_connection(*q, e->conn);
      return rc;
    }
  }
  if (bytes_received != nullptr) *bytes_received = static_cast<uint32_t>(got);
  if (got == 0 && e->body_done) return PLAT_ERR_HANDLE_EOF;
  return 0;
}

uint32_t plat_http_send_response(plat_http_queue queue, plat_http_request_id request_id,
                                 uint32_t flags, const plat_http_response& response,
                                 uint32_t* bytes_sent) {
  std::shared_ptr<queue_impl> q = find_queue(queue);
  if (!q) return PLAT_ERR_INVALID_HANDLE;
  return send_pieces(*q, request_id, flags, &response, response.body, bytes_sent);
}

uint32_t plat_http_send_body(plat_http_queue queue, plat_http_request_id request_id, uint32_t flags,
                             std::span<const std::string_view> pieces, uint32_t* bytes_sent) {
  std::shared_ptr<queue_impl> q = find_queue(queue);
  if (!q) return PLAT_ERR_INVALID_HANDLE;
  return send_pieces(*q, request_id, flags, nullptr, pieces, bytes_sent);
}

uint32_t plat_http_cancel_request(plat_http_queue queue, plat_http_request_id request_id) {
  std::shared_ptr<queue_impl> q = find_queue(queue);
  if (!q) return PLAT_ERR_INVALID_HANDLE;
  std::shared_ptr<request_entry> e;
  {
    std::lock_guard lock(q->m);
    auto it = q->in_flight.find(request_id);
    if (it != q->in_flight.end()) {
      e = it->second;
      q->in_flight.erase(it);
    } else {
      for (auto p = q->pending.begin(); p != q->pending.end(); ++p)
        if ((*p)->id == request_id) {
          e = *p;
          q->pending.erase(p);
          break;
        }
    }
  }
  if (!e) return PLAT_ERR_CONNECTION_INVALID;
  drop_connection(*q, e->conn);
  return 0;
}

const char* plat_http_find_header(const plat_http_request* request, std::string_view name,
                                  uint32_t* length) {
  if (length != nullptr) *length = 0;
  if (request == nullptr) return nullptr;
  for (size_t k = 0; k < std::size(k_known); k++)
    if (iequals(name, k_known[k])) {
      if (length != nullptr) *length = request->known[k].length;
      return request->known[k].value;
    }
  for (uint32_t i = 0; i < request->unknown_count; i++)
    if (iequals(name,
                std::string_view(request->unknown[i].name, request->unknown[i].name_length))) {
      if (length != nullptr) *length = request->unknown[i].value_length;
      return request->unknown[i].value;
    }
  return nullptr;
}
