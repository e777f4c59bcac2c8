/*
 * Writes the members every JSON answer starts with and the canned one-member answers built on
 * them. write_response_status only adds members to an object the caller has already opened;
 * respond_one_member opens the object, records the status code, writes the envelope and one text
 * member, and closes it. The error wrappers use status "error" with member "error", the failure
 * wrappers status "failure" with a chosen member. respond_failure_from_error also empties
 * context->error and prepares the JSON data source.
 */
#include "service/response_envelope.h"

#include "service/request_dispatch.h"
#include "service/routes.h"

#include <cstdio>

// Any code outside the four known ones is named "unknown" rather than rejected.
const char* status_name(int status) {
  switch (status) {
    case REQUEST_SUCCESS:
      return "success";
    case REQUEST_FAILURE:
      return "failure";
    case REQUEST_MIXED:
      return "mixed";
    case REQUEST_ERROR:
      return "error";
    default:
      return "unknown";
  }
}

void write_response_status(api_response* response, const request_status* status) {
  c_to_json_context* json = &response->json;
  c_to_json_output* out = &response->json_output;
  c_to_json_member(json, out, "method");
  c_to_json_string(json, out, request_method_name(status->method));
  c_to_json_member(json, out, "status");
  c_to_json_string(json, out, status_name(status->status));
  // The appref member is written only for a non-null, non-empty appref.
  if (status->appref != nullptr && status->appref[0] != '\0') {
    c_to_json_member(json, out, "appref");
    c_to_json_string(json, out, status->appref);
  }
}

namespace {

void respond_one_member(request_status* status, api_response* response, int code,
                        const char* member, const char* text) {
  // The code is stored before the envelope is written, so the "status" member reports it.
  status->status = code;
  c_to_json_context* json = &response->json;
  c_to_json_output* out = &response->json_output;
  c_to_json_begin_object(json, out);
  write_response_status(response, status);
  c_to_json_member(json, out, member);
  c_to_json_string(json, out, text);
  c_to_json_end_object(json, out);
}

}  // namespace

void respond_error_text(request_status* status, api_response* response, const char* text) {
  respond_one_member(status, response, REQUEST_ERROR, "error", text);
}

void respond_failure_text(request_status* status, api_response* response, const char* member,
                          const char* text) {
  respond_one_member(status, response, REQUEST_FAILURE, member, text);
}

int respond_failure_from_error(request_context* context, request_status* status,
                               api_response* response) {
  respond_failure_text(status, response, "description", context->error);
  // The text has already been written into the answer when the buffer is emptied, which keeps the
  // server from also answering it as its own failure.
  context->error[0] = '\0';
  return prepare_jsonresponse_data_source(context, response);
}

void respond_source_enabled(submitted_request* request) {
  respond_error_text(request->status, request->response, "source is enabled");
}

void respond_method_in_progress(submitted_request* request, int method) {
  // The longest name, "twain/capabilities/querysupport" (31 characters), plus " method is in
  // progress" (22) needs 54 bytes with the terminator, well inside 128.
  char text[128];
  std::snprintf(text, sizeof text, "%s method is in progress", request_method_name(method));
  respond_error_text(request->status, request->response, text);
}

void respond_already_reserved(submitted_request* request) {
  respond_failure_text(request->status, request->response, "reason", "service is already reserved");
}

void respond_token_error(submitted_request* request, const char* text) {
  respond_failure_text(request->status, request->response, "reason", text);
}

void respond_not_implemented(request_status* status, api_response* response) {
  respond_error_text(status, response, "not yet implemented");
}
