/*
 * Splits a request-line target into authority, path and query, decoding escapes in the path and
 * resolving dot segments so that the path passed on is canonical. An absolute http or https URL
 * gives up its authority and keeps the rest as an ordinary target.
 */
#include "platform/http_request_target.h"

#include "platform/url_split.h"

#include <vector>

namespace {

bool istarts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && plat_ascii_iequals(text.substr(0, prefix.size()), prefix);
}

// Resolves "." and ".." segments after decoding, so that an escaped "%2e%2e" cannot climb out
// of a prefix either; ".." at the root stays at the root.
std::string remove_dot_segments(std::string_view path) {
  std::vector<std::string_view> segments;
  // split_request_target checks that the target begins with "/" before decoding, so the first
  // segment starts after it.
  size_t pos = 1;  // path begins with "/"
  bool trailing_slash = false;
  // Letting pos reach the end keeps a trailing empty segment: "/a/" yields segments "a" and "",
  // giving "/a/" again.
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    std::string_view seg = path.substr(pos, end == std::string_view::npos ? end : end - pos);
    bool last = end == std::string_view::npos;
    if (seg == ".") {
      trailing_slash = last;
    } else if (seg == "..") {
      // For example, "/a/b/../c" gives "/a/c", and "/a/.." pops "a" and sets trailing_slash, so
      // the output is "/".
      if (!segments.empty()) segments.pop_back();
      trailing_slash = last;
    } else {
      segments.push_back(seg);
      trailing_slash = false;
    }
    if (last) break;
    pos = end + 1;
  }
  std::string out;
  out.reserve(path.size());
  for (std::string_view seg : segments) out.append("/").append(seg);
  if (trailing_slash || out.empty()) out.push_back('/');
  return out;
}

}  // namespace

bool split_request_target(std::string_view target, request_target& out) {
  out = request_target{};
  std::string_view rest = target;
  if (istarts_with(rest, "http://") || istarts_with(rest, "https://")) {
    rest.remove_prefix(rest.find("://") + 3);
    size_t end = rest.find_first_of("/?");
    out.authority.assign(rest.substr(0, end));
    if (out.authority.empty()) return false;
    rest = end == std::string_view::npos ? std::string_view("/") : rest.substr(end);
    if (rest.front() == '?') {
      out.query.assign(rest);
      rest = "/";
    }
  }
  if (rest.empty() || rest.front() != '/') return false;
  size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    out.query.assign(rest.substr(q));
    rest = rest.substr(0, q);
  }
  std::string decoded;
  if (!plat_url_decode(rest, decoded)) return false;
  // Backslashes are turned into slashes after decoding, so an escaped "%5c" separates segments too
  // before dot segments are resolved.
  for (char& c : decoded)
    if (c == '\\') c = '/';
  out.path = remove_dot_segments(decoded);
  return true;
}
