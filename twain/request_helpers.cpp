/*
 * Shared request pieces: the name check of output/get and a JSON answer carrying one description
 * text.
 */
#include "twain/request_helpers.h"

#include "service/error_text.h"
#include "service/request_binder.h"
#include "service/response_envelope.h"

#include <leptonica/allheaders.h>

int getoutput_name_checker(const char* /*request*/, const void* /*source*/, int /*is_json*/,
                           void* structure, int /*unused*/, char* error) {
  auto* data = static_cast<getoutput_request_data*>(structure);
  // The trimmed pointer replaces the bound one, so the handler reads the name without its spaces.
  data->name = trim_spaces(data->name);
  if (data->name == nullptr || data->name[0] == '\0') {
    error_text_set(error, "getoutput name cannot be blank");
    return 4;
  }
  return 0;
}

void write_description_response(api_response* response, const request_status* status,
                                const char* text) {
  c_to_json_context* json = &response->json;
  c_to_json_output* out = &response->json_output;
  c_to_json_begin_object(json, out);
  write_response_status(response, status);
  c_to_json_member(json, out, "description");
  // A null text is written as "", so the member is always present.
  c_to_json_string(json, out, text != nullptr ? text : "");
  c_to_json_end_object(json, out);
}
