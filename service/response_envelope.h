// The start every JSON answer shares ("method", "status", "appref") and the canned answers.
#pragma once

#include "service/request_context.h"

const char* status_name(int status);
// Writes the envelope members into the open answer object.
void write_response_status(api_response* response, const request_status* status);
// {"method":...,"status":"error","error":"not yet implemented"}
void respond_not_implemented(request_status* status, api_response* response);
struct submitted_request;

// The canned refusals of dispatch, each one whole answer object.
void respond_source_enabled(submitted_request* request);
void respond_method_in_progress(submitted_request* request, int method);
void respond_already_reserved(submitted_request* request);
void respond_token_error(submitted_request* request, const char* text);
// status "failure" with "reason"/"description" (member) set to text.
void respond_failure_text(request_status* status, api_response* response, const char* member,
                          const char* text);
// The page's own refusal: status "failure" with "description" set to the text in context->error,
// answered as JSON. The text leaves the error buffer, which the server answers as its own failure.
int respond_failure_from_error(request_context* context, request_status* status,
                               api_response* response);
// The validation-failure answer: the envelope with status "error" and "error": text.
void respond_error_text(request_status* status, api_response* response, const char* text);
