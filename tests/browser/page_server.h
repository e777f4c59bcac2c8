// A small static web server for the browser test: it serves the files of one folder from its own
// loopback address and port, so that the page it serves has an origin of its own, different from
// the service's. One request per connection; every answer closes it.
#pragma once

#include "tests/platform/loopback_port.h"

#include <cstdint>
#include <memory>
#include <string>

class page_server {
 public:
  // Listens on a free port of address (an IPv4 loopback address); with also_ipv6_loopback, on the
  // same port of ::1 too (a port free on both), since the browser may try "localhost" there
  // first.
  page_server(std::string folder, const std::string& address, bool also_ipv6_loopback);
  ~page_server();
  page_server(const page_server&) = delete;
  page_server& operator=(const page_server&) = delete;

  bool ok() const { return port_ != 0; }
  uint16_t port() const { return port_; }
  // The number of requests answered so far (any status).
  int requests_served() const;

 private:
  struct state;
  std::unique_ptr<state> state_;
  std::unique_ptr<loopback_port_claim> claim_;
  uint16_t port_ = 0;
};
