// The twain_error block of the answers of TWAIN requests.
#include "twain/twain_error.h"

#include "twain/twn_catalogue.h"
#include "twain/twn_layer.h"

#include <cstdio>

namespace {

// The program's own condition codes of capability sets, as the answers spell them.
struct program_condition {
  int code;
  const char* text;
};

// Codes from TWN_CC_BAD_CONTAINER upward are the program's own and are found here by exact match;
// the texts are written out as they stand.
constexpr program_condition k_program_conditions[] = {
    {TWN_CC_BAD_CONTAINER, "Bad Container"},
    {TWN_CC_SET_UNDEFINED, "SetCapability undefind"},
    {TWN_CC_BAD_VALUE, "Bad Value"},
    {TWN_CC_CONTAINER_ALLOC_FAILED, "Capability Container Alloc Failed"},
};

// Codes below TWN_CC_BAD_CONTAINER are named by the catalogue; a program code missing from the
// table gives nullptr.
const char* condition_text(int code) {
  if (code < TWN_CC_BAD_CONTAINER) return twn_code_name(nullptr, twn_kind_condition_code, code);
  for (const auto& row : k_program_conditions)
    if (row.code == code) return row.text;
  return nullptr;
}

// Writes member: {"code": code, "description": name}. A nullptr name becomes "Code <n>", for
// example "Code 42", and the 32 bytes hold that text for any int.
void write_code(api_response* response, const char* member, int code, const char* name) {
  char fallback[32];
  if (name == nullptr) {
    std::snprintf(fallback, sizeof fallback, "Code %d", code);
    name = fallback;
  }
  c_to_json_context* json = &response->json;
  c_to_json_output* out = &response->json_output;
  c_to_json_member(json, out, member);
  c_to_json_begin_object(json, out);
  c_to_json_member(json, out, "code");
  c_to_json_int(json, out, code);
  c_to_json_member(json, out, "description");
  c_to_json_string(json, out, name);
  c_to_json_end_object(json, out);
}

}  // namespace

// Returns CJ_INVALID when there is no response; otherwise it returns the writer's error after both
// members are written.
int write_twain_rc_cc(api_response* response, int return_code, int condition_code) {
  if (response == nullptr) return CJ_INVALID;
  write_code(response, "rc", return_code,
             twn_code_name(nullptr, twn_kind_return_code, return_code));
  write_code(response, "cc", condition_code, condition_text(condition_code));
  return response->json.error;
}

// Wraps the rc and cc pair in its own object, so the member reads {"rc": {...}, "cc": {...}}.
int write_twain_error(api_response* response, int return_code, int condition_code) {
  if (response == nullptr) return CJ_INVALID;
  c_to_json_member(&response->json, &response->json_output, "twain_error");
  c_to_json_begin_object(&response->json, &response->json_output);
  write_twain_rc_cc(response, return_code, condition_code);
  c_to_json_end_object(&response->json, &response->json_output);
  return response->json.error;
}
