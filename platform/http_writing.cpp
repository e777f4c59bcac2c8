/*
 * Sends answers over non-blocking sockets. write_out puts the connection's kept output ahead of
 * the caller's pieces in one sendmsg, trims what was sent from both, and on a full socket either
 * appends the rest to c.out (within k_send_buffered_limit) or polls for room until the stall limit
 * passes. drain_output sends only the kept output. Both stamp out_progress on every send that
 * takes bytes.
 */
#include "platform/http_writing.h"

#include "platform/error_text.h"

#include <poll.h>
#include <sys/socket.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace plat_http_server {

namespace {

// The part of an answer the kernel has not taken yet that the server keeps for the client, so
// that the answering thread goes on while a slow or stuck client reads. Beyond it the answering
// thread waits for room itself.
constexpr size_t k_send_buffered_limit = 256 * 1024;
// Pieces handed to the kernel in one call.
constexpr size_t k_gather = 16;

// Takes n sent bytes off the front of iov[first...].
void advance(std::vector<iovec>& iov, size_t& first, size_t n) {
  // Example: pieces of 10 and 5 bytes with n = 12 use up the first piece and move the second on by
  // 2, leaving first = 1 with 3 bytes.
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

}  // namespace

uint32_t write_out(queue_impl& q, connection& c, std::vector<iovec>& pieces, bool keep_rest) {
  size_t first = 0;
  // With n = 0 this only skips leading empty pieces, so first points at bytes still to send.
  advance(pieces, first, 0);
  steady::time_point stall_end = steady::now() + q.send_stall_limit;
  for (;;) {
    std::array<iovec, k_gather> gather;
    size_t count = 0;
    // Kept output goes first, so bytes reach the client in the order they were written.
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
      // The kernel takes bytes in gather order, so the count is charged to kept output first. With
      // 100 bytes kept and 300 sent, the output empties and 200 come off the pieces.
      size_t from_output = std::min(sent, c.output_left());
      take_output(c, from_output);
      advance(pieces, first, sent - from_output);
      c.out_progress = steady::now();
      // Every send that takes bytes restarts the stall window.
      stall_end = c.out_progress + q.send_stall_limit;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      size_t rest = 0;
      for (size_t i = first; i < pieces.size(); i++) rest += pieces[i].iov_len;
      // With 200 KiB kept and 100 KiB left, 300 KiB exceeds the limit, so the writer waits here
      // instead.
      if (keep_rest && c.output_left() + rest <= k_send_buffered_limit) {
        // Output that was empty starts its progress clock now, so a stall is measured from when
        // bytes were first kept.
        if (c.output_left() == 0) c.out_progress = steady::now();
        // Compacting before the append leaves out holding only unsent bytes.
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
    // Any other error, or a send of zero bytes, is treated as a gone client.
    return PLAT_ERR_NETNAME_DELETED;
  }
}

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
    // true only when the socket is full and the rest waits for the next output readiness.
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  return true;
}

std::string refusal_text(int status, const char* reason, const char* text) {
  char head[512];
  int n = std::snprintf(head, sizeof(head),
                        "HTTP/1.1 %d %s\r\nContent-Type: text/plain\r\nContent-Length: %zu\r\n"
                        "Connection: close\r\n\r\n%s",
                        status, reason, std::strlen(text), text);
  // snprintf returns the untruncated length, so this is clamped to what fits in head.
  return n > 0 ? std::string(head, std::min<size_t>(static_cast<size_t>(n), sizeof(head) - 1))
               : std::string();
}

bool send_small(connection& c, std::string_view text) {
  ssize_t sent = ::send(c.fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  // A partial send counts as failure and is never retried.
  return sent == static_cast<ssize_t>(text.size());
}

bool client_gone(connection& c) {
  if (c.gone) return true;
  char byte;
  // The peek leaves input unread; 0 means the client closed its side in order.
  ssize_t n = ::recv(c.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return true;
  return n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

}  // namespace plat_http_server
