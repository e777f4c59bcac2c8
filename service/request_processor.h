// The request-processor thread: takes each request the listener put into the slot, parses and
// binds it, answers validation failures at once, submits the rest to dispatch, waits for the
// method to finish, sends the answer and frees everything the request used.
#pragma once

#include <cstdint>

// Thread procedure; params is the server's processor_params. Ends with 0.
uint32_t http_request_processor(void* params);
