// Socket addresses as text, written the way the system's address-to-text conversion writes them.
#pragma once

#include <sys/socket.h>
#include <string>

// IPv4: "a.b.c.d", with ":port" when the port is not 0. IPv6: the address with "%scope" when it
// has a scope id; with a port: "[address]:port". false for other families or a length too short
// for the family.
bool plat_address_text(const sockaddr* address, socklen_t length, std::string* text);

// A client's address as the access log shows it, port cut off: "a.b.c.d" or "[v6]" (brackets
// kept); "-" for other families.
std::string plat_client_address_text(const sockaddr* address, socklen_t length);
