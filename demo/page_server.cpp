/*
 * Serves the files of one folder and takes POSTed uploads over plain HTTP on loopback. The
 * constructor opens an IPv4 acceptor and, when asked, a ::1 one on the same port, then runs the
 * io_context on a single thread that does all the accepting, reading and answering. Each
 * connection carries one request: it is read, answered and shut down. Uploads are kept under a
 * mutex and handed to the options' callback on that thread, and the destructor stops the
 * io_context and joins the thread.
 */
#include "demo/page_server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;

namespace {

struct file_type {
  const char* extension;
  const char* content_type;
};

// How many ports are tried in turn; retries happen only when the caller asked for port 0.
constexpr int k_port_attempts = 20;
constexpr const char* k_index_page = "index.html";
constexpr const char* k_upload_path = "upload";

constexpr file_type k_types[] = {
    {".html", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
};

// The content type of a file the server hands out, or none: only plain names of the folder with
// a known extension are served.
const char* content_type_of(const std::string& name) {
  // A slash or a leading dot leaves the name unserved, so "js/app.js" or ".x.html" gets null and
  // only files directly in the folder are answered.
  if (name.empty() || name.find('/') != std::string::npos || name.front() == '.') return nullptr;
  for (const file_type& type : k_types) {
    std::string_view extension(type.extension);
    // The name must be longer than its extension, so a bare ".html" is refused (it is already
    // caught by the leading dot).
    if (name.size() > extension.size() &&
        name.compare(name.size() - extension.size(), extension.size(), extension) == 0)
      return type.content_type;
  }
  return nullptr;
}

// A text as a JSON string; characters that JSON cannot hold as they are become blanks.
std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    // Quotes and backslashes get a backslash before them; bytes below 0x20, such as a tab or
    // newline, become a blank, and bytes from 0x80 up pass unchanged.
    out.push_back(static_cast<unsigned char>(c) < 0x20 ? ' ' : c);
  }
  return out + "\"";
}

using request_type = http::request<http::string_body>;
using response_type = http::response<http::string_body>;

}  // namespace

std::string url_component(const std::string& text) {
  static const char k_hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // High nibble first, then low: a space (0x20) becomes "%20".
      out.push_back(k_hex[c >> 4]);
      out.push_back(k_hex[c & 15]);
    }
  }
  return out;
}

// Shared between the io thread and callers on other threads: served is atomic and uploads is
// guarded by uploads_lock.
struct page_server::state {
  state(std::string from, page_server_options given)
      : folder(std::move(from)), options(std::move(given)) {}

  std::string folder;
  page_server_options options;
  net::io_context io;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  std::thread thread;
  std::atomic<int> served{0};
  mutable std::mutex uploads_lock;
  std::vector<page_upload> uploads;

  void accept(tcp::acceptor& acceptor) {
    // Each accepted connection re-arms the acceptor; an error, as when the acceptor is closed,
    // ends that chain.
    acceptor.async_accept([this, &acceptor](boost::system::error_code ec, tcp::socket socket) {
      if (ec) return;  // the acceptor was closed
      serve(std::make_shared<tcp::socket>(std::move(socket)));
      accept(acceptor);
    });
  }

  void serve(std::shared_ptr<tcp::socket> socket) {
    // The socket, buffer and parser are shared_ptrs captured by the handler so that they outlive
    // the asynchronous read.
    auto buffer = std::make_shared<boost::beast::flat_buffer>();
    auto parser = std::make_shared<http::request_parser<http::string_body>>();
    parser->body_limit(PAGE_SERVER_UPLOAD_LIMIT);
    http::async_read(*socket, *buffer, *parser,
                     [this, socket, buffer, parser](boost::system::error_code ec, size_t) {
                       // A body over the limit is answered 413 rather than dropped.
                       if (ec == http::error::body_limit) {
                         send(socket, status_only(http::status::payload_too_large));
                         return;
                       }
                       // Any other read error drops the connection; the socket closes once its
                       // last owner goes.
                       if (ec) return;
                       answer(socket, parser->get());
                     });
  }

  static std::shared_ptr<response_type> status_only(http::status status) {
    auto response = std::make_shared<response_type>();
    response->version(11);
    response->result(status);
    return response;
  }

  void send(const std::shared_ptr<tcp::socket>& socket,
            const std::shared_ptr<response_type>& response) {
    // One request per connection: after the write, both directions are shut down whatever the
    // write's outcome.
    response->keep_alive(false);
    response->set(http::field::cache_control, "no-store");
    response->prepare_payload();
    // Counts every answer queued, 404 and 413 included, before its write has finished.
    ++served;
    http::async_write(*socket, *response, [socket, response](boost::system::error_code, size_t) {
      boost::system::error_code ignored;
      socket->shutdown(tcp::socket::shutdown_both, ignored);
    });
  }

  // The upload is kept and answered 200 with a small JSON text, as the service expects of a
  // server: it hands that answer to the page.
  void take_upload(const std::shared_ptr<tcp::socket>& socket, const request_type& request) {
    page_upload upload{std::string(request[http::field::content_type]), request.body()};
    auto response = status_only(http::status::ok);
    response->set(http::field::content_type, "application/json");
    response->body() = "{\"received_bytes\":" + std::to_string(upload.body.size()) +
                       ",\"content_type\":" + json_string(upload.content_type) + "}";
    // The answer is queued before the upload is stored and the callback runs, so the callback
    // delays only later requests.
    send(socket, response);
    {
      std::lock_guard lock(uploads_lock);
      uploads.push_back(upload);
    }
    if (options.uploaded) options.uploaded(upload);
  }

  void answer(const std::shared_ptr<tcp::socket>& socket, const request_type& request) {
    std::string target(request.target());
    // The query is dropped and a leading slash removed, so "/" and "/?x=1" both become index.html
    // below.
    std::string name = target.substr(0, target.find('?'));
    if (!name.empty() && name.front() == '/') name.erase(0, 1);
    if (name == k_upload_path && request.method() == http::verb::post) {
      take_upload(socket, request);
      return;
    }
    if (name.empty()) name = k_index_page;
    const char* type = content_type_of(name);
    std::ifstream file;
    // Only GET of a known type opens a file; any other method or name leaves it closed and gets
    // 404.
    if (type != nullptr && request.method() == http::verb::get)
      file.open(folder + "/" + name, std::ios::binary);
    if (!file.is_open()) {
      send(socket, status_only(http::status::not_found));
      return;
    }
    std::ostringstream text;
    text << file.rdbuf();
    auto response = status_only(http::status::ok);
    response->set(http::field::content_type, type);
    response->body() = text.str();
    send(socket, response);
  }

  // Opens an acceptor on address:port (port 0: a free one); the port taken, or 0 with ec set.
  uint16_t listen(const net::ip::address& address, uint16_t port, boost::system::error_code& ec) {
    auto acceptor = std::make_unique<tcp::acceptor>(io);
    tcp::endpoint endpoint(address, port);
    acceptor->open(endpoint.protocol(), ec);
    // v6_only keeps the ::1 acceptor from also claiming the IPv4 side of the port.
    if (!ec && address.is_v6()) acceptor->set_option(net::ip::v6_only(true), ec);
    if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor->bind(endpoint, ec);
    if (!ec) acceptor->listen(net::socket_base::max_listen_connections, ec);
    if (ec) return 0;
    // With port 0 this reads back the port the system picked.
    uint16_t taken = acceptor->local_endpoint(ec).port();
    if (ec) return 0;
    accept(*acceptor);
    // Clearing acceptors closes them, which ends their accept chains.
    acceptors.push_back(std::move(acceptor));
    return taken;
  }
};

page_server::page_server(std::string folder, const std::string& address,
                         page_server_options options, uint16_t port)
    : state_(std::make_unique<state>(std::move(folder), std::move(options))) {
  boost::system::error_code ec;
  net::ip::address v4 = net::ip::make_address(address, ec);
  // A bad address returns before port_ is set or the thread starts.
  if (ec) return;
  const page_server_options& given = state_->options;
  uint16_t taken = 0;
  for (int attempt = 0; attempt < k_port_attempts && taken == 0; ++attempt) {
    taken = state_->listen(v4, port, ec);
    // Failing to listen on IPv4 ends construction at once.
    if (taken == 0) return;
    if (given.accept_port && !given.accept_port(taken)) {
      state_->acceptors.clear();
      taken = 0;
      if (port != 0) return;
      continue;
    }
    if (!given.also_ipv6_loopback) break;
    // Another program on that port of ::1 would answer the browser's "localhost" in our place:
    // take another port then. A machine without IPv6 loopback serves IPv4 alone.
    state_->listen(net::ip::address_v6::loopback(), taken, ec);
    // Only address_in_use makes it retry; any other ::1 error keeps IPv4 alone.
    if (ec == boost::asio::error::address_in_use) {
      state_->acceptors.clear();
      taken = 0;
      if (port != 0) return;
    }
  }
  if (taken == 0) return;
  port_ = taken;
  // Started only after every acceptor is armed, so run() has work and does not return at once.
  state_->thread = std::thread([this] { state_->io.run(); });
}

page_server::~page_server() {
  // Stopping first makes run() return so the join cannot wait forever; the acceptors close when
  // state_ is destroyed.
  state_->io.stop();
  if (state_->thread.joinable()) state_->thread.join();
}

int page_server::requests_served() const { return state_->served.load(); }

std::vector<page_upload> page_server::uploads() const {
  std::lock_guard lock(state_->uploads_lock);
  // A copy taken under the lock, so callers never touch the live vector.
  return state_->uploads;
}
