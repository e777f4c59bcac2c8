/*
 * Builds the computer-name forms from the host name gethostname reports and, for the domain forms,
 * the canonical name getaddrinfo returns. plat_computer_name gathers the raw names, and
 * plat_computer_name_from maps them, so the mapping can also run on names handed in. Forms 4 to 7
 * fold onto 0 to 3 through form % 4, so each physical form gives the same text as its plain one.
 */
#include "platform/computer_name.h"

#include "platform/error_text.h"
#include "platform/types.h"

#include <netdb.h>
#include <strings.h>
#include <unistd.h>
#include <cctype>
#include <cerrno>
#include <climits>

namespace {

// Everything before the first dot, or the whole name when it has none.
std::string first_label(const std::string& name) { return name.substr(0, name.find('.')); }

// The host's canonical name, or "" when it does not resolve. A canonical name whose first label
// is not the host's own (a hosts line that lists the name as an alias of "localhost") names
// another host and is not taken.
std::string canonical_name(const std::string& host_name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* found = nullptr;
  if (getaddrinfo(host_name.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return {};
  std::string canonical = found->ai_canonname != nullptr ? found->ai_canonname : "";
  freeaddrinfo(found);
  std::string label = first_label(canonical);
  std::string host = first_label(host_name);
  // The check is case-insensitive and length-checked, so "Box.example.org" matches host "box" but
  // "localhost" does not.
  if (label.size() != host.size() || strncasecmp(label.c_str(), host.c_str(), host.size()) != 0)
    return {};
  return canonical;
}

}  // namespace

bool plat_computer_name_from(int form, const std::string& host_name, const std::string& canonical,
                             std::string* name) {
  if (name == nullptr || form < PLAT_NAME_NETBIOS ||
      form > PLAT_NAME_PHYSICAL_DNS_FULLY_QUALIFIED) {
    plat_set_last_error(PLAT_ERR_INVALID_PARAMETER);
    return false;
  }
  // When the name does not resolve, the host name itself stands in, so a dotted host name still
  // yields a domain.
  const std::string& fully_qualified = canonical.empty() ? host_name : canonical;
  switch (form % 4) {
    case PLAT_NAME_NETBIOS: {
      std::string netbios = first_label(host_name).substr(0, PLAT_NETBIOS_NAME_MAX);
      for (char& c : netbios) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      *name = netbios;
      break;
    }
    case PLAT_NAME_DNS_HOSTNAME:
      *name = first_label(host_name);
      break;
    case PLAT_NAME_DNS_DOMAIN: {
      size_t dot = fully_qualified.find('.');
      *name = dot == std::string::npos ? std::string() : fully_qualified.substr(dot + 1);
      break;
    }
    default:
      *name = fully_qualified;
      break;
  }
  return true;
}

bool plat_computer_name(int form, std::string* name) {
  if (name == nullptr || form < PLAT_NAME_NETBIOS ||
      form > PLAT_NAME_PHYSICAL_DNS_FULLY_QUALIFIED) {
    plat_set_last_error(PLAT_ERR_INVALID_PARAMETER);
    return false;
  }
  char host[HOST_NAME_MAX + 1] = {};
  // Passing one byte less than the buffer keeps its zeroed last byte as a terminator even when the
  // name is cut short.
  if (gethostname(host, sizeof host - 1) != 0) {
    plat_set_last_error_from_errno(errno);
    return false;
  }
  std::string host_name(host);
  // Only the forms that need the domain ask the resolver.
  bool needs_canonical =
      form % 4 == PLAT_NAME_DNS_DOMAIN || form % 4 == PLAT_NAME_DNS_FULLY_QUALIFIED;
  return plat_computer_name_from(form, host_name, needs_canonical ? canonical_name(host_name) : "",
                                 name);
}
