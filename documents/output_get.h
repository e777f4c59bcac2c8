// output/get: a finished output of the reservation, as its bytes or as base64 text.
#pragma once

#include "service/request_context.h"

// The handler (request: getoutput_request_data): 0, or 1, 2, 3 with the text in the context's
// error buffer. An unknown or closed output is answered with status "failure".
int quillscan_getoutput(request_context* context, void* request, request_status* status,
                        api_response* response);
