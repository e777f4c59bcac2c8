// Inside the HTTP server: the listening sockets a queue's registrations need.
#pragma once

#include "platform/http_queue.h"

#include <cstdint>
#include <map>
#include <memory>

namespace plat_http_server {

// With io_m held. The descriptor closes with the last reference, so a thread about to accept on
// it never accepts on a reused number.
void close_listener(queue_impl& q,
                    std::map<listen_key, std::shared_ptr<listener_socket>>::iterator it);
// With reg_m held: makes the listening sockets those the registrations need. Sockets no longer
// needed close first, so that a wildcard can take the port of the addresses it replaces.
uint32_t reconcile(queue_impl& q);

}  // namespace plat_http_server
