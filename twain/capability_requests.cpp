// The capability requests: each named capability gets its own TWAIN call on the first open
// source, and the answer reports every one by itself under one status for the request.
#include "twain/capability_requests.h"

#include "service/json/json_value.h"
#include "service/request_binder.h"
#include "service/response_envelope.h"
#include "twain/twain_error.h"
#include "twain/twn_layer.h"

#include <array>
#include <climits>
#include <cstring>
#include <utility>

namespace {

// Return codes of the parsers and handlers here: an allocation failed, an argument or input was
// missing, or the input was refused.
constexpr int k_no_memory = 2;
constexpr int k_missing = 3;
constexpr int k_invalid = 4;
// What an unresolved name is reported as.
constexpr int k_unresolved_rc = TWRC_FAILURE;
constexpr int k_unresolved_cc = TWCC_BADCAP;
// The set request and the descriptors of its range and list forms.
constexpr const char* k_set_request = "twain/capabilities/set";
// The binder's descriptor names for the enumeration and range objects. check_set_value_fits also
// uses them as the request name when it refuses a nested member.
constexpr const char* k_enumdata = "enumdata";
constexpr const char* k_rangedata = "rangedata";

using reading_call = int (*)(twn_session* session, int index, TW_CAPABILITY* cap);

// The names of a request as the answer needs them.
struct named_capabilities {
  // Points at the request's own name array. Its count and order match the ids and result arrays,
  // which all use the same index.
  int32_t count;
  char* const* names;
};

// All per-request memory comes from the context's other_mem cache; nothing in this file frees a
// block on its own.
void* request_alloc(request_context* context, size_t size) {
  return mem_cache_alloc(context->other_mem, size);
}

// A name of decimal digits only is an id; ids too long for 32 bits name no capability.
uint32_t id_of_name(const char* name) {
  if (name == nullptr) return 0;
  // An empty name is not counted as digits, so it goes to the name lookup instead.
  bool digits = name[0] != '\0';
  for (const char* p = name; digits && *p != '\0'; ++p) digits = *p >= '0' && *p <= '9';
  if (!digits) return twn_cap_id_by_name(nullptr, name, true);
  uint64_t id = 0;
  // The loop stops once the value passes UINT32_MAX, so the 64-bit id cannot overflow. Example:
  // "4294967296" ends at 4294967296, which the next line rejects as 0.
  for (const char* p = name; *p != '\0' && id <= UINT32_MAX; ++p) id = id * 10 + (*p - '0');
  if (id > UINT32_MAX) return 0;
  // A digit string that fits still needs a catalogue entry; without one it resolves to 0 like any
  // unknown name.
  const twn_cap_def* def = twn_cap_by_id(nullptr, static_cast<uint32_t>(id));
  return def == nullptr ? 0 : def->id;
}

// Fills ids in request order, with 0 for each name that resolves to nothing. found counts the
// nonzero ids, so a name given twice counts twice; found may be null.
void resolve_names(char* const* names, int count, uint32_t* ids, int* found) {
  int resolved = 0;
  for (int i = 0; i < count; ++i) {
    ids[i] = id_of_name(names[i]);
    if (ids[i] != 0) ++resolved;
  }
  if (found != nullptr) *found = resolved;
}

uint32_t* alloc_ids(request_context* context, int count, const char* function) {
  // At least one element is allocated, so a request with zero names still gets a block, and null
  // means only that the allocation failed.
  size_t bytes = sizeof(uint32_t) * static_cast<size_t>(count > 0 ? count : 1);
  auto* ids = static_cast<uint32_t*>(request_alloc(context, bytes));
  if (ids == nullptr)
    error_text_set(context->error, "%s error allocating %d", function, static_cast<int>(bytes));
  return ids;
}

// The result record: return and condition codes preset to -1, and the arrays a request needs.
int alloc_result(request_context* context, int total, const char* function, bool get, bool flags,
                 capabilities_result* result) {
  // size is only the figure the error message reports; each array is allocated separately below.
  // Example: a set request for 3 names reports 2*4*3 = 24 bytes, and a querysupport request
  // reports 24 + 12 = 36.
  size_t n = static_cast<size_t>(total > 0 ? total : 1);
  size_t size = 2 * sizeof(int32_t) * n;
  if (get) size += (sizeof(TW_UINT16) + sizeof(int32_t) + sizeof(capability_value)) * n;
  if (flags) size += sizeof(int32_t) * n;
  *result = capabilities_result{};
  // total is the request's name count with unresolved names included, and answer_capabilities
  // compares ok against it.
  result->total = total;
  result->return_codes = static_cast<int32_t*>(request_alloc(context, sizeof(int32_t) * n));
  result->condition_codes = static_cast<int32_t*>(request_alloc(context, sizeof(int32_t) * n));
  // A failure of any one array fails the whole record; blocks already taken stay with the cache.
  bool ok = result->return_codes != nullptr && result->condition_codes != nullptr;
  if (ok && get) {
    result->item_types = static_cast<TW_UINT16*>(request_alloc(context, sizeof(TW_UINT16) * n));
    result->kinds = static_cast<int32_t*>(request_alloc(context, sizeof(int32_t) * n));
    result->values =
        static_cast<capability_value*>(request_alloc(context, sizeof(capability_value) * n));
    ok = result->item_types != nullptr && result->kinds != nullptr && result->values != nullptr;
  }
  if (ok && flags) {
    result->flags = static_cast<int32_t*>(request_alloc(context, sizeof(int32_t) * n));
    ok = result->flags != nullptr;
  }
  if (!ok) {
    error_text_set(context->error, "%s error allocating response size %d", function,
                   static_cast<int>(size));
    return k_no_memory;
  }
  // -1 marks a name whose call never ran, which write_rc_cc_member reports as the unresolved
  // failure. A total of 0 still sets the single slot.
  for (size_t i = 0; i < n; ++i) result->return_codes[i] = result->condition_codes[i] = -1;
  return 0;
}

// The condition code is read from the session right after the failed call, before a later call can
// change it.
void record_failure(twn_session* session, capabilities_result* result, int i, int rc) {
  result->return_codes[i] = rc;
  result->condition_codes[i] = twn_condition_code(session);
}

// ok counts the successes, and answer_capabilities sets the request status from it.
void record_success(capabilities_result* result, int i) {
  result->return_codes[i] = 0;
  result->condition_codes[i] = 0;
  ++result->ok;
}

// Shared by get, getdefault and getcurrent: resolve the names, then make one call per resolved
// name on source 0. If nothing resolved, it returns 0 without allocating the result, and the
// answer then writes only "errors". A failed call is recorded and the loop goes on; a failed value
// copy ends the pass with its code.
int reading_pass(request_context* context, capabilities_request_data* request,
                 capabilities_result* result, int* found, const char* function, reading_call call) {
  request->ids = alloc_ids(context, request->count, function);
  if (request->ids == nullptr) return k_no_memory;
  resolve_capability_names(context->twain_session, request, found);
  if (*found == 0) return 0;
  if (int rc = do_initial_alloc_get(context, request->count, result); rc != 0) return rc;
  twn_session* session = context->twain_session;
  for (int i = 0; i < request->count; ++i) {
    // Unresolved names are skipped and keep -1 in both code arrays.
    if (request->ids[i] == 0) continue;
    // A ConType of 0 and a null handle leave the container form to the source.
    TW_CAPABILITY cap{static_cast<TW_UINT16>(request->ids[i]), 0, nullptr};
    if (int rc = call(session, 0, &cap); rc != 0) {
      // The placeholder handle of a failed read is not the source's: nothing to free.
      record_failure(session, result, i, rc);
      continue;
    }
    record_success(result, i);
    // The value is copied into request memory so the answer can be written after the loop has
    // finished.
    int rc = copy_capability_value(&result->item_types[i], &result->kinds[i], context, &cap,
                                   &result->values[i]);
    if (rc != 0) return rc;
  }
  return 0;
}

// ---- Answers ----

void write_rc_cc_member(api_response* response, const char* name, int return_code,
                        int condition_code) {
  // -1 is the preset for a name whose call never ran, and it is reported as the unresolved failure
  // with TWCC_BADCAP.
  if (return_code == -1) {
    return_code = k_unresolved_rc;
    condition_code = k_unresolved_cc;
  }
  c_to_json_member(&response->json, &response->json_output, name);
  c_to_json_begin_object(&response->json, &response->json_output);
  write_twain_rc_cc(response, return_code, condition_code);
  c_to_json_end_object(&response->json, &response->json_output);
}

// "errors": every name, none of which resolved.
void write_capabilities_errors(api_response* response, const named_capabilities& names) {
  // Reached only when no name resolved, so every name gets the same unresolved codes. The result
  // arrays were never allocated and are not read.
  c_to_json_member(&response->json, &response->json_output, "errors");
  c_to_json_begin_object(&response->json, &response->json_output);
  for (int i = 0; i < names.count; ++i)
    write_rc_cc_member(response, names.names[i], k_unresolved_rc, k_unresolved_cc);
  c_to_json_end_object(&response->json, &response->json_output);
}

// "twain_errors": every name whose call failed or never ran, in request order.
void write_twain_errors(api_response* response, const named_capabilities& names,
                        const capabilities_result& result) {
  // Names that never resolved still carry -1, so they are listed here as well, as the unresolved
  // failure.
  c_to_json_member(&response->json, &response->json_output, "twain_errors");
  c_to_json_begin_object(&response->json, &response->json_output);
  for (int i = 0; i < names.count; ++i)
    if (result.return_codes[i] != 0)
      write_rc_cc_member(response, names.names[i], result.return_codes[i],
                         result.condition_codes[i]);
  c_to_json_end_object(&response->json, &response->json_output);
}

// The frame every request shares: the status, then the errors, or the request's own members
// (write_own, per successful name) followed by the errors when some failed.
template <typename OwnMember>
int answer_capabilities(request_context* context, request_status* status, api_response* response,
                        const named_capabilities& names, int found,
                        const capabilities_result& result, OwnMember write_own) {
  c_to_json_context* json = &response->json;
  c_to_json_output* out = &response->json_output;
  // Example: three names of which two succeed give REQUEST_MIXED, two own members, then
  // "twain_errors" holding the third. ok is compared with total, which includes unresolved names,
  // so one unknown name among good ones also gives a mixed status.
  if (found == 0 || result.ok == 0)
    status->status = REQUEST_FAILURE;
  else
    status->status = result.ok == result.total ? REQUEST_SUCCESS : REQUEST_MIXED;
  c_to_json_begin_object(json, out);
  write_response_status(response, status);
  // found is tested first because, with nothing resolved, the result record was never allocated.
  if (found == 0) {
    write_capabilities_errors(response, names);
  } else if (result.ok == 0) {
    write_twain_errors(response, names, result);
  } else {
    for (int i = 0; i < names.count; ++i)
      if (result.return_codes[i] == 0) write_own(i);
    if (result.ok < result.total) write_twain_errors(response, names, result);
  }
  c_to_json_end_object(json, out);
  // Once the object is closed, the JSON is handed to the response's data source.
  prepare_jsonresponse_data_source(context, response);
  return 0;
}

int check_handler_arguments(const char* handler, request_context* context, void* request,
                            request_status* status, api_response* response) {
  // With no context there is no error buffer, so the code is returned without text.
  if (context == nullptr) return k_missing;
  if (request == nullptr || status == nullptr || response == nullptr) {
    error_text_set(context->error, "%s request, status or response is NULL", handler);
    return k_missing;
  }
  return 0;
}

using capabilities_pass = int (*)(request_context* context, capabilities_request_data* request,
                                  capabilities_result* result, int* found);

// The five requests whose body names capabilities; write_own writes one succeeded name.
template <typename OwnMember>
int capabilities_handler(const char* handler, request_context* context, void* request,
                         request_status* status, api_response* response, capabilities_pass pass,
                         OwnMember write_own) {
  if (int rc = check_handler_arguments(handler, context, request, status, response); rc != 0)
    return rc;
  auto* data = static_cast<capabilities_request_data*>(request);
  // The appref is copied into the status before the pass so the answer can echo it.
  status->appref = data->appref;
  capabilities_result result{};
  int found = 0;
  // A failing pass, from memory or a value copy, returns its code without writing an answer.
  if (int rc = pass(context, data, &result, &found); rc != 0) return rc;
  named_capabilities names{data->count, data->capabilities};
  // The lambda adapts write_own to the one-argument form that answer_capabilities calls, binding
  // in the request and the result.
  return answer_capabilities(context, status, response, names, found, result,
                             [&](int i) { write_own(data, result, i); });
}

// A successful set or reset is reported as its name mapped to the string "success".
void write_success_member(api_response* response, const char* name) {
  c_to_json_member(&response->json, &response->json_output, name);
  c_to_json_string(&response->json, &response->json_output, "success");
}

int reading_handler(const char* handler, request_context* context, void* request,
                    request_status* status, api_response* response, capabilities_pass pass) {
  return capabilities_handler(
      handler, context, request, status, response, pass,
      [&](const capabilities_request_data* data, const capabilities_result& result, int i) {
        // Value names are used only when the request asks for mnenomics and the id has a catalogue
        // entry; otherwise names stays null and the value is written as it is.
        const twn_cap_def* def = twn_cap_by_id(nullptr, data->ids[i]);
        const twn_name_table* names =
            data->mnenomics != 0 && def != nullptr ? def->value_names : nullptr;
        write_capability_value(response, data->capabilities[i], &result.values[i],
                               result.item_types[i], result.kinds[i], names);
      });
}

// ---- Set ----

uint32_t settable_bit(int32_t kind) {
  // Maps a request kind to the bit that the catalogue's settable mask uses for that container
  // form. Any other kind gives 0, which matches no bit.
  switch (kind) {
    case CAPABILITY_ONEVALUE:
      return TWN_SET_ONEVALUE;
    case CAPABILITY_RANGE:
      return TWN_SET_RANGE;
    case CAPABILITY_ENUMERATION:
      return TWN_SET_ENUMERATION;
    case CAPABILITY_ARRAY:
      return TWN_SET_ARRAY;
    default:
      return 0;
  }
}

// Any kind other than range, enumeration or array is sent as a one value.
TW_UINT16 container_of(int32_t kind) {
  switch (kind) {
    case CAPABILITY_RANGE:
      return TWON_RANGE;
    case CAPABILITY_ENUMERATION:
      return TWON_ENUMERATION;
    case CAPABILITY_ARRAY:
      return TWON_ARRAY;
    default:
      return TWON_ONEVALUE;
  }
}

// The five members of a range, named as the request names them.
std::array<std::pair<const char*, int32_t>, 5> range_members(const rangedata& range) {
  // The order and names follow the rangedata members. Both the FIX32 check and the refusal
  // messages walk this list.
  return {{{"min_value", range.min_value},
           {"max_value", range.max_value},
           {"step_size", range.step_size},
           {"default_value", range.default_value},
           {"current_value", range.current_value}}};
}

bool range_valid(const rangedata& range, TW_UINT16 item_type) {
  // Only FIX32 items need this check, since other item types store the field's 32 bits as they
  // are.
  if (item_type != TWTY_FIX32) return true;
  for (const auto& [member, field] : range_members(range))
    if (!fix32_value_fits(field)) return false;
  return true;
}

// Whether the value fits the capability's item type (a FIX32 value that would be cut does not).
bool set_value_valid(const twn_cap_def& def, int32_t kind, const capability_set_value& value) {
  // A list passes only when every text is valid for the item type, counted against the list's own
  // count. A missing range or list pointer fails.
  switch (kind) {
    case CAPABILITY_ONEVALUE:
      return capability_text_valid(value.text, def.item_type);
    case CAPABILITY_RANGE:
      return value.range != nullptr && range_valid(*value.range, def.item_type);
    case CAPABILITY_ENUMERATION:
      return value.enumeration != nullptr &&
             count_valid_capability_texts(value.enumeration->values, value.enumeration->count,
                                          def.item_type) == value.enumeration->count;
    case CAPABILITY_ARRAY:
      return value.array != nullptr &&
             count_valid_capability_texts(value.array->values, value.array->count, def.item_type) ==
                 value.array->count;
    default:
      return false;
  }
}

// The container holds packed TWAIN structures, so each field is written with memcpy rather than
// through a typed pointer.
void put_u32(uint8_t* p, size_t offset, TW_UINT32 value) {
  std::memcpy(p + offset, &value, sizeof value);
}

// Example: for a FIX32 item, 150 becomes the FIX32 value 150.0 and its four bytes are stored as
// they lie in memory. For any other type the field's bits go through unchanged.
TW_UINT32 range_field(int32_t field, TW_UINT16 item_type) {
  if (item_type != TWTY_FIX32) return static_cast<TW_UINT32>(field);
  TW_FIX32 fix;
  twn_float_to_fix32(field, &fix);
  TW_UINT32 bits;
  std::memcpy(&bits, &fix, sizeof bits);
  return bits;
}

void fill_set_container(uint8_t* p, const twn_cap_def& def, int32_t kind,
                        const capability_set_value& value) {
  // Offsets come from the TWAIN structures, so each field lands where the source reads it. The
  // block was already sized for the item count.
  switch (kind) {
    case CAPABILITY_ONEVALUE:
      capability_item_from_text(value.text, def.item_type, p + offsetof(TW_ONEVALUE, Item));
      return;
    case CAPABILITY_RANGE: {
      const rangedata& r = *value.range;
      put_u32(p, offsetof(TW_RANGE, MinValue), range_field(r.min_value, def.item_type));
      put_u32(p, offsetof(TW_RANGE, MaxValue), range_field(r.max_value, def.item_type));
      put_u32(p, offsetof(TW_RANGE, StepSize), range_field(r.step_size, def.item_type));
      put_u32(p, offsetof(TW_RANGE, DefaultValue), range_field(r.default_value, def.item_type));
      put_u32(p, offsetof(TW_RANGE, CurrentValue), range_field(r.current_value, def.item_type));
      return;
    }
    case CAPABILITY_ENUMERATION: {
      const enumdata& e = *value.enumeration;
      // The indexes are written as the request gives them; set_value_valid does not compare them
      // against the count.
      put_u32(p, offsetof(TW_ENUMERATION, CurrentIndex), static_cast<TW_UINT32>(e.current_index));
      put_u32(p, offsetof(TW_ENUMERATION, DefaultIndex), static_cast<TW_UINT32>(e.default_index));
      fill_enumeration_items(p, e.values, e.count, def.item_type);
      return;
    }
    // Only the array form reaches default, because build_set_container has already refused any
    // kind without a settable bit.
    default:
      fill_array_items(p, value.array->values, value.array->count, def.item_type);
      return;
  }
}

// A one value and a range each hold a single item as far as the allocation count goes.
uint32_t item_count(int32_t kind, const capability_set_value& value) {
  if (kind == CAPABILITY_ENUMERATION) return static_cast<uint32_t>(value.enumeration->count);
  if (kind == CAPABILITY_ARRAY) return static_cast<uint32_t>(value.array->count);
  return 1;
}

// Builds the container of one set value: 0, or the condition code that refuses it.
TW_UINT16 build_set_container(twn_session* session, const twn_cap_def& def, int32_t kind,
                              const capability_set_value& value, TW_CAPABILITY* cap) {
  // The checks run in order, each with its own condition code: not settable at all, then this
  // container form not allowed, then a value the item type cannot hold. Only after all three is
  // the block allocated, so a refused value costs no allocation.
  if (def.settable == 0) return TWN_CC_SET_UNDEFINED;
  if ((def.settable & settable_bit(kind)) == 0) return TWN_CC_BAD_CONTAINER;
  if (!set_value_valid(def, kind, value)) return TWCC_BADVALUE;
  *cap = TW_CAPABILITY{static_cast<TW_UINT16>(def.id), container_of(kind), nullptr};
  if (twn_cap_alloc_container(session, cap, item_count(kind, value)) != 0)
    return TWN_CC_CONTAINER_ALLOC_FAILED;
  // If the block cannot be locked, it is freed here before the refusal is returned.
  auto* p = static_cast<uint8_t*>(twn_container_lock(session, cap));
  if (p == nullptr) {
    twn_container_free(session, cap);
    return TWN_CC_CONTAINER_ALLOC_FAILED;
  }
  fill_set_container(p, def, kind, value);
  twn_container_unlock(session, cap);
  // On success cap holds a filled, unlocked container, which the caller frees after the set.
  return 0;
}

// ---- The set body ----

int parse_set_array(request_context* context, const char* name, const json_value* array,
                    capability_texts** out) {
  // A missing container counts as empty, and an empty list is refused because it has nothing to
  // set.
  const json_container* items = array->u.container;
  uint32_t count = items != nullptr ? items->count : 0;
  if (count == 0) {
    error_text_set(context->error, "parse_setcapbilities_request %s array is empty", name);
    return k_invalid;
  }
  for (uint32_t i = 0; i < count; ++i) {
    // Elements must be scalars. An object or array inside the list is refused, naming the member
    // and the element counted from 1.
    json_kind kind = json_array_element_at(array, i)->kind;
    if (kind == json_kind::object || kind == json_kind::array) {
      error_text_set(context->error,
                     "parse_setcapbilities_request error member %s %d element is object/array",
                     name, static_cast<int>(i + 1));
      return k_invalid;
    }
  }
  auto* texts = static_cast<capability_texts*>(request_alloc(context, sizeof(capability_texts)));
  if (texts == nullptr) {
    error_text_set(context->error, "parse_setcapbilities_request error allocating array data");
    return k_no_memory;
  }
  texts->values = static_cast<char**>(request_alloc(context, sizeof(char*) * count));
  if (texts->values == nullptr) {
    error_text_set(context->error,
                   "parse_setcapbilities_request error allocating array %d data elements",
                   static_cast<int>(count));
    return k_no_memory;
  }
  texts->count = static_cast<int32_t>(count);
  for (uint32_t i = 0; i < count; ++i) {
    // Each scalar is copied as text into string_mem; its fit to the item type is checked later
    // against the catalogue.
    texts->values[i] = json_value_to_text(json_array_element_at(array, i), context->string_mem);
    if (texts->values[i] == nullptr) {
      error_text_set(context->error,
                     "parse_setcapbilities_request error member %s %d error copying value", name,
                     static_cast<int>(i + 1));
      return k_no_memory;
    }
  }
  *out = texts;
  return 0;
}

int parse_set_object(request_context* context, const char* name, const json_value* object,
                     int32_t* kind, capability_set_value* value) {
  const char* descriptor_name = nullptr;
  // "values" is tested first, so an object holding both keys binds as an enumeration.
  if (json_object_find(object, "values") >= 0) {
    *kind = CAPABILITY_ENUMERATION;
    descriptor_name = k_enumdata;
  } else if (json_object_find(object, "min_value") >= 0) {
    *kind = CAPABILITY_RANGE;
    descriptor_name = k_rangedata;
  } else {
    error_text_set(context->error,
                   "parse_setcapbilities_request error member %s is not range or enum", name);
    return k_invalid;
  }
  void* bound = nullptr;
  // The binder fills an enumdata or a rangedata by descriptor name from request memory, and its
  // own refusals come back as its return code.
  int rc = bind_json_request(object, &bound, find_request_descriptor(descriptor_name),
                             context->error, context->string_mem, context->other_mem);
  if (rc != 0) return rc;
  if (bound == nullptr) {
    error_text_set(context->error,
                   "parse_setcapbilities_request error member %s error allocating range or enum",
                   name);
    return k_no_memory;
  }
  if (*kind == CAPABILITY_ENUMERATION)
    value->enumeration = static_cast<enumdata*>(bound);
  else
    value->range = static_cast<rangedata*>(bound);
  return 0;
}

int parse_set_member(request_context* context, const char* name, const json_value* json,
                     int32_t* kind, capability_set_value* value) {
  // A JSON array is the array form and an object is a range or enumeration. Any other value, such
  // as a string, number or boolean, is a one value kept as text.
  if (json->kind == json_kind::array) {
    *kind = CAPABILITY_ARRAY;
    return parse_set_array(context, name, json, &value->array);
  }
  if (json->kind == json_kind::object) return parse_set_object(context, name, json, kind, value);
  *kind = CAPABILITY_ONEVALUE;
  value->text = json_value_to_text(json, context->string_mem);
  if (value->text == nullptr) {
    error_text_set(context->error,
                   "parse_setcapbilities_request error member %s error copying value", name);
    return k_no_memory;
  }
  return 0;
}

// A number that the capability's item type cannot hold is refused, in every form, in the words
// the binder refuses a number with: cut to the item, it would be sent as another number. The
// range and list forms name their nested objects' members, as the binder does for them; names the
// catalogue does not hold are left to the set pass.
int check_set_value_fits(request_context* context, const char* name, int32_t kind,
                         const capability_set_value& value) {
  // Names the catalogue does not hold pass here; the set pass later reports them as unresolved.
  const twn_cap_def* def = twn_cap_by_id(nullptr, id_of_name(name));
  if (def == nullptr) return 0;
  TW_UINT16 type = def->item_type;
  // Every text in a list is checked, and the first one that does not fit ends the check with the
  // binder's refusal.
  auto texts_fit = [&](const char* const* texts, int32_t count, const char* request,
                       const char* member) {
    for (int32_t i = 0; i < count; ++i)
      if (!capability_number_text_fits(texts[i], type))
        return refuse_too_large(request, member, context->error);
    return 0;
  };
  switch (kind) {
    case CAPABILITY_ONEVALUE:
      return texts_fit(&value.text, 1, k_set_request, name);
    case CAPABILITY_ARRAY:
      return texts_fit(value.array->values, value.array->count, k_set_request, name);
    case CAPABILITY_ENUMERATION:
      // An enumeration's items are refused as enumdata's member "values", the same way the binder
      // names nested members.
      return texts_fit(value.enumeration->values, value.enumeration->count, k_enumdata, "values");
    case CAPABILITY_RANGE:
      for (const auto& [member, field] : range_members(*value.range))
        if (!capability_number_fits(field, type))
          return refuse_too_large(k_rangedata, member, context->error);
      return 0;
    default:
      return 0;
  }
}

// An exact, case-sensitive match; a member without a key is not appref.
bool is_appref(const json_member* member) {
  return member->key != nullptr && member->key->text != nullptr &&
         std::strcmp(member->key->text, "appref") == 0;
}

}  // namespace

// Binder check for the five name requests. Each name is trimmed in place, and any name that is
// null or empty after trimming is counted. Example: ["  ", "ICAP_XRESOLUTION", ""] gives 2 blanks,
// and the request is refused with "2 element(s) of capabilities are blank".
int capabilities_request_checker(const char* /*request*/, const void* /*source*/, int /*is_json*/,
                                 void* structure, int /*unused*/, char* error) {
  auto* data = static_cast<capabilities_request_data*>(structure);
  if (data == nullptr) return k_missing;
  int blank = 0;
  for (int i = 0; i < data->count; ++i) {
    data->capabilities[i] = trim_spaces(data->capabilities[i]);
    if (data->capabilities[i] == nullptr || data->capabilities[i][0] == '\0') ++blank;
  }
  if (blank != 0) {
    error_text_set(error, "capabilities : %d element(s) of capabilities are blank", blank);
    return k_invalid;
  }
  return 0;
}

int parse_setcapabilities_request(request_context* context, parser_input* input, void** parsed) {
  if (context == nullptr) return k_missing;
  // The error buffer is cleared first so text left from an earlier request does not appear in this
  // one.
  context->error[0] = '\0';
  if (input == nullptr) {
    error_text_set(context->error, "parse_setcapabilities_request input_data == NULL");
    return k_missing;
  }
  const json_value* object = input->json_request;
  if (object == nullptr) {
    error_text_set(context->error, "parse_setcapabilities_request json_request is NULL");
    return k_missing;
  }
  if (parsed == nullptr) {
    error_text_set(context->error, "parse_setcapabilities_request request is NULL");
    return k_missing;
  }
  if (context->string_mem == nullptr || context->other_mem == nullptr) {
    error_text_set(context->error,
                   "parse_setcapabilities_request string_mem == NULL || other_mem == NULL");
    return k_missing;
  }
  auto* request = static_cast<setcapabilities_request_data*>(
      request_alloc(context, sizeof(setcapabilities_request_data)));
  if (request == nullptr) {
    error_text_set(context->error,
                   "parse_setcapabilities_request error allocating structure of size %d",
                   static_cast<int>(sizeof(setcapabilities_request_data)));
    return k_missing;
  }
  // A body that is not an object has no members and is refused as providing no capabilities.
  uint32_t members = object->kind == json_kind::object && object->u.container != nullptr
                         ? object->u.container->count
                         : 0;
  // The first pass counts the capability members so the three parallel arrays can be sized; appref
  // is not counted. Example: {"appref": "a", "ICAP_XRESOLUTION": 150} gives a count of 1.
  int count = 0;
  for (uint32_t i = 0; i < members; ++i)
    if (!is_appref(json_object_member_at(object, i))) ++count;
  if (count == 0) {
    error_text_set(context->error, "parse_setcapabilities_request no capabilities provided");
    return k_invalid;
  }
  request->names = static_cast<char**>(request_alloc(context, sizeof(char*) * count));
  if (request->names == nullptr) {
    error_text_set(context->error,
                   "parse_setcapabilities_request error allocating capabilities array");
    return k_no_memory;
  }
  request->kinds = static_cast<int32_t*>(request_alloc(context, sizeof(int32_t) * count));
  if (request->kinds == nullptr) {
    error_text_set(context->error,
                   "parse_setcapabilities_request error allocating value types array");
    return k_no_memory;
  }
  request->values = static_cast<capability_set_value*>(
      request_alloc(context, sizeof(capability_set_value) * count));
  if (request->values == nullptr) {
    error_text_set(context->error, "parse_setcapabilities_request error allocating values array");
    return k_no_memory;
  }
  // The second pass takes appref, which must be a string; if it appears twice, the last copy is
  // kept.
  for (uint32_t i = 0; i < members; ++i) {
    const json_member* member = json_object_member_at(object, i);
    if (!is_appref(member)) continue;
    if (member->value == nullptr || member->value->kind != json_kind::string) {
      error_text_set(context->error, "parse_setcapbilities_request appref is not a string");
      return k_invalid;
    }
    request->appref = json_value_to_text(member->value, context->string_mem);
    if (request->appref == nullptr) {
      error_text_set(context->error, "parse_setcapabilities_request error making copy of appref %s",
                     member->value->u.string != nullptr ? member->value->u.string->text : "");
      return k_no_memory;
    }
  }
  // The third pass fills the arrays in body order. request->count grows only after a member has
  // been fully parsed and checked, so on a failure the count does not cover a half-filled slot.
  // Duplicate keys are kept as separate names.
  for (uint32_t i = 0; i < members; ++i) {
    const json_member* member = json_object_member_at(object, i);
    if (is_appref(member)) continue;
    const char* key =
        member->key != nullptr && member->key->text != nullptr ? member->key->text : "";
    int at = request->count;
    // The key is copied so the answer can name the capability after the JSON is gone.
    request->names[at] = mem_cache_strdup(context->string_mem, key);
    if (request->names[at] == nullptr) {
      error_text_set(context->error, "parse_setcapabilities_request error capability name %s", key);
      return k_no_memory;
    }
    if (int rc = parse_set_member(context, key, member->value, &request->kinds[at],
                                  &request->values[at]);
        rc != 0)
      return rc;
    // Numbers that the item type would cut are refused during parsing, before any TWAIN call is
    // made.
    if (int rc = check_set_value_fits(context, key, request->kinds[at], request->values[at]);
        rc != 0)
      return rc;
    ++request->count;
  }
  *parsed = request;
  return 0;
}

// The session is unused, because names resolve against the catalogue alone.
void resolve_capability_names(twn_session* /*session*/, capabilities_request_data* request,
                              int* found) {
  resolve_names(request->capabilities, request->count, request->ids, found);
}

void resolve_set_capability_names(twn_session* /*session*/, setcapabilities_request_data* request,
                                  int* found) {
  resolve_names(request->names, request->count, request->ids, found);
}

// Get requests need item types, kinds and values in addition to the codes.
int do_initial_alloc_get(request_context* context, int total, capabilities_result* result) {
  return alloc_result(context, total, "do_initial_alloc_get", true, false, result);
}

// Set and reset requests answer with codes only.
int do_initial_alloc_set_reset(request_context* context, int total, capabilities_result* result) {
  return alloc_result(context, total, "do_initial_alloc_set_reset", false, false, result);
}

// Querysupport adds a flags array to the codes.
int do_initial_alloc_querysupport(request_context* context, int total,
                                  capabilities_result* result) {
  return alloc_result(context, total, "do_initial_alloc_querysupport", false, true, result);
}

int get_capabilities(request_context* context, capabilities_request_data* request,
                     capabilities_result* result, int* found) {
  return reading_pass(context, request, result, found, "get_capabilities", twn_cap_get);
}

int getdefault_capabilities(request_context* context, capabilities_request_data* request,
                            capabilities_result* result, int* found) {
  return reading_pass(context, request, result, found, "getdefault_capabilities",
                      twn_cap_getdefault);
}

int getcurrent_capabilities(request_context* context, capabilities_request_data* request,
                            capabilities_result* result, int* found) {
  return reading_pass(context, request, result, found, "getcurrent_capabilities",
                      twn_cap_getcurrent);
}

// The same shape as reading_pass, but each success stores its support flags instead of a value.
int querysupport_capabilities(request_context* context, capabilities_request_data* request,
                              capabilities_result* result, int* found) {
  request->ids = alloc_ids(context, request->count, "querysupport_capabilities");
  if (request->ids == nullptr) return k_no_memory;
  resolve_capability_names(context->twain_session, request, found);
  if (*found == 0) return 0;
  if (int rc = do_initial_alloc_querysupport(context, request->count, result); rc != 0) return rc;
  twn_session* session = context->twain_session;
  for (int i = 0; i < request->count; ++i) {
    if (request->ids[i] == 0) continue;
    TW_INT32 flags = 0;
    if (int rc =
            twn_cap_querysupport_flags(session, 0, static_cast<TW_UINT16>(request->ids[i]), &flags);
        rc != 0) {
      record_failure(session, result, i, rc);
      continue;
    }
    // Flags are stored only for successes; the other slots are never written and are not read.
    result->flags[i] = flags;
    record_success(result, i);
  }
  return 0;
}

int reset_capabilities(request_context* context, capabilities_request_data* request,
                       capabilities_result* result, int* found) {
  request->ids = alloc_ids(context, request->count, "reset_capabilities");
  if (request->ids == nullptr) return k_no_memory;
  resolve_capability_names(context->twain_session, request, found);
  if (*found == 0) return 0;
  if (int rc = do_initial_alloc_set_reset(context, request->count, result); rc != 0) return rc;
  twn_session* session = context->twain_session;
  for (int i = 0; i < request->count; ++i) {
    if (request->ids[i] == 0) continue;
    // On success twn_cap_reset hands back a container whose value is not reported, so it is freed
    // at once. A failed reset's placeholder is not freed, as in reading_pass.
    TW_CAPABILITY cap{static_cast<TW_UINT16>(request->ids[i]), 0, nullptr};
    if (int rc = twn_cap_reset(session, 0, &cap); rc != 0) {
      record_failure(session, result, i, rc);
      continue;
    }
    twn_container_free(session, &cap);
    record_success(result, i);
  }
  return 0;
}

int set_capabilities(request_context* context, setcapabilities_request_data* request,
                     capabilities_result* result, int* found) {
  request->ids = alloc_ids(context, request->count, "set_capabilities");
  if (request->ids == nullptr) return k_no_memory;
  resolve_set_capability_names(context->twain_session, request, found);
  if (*found == 0) return 0;
  if (int rc = do_initial_alloc_set_reset(context, request->count, result); rc != 0) return rc;
  twn_session* session = context->twain_session;
  for (int i = 0; i < request->count; ++i) {
    // Resolution is checked through the catalogue entry itself. An id with no entry is skipped,
    // keeps -1, and is reported as unresolved.
    const twn_cap_def* def = twn_cap_by_id(session, request->ids[i]);
    if (def == nullptr) continue;
    TW_CAPABILITY cap{};
    if (TW_UINT16 cc =
            build_set_container(session, *def, request->kinds[i], request->values[i], &cap);
        cc != 0) {
      // A refusal before the call is recorded with the layer's own condition code rather than one
      // read from the session, since nothing was sent to the source.
      result->return_codes[i] = TWRC_FAILURE;
      result->condition_codes[i] = cc;
      continue;
    }
    int rc = twn_cap_set(session, 0, &cap);
    if (rc != 0)
      record_failure(session, result, i, rc);
    else
      record_success(result, i);
    // The container is freed whether the set succeeded or failed.
    twn_container_free(session, &cap);
  }
  return 0;
}

// Get writes each successful name with its full value; the getdefault and getcurrent handlers
// below differ only in the pass they run.
int w3Tessivar_capabilities_get(request_context* context, void* request, request_status* status,
                                api_response* response) {
  return reading_handler("w3Tessivar_capabilities_get", context, request, status, response,
                         get_capabilities);
}

int quillscan_capabilities_getdefault(request_context* context, void* request,
                                      request_status* status, api_response* response) {
  return reading_handler("quillscan_capabilities_getdefault", context, request, status, response,
                         getdefault_capabilities);
}

int quillscan_capabilities_getcurrent(request_context* context, void* request,
                                      request_status* status, api_response* response) {
  return reading_handler("quillscan_capabilities_getcurrent", context, request, status, response,
                         getcurrent_capabilities);
}

// Querysupport writes each success as its support flags, by name when mnenomics is set.
int quillscan_capabilities_querysupport(request_context* context, void* request,
                                        request_status* status, api_response* response) {
  return capabilities_handler(
      "quillscan_capabilities_querysupport", context, request, status, response,
      querysupport_capabilities,
      [&](const capabilities_request_data* data, const capabilities_result& result, int i) {
        write_querysupport_names(response, data->capabilities[i], result.flags[i],
                                 data->mnenomics != 0);
      });
}

int quillscan_capabilities_reset(request_context* context, void* request, request_status* status,
                                 api_response* response) {
  return capabilities_handler(
      "quillscan_capabilities_reset", context, request, status, response, reset_capabilities,
      [&](const capabilities_request_data* data, const capabilities_result&, int i) {
        write_success_member(response, data->capabilities[i]);
      });
}

// Set uses the same frame as capabilities_handler but takes setcapabilities_request_data, whose
// names live in names rather than capabilities, so it calls the pieces itself.
int quillscan_capabilities_set(request_context* context, void* request, request_status* status,
                               api_response* response) {
  if (int rc =
          check_handler_arguments("quillscan_capabilities_set", context, request, status, response);
      rc != 0)
    return rc;
  auto* data = static_cast<setcapabilities_request_data*>(request);
  status->appref = data->appref;
  capabilities_result result{};
  int found = 0;
  if (int rc = set_capabilities(context, data, &result, &found); rc != 0) return rc;
  named_capabilities names{data->count, data->names};
  return answer_capabilities(context, status, response, names, found, result,
                             [&](int i) { write_success_member(response, data->names[i]); });
}
