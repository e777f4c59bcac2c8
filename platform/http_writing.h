// Inside the HTTP server: writing answers to clients. Sockets are non-blocking. What the kernel
// does not take at once is kept in the connection's output, up to a limit, and the I/O threads
// send it as the client reads; a writer whose bytes do not fit waits for room itself. Either way
// a send that makes no progress for the stall limit ends as a gone client.
#pragma once

#include "platform/http_queue.h"

#include <sys/uio.h>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace plat_http_server {

// Under c.io: sends the kept output, then the pieces, keeping what the kernel does not take.
// With keep_rest false the writer waits for room instead: more of the answer follows at once,
// and copying its tail aside would only make the next write wait for it. 0, or
// PLAT_ERR_NETNAME_DELETED when the client has gone or stopped reading.
uint32_t write_out(queue_impl& q, connection& c, std::vector<iovec>& pieces, bool keep_rest = true);
// Under c.io: sends what the kernel takes of the kept output now. false when the client has
// gone.
bool drain_output(connection& c);
// An answer of the server's own: status line, a plain-text body, and the end of the connection.
std::string refusal_text(int status, const char* reason, const char* text);
// Small texts of the server's own, sent without waiting: the socket has room for them, and a
// client that does not take them loses nothing.
bool send_small(connection& c, std::string_view text);
// Whether the client has closed its side (or reset the connection). Input still unread counts
// as a live client.
bool client_gone(connection& c);

}  // namespace plat_http_server
