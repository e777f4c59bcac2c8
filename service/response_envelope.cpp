#include "service/response_envelope.h"

#include "service/routes.h"

const char* status_name(int status)
{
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

void write_response_status(api_response* response, const request_status* status)
{
    c_to_json_context* json = &response->json;
    c_to_json_output* out = &response->json_output;
    c_to_json_member(json, out, "method");
    c_to_json_string(json, out, request_method_name(status->method));
    c_to_json_member(json, out, "status");
    c_to_json_string(json, out, status_name(status->status));
    if (status->appref != nullptr && status->appref[0] != '\0') {
        c_to_json_member(json, out, "appref");
        c_to_json_string(json, out, status->appref);
    }
}

void respond_error_text(request_status* status, api_response* response, const char* text)
{
    status->status = REQUEST_ERROR;
    c_to_json_context* json = &response->json;
    c_to_json_output* out = &response->json_output;
    c_to_json_begin_object(json, out);
    write_response_status(response, status);
    c_to_json_member(json, out, "error");
    c_to_json_string(json, out, text);
    c_to_json_end_object(json, out);
}

void respond_not_implemented(request_status* status, api_response* response)
{
    respond_error_text(status, response, "not yet implemented");
}
