// The response of a request, as far as the JSON writers need it: the writer's nesting context
// and the output record whose callbacks receive the answer's text.
#pragma once

#include "service/json/json_writer.h"

struct api_response {
    c_to_json_context json;
    c_to_json_output json_output;
};
