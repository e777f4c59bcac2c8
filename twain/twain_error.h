// The JSON form of a failed TWAIN call: the return code and the condition code with their names.
#pragma once

#include "service/api_response.h"

// The member "twain_error": {"rc": {...}, "cc": {...}}.
int write_twain_error(api_response* response, int return_code, int condition_code);
// The two members "rc": {"code", "description"} and "cc": {"code", "description"} into the
// object being written. Both return the writer's error (0 when all was written).
int write_twain_rc_cc(api_response* response, int return_code, int condition_code);
