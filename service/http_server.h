// The HTTP server of the child: request queue, URL registrations, the listener and the request
// processor threads. For now start-up and shutdown only; the server itself joins here.
#pragma once

#include "platform/http_server.h"
#include "platform/types.h"

#include <string>

struct http_init_data {
    const std::string* urls;  // the listening URLs
    int url_count;
    int registered_count;     // URLs actually registered, kept for their removal
    const char* base_path;    // "/marlune/"
    plat_handle h_start;      // hStartListening: the listener accepts once it is set
    plat_handle listener_thread;
    plat_handle processor_thread;
};

// 0, 1, or 3 without an error buffer. The threads' handles are stored in data.
int initialise_http(http_init_data* data, char* error);
void terminate_http(http_init_data* data);
// The request queue (none while the server is not running).
plat_http_queue http_request_queue();
