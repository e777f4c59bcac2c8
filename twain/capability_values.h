// Capability values: a source's container copied into request memory, the JSON forms of values
// and items, and the checks and conversions of the value texts a set request carries.
#pragma once

#include "service/api_response.h"
#include "twain/twain_types.h"
#include "twain/twn_catalogue.h"

#include <cstddef>
#include <cstdint>

struct request_context;

// The JSON forms of a value, mirroring the TWAIN containers.
enum capability_kind : int32_t {
  CAPABILITY_ONEVALUE = 1,
  CAPABILITY_RANGE = 2,
  CAPABILITY_ENUMERATION = 3,
  CAPABILITY_ARRAY = 4,
};

// The five 32-bit fields of a range, as the container holds them.
struct capability_range {
  TW_UINT32 min_value;
  TW_UINT32 max_value;
  TW_UINT32 step_size;
  TW_UINT32 default_value;
  TW_UINT32 current_value;
};

// A copy of a source's container in request memory.
struct capability_value {
  const uint8_t* item;  // one value: the item's bytes
  capability_range range;
  uint32_t count;         // enumeration, array
  const uint8_t** items;  // one pointer per item into a copy of the item list
  uint32_t default_index;
  uint32_t current_index;
};

// Copies the container of cap (a successful reading call) into the request's memory and frees
// the container on every path: 0, 1 (cannot be read; text in the context) or 2 (memory).
int copy_capability_value(TW_UINT16* item_type, int32_t* kind, request_context* context,
                          TW_CAPABILITY* cap, capability_value* value);

// Writers into the object being written. names: the capability's value names, or none.
void write_capability_item(api_response* response, TW_UINT16 item_type, const uint8_t* item,
                           const twn_name_table* names);
void write_capability_value(api_response* response, const char* name, const capability_value* value,
                            TW_UINT16 item_type, int32_t kind, const twn_name_table* names);
// "Get, Set, GetDefault, GetCurrent, Reset" for the flags set, in that order ("" for none).
const char* write_querysupport_flags(int32_t flags, char* text, size_t size);
// The member name: the flags' names with mnemonics, else the flags as an integer.
void write_querysupport_names(api_response* response, const char* name, int32_t flags,
                              bool mnemonics);

// Flags of a number text.
enum : int {
  NUMBER_TEXT_DIGITS = 0x1,
  NUMBER_TEXT_POINT = 0x2,
  NUMBER_TEXT_OTHER = 0x4,  // another character, or a second point
  NUMBER_TEXT_MINUS = 0x100,
};
int classify_number_text(const char* text);
// Whether a double can be sent as a TW_FIX32 without being cut.
bool fix32_value_fits(double value);
bool capability_text_valid(const char* text, TW_UINT16 item_type);
// Whether a number fits an item of the type: the 8-, 16- and 32-bit integers hold what their
// width holds, a BOOL what its 16 bits hold (any non-zero is true). Other types take any number
// here; their own checks judge it.
bool capability_number_fits(int64_t number, TW_UINT16 item_type);
// The same for a text that is a decimal integer (an optional '-' and digits); any other text
// fits here, its shape being judged by capability_text_valid.
bool capability_number_text_fits(const char* text, TW_UINT16 item_type);
// How many of the texts are valid items of the type.
int count_valid_capability_texts(char* const* texts, int count, TW_UINT16 item_type);
// Writes the item (twn_item_size(item_type) bytes) that the text gives.
void capability_item_from_text(const char* text, TW_UINT16 item_type, uint8_t* destination);
// Items from the texts after the header of a locked enumeration or array container.
void fill_enumeration_items(uint8_t* container, char* const* texts, int count, TW_UINT16 item_type);
void fill_array_items(uint8_t* container, char* const* texts, int count, TW_UINT16 item_type);
