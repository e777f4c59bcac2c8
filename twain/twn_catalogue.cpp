// Look-ups in the TWAIN vocabulary tables, fixed-point conversion and item sizes.
#include "twain/twn_catalogue.h"

#include <strings.h>
#include <cmath>
#include <cstring>

namespace {

// Both comparisons are byte-wise; the case-insensitive one uses the POSIX strcasecmp family, so it
// folds only what the C locale folds.
bool same_text(const char* a, const char* b, bool ignore_case) {
  return ignore_case ? strcasecmp(a, b) == 0 : std::strcmp(a, b) == 0;
}

// Compares only the first strlen(prefix) bytes, so a text equal to the prefix itself also matches.
bool starts_with(const char* text, const char* prefix, bool ignore_case) {
  size_t n = std::strlen(prefix);
  return ignore_case ? strncasecmp(text, prefix, n) == 0 : std::strncmp(text, prefix, n) == 0;
}

}  // namespace

// Binary search, so it depends on twn_cap_catalogue staying sorted by id; an unsorted row can be
// missed. Returns -1 when the id is absent.
int twn_cap_index(uint32_t id) {
  // The catalogue is in ascending id order.
  int low = 0;
  int high = TWN_CATALOGUE_ROWS - 1;
  while (low <= high) {
    int mid = (low + high) / 2;
    if (twn_cap_catalogue[mid].id == id) return mid;
    if (twn_cap_catalogue[mid].id < id)
      low = mid + 1;
    else
      high = mid - 1;
  }
  return -1;
}

const twn_cap_def* twn_cap_by_id(const twn_session*, uint32_t id) {
  int index = twn_cap_index(id);
  return index < 0 ? nullptr : &twn_cap_catalogue[index];
}

// CAP_ is tried first, so CAP_X gives 4 and ICAP_X or ACAP_X gives 5. Any other name, or null,
// gives 0.
int twn_cap_prefix_length(const char* name, bool ignore_case) {
  if (name == nullptr) return 0;
  if (starts_with(name, "CAP_", ignore_case)) return 4;
  if (starts_with(name, "ICAP_", ignore_case) || starts_with(name, "ACAP_", ignore_case)) return 5;
  return 0;
}

const twn_cap_def* twn_cap_by_name(const twn_session*, const char* name, bool ignore_case) {
  if (name == nullptr) return nullptr;
  bool has_prefix = twn_cap_prefix_length(name, ignore_case) != 0;
  for (const auto& row : twn_cap_catalogue) {
    // A name with a prefix must be the full name; one without matches the name after the row's
    // own prefix, so CAP_XRESOLUTION finds nothing while XRESOLUTION finds ICAP_XRESOLUTION.
    const char* compared =
        has_prefix ? row.name : row.name + twn_cap_prefix_length(row.name, false);
    if (same_text(name, compared, ignore_case)) return &row;
  }
  return nullptr;
}

uint32_t twn_cap_id_by_name(const twn_session* session, const char* name, bool ignore_case) {
  const twn_cap_def* row = twn_cap_by_name(session, name, ignore_case);
  return row == nullptr ? 0 : row->id;
}

const twn_extimageinfo_def* twn_extimageinfo_by_id(const twn_session*, uint32_t id) {
  // Ids 0x1200 to 0x1236 fill rows 0 to 0x36, and 0x1238 to 0x123F fill rows 0x37 to 0x3E, 63 rows
  // in all. 0x1237 and any id outside these ranges give null.
  if (id >= 0x1200 && id <= 0x1236) return &twn_extimageinfo_table[id - 0x1200];
  if (id >= 0x1238 && id <= 0x123F) return &twn_extimageinfo_table[id - 0x1238 + 0x37];
  return nullptr;
}

const twn_extimageinfo_def* twn_extimageinfo_by_name(const twn_session*, const char* name,
                                                     bool ignore_case) {
  if (name == nullptr) return nullptr;
  constexpr size_t prefix_length = 5;  // "TWEI_"
  bool has_prefix = starts_with(name, "TWEI_", ignore_case);
  for (const auto& row : twn_extimageinfo_table) {
    // Without the caller's prefix, each row name is compared from its sixth character. So
    // "TWEI_FOO" and "FOO" both find the row named TWEI_FOO.
    const char* compared = has_prefix ? row.name : row.name + prefix_length;
    if (same_text(name, compared, ignore_case)) return &row;
  }
  return nullptr;
}

const char* twn_lookup_name(const twn_name_table* table, int32_t value) {
  if (table == nullptr) return nullptr;
  switch (table->lookup) {
    case twn_lookup_dense: {
      // Subtracting in 64 bits keeps value - base from overflowing at extreme int32 inputs before
      // the range check.
      int64_t offset = static_cast<int64_t>(value) - table->base;
      if (offset < 0 || offset >= table->count) return nullptr;
      return table->names[offset];
    }
    case twn_lookup_list:
      for (int32_t i = 0; i < table->count; ++i)
        if (table->values[i].value == value) return table->values[i].name;
      return nullptr;
    case twn_lookup_bits:
      // The shift is capped below 31. With base 1, the value 4 matches at i = 2 and gives
      // names[2]; a value that is not base shifted left matches nothing.
      for (int32_t i = 0; i < table->count && i < 31; ++i)
        if (static_cast<int64_t>(table->base) << i == value) return table->names[i];
      return nullptr;
  }
  // Reached only for a lookup kind outside the three handled above.
  return nullptr;
}

const char* twn_code_name(const twn_session*, int kind, int32_t value) {
  // Index 0 of twn_name_tables is unused, so only kinds 1 to 10 are looked up.
  if (kind < 1 || kind > 10) return nullptr;
  return twn_lookup_name(twn_name_tables[kind], value);
}

uint32_t twn_item_size(uint32_t item_type) {
  switch (item_type) {
    case TWTY_INT8:
      return 1;
    case TWTY_INT16:
      return 2;
    case TWTY_INT32:
      return 4;
    case TWTY_UINT8:
      return 1;
    case TWTY_UINT16:
      return 2;
    case TWTY_UINT32:
      return 4;
    case TWTY_BOOL:
      return 2;
    case TWTY_FIX32:
      return 4;
    case TWTY_FRAME:
      return 16;
    case TWTY_STR32:
      return 34;
    case TWTY_STR64:
      return 66;
    case TWTY_STR128:
      return 130;
    case TWTY_STR255:
      return 256;
    case TWTY_STR1024:
      return 1026;
    case TWTY_UNI512:
      return 1024;
    // Any type not listed, including unknown codes, has size 0.
    default:
      return 0;
  }
}

void twn_float_to_fix32(double value, TW_FIX32* out) {
  if (out == nullptr) return;
  // Adding a half away from zero and then truncating rounds to the nearest 1/65536, with ties away
  // from zero. For example, -1.25 gives -81920.5, which becomes -81920.
  double scaled = value * 65536.0 + (value < 0 ? -0.5 : 0.5);
  // Out-of-range input saturates instead of being undefined behaviour.
  if (!(scaled >= -2147483648.0)) scaled = -2147483648.0;
  if (scaled > 2147483647.0) scaled = 2147483647.0;
  auto fixed = static_cast<int32_t>(scaled);
  // The shift floors, so -81920 splits into Whole -2 and Frac 0xC000 (49152), since -2 +
  // 49152/65536 = -1.25.
  out->Whole = static_cast<TW_INT16>(fixed >> 16);
  out->Frac = static_cast<TW_UINT16>(static_cast<uint32_t>(fixed) & 0xFFFF);
}

// Frac is always a non-negative fraction added to Whole, the inverse of the split above.
double twn_fix32_to_float(TW_FIX32 value) { return value.Whole + value.Frac / 65536.0; }
