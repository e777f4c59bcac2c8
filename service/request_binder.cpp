/*
 * Binds a parsed JSON object, or the decoded pairs of a query string, onto a request structure
 * laid out by a request_descriptor: a table of members, each with a name, a mask of allowed kinds,
 * a storage kind, offsets, and an optional checker and converter. Both binders allocate the
 * structure and an array of seen flags from other_mem. For each incoming key they look up the
 * member, refuse unknown or repeated names, check the value, run the checker and store the value.
 * Finally they name required members never seen and run the descriptor's whole-request check.
 * Codes: 0 success, 1 a member set up wrongly, 2 no memory, 3 bad arguments, 4 invalid input.
 */
#include "service/request_binder.h"

#include "service/error_text.h"
#include "service/json/json_value.h"
#include "service/request_descriptors.h"

#include <strings.h>
#include <cfloat>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Query integers are capped by length, while JSON integers for the same members may use the whole
// 32-bit range.
constexpr int k_query_integer_max_chars = 7;

// filename_string_checker compares the whole name against these in any letter case, so "con" is
// refused but "con.txt" passes.
const char* const k_device_names[] = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};

void* arena_alloc(mem_cache* cache, size_t size) {
  // A size of zero, such as the seen array of a descriptor with no members, still asks for one
  // byte, so a null result can be read as an allocation failure.
  return mem_cache_alloc(cache, size == 0 ? 1 : size);
}

const char* json_kind_word(json_kind kind) {
  // These words appear only in error texts. Arrays and any other kind yield nullptr, which
  // check_value_kind reports as an unknown type.
  switch (kind) {
    case json_kind::null_value:
      return "null";
    case json_kind::true_value:
      return "true";
    case json_kind::false_value:
      return "false";
    case json_kind::integer:
      return "number";
    case json_kind::real:
      return "double";
    case json_kind::string:
      return "string";
    case json_kind::object:
      return "object";
    default:
      return nullptr;
  }
}

uint32_t kind_bit(json_kind kind) {
  // Null and array map to 0; check_value_kind handles null itself and stops arrays at
  // json_kind_word before this mask test.
  switch (kind) {
    case json_kind::true_value:
      return MEMBER_TRUE;
    case json_kind::false_value:
      return MEMBER_FALSE;
    case json_kind::integer:
      return MEMBER_INTEGER;
    case json_kind::real:
      return MEMBER_REAL;
    case json_kind::string:
      return MEMBER_STRING;
    case json_kind::object:
      return MEMBER_OBJECT;
    default:
      return 0;
  }
}

// Whether a number fits where the member keeps it: an integer is 32 bits wide wherever the
// service keeps one (as a number, as its decimal text, or through a converter), except in a float;
// a real bound for a float must be a finite float, one bound for an integer must truncate to one.
bool number_fits(const request_member& member, const json_value* value) {
  // A float member takes any 64-bit integer and converts it with rounding. Every other storage
  // needs int32 range, so 3000000000 is refused even for a text member.
  if (value->kind == json_kind::integer)
    return member.storage == STORE_FLOAT ||
           (value->u.integer >= INT32_MIN && value->u.integer <= INT32_MAX);
  if (value->kind != json_kind::real) return true;
  double real = value->u.real;
  if (member.storage == STORE_FLOAT) return std::isfinite(real) && std::fabs(real) <= FLT_MAX;
  // The bounds exclude -2147483649 and 2147483648 so truncation toward zero stays in range:
  // -2147483648.9 passes and becomes INT32_MIN.
  if (member.storage == STORE_INT) return real > -2147483649.0 && real < 2147483648.0;
  return true;
}

// One value (or array element) against the member's mask and storage.
int check_value_kind(const char* request, const request_member& member, const json_value* value,
                     char* error) {
  if (value->kind == json_kind::null_value) {
    // A null is accepted silently for an optional member; a required one needs MEMBER_NULL in its
    // mask.
    if (!member.required || (member.allowed & MEMBER_NULL) != 0) return 0;
    error_text_set(error, "request %s member %s json type null not allowed", request, member.name);
    return 4;
  }
  const char* word = json_kind_word(value->kind);
  if (word == nullptr) {
    error_text_set(error, "request %s member %s unknown json type %d", request, member.name,
                   static_cast<int>(value->kind));
    return 4;
  }
  if ((member.allowed & kind_bit(value->kind)) == 0) {
    error_text_set(error, "request %s member %s json type %s not allowed", request, member.name,
                   word);
    return 4;
  }
  // The range check runs only after the kind is known to be allowed.
  if (!number_fits(member, value)) return refuse_too_large(request, member.name, error);
  return 0;
}

int32_t integer_form(const json_value* value) {
  // true gives 1; false, null and objects give 0.
  switch (value->kind) {
    case json_kind::true_value:
      return 1;
    case json_kind::integer:
      return static_cast<int32_t>(value->u.integer);
    case json_kind::real:
      // Out-of-range reals give 0 rather than an undefined conversion.
      return value->u.real > -2147483649.0 && value->u.real < 2147483648.0
                 ? static_cast<int32_t>(value->u.real)
                 : 0;
    case json_kind::string:
      // strtol stops at the first non-digit, so "12ab" gives 12 and "ab" gives 0.
      if (value->u.string != nullptr && value->u.string->text != nullptr &&
          value->u.string->text[0] != '\0')
        return static_cast<int32_t>(std::strtol(value->u.string->text, nullptr, 10));
      return 0;
    default:
      return 0;
  }
}

float float_form(const json_value* value) {
  // Mirrors integer_form for float storage; strtof parses strings the same lenient way.
  switch (value->kind) {
    case json_kind::true_value:
      return 1.0f;
    case json_kind::integer:
      return static_cast<float>(value->u.integer);
    case json_kind::real:
      return static_cast<float>(value->u.real);
    case json_kind::string:
      if (value->u.string != nullptr && value->u.string->text != nullptr &&
          value->u.string->text[0] != '\0')
        return std::strtof(value->u.string->text, nullptr);
      return 0.0f;
    default:
      return 0.0f;
  }
}

const char* value_text(const json_value* value) {
  // Anything that is not a string with text gives nullptr, which callers treat as "not a string".
  if (value == nullptr || value->kind != json_kind::string || value->u.string == nullptr ||
      value->u.string->text == nullptr)
    return nullptr;
  return value->u.string->text;
}

size_t element_size(const request_member& member) {
  // The slot width of one vector element. Nested members always use the "acquirepdf" descriptor's
  // size, the only nested request this file looks up.
  switch (member.storage) {
    case STORE_TEXT:
      return sizeof(char*);
    case STORE_INT:
      return sizeof(int32_t);
    case STORE_FLOAT:
      return sizeof(float);
    case STORE_KEY_VALUE_MAP:
      return sizeof(key_value_map);
    case STORE_NESTED:
      if (const request_descriptor* nested = find_request_descriptor("acquirepdf");
          nested != nullptr)
        return nested->size;
      return sizeof(void*);
    default:
      return sizeof(void*);
  }
}

int bind_nested(const char* request, const request_member& member, const json_value* value,
                void* destination, char* error, mem_cache* string_mem, mem_cache* other_mem) {
  // The object is bound into a fresh structure in other_mem and its bytes are copied into
  // destination, which must hold nested->size bytes. Pointers inside it still point into the
  // caches, so the copy stays valid as long as they do.
  if (value->kind != json_kind::object) {
    error_text_set(error, "request %s member %s must be an object", request, member.name);
    return 4;
  }
  const request_descriptor* nested = find_request_descriptor("acquirepdf");
  if (nested == nullptr) {
    error_text_set(error, "%s : parser for %s of request %s not found", "acquirepdf", member.name,
                   request);
    // Code 1: the member names a nested request whose descriptor cannot be found.
    return 1;
  }
  void* structure = nullptr;
  int rc = bind_json_request(value, &structure, nested, error, string_mem, other_mem);
  if (rc == 0 && nested->size != 0) std::memcpy(destination, structure, nested->size);
  return rc;
}

// A single (non-array) JSON value into its place.
int store_single(const char* request, const request_member& member, const json_value* value,
                 uint8_t* place, char* error, mem_cache* string_mem, mem_cache* other_mem) {
  // A converter replaces all built-in storage; is_json 1 tells it value is a json_value.
  if (member.converter != nullptr)
    return member.converter(request, member.name, value, 1, place, string_mem, other_mem, error);
  switch (member.storage) {
    case STORE_TEXT: {
      // Any scalar becomes text: integers in decimal, reals in %f, booleans as words, so 7 stored
      // for a text member reads "7".
      char* text = json_value_to_text(value, string_mem);
      if (text == nullptr) {
        error_text_set(error, "parse_json_request request %s member %s error copying string",
                       request, member.name);
        return 2;
      }
      // memcpy writes through the byte pointer without assuming the member offset is aligned.
      std::memcpy(place, &text, sizeof text);
      return 0;
    }
    case STORE_INT: {
      int32_t number = integer_form(value);
      std::memcpy(place, &number, sizeof number);
      return 0;
    }
    case STORE_FLOAT: {
      float number = float_form(value);
      std::memcpy(place, &number, sizeof number);
      return 0;
    }
    case STORE_KEY_VALUE_MAP:
      // A non-object value leaves the map as the allocator left it.
      if (value->kind != json_kind::object) return 0;
      return object_to_key_value_pairs(request, member.name, value,
                                       reinterpret_cast<key_value_map*>(place), string_mem,
                                       other_mem, error);
    case STORE_NESTED:
      return bind_nested(request, member, value, place, error, string_mem, other_mem);
    default:
      return 0;
  }
}

int store_array(const char* request, const request_member& member, const json_value* array,
                uint8_t* structure, char* error, mem_cache* string_mem, mem_cache* other_mem) {
  // The element count, nulls included, is stored at count_offset before anything else, even for an
  // empty array. The vector pointer goes to value_offset only when there are elements.
  const json_container* items = array->u.container;
  int32_t count = items != nullptr ? static_cast<int32_t>(items->count) : 0;
  std::memcpy(structure + member.count_offset, &count, sizeof count);
  if (count == 0) return 0;
  uint8_t* place = structure + member.value_offset;
  // Key-value maps come from objectarray_to_key_value_pairs, which allocates its own vector; its
  // count is ignored because the count is already stored.
  if (member.converter == nullptr && member.storage == STORE_KEY_VALUE_MAP) {
    key_value_map* maps = nullptr;
    int32_t ignored = 0;
    int rc = objectarray_to_key_value_pairs(request, array, &maps, &ignored, string_mem, other_mem,
                                            error);
    if (rc == 0) std::memcpy(place, &maps, sizeof maps);
    return rc;
  }
  size_t slot = element_size(member);
  // One block holds every slot, e.g. three int members take 3 × 4 = 12 bytes.
  auto* vector = static_cast<uint8_t*>(arena_alloc(other_mem, slot * static_cast<size_t>(count)));
  if (vector == nullptr) {
    if (member.storage == STORE_TEXT)
      error_text_set(
          error,
          "parse_json_request request %s member %s error allocating char pointer array of size %d",
          request, member.name, count);
    else if (member.storage == STORE_FLOAT)
      error_text_set(
          error, "parse_json_request request %s member %s error allocating float array of size %d",
          request, member.name, count);
    else
      error_text_set(
          error, "parse_json_request request %s member %s error allocating int array of size %d",
          request, member.name, count);
    return 2;
  }
  for (int32_t i = 0; i < count; ++i) {
    const json_value* element = json_array_element_at(array, static_cast<uint32_t>(i));
    uint8_t* element_place = vector + slot * static_cast<size_t>(i);
    // The converter sees every element, including nulls and missing elements.
    if (member.converter != nullptr) {
      int rc = member.converter(request, member.name, element, 1, element_place, string_mem,
                                other_mem, error);
      if (rc != 0) return rc;
      continue;
    }
    // Without a converter, null elements leave their slot unwritten.
    if (element == nullptr || element->kind == json_kind::null_value) continue;
    if (member.storage == STORE_TEXT) {
      char* text = json_value_to_text(element, string_mem);
      if (text == nullptr) {
        error_text_set(error,
                       "parse_json_request request %s member %s error copying string at index %d",
                       request, member.name, i);
        return 2;
      }
      std::memcpy(element_place, &text, sizeof text);
    } else if (member.storage == STORE_INT) {
      int32_t number = integer_form(element);
      std::memcpy(element_place, &number, sizeof number);
    } else if (member.storage == STORE_FLOAT) {
      float number = float_form(element);
      std::memcpy(element_place, &number, sizeof number);
    } else if (member.storage == STORE_NESTED) {
      if (int rc =
              bind_nested(request, member, element, element_place, error, string_mem, other_mem);
          rc != 0)
        return rc;
    }
  }
  // The vector pointer is stored only after every element has been placed.
  std::memcpy(place, &vector, sizeof vector);
  return 0;
}

int missing_members(const char* prefix, const request_descriptor* descriptor, const int* seen,
                    char* error) {
  std::string names;
  for (int i = 0; i < descriptor->member_count; ++i) {
    if (descriptor->members[i].required && !seen[i]) {
      if (!names.empty()) names += ", ";
      names += descriptor->members[i].name;
    }
  }
  if (names.empty()) return 0;
  error_text_set(error, "%s request %s missing element(s) : %s", prefix, descriptor->name,
                 names.c_str());
  return 4;
}

int validate_queryelement_type(const char* request, const request_member& member, const char* text,
                               char* error) {
  // Query values are always text. The mask is compared for equality, so a mask combining several
  // kinds reaches the final error. A boolean must be exactly "true" or "false".
  if (member.allowed == MEMBER_BOOL) {
    if (std::strcmp(text, "true") != 0 && std::strcmp(text, "false") != 0) {
      error_text_set(
          error, "validate_queryelement_type request %s member %s incorrect value for boolean type",
          request, member.name);
      return 4;
    }
    return 0;
  }
  if (member.allowed == MEMBER_STRING) return 0;
  if (member.allowed == MEMBER_INTEGER) {
    // Integer-only members must have int storage, or the member is set up wrongly (code 1).
    if (member.storage != STORE_INT) {
      error_text_set(
          error, "validate_queryelement_type request %s member %s ctype is neither STRING nor INT",
          request, member.name);
      return 1;
    }
    if (std::strcmp(text, "-") == 0) {
      error_text_set(
          error, "validate_queryelement_type request %s member %s invalid number with only - sign",
          request, member.name);
      return 4;
    }
    for (size_t i = 0; text[i] != '\0'; ++i) {
      bool digit = text[i] >= '0' && text[i] <= '9';
      // One leading minus and then digits only. The index in the message counts from 1, so "12a"
      // reports 3.
      if (!digit && !(i == 0 && text[i] == '-')) {
        error_text_set(error, "request %s member %s character at index %d is not valid for number",
                       request, member.name, static_cast<int>(i + 1));
        return 4;
      }
    }
    // At most 7 characters: every such number fits the member's 32 bits.
    if (std::strlen(text) > k_query_integer_max_chars)
      return refuse_too_large(request, member.name, error);
    return 0;
  }
  error_text_set(
      error, "validate_queryelement_type request %s member %s jsontype is neither STRING nor INT",
      request, member.name);
  return 1;
}

int reset_and_check(request_context* context, parser_input* input, void** parsed,
                    const char* function, const request_descriptor** descriptor) {
  // The error is cleared first so a later success leaves no stale text. parsed is checked by the
  // callers, not here.
  context->error[0] = '\0';
  if (input == nullptr) {
    error_text_set(context->error, "%s input_data == NULL", function);
    return 3;
  }
  *descriptor = find_request_descriptor(input->method_name);
  if (*descriptor == nullptr) {
    error_text_set(context->error, "%s no parser for method %s", function,
                   input->method_name != nullptr ? input->method_name : "(null)");
    return 3;
  }
  (void)parsed;
  return 0;
}

}  // namespace

int refuse_too_large(const char* request, const char* member, char* error) {
  // Every range refusal shares code 4 and one message form.
  error_text_set(error, "request %s member %s value too large", request, member);
  return 4;
}

const request_member* find_request_member(const request_descriptor* descriptor, const char* name,
                                          int* index) {
  // Linear, case-sensitive search; the first match wins and index is written only on a match.
  if (descriptor == nullptr || name == nullptr) return nullptr;
  for (int i = 0; i < descriptor->member_count; ++i) {
    if (std::strcmp(descriptor->members[i].name, name) == 0) {
      if (index != nullptr) *index = i;
      return &descriptor->members[i];
    }
  }
  return nullptr;
}

int parse_json_request(request_context* context, parser_input* input, void** parsed) {
  // A null context returns 3 with no message, since there is nowhere to put one. The later checks
  // run in order, each with code 3 and a message in context->error.
  if (context == nullptr) return 3;
  const request_descriptor* descriptor = nullptr;
  if (int rc = reset_and_check(context, input, parsed, "parse_json_request", &descriptor); rc != 0)
    return rc;
  if (input->json_request == nullptr) {
    error_text_set(context->error, "parse_json_request json_request is NULL");
    return 3;
  }
  if (parsed == nullptr) {
    error_text_set(context->error, "parse_json_request request is NULL");
    return 3;
  }
  if (context->string_mem == nullptr || context->other_mem == nullptr) {
    error_text_set(context->error, "parse_json_request string_mem == NULL || other_mem == NULL");
    return 3;
  }
  return bind_json_request(input->json_request, parsed, descriptor, context->error,
                           context->string_mem, context->other_mem);
}

int parse_querystring_request(request_context* context, parser_input* input, void** parsed) {
  if (context == nullptr) return 3;
  const request_descriptor* descriptor = nullptr;
  if (int rc = reset_and_check(context, input, parsed, "parse_querystring_request", &descriptor);
      rc != 0)
    return rc;
  if (input->query_elements == nullptr) {
    error_text_set(context->error, "parse_querystring_request query_elements is NULL");
    return 3;
  }
  // At least one pair is required, so an empty query string cannot bind even a request whose
  // members are all optional.
  if (input->num_elements <= 0) {
    error_text_set(context->error, "parse_querystring_request num_query_elements <= 0");
    return 3;
  }
  if (parsed == nullptr) {
    error_text_set(context->error, "parse_querystring_request request is NULL");
    return 3;
  }
  if (context->string_mem == nullptr || context->other_mem == nullptr) {
    error_text_set(context->error,
                   "parse_querystring_request string_mem == NULL || other_mem == NULL");
    return 3;
  }
  return bind_querystring_request(descriptor, input->query_elements, input->num_elements, parsed,
                                  context->error, context->string_mem, context->other_mem);
}

int bind_json_request(const json_value* object, void** out, const request_descriptor* descriptor,
                      char* error, mem_cache* string_mem, mem_cache* other_mem) {
  // *out is set right after the two allocations, so on a later error the caller holds a partly
  // filled structure. A non-object gives zero members and reaches only the missing-member and
  // descriptor checks.
  if (object == nullptr || out == nullptr || descriptor == nullptr) return 3;
  const char* request = descriptor->name;
  auto* structure = static_cast<uint8_t*>(arena_alloc(other_mem, descriptor->size));
  if (structure == nullptr) {
    error_text_set(error, "parse_json_request request %s error allocating structure of size %d",
                   request, static_cast<int>(descriptor->size));
    return 2;
  }
  auto* seen = static_cast<int*>(
      arena_alloc(other_mem, sizeof(int) * static_cast<size_t>(descriptor->member_count)));
  if (seen == nullptr) {
    error_text_set(error, "parse_json_request request %s error allocating int array of size %d",
                   request, descriptor->member_count);
    return 2;
  }
  *out = structure;
  uint32_t count = object->kind == json_kind::object && object->u.container != nullptr
                       ? object->u.container->count
                       : 0;
  for (uint32_t m = 0; m < count; ++m) {
    const json_member* item = json_object_member_at(object, m);
    // A member without key text is looked up under the empty name.
    const char* name = item != nullptr && item->key != nullptr && item->key->text != nullptr
                           ? item->key->text
                           : "";
    int index = -1;
    const request_member* member = find_request_member(descriptor, name, &index);
    if (member == nullptr) {
      error_text_set(error, "parse_json_request request %s invalid member name %s", request, name);
      return 4;
    }
    if (seen[index]) {
      error_text_set(error,
                     "parse_json_request request %s  member name %s specified more than once",
                     request, name);
      return 4;
    }
    seen[index] = 1;
    const json_value* value = item->value;
    // A missing value is marked seen but skips checks, checker and storage.
    if (value == nullptr) continue;
    bool is_null = value->kind == json_kind::null_value;
    // Null for an optional member skips the kind checks but still reaches the checker, which
    // receives the null, and then stores nothing.
    if (!is_null || member->required) {
      // MEMBER_MUST_BE_ARRAY refuses a lone value; MEMBER_MAY_BE_ARRAY accepts either form.
      if ((member->allowed & MEMBER_MUST_BE_ARRAY) != 0 && !is_null &&
          value->kind != json_kind::array) {
        error_text_set(error, "request %s member %s must be an array", request, member->name);
        return 4;
      }
      bool takes_array = (member->allowed & (MEMBER_MUST_BE_ARRAY | MEMBER_MAY_BE_ARRAY)) != 0;
      // An array given to a member that takes none falls to check_value_kind, which reports it as
      // an unknown json type.
      if (value->kind == json_kind::array && takes_array) {
        uint32_t elements = value->u.container != nullptr ? value->u.container->count : 0;
        for (uint32_t e = 0; e < elements; ++e) {
          const json_value* element = json_array_element_at(value, e);
          if (element == nullptr) continue;
          if (int rc = check_value_kind(request, *member, element, error); rc != 0) return rc;
        }
        // Element errors are reported before size errors. The 64-bit comparison keeps a huge count
        // from wrapping below min_count.
        if (static_cast<int64_t>(elements) < member->min_count ||
            static_cast<int64_t>(elements) > member->max_count) {
          error_text_set(error,
                         "parse_json_request request %s member %s array size %d not within bounds "
                         "min %d max %d",
                         request, member->name, static_cast<int>(elements), member->min_count,
                         member->max_count);
          return 4;
        }
      } else if (int rc = check_value_kind(request, *member, value, error); rc != 0) {
        return rc;
      }
    }
    if (member->checker != nullptr) {
      if (int rc = member->checker(request, member->name, value, 1, string_mem, other_mem, error);
          rc != 0)
        return rc;
    }
    if (is_null) continue;
    // Only arrays that passed the checks above reach store_array; anything else is stored at
    // value_offset.
    int rc = value->kind == json_kind::array
                 ? store_array(request, *member, value, structure, error, string_mem, other_mem)
                 : store_single(request, *member, value, structure + member->value_offset, error,
                                string_mem, other_mem);
    if (rc != 0) return rc;
  }
  if (int rc = missing_members("parse_json_request", descriptor, seen, error); rc != 0) return rc;
  if (descriptor->check != nullptr)
    return descriptor->check(request, object, 1, structure, 0, error);
  return 0;
}

int bind_querystring_request(const request_descriptor* descriptor, const char* pairs,
                             int pair_count, void** out, char* error, mem_cache* string_mem,
                             mem_cache* other_mem) {
  // pairs has the parse_http_query_string layout: key, NUL, value, NUL for each pair. pair_count
  // must match that layout, or the cursor walks past the text.
  if (descriptor == nullptr || pairs == nullptr || out == nullptr) return 3;
  const char* request = descriptor->name;
  auto* structure = static_cast<uint8_t*>(arena_alloc(other_mem, descriptor->size));
  if (structure == nullptr) {
    error_text_set(error,
                   "parse_querystring_request request %s error allocating structure of size %d",
                   request, static_cast<int>(descriptor->size));
    return 2;
  }
  auto* seen = static_cast<int*>(
      arena_alloc(other_mem, sizeof(int) * static_cast<size_t>(descriptor->member_count)));
  if (seen == nullptr) {
    error_text_set(error,
                   "parse_querystring_request request %s error allocating int array of size %d",
                   request, descriptor->member_count);
    return 2;
  }
  *out = structure;
  const char* cursor = pairs;
  for (int p = 0; p < pair_count; ++p) {
    const char* key = cursor;
    // For "a\0" "1\0" "b\0" "\0", the first pass gives key "a", text "1", and leaves cursor on
    // "b".
    const char* text = key + std::strlen(key) + 1;
    cursor = text + std::strlen(text) + 1;
    int index = -1;
    const request_member* member = find_request_member(descriptor, key, &index);
    if (member == nullptr) {
      error_text_set(error, "parse_querystring_request request %s invalid member name %s", request,
                     key);
      return 4;
    }
    if (seen[index]) {
      error_text_set(
          error, "parse_querystring_request request %s  member name %s specified more than once",
          request, key);
      return 4;
    }
    seen[index] = 1;
    // Only MEMBER_MAY_BE_ARRAY is tested here; a descriptor allowing arrays in a query string is
    // set up wrongly (code 1).
    if ((member->allowed & MEMBER_MAY_BE_ARRAY) != 0) {
      error_text_set(
          error,
          "parse_querystring_request request %s member %s array not allowed in query string parser",
          request, key);
      return 1;
    }
    if (int rc = validate_queryelement_type(request, *member, text, error); rc != 0) return rc;
    if (member->checker != nullptr) {
      if (int rc = member->checker(request, member->name, text, 0, string_mem, other_mem, error);
          rc != 0)
        return rc;
    }
    uint8_t* place = structure + member->value_offset;
    if (member->converter != nullptr) {
      if (int rc = member->converter(request, member->name, text, 0, place, string_mem, other_mem,
                                     error);
          rc != 0)
        return rc;
    } else if (member->storage == STORE_INT) {
      // "true" stores 1; "false" and empty text store 0; anything else goes through strtol.
      int32_t number = 0;
      if (std::strcmp(text, "true") == 0)
        number = 1;
      else if (std::strcmp(text, "false") != 0 && text[0] != '\0')
        number = static_cast<int32_t>(std::strtol(text, nullptr, 10));
      std::memcpy(place, &number, sizeof number);
    } else if (member->storage == STORE_TEXT) {
      // Text is copied into string_mem. Other storages without a converter store nothing.
      char* copy = mem_cache_strdup(string_mem, text);
      if (copy == nullptr) {
        error_text_set(error, "parse_querystring_request request %s member %s error copying string",
                       request, key);
        return 2;
      }
      std::memcpy(place, &copy, sizeof copy);
    }
  }
  if (int rc = missing_members("parse_querystring_request", descriptor, seen, error); rc != 0)
    return rc;
  if (descriptor->check != nullptr)
    return descriptor->check(request, pairs, 0, structure, 0, error);
  return 0;
}

char* json_value_to_text(const json_value* value, mem_cache* cache) {
  // 64 bytes hold any 64-bit integer in decimal.
  char number[64];
  // Null, objects, arrays and a missing value all become a copy of the empty text.
  const char* text = "";
  if (value != nullptr) {
    switch (value->kind) {
      case json_kind::true_value:
        text = "true";
        break;
      case json_kind::false_value:
        text = "false";
        break;
      case json_kind::integer:
        std::snprintf(number, sizeof number, "%" PRId64, value->u.integer);
        text = number;
        break;
      case json_kind::real:
        // %f gives six decimals, so 2.5 becomes "2.500000".
        std::snprintf(number, sizeof number, "%f", value->u.real);
        text = number;
        break;
      case json_kind::string:
        text = value_text(value) != nullptr ? value_text(value) : "";
        break;
      default:
        break;
    }
  }
  return mem_cache_strdup(cache, text);
}

char* trim_spaces(char* text) {
  // Returns a pointer into the same buffer past leading spaces and overwrites trailing spaces with
  // NULs; only ' ' counts. "  ab " returns a pointer to "ab", so a caller that frees must keep the
  // original pointer.
  if (text == nullptr) return nullptr;
  while (*text == ' ') ++text;
  size_t length = std::strlen(text);
  while (length > 0 && text[length - 1] == ' ') text[--length] = '\0';
  return text;
}

namespace {

// The text a checker sees; JSON values other than strings fail with the checker's message.
int checker_text(const char* checker, const char* request, const char* member, const void* value,
                 int is_json, const char** text, char* error) {
  // Query values arrive as C text; a JSON null or missing value gives nullptr, which both checkers
  // accept.
  if (!is_json) {
    *text = static_cast<const char*>(value);
    return 0;
  }
  const auto* json = static_cast<const json_value*>(value);
  if (json == nullptr || json->kind == json_kind::null_value) {
    *text = nullptr;
    return 0;
  }
  if (json->kind != json_kind::string) {
    error_text_set(error, "%s request %s member %s. only json_string expected", checker, request,
                   member);
    return 4;
  }
  *text = value_text(json);
  return 0;
}

}  // namespace

int simple_string_checker(const char* request, const char* member, const void* value, int is_json,
                          mem_cache* /*string_mem*/, mem_cache* /*other_mem*/, char* error) {
  const char* text = nullptr;
  if (int rc = checker_text("simple_string_checker", request, member, value, is_json, &text, error);
      rc != 0)
    return rc;
  // Letters, digits and underscore only. Empty or null text passes.
  for (const char* c = text; c != nullptr && *c != '\0'; ++c) {
    bool ok = (*c >= 'A' && *c <= 'Z') || (*c >= 'a' && *c <= 'z') || (*c >= '0' && *c <= '9') ||
              *c == '_';
    if (!ok) {
      // The byte is printed as signed, so bytes above 127 show as negative codes.
      error_text_set(error, "simple_string_checker request %s member %s invalid character %d",
                     request, member, static_cast<int>(static_cast<signed char>(*c)));
      return 4;
    }
  }
  return 0;
}

int filename_string_checker(const char* request, const char* member, const void* value, int is_json,
                            mem_cache* /*string_mem*/, mem_cache* /*other_mem*/, char* error) {
  const char* text = nullptr;
  if (int rc =
          checker_text("filename_string_checker", request, member, value, is_json, &text, error);
      rc != 0)
    return rc;
  // Empty or missing names pass. Control bytes, DEL and above, and the listed punctuation are
  // refused, and so is a name of spaces only.
  if (text == nullptr || text[0] == '\0') return 0;
  bool only_spaces = true;
  for (const char* c = text; *c != '\0'; ++c) {
    auto byte = static_cast<unsigned char>(*c);
    if (byte < 0x20 || byte >= 0x7F || std::strchr("\"*/:<>?|\\", byte) != nullptr) {
      error_text_set(error, "filename_string_checker request %s member %s invalid character %d",
                     request, member, static_cast<int>(static_cast<signed char>(*c)));
      return 4;
    }
    if (byte != ' ') only_spaces = false;
  }
  if (only_spaces) {
    error_text_set(error, "filename_string_checker request %s member %s name contains only spaces",
                   request, member);
    return 4;
  }
  for (const char* device : k_device_names) {
    if (strcasecmp(text, device) == 0) {
      error_text_set(error, "filename_string_checker request %s member %s invalid filename %s",
                     request, member, text);
      return 4;
    }
  }
  return 0;
}

int object_to_key_value_pairs(const char* request, const char* member, const json_value* object,
                              key_value_map* map, mem_cache* string_mem, mem_cache* other_mem,
                              char* error) {
  // The map is cleared first, so an empty object or a failure leaves count 0 and no pairs; the
  // real values are set only at the end.
  uint32_t count = object->u.container != nullptr ? object->u.container->count : 0;
  map->count = 0;
  map->pairs = nullptr;
  if (count == 0) return 0;
  auto* pairs =
      static_cast<key_value_pair*>(arena_alloc(other_mem, sizeof(key_value_pair) * count));
  if (pairs == nullptr) {
    error_text_set(
        error, "object_to_key_value_pairs request %s member %s error allocating %d key-value pairs",
        request, member, static_cast<int>(count));
    return 2;
  }
  for (uint32_t i = 0; i < count; ++i) {
    const json_member* item = json_object_member_at(object, i);
    // Every member value must be a string; the message counts elements from 1.
    const char* value = item != nullptr ? value_text(item->value) : nullptr;
    if (value == nullptr) {
      error_text_set(error,
                     "objectmembers_to_key_value_pairs request %s element %d is not a string",
                     request, static_cast<int>(i + 1));
      return 4;
    }
    pairs[i].key = mem_cache_strdup(
        string_mem, item->key != nullptr && item->key->text != nullptr ? item->key->text : "");
    if (pairs[i].key == nullptr) {
      error_text_set(error, "objectmembers_to_key_value_pairs request %s error allocating key",
                     request);
      return 2;
    }
    pairs[i].value = mem_cache_strdup(string_mem, value);
    if (pairs[i].value == nullptr) {
      error_text_set(error, "objectmembers_to_key_value_pairs request %s error allocating value",
                     request);
      return 2;
    }
  }
  map->count = static_cast<int32_t>(count);
  map->pairs = pairs;
  return 0;
}

int objectarray_to_key_value_pairs(const char* request, const json_value* array,
                                   key_value_map** maps, int32_t* count, mem_cache* string_mem,
                                   mem_cache* other_mem, char* error) {
  // Works in two passes. The first refuses any element that is neither an object nor null and
  // totals the pairs. The second fills one shared block of pairs, giving each map its slice.
  uint32_t elements = array->u.container != nullptr ? array->u.container->count : 0;
  *maps = nullptr;
  *count = static_cast<int32_t>(elements);
  uint32_t all_pairs = 0;
  for (uint32_t i = 0; i < elements; ++i) {
    const json_value* element = json_array_element_at(array, i);
    if (element != nullptr && element->kind == json_kind::null_value) continue;
    if (element == nullptr || element->kind != json_kind::object) {
      error_text_set(error, "objectarray_to_key_value_pairs request %s %d element is not an object",
                     request, static_cast<int>(i + 1));
      return 4;
    }
    all_pairs += element->u.container != nullptr ? element->u.container->count : 0;
  }
  // When every object is empty, nothing is allocated and *maps stays nullptr.
  if (all_pairs == 0) return 0;
  auto* vector =
      static_cast<key_value_map*>(arena_alloc(other_mem, sizeof(key_value_map) * elements));
  if (vector == nullptr) {
    error_text_set(
        error,
        "objectarray_to_key_value_pairs request %s could not allocate memory for %d key_value_map",
        request, static_cast<int>(elements));
    return 2;
  }
  auto* pairs =
      static_cast<key_value_pair*>(arena_alloc(other_mem, sizeof(key_value_pair) * all_pairs));
  if (pairs == nullptr) {
    error_text_set(
        error,
        "objectarray_to_key_value_pairs request %s could not allocate memory for keyvalue pairs",
        request);
    return 2;
  }
  uint32_t used = 0;
  for (uint32_t i = 0; i < elements; ++i) {
    const json_value* element = json_array_element_at(array, i);
    // The first pass already refused missing elements, so element is never nullptr here.
    if (element->kind != json_kind::object) continue;
    key_value_map one{};
    if (int rc =
            object_to_key_value_pairs(request, "", element, &one, string_mem, other_mem, error);
        rc != 0)
      return rc;
    // Each object's pairs are copied out of the block object_to_key_value_pairs allocated. With 2
    // and 3 members, map 0 takes pairs[0..1], map 1 takes pairs[2..4], and used goes 0, 2, 5.
    if (one.count > 0)
      std::memcpy(pairs + used, one.pairs, sizeof(key_value_pair) * static_cast<size_t>(one.count));
    vector[i].count = one.count;
    vector[i].pairs = one.count > 0 ? pairs + used : nullptr;
    used += static_cast<uint32_t>(one.count);
  }
  *maps = vector;
  return 0;
}
