/*
 * Parses blank-separated origin lists into scheme, host and port parts, and checks a request's
 * origin against the list set last. set_allowed_origins parses outside the lock and swaps in the
 * whole list under origins_lock, so origin_allowed sees either the old list or the new one, never
 * a mix. Entries that fail to parse are dropped without notice.
 */
#include "service/origins.h"

#include <mutex>
#include <vector>

namespace {

struct origin_parts {
  std::string scheme;  // lower case
  std::string host;    // lower case, brackets of an IPv6 address kept
  std::string port;    // empty when none; "*" for any
};

std::mutex origins_lock;
std::vector<origin_parts> allowed;

// Only ASCII letters are lowered; other bytes pass unchanged.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool split_origin(std::string_view text, origin_parts* parts) {
  size_t sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;
  parts->scheme = lower(text.substr(0, sep));
  std::string_view rest = text.substr(sep + 3);
  if (rest.empty() || rest.find('/') != std::string_view::npos) return false;
  size_t host_end = 0;
  if (rest.front() == '[') {
    host_end = rest.find(']');
    if (host_end == std::string_view::npos) return false;
    ++host_end;
  } else {
    host_end = rest.find(':');
    if (host_end == std::string_view::npos) host_end = rest.size();
  }
  parts->host = lower(rest.substr(0, host_end));
  if (parts->host.empty()) return false;
  rest = rest.substr(host_end);
  parts->port.clear();
  if (!rest.empty()) {
    // After the host only ":port" may follow, so "[::1]x" is refused.
    if (rest.front() != ':' || rest.size() == 1) return false;
    parts->port = std::string(rest.substr(1));
  }
  return true;
}

}  // namespace

void set_allowed_origins(std::string_view list) {
  std::vector<origin_parts> parsed;
  size_t pos = 0;
  // Splits on blanks and tabs; runs of them yield no empty entries.
  while (pos < list.size()) {
    size_t start = list.find_first_not_of(" \t", pos);
    if (start == std::string_view::npos) break;
    size_t end = list.find_first_of(" \t", start);
    if (end == std::string_view::npos) end = list.size();
    origin_parts parts;
    if (split_origin(list.substr(start, end - start), &parts)) parsed.push_back(std::move(parts));
    pos = end;
  }
  std::lock_guard lock(origins_lock);
  allowed = std::move(parsed);
}

bool origin_allowed(std::string_view origin) {
  origin_parts parts;
  // An origin that itself names port "*" is refused, so it cannot claim the wildcard.
  if (!split_origin(origin, &parts) || parts.port == "*") return false;
  std::lock_guard lock(origins_lock);
  for (const origin_parts& entry : allowed)
    if (entry.scheme == parts.scheme && entry.host == parts.host &&
        (entry.port == "*" || entry.port == parts.port))
      return true;
  return false;
}
