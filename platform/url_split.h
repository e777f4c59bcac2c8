// Splitting http and https URLs into their parts, and the checks a URL prefix of the HTTP server
// (a registration or a reservation) must pass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

enum class plat_url_scheme { http, https };

struct plat_url_parts {
  plat_url_scheme scheme = plat_url_scheme::http;
  // As written, letter case kept: "+", "*", a name, an IPv4 address or an IPv6 address in
  // brackets ("[::1]").
  std::string host;
  // The port given, or the scheme's default (80, 443).
  uint16_t port = 0;
  bool port_given = false;
  // Escape-decoded; empty when the URL has no path at all.
  std::string path;
  // The query and fragment as written ("?a=1#x"), or empty.
  std::string extra;
};

// Splits url. Returns 0, PLAT_ERR_INTERNET_UNRECOGNIZED_SCHEME for a scheme other than http and
// https, or PLAT_ERR_INTERNET_INVALID_URL (no host, a bad host, port or escape, user
// information, a character that has no place in a URL).
uint32_t plat_url_split(std::string_view url, plat_url_parts& parts);

// Decodes %XX escapes into out. False for a "%" without two hexadecimal digits and for an escape
// that gives a NUL byte (which no path may hold).
bool plat_url_decode(std::string_view text, std::string& out);

// A URL prefix as the server takes it: an http or https URL with a path ending in "/", without
// query or fragment. Returns 0 or the error, with a text naming what is wrong in error (a
// 512-character buffer, written with truncation).
uint32_t plat_url_prefix_check(std::string_view prefix, plat_url_parts& parts, char* error,
                               size_t error_size);

// Splits "host", "host:port" or "[v6]:port": host as written, and the port (default_port when
// none is given; *port_given says which). False for a bad host or port.
bool plat_url_split_authority(std::string_view authority, uint16_t default_port,
                              std::string_view& host, uint16_t& port, bool* port_given);

// The URL without the user information of its authority ("http://u:p@host/x" ->
// "http://host/x"), for texts that may reach a log; other URLs unchanged.
std::string plat_url_without_userinfo(std::string_view url);

// ASCII comparison without regard to letter case (URLs, header names, reservation prefixes).
bool plat_ascii_iequals(std::string_view a, std::string_view b);

// Whether host is written as an IP address ("127.0.0.1", "[::1]"); when it is and address is not
// NULL, address receives the address's bytes (4 or 16) and family its AF_ value.
bool plat_url_host_address(std::string_view host, int* family, unsigned char address[16]);
