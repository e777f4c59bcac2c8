// A small static web server for example pages: it serves the files of one folder from its own
// loopback address and port, so that the page it serves has an origin of its own, different from
// the service's, and it takes the uploads a page asks the service to send it (POST /upload), as
// a web application's server would. One request per connection; every answer closes it.
//
// The demo (scripts/demo) serves the guide's example page with it, and the browser test serves
// its pages with it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// One POST to /upload as it arrived.
struct page_upload {
  std::string content_type;  // empty when the request had none
  std::string body;
};

struct page_server_options {
  // Also listen on the same port of ::1 (a port free on both), since a browser may try
  // "localhost" there first.
  bool also_ipv6_loopback = false;
  // Asked for each port the server bound before it keeps it (another one is bound when it says
  // no); none: the first port is kept.
  std::function<bool(uint16_t)> accept_port;
  // Called on the server's thread for every upload, after it was answered.
  std::function<void(const page_upload&)> uploaded;
};

// The text as one component of a URL's query (the service's address in the page's address).
std::string url_component(const std::string& text);

// The largest upload taken; a larger one is answered 413.
inline constexpr uint64_t PAGE_SERVER_UPLOAD_LIMIT = 64u << 20;

class page_server {
 public:
  // Listens on a free port of address (an IPv4 loopback address), or on port when it is not 0.
  page_server(std::string folder, const std::string& address, page_server_options options = {},
              uint16_t port = 0);
  ~page_server();
  page_server(const page_server&) = delete;
  page_server& operator=(const page_server&) = delete;

  bool ok() const { return port_ != 0; }
  uint16_t port() const { return port_; }
  // The number of requests answered so far (any status).
  int requests_served() const;
  // The uploads received so far, in order.
  std::vector<page_upload> uploads() const;

 private:
  struct state;
  std::unique_ptr<state> state_;
  uint16_t port_ = 0;
};
