// Inside the HTTP server: Beast's HTTP/1.1 request parser, keeping the request line and the
// header fields as sent, and copying body bytes into whatever buffer the reader of the body gives
// it.
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace plat_http_server {

namespace http = boost::beast::http;

// The longest request head the server reads.
inline constexpr uint32_t HTTP_HEADER_LIMIT = 64 * 1024;

class request_parser final : public http::basic_parser<true> {
 public:
  request_parser() {
    header_limit(HTTP_HEADER_LIMIT);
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

}  // namespace plat_http_server
