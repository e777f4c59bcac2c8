#include "platform/http_socket_events.h"

#include "platform/http_request_target.h"
#include "platform/http_writing.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>

namespace plat_http_server {

namespace {

// A connection without a request in progress for this long has gone.
constexpr auto k_idle_limit = std::chrono::seconds(120);
// The system's send buffer of each connection (see io_accept).
constexpr int k_socket_send_buffer = 128 * 1024;
// After the answer that closes a connection, unread input is drained this long, so that the
// client's kernel does not answer our close with a reset that destroys the answer in flight.
constexpr auto k_linger_limit = std::chrono::seconds(2);
constexpr size_t k_max_connections = 1024;
constexpr std::uint64_t k_body_buffered_limit = 64 * 1024;
// How long no thread may have received before the timer thread handles the sockets itself.
constexpr std::chrono::milliseconds k_stand_in_after(50);

bool istarts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
}

}  // namespace

void io_forget(queue_impl& q, const std::shared_ptr<connection>& c) {
  std::lock_guard maps(q.io_m);
  if (c->in_epoll.exchange(false)) {
    ::epoll_ctl(q.epoll_fd, EPOLL_CTL_DEL, c->fd, nullptr);
    auto it = q.connections.find(c->fd);
    if (it != q.connections.end() && it->second == c) q.connections.erase(it);
  }
}

void drop_connection(queue_impl& q, const std::shared_ptr<connection>& c) {
  c->abort();
  io_forget(q, c);
}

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
    while (k < std::size(HTTP_KNOWN_HEADERS) && !iequals(name, HTTP_KNOWN_HEADERS[k])) k++;
    if (k == std::size(HTTP_KNOWN_HEADERS)) {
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
  char chunk[HTTP_READ_CHUNK];
  for (int round = 0; round < 8; round++) {
    ssize_t n = ::recv(c->fd, chunk, sizeof(chunk), 0);
    if (n > 0) {
      if (c->state == phase::lingering) continue;
      if (!c->request_begun) {
        c->request_begun = true;
        c->request_start = steady::now();
      }
      c->buffer.append(chunk, static_cast<size_t>(n));
      if (c->unparsed().size() > HTTP_HEADER_LIMIT + k_body_buffered_limit + HTTP_READ_CHUNK) break;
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

void receiving_poll(queue_impl& q) {
  q.polling++;
  t_receiving = true;
  poll_once(q, -1);
  t_receiving = false;
  q.last_poll_end = steady::now().time_since_epoch().count();
  q.polling--;
}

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

}  // namespace plat_http_server
