/*
 * Works out which listening sockets a queue's registrations need and makes the queue's open
 * sockets match them. wanted_listeners maps each registration's host to addresses: an address it
 * can read from the host is used as it stands, localhost becomes both loopback addresses, and any
 * other host becomes the wildcard of each family. It then drops a specific address whose family
 * and port already have a wildcard. reconcile reads the registrations under m, closes unwanted
 * listeners under io_m, and only then opens the missing ones through open_listener, which adds
 * each socket to both maps and to the epoll set.
 */
#include "platform/http_listeners.h"

#include "platform/error_text.h"

#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

namespace plat_http_server {

std::vector<listen_want> wanted_listeners(const std::vector<registration>& regs) {
  // A key wanted by several registrations stays optional only if every one of them wants it as
  // optional.
  std::map<listen_key, bool> wanted;  // key -> optional
  auto want = [&](int family, const unsigned char* address, uint16_t port, bool optional) {
    listen_key k;
    k.family = family;
    // Only 4 bytes are copied for IPv4 and the rest of the array stays zero, so equal IPv4
    // addresses give equal keys.
    if (address != nullptr) std::memcpy(k.address.data(), address, family == AF_INET ? 4 : 16);
    k.port = port;
    auto [it, added] = wanted.emplace(k, optional);
    // For example, "localhost" on port 80 wants [::1]:80 as optional; another registration naming
    // [::1] on port 80 itself wants it as required, and the AND leaves it required.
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
      // The IPv6 loopback is optional, so a machine without IPv6 still serves the name through
      // 127.0.0.1.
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

// Returns 0 on success, and also when an optional address cannot be used on this machine, in which
// case no socket is kept.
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
    // A port another socket already holds is reported as a sharing violation; other failures map
    // through errno.
    return err == EADDRINUSE ? PLAT_ERR_SHARING_VIOLATION : plat_error_from_errno(err);
  }
  auto l = std::make_shared<listener_socket>(fd);
  std::lock_guard maps(q.io_m);
  q.listeners[w.key] = l;
  q.listener_fds[fd] = l;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = fd;
  // If the epoll registration fails, erasing both map entries drops the last references, so the
  // descriptor closes with them.
  if (::epoll_ctl(q.epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0) {
    uint32_t rc = plat_error_from_errno(errno);
    q.listeners.erase(w.key);
    q.listener_fds.erase(fd);
    return rc;
  }
  return 0;
}

void close_listener(queue_impl& q,
                    std::map<listen_key, std::shared_ptr<listener_socket>>::iterator it) {
  ::epoll_ctl(q.epoll_fd, EPOLL_CTL_DEL, it->second->fd, nullptr);
  q.listener_fds.erase(it->second->fd);
  q.listeners.erase(it);
}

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
      // The next iterator is taken first because close_listener erases the current one.
      auto next = std::next(it);
      if (!keep) close_listener(q, it);
      it = next;
    }
    for (const auto& w : wanted)
      if (q.listeners.count(w.key) == 0) missing.push_back(w);
  }
  // The missing sockets open after io_m is released, because open_listener locks io_m itself. The
  // first failure stops the loop; listeners already closed or opened stay that way.
  for (const auto& w : missing)
    if (uint32_t rc = open_listener(q, w); rc != 0) return rc;
  return 0;
}

}  // namespace plat_http_server
