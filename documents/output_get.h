// output/get: a finished output of the reservation, as its bytes or as base64 text.
#pragma once

#include "platform/types.h"
#include "service/request_context.h"

#include <cstdint>

// The handler (request: getoutput_request_data): 0, or 1, 2, 3 with the text in the context's
// error buffer. An unknown or closed output is answered with status "failure".
int quillscan_getoutput(request_context* context, void* request, request_status* status,
                        api_response* response);

// The reservation's output of that name for a request that reads it: *file at its start and
// *format set, 0. An unknown or closed output is answered here with status "failure" ("output
// name is not valid"), *file left null; a failure of the store or of the answer returns its code.
int open_requested_output(request_context* context, const char* name, request_status* status,
                          api_response* response, plat_handle* file, int32_t* format);
