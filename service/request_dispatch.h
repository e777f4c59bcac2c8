// Request dispatch and the lifecycle of the subsystems the requests use.
#pragma once

#include "platform/http_server.h"
#include "platform/types.h"
#include "service/logs.h"
#include "service/request_context.h"

#include <cstdint>
#include <string>

// Carries a request to the thread that serves it.
struct submitted_request {
    int32_t method;
    request_context* context;
    request_status* status;
    api_response* response;
    void* parsed;             // the bound request structure, or none
    plat_handle done_event;   // set by the thread that served the request
    int streaming;            // 1: the HTTP request was taken over by the pulse stream
    http_log_record* log_record;
    // The HTTP request and its buffer: whoever takes the request over (the pulse stream) frees
    // the buffer with std::free and clears the pointer.
    void* request_buffer;
};

// Applies the reservation and busy rules and serves or hands over the request; the done event is
// set by whichever thread finished it.
void submit_request(submitted_request* request);

// The current reservation token ("" when nothing is reserved).
void set_current_token(const char* token);
std::string current_app_token();

// Starts the subsystems (system values, text glyphs, the kits, the PDF reader and writer, the
// document store, the transfer stop event): 0 or the failing code with its text.
int initialise_subsystems(uint32_t twain_thread_id, plat_handle hProcessMessages, char* error);
void terminate_subsystems();
// Called by the TWAIN thread as it ends: ends a reservation that is still open.
void end_session_callback();
