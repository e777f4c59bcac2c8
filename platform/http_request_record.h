// Inside the HTTP server: the request record a receiving thread writes into the application's
// buffer (plat_http_request and the texts it points to), measured and written by the same walk.
#pragma once

#include "platform/http_connection.h"

#include <cstddef>

namespace plat_http_server {

// Writes the record into the buffer, or only measures it when the buffer is nullptr: the bytes
// it takes.
size_t write_record(const request_entry& e, void* buffer);

}  // namespace plat_http_server
