/*
 * Serves the known-typed files of one folder over HTTP on loopback, with one boost::asio
 * io_context run by a single thread. The constructor opens the acceptors, on a port no other test
 * has claimed, and starts the thread. Each acceptor accepts connection after connection, each
 * connection reads one request, and the answer is written before the socket is shut. Handlers run
 * on that thread only, and the count of answers is atomic, so the test's thread can read it at any
 * time.
 */
#include "tests/browser/page_server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;

namespace {

struct file_type {
  const char* extension;
  const char* content_type;
};

// How many free ports the constructor tries before it gives up, when the claims or ::1 keep
// refusing them.
constexpr int k_port_attempts = 20;

constexpr file_type k_types[] = {
    {".html", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
};

// The content type of a file the server hands out, or none: only plain names of the folder with
// a known extension are served.
const char* content_type_of(const std::string& name) {
  // No '/' and no leading '.', so only a plain file of the folder can be named: "a/b.js" and ".js"
  // are refused, and "app.js" is served as JavaScript.
  if (name.empty() || name.find('/') != std::string::npos || name.front() == '.') return nullptr;
  for (const file_type& type : k_types) {
    std::string_view extension(type.extension);
    // The extension must follow at least one character, which the leading-dot check already
    // ensures.
    if (name.size() > extension.size() &&
        name.compare(name.size() - extension.size(), extension.size(), extension) == 0)
      return type.content_type;
  }
  return nullptr;
}

}  // namespace

struct page_server::state {
  explicit state(std::string from) : folder(std::move(from)) {}

  std::string folder;
  net::io_context io;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  std::thread thread;
  // Atomic because requests_served() reads it from the test's thread while the io thread adds to
  // it.
  std::atomic<int> served{0};

  void accept(tcp::acceptor& acceptor) {
    acceptor.async_accept([this, &acceptor](boost::system::error_code ec, tcp::socket socket) {
      // After close() or io.stop() the pending accept ends with an error, which ends this
      // acceptor's loop.
      if (ec) return;  // the acceptor was closed
      serve(std::make_shared<tcp::socket>(std::move(socket)));
      // Each connection arms the next accept, so the acceptor takes connections for as long as it
      // is open.
      accept(acceptor);
    });
  }

  // The shared pointers keep the socket, buffer and request alive until the read handler runs.
  void serve(std::shared_ptr<tcp::socket> socket) {
    auto buffer = std::make_shared<boost::beast::flat_buffer>();
    auto request = std::make_shared<http::request<http::string_body>>();
    http::async_read(*socket, *buffer, *request,
                     [this, socket, buffer, request](boost::system::error_code ec, size_t) {
                       if (ec) return;
                       answer(socket, *request);
                     });
  }

  void answer(const std::shared_ptr<tcp::socket>& socket,
              const http::request<http::string_body>& request) {
    auto response = std::make_shared<http::response<http::string_body>>();
    response->version(11);
    response->keep_alive(false);
    response->set(http::field::cache_control, "no-store");
    std::string target(request.target());
    // The query is cut off before the name is checked, so "/app.js?v=2" serves app.js.
    std::string name = target.substr(0, target.find('?'));
    if (!name.empty() && name.front() == '/') name.erase(0, 1);
    const char* type = content_type_of(name);
    std::ifstream file;
    // Only GET opens a file; any other method, and any name refused by content_type_of, gets 404.
    if (type != nullptr && request.method() == http::verb::get)
      file.open(folder + "/" + name, std::ios::binary);
    if (file.is_open()) {
      std::ostringstream text;
      text << file.rdbuf();
      response->result(http::status::ok);
      response->set(http::field::content_type, type);
      response->body() = text.str();
    } else {
      response->result(http::status::not_found);
    }
    response->prepare_payload();
    // Counted when the answer is made, before its write ends, whatever its status.
    ++served;
    // The response is captured so it lives until the write is done; the write's error is ignored,
    // as the socket is shut down either way.
    http::async_write(*socket, *response, [socket, response](boost::system::error_code, size_t) {
      boost::system::error_code ignored;
      socket->shutdown(tcp::socket::shutdown_both, ignored);
    });
  }

  // Opens an acceptor on address:port (port 0: a free one); the port taken, or 0 with ec set.
  uint16_t listen(const net::ip::address& address, uint16_t port, boost::system::error_code& ec) {
    auto acceptor = std::make_unique<tcp::acceptor>(io);
    tcp::endpoint endpoint(address, port);
    acceptor->open(endpoint.protocol(), ec);
    // v6_only keeps the ::1 acceptor to IPv6 alone, so it does not compete with the IPv4 acceptor
    // for mapped addresses.
    if (!ec && address.is_v6()) acceptor->set_option(net::ip::v6_only(true), ec);
    if (!ec) acceptor->bind(endpoint, ec);
    if (!ec) acceptor->listen(net::socket_base::max_listen_connections, ec);
    if (ec) return 0;
    uint16_t taken = acceptor->local_endpoint(ec).port();
    if (ec) return 0;
    accept(*acceptor);
    acceptors.push_back(std::move(acceptor));
    return taken;
  }
};

page_server::page_server(std::string folder, const std::string& address, bool also_ipv6_loopback)
    : state_(std::make_unique<state>(std::move(folder))) {
  boost::system::error_code ec;
  net::ip::address v4 = net::ip::make_address(address, ec);
  // An address that cannot be parsed leaves port_ at 0, so ok() is false.
  if (ec) return;
  uint16_t port = 0;
  for (int attempt = 0; attempt < k_port_attempts && port == 0; ++attempt) {
    port = state_->listen(v4, 0, ec);
    // A failed listen ends the attempts at once, with ok() false.
    if (port == 0) return;
    // A port another test process has claimed for a service it is starting is not ours.
    claim_ = std::make_unique<loopback_port_claim>(port);
    // A claim that yields port 0 means the port is taken elsewhere: its acceptor is dropped and a
    // new free port is tried.
    if (claim_->port() == 0) {
      state_->acceptors.clear();
      port = 0;
      continue;
    }
    if (!also_ipv6_loopback) break;
    // Another program on that port of ::1 would answer the browser's "localhost" in our place:
    // take another port then. A machine without IPv6 loopback serves IPv4 alone.
    state_->listen(net::ip::address_v6::loopback(), port, ec);
    // Only address_in_use forces a new port; any other error, such as no IPv6 loopback, keeps the
    // IPv4 acceptor alone.
    if (ec == boost::asio::error::address_in_use) {
      state_->acceptors.clear();
      port = 0;
    }
  }
  if (port == 0) return;
  port_ = port;
  // Run only once a port is held, since the acceptors keep the io_context busy until the
  // destructor stops it.
  state_->thread = std::thread([this] { state_->io.run(); });
}

page_server::~page_server() {
  // Stopping the io_context makes run() return, so the join cannot wait forever; the acceptors are
  // then closed with the state.
  state_->io.stop();
  if (state_->thread.joinable()) state_->thread.join();
}

int page_server::requests_served() const { return state_->served.load(); }
