/*
 * Turns IPv4 and IPv6 socket addresses into text. host_text yields the bare host, with "%scope"
 * for scoped IPv6, plus the port. The public functions then decorate it: plat_address_text adds
 * ":port" and brackets IPv6 hosts, and plat_client_address_text drops the port but keeps the
 * brackets.
 */
#include "platform/address_text.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <cstdio>

namespace {

// The address alone, without port or brackets; false for other families.
bool host_text(const sockaddr* address, socklen_t length, std::string* text, unsigned* port) {
  if (address == nullptr || text == nullptr) return false;
  char buffer[INET6_ADDRSTRLEN + 16];
  // The length check stops the cast from reading past a structure too short for the family; such
  // an address falls through to false.
  if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    if (inet_ntop(AF_INET, &in->sin_addr, buffer, sizeof buffer) == nullptr) return false;
    *text = buffer;
    *port = ntohs(in->sin_port);
    return true;
  }
  if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    if (inet_ntop(AF_INET6, &in6->sin6_addr, buffer, sizeof buffer) == nullptr) return false;
    *text = buffer;
    // The host is copied out before the buffer is reused for the suffix, so scope 2 turns
    // "fe80::1" into "fe80::1%2".
    if (in6->sin6_scope_id != 0) {
      std::snprintf(buffer, sizeof buffer, "%%%u", static_cast<unsigned>(in6->sin6_scope_id));
      *text += buffer;
    }
    *port = ntohs(in6->sin6_port);
    return true;
  }
  return false;
}

}  // namespace

bool plat_address_text(const sockaddr* address, socklen_t length, std::string* text) {
  std::string host;
  unsigned port = 0;
  if (!host_text(address, length, &host, &port)) return false;
  // Port 0 counts as no port, so the host comes back bare, IPv6 included, without brackets.
  if (port == 0) {
    *text = host;
    return true;
  }
  bool v6 = address->sa_family == AF_INET6;
  *text = (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
  return true;
}

std::string plat_client_address_text(const sockaddr* address, socklen_t length) {
  std::string host;
  unsigned port = 0;
  if (!host_text(address, length, &host, &port)) return "-";
  return address->sa_family == AF_INET6 ? "[" + host + "]" : host;
}
