// Inside the HTTP server: the request target of a request line, split and canonicalised.
#pragma once

#include <string>
#include <string_view>

struct request_target {
  std::string path;       // escape-decoded, "\" read as "/", "." and ".." segments resolved
  std::string query;      // as sent, with its "?"; empty when there is none
  std::string authority;  // host and port of an absolute URL ("http://host:port/path"), else empty
};

// False for a target that is neither a path beginning with "/" nor an absolute http URL, for a
// bad escape, and for an escape that decodes to a NUL byte.
bool split_request_target(std::string_view target, request_target& out);
