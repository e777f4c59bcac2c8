// The TWAIN vocabulary of the program: the capability catalogue, the name tables of capability
// values and of TWAIN codes, the extended-image-info table, fixed-point conversion and item
// sizes. All tables are constant data.
#pragma once

#include "twain/twain_types.h"

#include <cstdint>

struct twn_session;

enum twn_lookup : int32_t {
  twn_lookup_dense = 0,  // names[value - base]
  twn_lookup_list = 1,   // first entry whose value matches
  twn_lookup_bits = 2,   // value == base << i gives names[i]
};

struct twn_named_value {
  int32_t value;
  const char* name;
};

struct twn_name_table {
  const char* long_name;
  const char* prefix;
  twn_lookup lookup;
  int32_t count;
  const char* const* names;       // dense and bit-flag tables
  const twn_named_value* values;  // list tables: value and name together
  int32_t base;
};

// Bits of twn_cap_def::settable: 1 << TWON_ value.
inline constexpr uint32_t TWN_SET_ARRAY = 1u << TWON_ARRAY;
inline constexpr uint32_t TWN_SET_ENUMERATION = 1u << TWON_ENUMERATION;
inline constexpr uint32_t TWN_SET_ONEVALUE = 1u << TWON_ONEVALUE;
inline constexpr uint32_t TWN_SET_RANGE = 1u << TWON_RANGE;

struct twn_cap_def {
  const char* name;
  uint32_t id;
  uint16_t item_type;
  uint32_t item_size;
  uint32_t settable;
  const twn_name_table* value_names;
};

inline constexpr int TWN_CATALOGUE_ROWS = 129;
extern const twn_cap_def twn_cap_catalogue[TWN_CATALOGUE_ROWS];

// The code name tables, by kind (index 0 unused).
enum twn_code_kind : int {
  twn_kind_data_group = 1,
  twn_kind_dat = 2,
  twn_kind_msg = 3,
  twn_kind_country = 4,
  twn_kind_type = 5,
  twn_kind_return_code = 6,
  twn_kind_condition_code = 7,
  twn_kind_triplet = 8,
  twn_kind_container = 9,
  twn_kind_query_support = 10,
};
extern const twn_name_table* const twn_name_tables[11];

struct twn_extimageinfo_def {
  const char* name;
  uint32_t id;
};
inline constexpr int TWN_EXTIMAGEINFO_ROWS = 63;
extern const twn_extimageinfo_def twn_extimageinfo_table[TWN_EXTIMAGEINFO_ROWS];

int twn_cap_index(uint32_t id);
const twn_cap_def* twn_cap_by_id(const twn_session* session, uint32_t id);
int twn_cap_prefix_length(const char* name, bool ignore_case);
const twn_cap_def* twn_cap_by_name(const twn_session* session, const char* name, bool ignore_case);
uint32_t twn_cap_id_by_name(const twn_session* session, const char* name, bool ignore_case);

const twn_extimageinfo_def* twn_extimageinfo_by_id(const twn_session* session, uint32_t id);
const twn_extimageinfo_def* twn_extimageinfo_by_name(const twn_session* session, const char* name,
                                                     bool ignore_case);

const char* twn_lookup_name(const twn_name_table* table, int32_t value);
const char* twn_code_name(const twn_session* session, int kind, int32_t value);

uint32_t twn_item_size(uint32_t item_type);
void twn_float_to_fix32(double value, TW_FIX32* out);
double twn_fix32_to_float(TW_FIX32 value);
