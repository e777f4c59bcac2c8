// The read-only requests on the reservation's stored pages, served on the request processor.
#pragma once

#include "service/request_context.h"

// image/count: the stored pages and the acquisition session (no request, no appref).
int quillscan_image_count(request_context* context, void* request, request_status* status,
                          api_response* response);
