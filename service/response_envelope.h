// The start every JSON answer shares ("method", "status", "appref") and the canned answers.
#pragma once

#include "service/request_context.h"

const char* status_name(int status);
// Writes the envelope members into the open answer object.
void write_response_status(api_response* response, const request_status* status);
// {"method":...,"status":"error","error":"not yet implemented"}
void respond_not_implemented(request_status* status, api_response* response);
// The validation-failure answer: the envelope with status "error" and "error": text.
void respond_error_text(request_status* status, api_response* response, const char* text);
