/*
 * The public calls of the HTTP server: a table of queues by numeric handle, URL registrations that
 * decide the listening sockets, receiving requests and their bodies, and sending answers. A
 * receiving thread with nothing pending runs receiving_poll itself until a request is queued;
 * taking a request moves it from pending to in_flight. From then on, receive_body, the sends and
 * cancel find it by id under m and do their work under the connection's io mutex. The last piece
 * of an answer ends the request, and the connection then drains or reads its next request.
 * Shutdown marks the queue, signals abort_fd and drops idle connections; close also stops the
 * timer and drops every connection.
 */
#include "platform/http_server.h"

#include "platform/error_text.h"
#include "platform/http_listeners.h"
#include "platform/http_queue.h"
#include "platform/http_request_record.h"
#include "platform/http_socket_events.h"
#include "platform/http_writing.h"
#include "platform/url_split.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

using namespace plat_http_server;

namespace {

std::mutex g_queues_mutex;
std::unordered_map<uintptr_t, std::shared_ptr<queue_impl>> g_queues;
// Handles are counter values cast to pointers; the count starts at 1, so no queue gets a null
// handle.
uintptr_t g_next_queue = 1;

std::mutex g_init_mutex;
uint32_t g_server_users = 0;
uint32_t g_config_users = 0;

// Returns a shared reference, so a queue removed by a concurrent close stays alive until this call
// finishes with it.
std::shared_ptr<queue_impl> find_queue(plat_http_queue queue) {
  std::lock_guard lock(g_queues_mutex);
  auto it = g_queues.find(reinterpret_cast<uintptr_t>(queue));
  return it == g_queues.end() ? nullptr : it->second;
}

// The serving threads' side of a request: its body, its answer.

// What an answer sent with PLAT_HTTP_SEND_BUFFER_DATA may keep back before it is written: half
// the socket's send buffer, so that the kernel still has bytes for the client while the next
// write gathers (larger writes leave the client waiting between them).
constexpr size_t k_gather_limit = 64 * 1024;

std::shared_ptr<request_entry> find_in_flight(queue_impl& q, plat_http_request_id id) {
  std::lock_guard lock(q.m);
  auto it = q.in_flight.find(id);
  return it == q.in_flight.end() ? nullptr : it->second;
}

// Once it is erased, later calls with this id get PLAT_ERR_CONNECTION_INVALID.
void forget_request(queue_impl& q, plat_http_request_id id) {
  std::lock_guard lock(q.m);
  q.in_flight.erase(id);
}

// Reads more input for a body into the connection's buffer. 0, or the error that ends the read:
// PLAT_ERR_TIMEOUT once the request's time is up.
uint32_t read_body_input(queue_impl& q, connection& c, steady::time_point give_up) {
  // Returns after the first bytes arrive; the body loop in plat_http_receive_body decides whether
  // to read again.
  for (;;) {
    char chunk[HTTP_READ_CHUNK];
    ssize_t n = ::recv(c.fd, chunk, sizeof(chunk), MSG_DONTWAIT);
    if (n > 0) {
      c.buffer.append(chunk, static_cast<size_t>(n));
      return 0;
    }
    // A zero-byte read means the client closed its side.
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
  // The NUL check is needed because strchr finds the string's own terminator when asked for '\0'.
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
  // Statuses outside 100..999 could not fill the three-digit "%03u" of the status line.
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
  // A head must come exactly once, and first: a head after the answer began, or body pieces before
  // any head, are refused.
  if ((head != nullptr) == e->response_started) return PLAT_ERR_INVALID_PARAMETER;
  if (c.gone) {
    forget_request(q, id);
    // send_failed tells a client that went away during an earlier send apart from a connection
    // dropped for another reason.
    return c.send_failed ? PLAT_ERR_NETNAME_DELETED : PLAT_ERR_CONNECTION_INVALID;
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
    // 1xx, 204 and 304 answers carry no body, so they need no framing headers.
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
    // The application's own Connection header is never overridden; an HTTP/1.0 client needs
    // keep-alive spelled out to keep the connection.
    if (!has_header(*head, "Connection")) {
      if (e->close_after)
        head_text.append("Connection: close\r\n");
      else if (c.http10)
        head_text.append("Connection: keep-alive\r\n");
    }
    head_text.append("\r\n");
  }
  // This covers body sends too: finishing the answer before the whole request body was read forces
  // a close.
  if (last && !e->body_done) e->close_after = true;

  size_t total = head_text.size();
  for (std::string_view piece : pieces) total += piece.size();
  // The count is head plus pieces, capped at UINT32_MAX, and is reset to 0 on a failure below.
  if (bytes_sent != nullptr)
    *bytes_sent = static_cast<uint32_t>(std::min<size_t>(total, UINT32_MAX));
  // Small pieces the application lets us keep wait for the next ones: one large write instead of
  // a system call and a segment on the wire each.
  if ((flags & PLAT_HTTP_SEND_BUFFER_DATA) != 0 && !last &&
      c.gathered.size() + total <= k_gather_limit) {
    c.gathered.append(head_text);
    for (std::string_view piece : pieces) c.gathered.append(piece);
    return 0;
  }
  if (client_gone(c)) {
    c.gathered.clear();
    drop_connection(q, e->conn);
    forget_request(q, id);
    if (bytes_sent != nullptr) *bytes_sent = 0;
    return PLAT_ERR_NETNAME_DELETED;
  }

  std::vector<iovec> iov;
  iov.reserve(pieces.size() + 2);
  // Kept bytes come first, so they reach the client before anything handed over later.
  if (!c.gathered.empty()) iov.push_back({c.gathered.data(), c.gathered.size()});
  if (!head_text.empty()) iov.push_back({head_text.data(), head_text.size()});
  for (std::string_view piece : pieces)
    iov.push_back({const_cast<char*>(piece.data()), piece.size()});
  // Kept pieces that go out because more have gathered: the rest of the answer follows at once.
  bool more_gathered = (flags & PLAT_HTTP_SEND_BUFFER_DATA) != 0 && !last;
  uint32_t rc = write_out(q, c, iov, !more_gathered);
  // The kept bytes are cleared only after write_out, since the iovec list points into them.
  c.gathered.clear();
  if (rc != 0) {
    give_up_sending(q, e->conn);
    forget_request(q, id);
    if (bytes_sent != nullptr) *bytes_sent = 0;
    return rc;
  }
  if (last) {
    // The connection reads its next request only once the kernel has taken the whole answer.
    forget_request(q, id);
    // Bytes the kernel has not taken yet are sent by the I/O threads in the draining phase, which
    // then closes or reads on as close_after_drain says.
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

uint32_t plat_http_initialise(uint32_t flags) {
  // Each flag keeps its own use count; flags must be non-zero and hold only the two known bits.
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
  // Both counts are checked before either is lowered, so a refused call changes neither.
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
    // Queues need a prior server initialisation; the config count is not consulted here.
    if (g_server_users == 0) return PLAT_ERR_DLL_INIT_FAILED;
  }
  raise_descriptor_limit();
  auto q = std::make_shared<queue_impl>();
  // The test setting can only shorten the limits, never lengthen them.
  if (auto cap = test_limit(); cap) {
    q->request_limit = std::min(q->request_limit, *cap);
    q->send_stall_limit = std::min(q->send_stall_limit, *cap);
  }
  q->epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  q->kick_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  q->abort_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  // On failure the new queue is dropped here; its destructor closes whichever descriptors were
  // opened, and no timer has started yet.
  if (q->epoll_fd < 0 || q->kick_fd < 0 || q->abort_fd < 0) return plat_error_from_errno(errno);
  for (int fd : {q->kick_fd, q->abort_fd}) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    if (::epoll_ctl(q->epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0) return plat_error_from_errno(errno);
  }
  try {
    // The thread holds only a raw pointer; close and the destructor join it before the queue can
    // go.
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
    // A second shutdown does nothing and reports success.
    if (q->shut_down) return 0;
    q->shut_down = true;
    // Requests never taken by the application leave the queue and their connections are dropped
    // below.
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
    // reg_m is taken before io_m, the same order as add_url and remove_url, where reconcile locks
    // io_m under reg_m.
    std::lock_guard reg(q->reg_m);
    std::lock_guard maps(q->io_m);
    while (!q->listeners.empty()) close_listener(*q, q->listeners.begin());
    for (auto& [fd, c] : q->connections) {
      // A connection whose io mutex is busy is not waited for while io_m is held; only connections
      // found still reading a request are dropped here.
      std::unique_lock io(c->io, std::try_to_lock);
      if (io && c->state == phase::reading) {
        c->waiting.reset();  // it and the connection hold each other
        idle.push_back(c);
      }
    }
  }
  // Dropping happens after the locks are released.
  for (auto& c : idle) drop_connection(*q, c);
  return 0;
}

uint32_t plat_http_close_queue(plat_http_queue queue) {
  std::shared_ptr<queue_impl> q = find_queue(queue);
  if (!q) return PLAT_ERR_INVALID_HANDLE;
  plat_http_shutdown_queue(queue);
  {
    std::lock_guard lock(g_queues_mutex);
    // From here new calls with this handle fail, while calls already holding the queue finish with
    // their own reference.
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
    // Connections with a request in flight are collected too, so a thread blocked sending to one
    // of them is released.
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
  // The prefix must pass plat_url_prefix_check, which also fills the parts used to choose
  // listeners.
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
  // reconcile closes unneeded sockets before opening new ones, so a failed open can leave the set
  // changed; removing the new registration and reconciling again brings the sockets back in line
  // with the rest.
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
    // After shutdown there are no listeners to bring in line.
    if (q->shut_down) return 0;
  }
  reconcile(*q);
  return 0;
}

uint32_t plat_http_receive_request(plat_http_queue queue, plat_http_request_id request_id,
                                   void* buffer, uint32_t size, uint32_t* bytes_returned) {
  std::shared_ptr<queue_impl> q = find_queue(queue);
  if (!q) return PLAT_ERR_INVALID_HANDLE;
  // The record is written in place at the buffer's start, so the buffer must be aligned for
  // plat_http_request.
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
      // An id of 0 takes the oldest pending request, and waits on the sockets while there is none.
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
      // A given id is looked up only among pending requests; this path never waits.
      it = q->pending.begin();
      while (it != q->pending.end() && (*it)->id != request_id) ++it;
      if (it == q->pending.end()) return PLAT_ERR_CONNECTION_INVALID;
      break;
    }
    size_t needed = write_record(**it, nullptr);
    if (needed > size) {
      if (bytes_returned != nullptr) *bytes_returned = static_cast<uint32_t>(needed);
      // A buffer that is too small leaves the request pending. For example, with 900 bytes needed
      // and 512 given, the call reports 900 and copies the id into the buffer, so the caller can
      // ask again for that id with a larger buffer.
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
  // The record is written after m is released; the entry is already in in_flight and held by e.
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
  // Once the body has ended, every further read returns end of file.
  if (e->body_done) return PLAT_ERR_HANDLE_EOF;
  {
    std::lock_guard lock(q->m);
    if (q->shut_down) return PLAT_ERR_OPERATION_ABORTED;
  }
  if (c.gone) return PLAT_ERR_NETNAME_DELETED;
  // The interim 100 Continue goes out at most once, and only while no answer has started.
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
    // Without PLAT_HTTP_RECEIVE_FILL_BUFFER the call returns as soon as it has any bytes; with it,
    // it waits until the buffer is full or the body ends.
    if (got == size || (got > 0 && (flags & PLAT_HTTP_RECEIVE_FILL_BUFFER) == 0)) break;
    std::string_view data = c.unparsed();
    if (!data.empty()) {
      p.set_destination(out + got, size - got);
      boost::beast::error_code ec;
      // The parser copies body bytes straight into the caller's buffer; need_buffer means that
      // buffer is full.
      size_t used = p.put(boost::asio::const_buffer(data.data(), data.size()), ec);
      c.consume(used);
      got += p.taken();
      if (ec == http::error::need_buffer) continue;
      if (ec && ec != http::error::need_more) {
        drop_connection(*q, e->conn);
        return PLAT_ERR_INVALID_DATA;
      }
      // When the parser made progress it is fed again; otherwise more input is read from the
      // socket.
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
  // Zero bytes with the body finished reports end of file; a call that got bytes and finished
  // returns 0, and the next call gets end of file.
  if (got == 0 && e->body_done) return PLAT_ERR_HANDLE_EOF;
  return 0;
}

uint32_t plat_http_send_response(plat_http_queue queue, plat_http_request_id request_id,
                                 uint32_t flags, const plat_http_response& response,
                                 uint32_t* bytes_sent) {
  std::shared_ptr<queue_impl> q = find_queue(queue);
  if (!q) return PLAT_ERR_INVALID_HANDLE;
  // The response's own body goes out as the pieces that follow the head.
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
    // The request is looked for among those being served first, then among those still pending.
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
  {
    // What the application handed over before it gave up still leaves, as far as the socket
    // takes it now: the client sees the answer cut where it was cut.
    std::lock_guard io(e->conn->io);
    // Kept answer bytes are written once, as far as the socket takes them, before the connection
    // is dropped.
    if (!e->conn->gathered.empty() && !e->conn->gone) send_small(*e->conn, e->conn->gathered);
    e->conn->gathered.clear();
  }
  drop_connection(*q, e->conn);
  return 0;
}

const char* plat_http_find_header(const plat_http_request* request, std::string_view name,
                                  uint32_t* length) {
  if (length != nullptr) *length = 0;
  if (request == nullptr) return nullptr;
  // A known header name always resolves to its slot, so an absent known header gives a null value
  // and length 0 without searching the unknown ones.
  for (size_t k = 0; k < std::size(HTTP_KNOWN_HEADERS); k++)
    if (iequals(name, HTTP_KNOWN_HEADERS[k])) {
      if (length != nullptr) *length = request->known[k].length;
      return request->known[k].value;
    }
  // Unknown headers are searched in order, and the first name that matches without regard to case
  // wins.
  for (uint32_t i = 0; i < request->unknown_count; i++)
    if (iequals(name,
                std::string_view(request->unknown[i].name, request->unknown[i].name_length))) {
      if (length != nullptr) *length = request->unknown[i].value_length;
      return request->unknown[i].value;
    }
  return nullptr;
}
