// The web origins the service answers to. A page of any other origin must not be able to reserve
// the service and drive the scanner, so its requests are refused before any work is done.
//
// The list comes from the ini file, section "security", key "allowed_origins": origins separated
// by blanks, each "scheme://host[:port]"; scheme and host compare without regard to letter case,
// a port of "*" matches any port (or none). Without the key the list is ORIGINS_DEFAULT: pages
// served from the user's own machine.
#pragma once

#include <string>
#include <string_view>

inline constexpr const char* ORIGINS_DEFAULT =
    "http://localhost:* http://127.0.0.1:* http://[::1]:* https://localhost:* https://127.0.0.1:* "
    "https://[::1]:*";

// Replaces the process's list (an empty text clears it: nothing is allowed).
void set_allowed_origins(std::string_view list);
bool origin_allowed(std::string_view origin);
