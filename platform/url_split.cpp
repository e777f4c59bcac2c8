/*
 * Parses http and https URLs and checks URL prefixes for the server. plat_url_split rejects
 * blanks, control and non-ASCII bytes and recognises the scheme without regard to case. It cuts
 * the authority at the first "/", "?" or "#" and hands it to plat_url_split_authority for host and
 * port. It keeps the query and fragment as written and escape-decodes the path.
 * plat_url_prefix_check turns its codes into readable messages and adds the prefix rules. A host
 * passes as "+" or "*", as a bracketed IPv6 literal parsed by inet_pton, or as a name from a
 * restricted character set.
 */
#include "platform/url_split.h"

#include "platform/error_text.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>

namespace {

// The value of one hexadecimal digit in either case, e.g. 'B' gives 11; -1 for any other
// character.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Host names: letters, digits, '-', '_' and '.'. Anything else (a blank, "@", "%", a control
// character) would only confuse the matching of Host headers later.
bool valid_host_name(std::string_view host) {
  if (host.empty() || host.size() > 255) return false;
  for (char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

bool valid_host(std::string_view host) {
  if (host == "+" || host == "*") return true;
  // Anything starting with '[' must parse as a bracketed IPv6 address; it is never treated as a
  // name.
  if (!host.empty() && host.front() == '[') return plat_url_host_address(host, nullptr, nullptr);
  return valid_host_name(host);
}

}  // namespace

std::string plat_url_without_userinfo(std::string_view url) {
  size_t scheme_end = url.find("://");
  size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  size_t at = url.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string text(url.substr(0, start));
  text.append(url.substr(start + at + 1));
  return text;
}

bool plat_ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    // Only ASCII letters fold; bytes of 0x80 and above must match exactly.
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool plat_url_split_authority(std::string_view authority, uint16_t default_port,
                              std::string_view& host, uint16_t& port, bool* port_given) {
  host = authority;
  port = default_port;
  std::string_view port_text;
  bool given = false;
  // In bracketed form the port colon must follow ']' directly, so "[::1]x" fails; otherwise the
  // last colon splits, so "a:b:80" gives host "a:b", which then fails valid_host.
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port_text = after.substr(1);
      given = true;
    }
  } else if (size_t p = authority.rfind(':'); p != std::string_view::npos) {
    host = authority.substr(0, p);
    port_text = authority.substr(p + 1);
    given = true;
  }
  if (!valid_host(host)) return false;
  if (given) {
    // At most five digits keep value far below the uint32 limit before the range check: "65536"
    // and "0" fail, while "080" gives 80.
    if (port_text.empty() || port_text.size() > 5) return false;
    uint32_t value = 0;
    for (char c : port_text) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    if (value == 0 || value > 65535) return false;
    port = static_cast<uint16_t>(value);
  }
  if (port_given != nullptr) *port_given = given;
  return true;
}

bool plat_url_host_address(std::string_view host, int* family, unsigned char address[16]) {
  unsigned char scratch[16];
  if (address == nullptr) address = scratch;
  char text[64];
  int af = AF_INET;
  if (!host.empty() && host.front() == '[') {
    // "[]" is too short, and the brackets are stripped before parsing. The copy gives inet_pton
    // the NUL-terminated text it needs, which limits addresses to 63 characters.
    if (host.size() < 3 || host.back() != ']') return false;
    host = host.substr(1, host.size() - 2);
    af = AF_INET6;
  }
  if (host.empty() || host.size() >= sizeof(text)) return false;
  std::memcpy(text, host.data(), host.size());
  text[host.size()] = '\0';
  if (inet_pton(af, text, address) != 1) return false;
  if (family != nullptr) *family = af;
  return true;
}

bool plat_url_decode(std::string_view text, std::string& out) {
  out.clear();
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    // A '%' needs two characters after it, so "a%4" fails and "%41" gives 'A'.
    if (i + 2 >= text.size()) return false;
    int hi = hex_value(text[i + 1]);
    int lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) return false;
    char byte = static_cast<char>(hi * 16 + lo);
    // "%00" is rejected so no decoded path ever holds a NUL byte.
    if (byte == '\0') return false;
    out.push_back(byte);
    i += 2;
  }
  return true;
}

uint32_t plat_url_split(std::string_view url, plat_url_parts& parts) {
  // Resetting first means no field from an earlier call survives an early return.
  parts = plat_url_parts{};
  for (char c : url)
    if (static_cast<unsigned char>(c) <= ' ' || static_cast<unsigned char>(c) >= 0x7F)
      return PLAT_ERR_INTERNET_INVALID_URL;

  size_t colon = url.find("://");
  if (colon == std::string_view::npos) return PLAT_ERR_INTERNET_UNRECOGNIZED_SCHEME;
  std::string_view scheme = url.substr(0, colon);
  if (plat_ascii_iequals(scheme, "http"))
    parts.scheme = plat_url_scheme::http;
  else if (plat_ascii_iequals(scheme, "https"))
    parts.scheme = plat_url_scheme::https;
  else
    return PLAT_ERR_INTERNET_UNRECOGNIZED_SCHEME;
  // The scheme's default is set first; the authority split overwrites it only when a port is
  // written.
  parts.port = parts.scheme == plat_url_scheme::http ? 80 : 443;

  std::string_view rest = url.substr(colon + 3);
  size_t authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  rest = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
  // Any '@' in the authority is rejected, so user information never reaches the host.
  if (authority.find('@') != std::string_view::npos) return PLAT_ERR_INTERNET_INVALID_URL;

  std::string_view host;
  if (!plat_url_split_authority(authority, parts.port, host, parts.port, &parts.port_given))
    return PLAT_ERR_INTERNET_INVALID_URL;
  parts.host.assign(host);

  size_t extra = rest.find_first_of("?#");
  std::string_view path = rest.substr(0, extra);
  if (extra != std::string_view::npos) parts.extra.assign(rest.substr(extra));
  if (!plat_url_decode(path, parts.path)) return PLAT_ERR_INTERNET_INVALID_URL;
  return 0;
}

uint32_t plat_url_prefix_check(std::string_view prefix, plat_url_parts& parts, char* error,
                               size_t error_size) {
  auto say = [&](uint32_t code, const char* what) {
    if (error != nullptr && error_size > 0)
      std::snprintf(error, error_size, "%.*s is not a valid URL prefix: %s",
                    static_cast<int>(prefix.size() > 400 ? 400 : prefix.size()), prefix.data(),
                    what);
    return code;
  };
  if (error != nullptr && error_size > 0) error[0] = '\0';
  uint32_t rc = plat_url_split(prefix, parts);
  if (rc == PLAT_ERR_INTERNET_UNRECOGNIZED_SCHEME)
    return say(rc, "it must begin with http:// or https://");
  if (rc != 0) return say(rc, "the host, port or path is malformed");
  if (!parts.extra.empty())
    return say(PLAT_ERR_INTERNET_INVALID_URL, "it holds a query or fragment");
  if (parts.path.empty() || parts.path.back() != '/' || prefix.back() != '/')
    return say(PLAT_ERR_INTERNET_INVALID_URL, "it must end in \"/\"");
  return 0;
}
