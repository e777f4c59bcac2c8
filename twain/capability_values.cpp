// Capability values between TWAIN containers and JSON.
#include "twain/capability_values.h"

#include "service/error_text.h"
#include "service/mem_cache.h"
#include "service/request_context.h"
#include "twain/twn_layer.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Return codes of the copy functions: 1 when the container cannot be read, 2 when request memory
// runs out. copy_capability_value returns 3 for a null argument.
constexpr int k_copy_failed = 1;
constexpr int k_no_memory = 2;
// 2^33 is 8589934592, above the largest integer item magnitude, 4294967295, yet one more digit
// (8589934592 * 10 + 9) still fits int64_t.
constexpr int64_t k_past_every_item = int64_t{1} << 33;

// The offsets of a container's fields (the structures are packed to 2 bytes).
constexpr size_t k_item_type_at = 0;
// Fields are reached by these offsets into the raw bytes, never through struct members, so reads
// follow the packed layout a source hands over.
constexpr size_t k_onevalue_item_at = offsetof(TW_ONEVALUE, Item);
constexpr size_t k_array_items_at = offsetof(TW_ARRAY, ItemList);
constexpr size_t k_enumeration_items_at = offsetof(TW_ENUMERATION, ItemList);

// memcpy is used because packed containers and item buffers put fields at offsets that need not
// suit T's alignment.
template <typename T>
T read_at(const uint8_t* p, size_t offset) {
  T value;
  std::memcpy(&value, p + offset, sizeof value);
  return value;
}

template <typename T>
void write_at(uint8_t* p, size_t offset, T value) {
  std::memcpy(p + offset, &value, sizeof value);
}

// The items of a list copied into request memory, with one pointer per item.
int copy_items(request_context* context, const uint8_t* list, uint32_t count, uint32_t item_size,
               const char* what, capability_value* value) {
  value->count = count;
  value->items = nullptr;
  if (count == 0) return 0;
  // Two request-cache blocks: count pointers, and every item back to back; each pointer aims into
  // the second block, so items live as long as the request memory.
  size_t pointers = sizeof(uint8_t*) * count;
  auto** items = static_cast<const uint8_t**>(mem_cache_alloc(context->other_mem, pointers));
  if (items == nullptr) {
    error_text_set(context->error, "copy_capability_value error allocating %s %d bytes", what,
                   static_cast<int>(pointers));
    return k_no_memory;
  }
  // count has already passed twn_container_check. Example: 3 items of 4 bytes copy 12 bytes and
  // get pointers at offsets 0, 4 and 8.
  size_t bytes = static_cast<size_t>(count) * item_size;
  auto* copy = static_cast<uint8_t*>(mem_cache_alloc(context->other_mem, bytes));
  if (copy == nullptr) {
    error_text_set(context->error, "copy_capability_value error allocating %s values %d bytes",
                   what, static_cast<int>(bytes));
    return k_no_memory;
  }
  std::memcpy(copy, list, bytes);
  for (uint32_t i = 0; i < count; ++i) items[i] = copy + static_cast<size_t>(i) * item_size;
  value->items = items;
  return 0;
}

// Runs only on a locked container whose type and size were checked; it sets kind and the fields
// that kind uses, and the rest keep the zeroes copy_capability_value gave them.
int copy_locked(request_context* context, TW_UINT16 con_type, const uint8_t* p, uint32_t item_size,
                int32_t* kind, capability_value* value) {
  switch (con_type) {
    case TWON_ONEVALUE: {
      *kind = CAPABILITY_ONEVALUE;
      // The single item is copied out on its own, so it can be written after the container is
      // freed.
      auto* item = static_cast<uint8_t*>(mem_cache_alloc(context->other_mem, item_size));
      if (item == nullptr) {
        error_text_set(context->error, "copy_capability_value error allocating %d bytes",
                       static_cast<int>(item_size));
        return k_no_memory;
      }
      std::memcpy(item, p + k_onevalue_item_at, item_size);
      value->item = item;
      return 0;
    }
    // The five range fields are kept as raw 32-bit words; write_range_field reads them as TW_FIX32
    // when the item type is FIX32.
    case TWON_RANGE:
      *kind = CAPABILITY_RANGE;
      value->range.min_value = read_at<TW_UINT32>(p, offsetof(TW_RANGE, MinValue));
      value->range.max_value = read_at<TW_UINT32>(p, offsetof(TW_RANGE, MaxValue));
      value->range.step_size = read_at<TW_UINT32>(p, offsetof(TW_RANGE, StepSize));
      value->range.default_value = read_at<TW_UINT32>(p, offsetof(TW_RANGE, DefaultValue));
      value->range.current_value = read_at<TW_UINT32>(p, offsetof(TW_RANGE, CurrentValue));
      return 0;
    case TWON_ENUMERATION:
      *kind = CAPABILITY_ENUMERATION;
      value->current_index = read_at<TW_UINT32>(p, offsetof(TW_ENUMERATION, CurrentIndex));
      value->default_index = read_at<TW_UINT32>(p, offsetof(TW_ENUMERATION, DefaultIndex));
      return copy_items(context, p + k_enumeration_items_at,
                        read_at<TW_UINT32>(p, offsetof(TW_ENUMERATION, NumItems)), item_size,
                        "enum", value);
    default:
      *kind = CAPABILITY_ARRAY;
      return copy_items(context, p + k_array_items_at,
                        read_at<TW_UINT32>(p, offsetof(TW_ARRAY, NumItems)), item_size, "array",
                        value);
  }
}

void write_fix32(api_response* response, const uint8_t* item) {
  c_to_json_double(&response->json, &response->json_output,
                   twn_fix32_to_float(read_at<TW_FIX32>(item, 0)));
}

void write_signed(api_response* response, int32_t number, const twn_name_table* names) {
  const char* name = names != nullptr ? twn_lookup_name(names, number) : nullptr;
  if (name != nullptr)
    c_to_json_string(&response->json, &response->json_output, name);
  else
    c_to_json_int(&response->json, &response->json_output, number);
}

// Without a name, the number is formatted with %u and written raw, so values above 2147483647 keep
// their unsigned decimal form.
void write_unsigned(api_response* response, uint32_t number, const twn_name_table* names) {
  const char* name =
      names != nullptr ? twn_lookup_name(names, static_cast<int32_t>(number)) : nullptr;
  if (name != nullptr) {
    c_to_json_string(&response->json, &response->json_output, name);
    return;
  }
  char text[16];
  std::snprintf(text, sizeof text, "%u", number);
  c_to_json_raw(&response->json, &response->json_output, text);
}

// A text item: its characters up to the terminator, never beyond the item.
void write_text_item(api_response* response, const uint8_t* item, size_t item_size) {
  // The buffer must stay larger than the longest text item twn_item_size reports, since length can
  // reach item_size and one more byte holds the terminator.
  char text[1028];
  size_t length = strnlen(reinterpret_cast<const char*>(item), item_size);
  std::memcpy(text, item, length);
  text[length] = '\0';
  c_to_json_string(&response->json, &response->json_output, text);
}

void write_frame(api_response* response, const uint8_t* item) {
  // A frame is four TW_FIX32 values stored back to back in this order, written as one object.
  static const char* const k_sides[] = {"left", "top", "right", "bottom"};
  c_to_json_context* json = &response->json;
  c_to_json_output* out = &response->json_output;
  c_to_json_begin_object(json, out);
  for (size_t i = 0; i < 4; ++i) {
    c_to_json_member(json, out, k_sides[i]);
    write_fix32(response, item + i * sizeof(TW_FIX32));
  }
  c_to_json_end_object(json, out);
}

void write_range_field(api_response* response, const char* member, TW_UINT32 field,
                       TW_UINT16 item_type) {
  c_to_json_member(&response->json, &response->json_output, member);
  // A FIX32 range word is copied to bytes and read back as a TW_FIX32; other types are written as
  // a signed 32-bit integer.
  if (item_type == TWTY_FIX32) {
    uint8_t bytes[sizeof field];
    std::memcpy(bytes, &field, sizeof field);
    write_fix32(response, bytes);
  } else {
    c_to_json_int(&response->json, &response->json_output, static_cast<int32_t>(field));
  }
}

void write_items(api_response* response, const capability_value* value, TW_UINT16 item_type,
                 const twn_name_table* names) {
  c_to_json_begin_array(&response->json, &response->json_output);
  for (uint32_t i = 0; i < value->count; ++i) {
    c_to_json_element(&response->json, &response->json_output);
    write_capability_item(response, item_type, value->items[i], names);
  }
  c_to_json_end_array(&response->json, &response->json_output);
}

// Reads a validated integer text; out-of-range texts saturate instead of being undefined.
long long integer_of(const char* text) { return std::strtoll(text, nullptr, 10); }

// Items go back to back at the type's size, so items must already have room for count of them.
void fill_items(uint8_t* items, char* const* texts, int count, TW_UINT16 item_type) {
  size_t size = twn_item_size(item_type);
  for (int i = 0; i < count; ++i)
    capability_item_from_text(texts[i], item_type, items + static_cast<size_t>(i) * size);
}

}  // namespace

int copy_capability_value(TW_UINT16* item_type, int32_t* kind, request_context* context,
                          TW_CAPABILITY* cap, capability_value* value) {
  if (item_type == nullptr || kind == nullptr || context == nullptr || cap == nullptr ||
      value == nullptr)
    return 3;
  *value = capability_value{};
  // value was zeroed above, so fields a container kind does not use stay zero or null.
  twn_session* session = context->twain_session;
  const auto* p = static_cast<const uint8_t*>(twn_container_lock(session, cap));
  // When the lock fails, the handle is freed and cleared here, because the twn_container_free at
  // the end is reached only after a lock.
  if (p == nullptr) {
    error_text_set(context->error, "copy_capability_value could not lock container");
    twn_handle_free(session, cap->hContainer);
    cap->hContainer = nullptr;
    return k_copy_failed;
  }
  int rc = 0;
  // Each branch falls through to twn_container_free, so the container is released on every path
  // that follows the lock.
  if (cap->ConType != TWON_ONEVALUE && cap->ConType != TWON_RANGE &&
      cap->ConType != TWON_ENUMERATION && cap->ConType != TWON_ARRAY) {
    error_text_set(context->error, "copy_capability_value unknown container type %d",
                   static_cast<int>(cap->ConType));
    rc = k_copy_failed;
  } else if (twn_container_check(session, cap) != 0) {
    // A source's count is never trusted beyond the block it handed over.
    error_text_set(context->error, "copy_capability_value container exceeds its block");
    rc = k_copy_failed;
  } else {
    *item_type = read_at<TW_UINT16>(p, k_item_type_at);
    // Every container starts with its item type at offset 0; twn_item_size of it sets the stride
    // copy_locked uses.
    rc = copy_locked(context, cap->ConType, p, twn_item_size(*item_type), kind, value);
  }
  twn_container_free(session, cap);
  return rc;
}

void write_capability_item(api_response* response, TW_UINT16 item_type, const uint8_t* item,
                           const twn_name_table* names) {
  c_to_json_context* json = &response->json;
  c_to_json_output* out = &response->json_output;
  switch (item_type) {
    // INT8 is written as a plain integer and is never looked up in the name table.
    case TWTY_INT8:
      c_to_json_int(json, out, read_at<TW_INT8>(item, 0));
      return;
    case TWTY_INT16:
      write_signed(response, read_at<TW_INT16>(item, 0), names);
      return;
    case TWTY_INT32:
      write_signed(response, read_at<TW_INT32>(item, 0), names);
      return;
    case TWTY_UINT8:
      write_unsigned(response, read_at<TW_UINT8>(item, 0), names);
      return;
    case TWTY_UINT16:
      write_unsigned(response, read_at<TW_UINT16>(item, 0), names);
      return;
    case TWTY_UINT32:
      write_unsigned(response, read_at<TW_UINT32>(item, 0), names);
      return;
    case TWTY_BOOL:
      c_to_json_bool(json, out, read_at<TW_BOOL>(item, 0) != 0);
      return;
    case TWTY_FIX32:
      write_fix32(response, item);
      return;
    case TWTY_FRAME:
      write_frame(response, item);
      return;
    case TWTY_STR32:
    case TWTY_STR64:
    case TWTY_STR128:
    case TWTY_STR255:
    case TWTY_STR1024:
      write_text_item(response, item, twn_item_size(item_type));
      return;
    default:
      // Unicode texts and unknown types have no JSON form here.
      c_to_json_raw(json, out, "null");
      return;
  }
}

void write_capability_value(api_response* response, const char* name, const capability_value* value,
                            TW_UINT16 item_type, int32_t kind, const twn_name_table* names) {
  c_to_json_context* json = &response->json;
  c_to_json_output* out = &response->json_output;
  // The member name is written before the value, so an object must be open in the output.
  c_to_json_member(json, out, name);
  switch (kind) {
    case CAPABILITY_ONEVALUE:
      write_capability_item(response, item_type, value->item, names);
      return;
    case CAPABILITY_RANGE:
      c_to_json_begin_object(json, out);
      write_range_field(response, "min_value", value->range.min_value, item_type);
      write_range_field(response, "max_value", value->range.max_value, item_type);
      write_range_field(response, "step_size", value->range.step_size, item_type);
      write_range_field(response, "default_value", value->range.default_value, item_type);
      write_range_field(response, "current_value", value->range.current_value, item_type);
      c_to_json_end_object(json, out);
      return;
    case CAPABILITY_ENUMERATION:
      c_to_json_begin_object(json, out);
      c_to_json_member(json, out, "values");
      write_items(response, value, item_type, names);
      c_to_json_member(json, out, "default_index");
      c_to_json_long(json, out, static_cast<long>(value->default_index));
      c_to_json_member(json, out, "current_index");
      c_to_json_long(json, out, static_cast<long>(value->current_index));
      c_to_json_end_object(json, out);
      return;
    default:
      write_items(response, value, item_type, names);
      return;
  }
}

// Bit i of flags selects k_names[i]; flags 5 (bits 0 and 2) gives "Get, GetDefault", and bits
// above 4 are ignored.
const char* write_querysupport_flags(int32_t flags, char* text, size_t size) {
  static const char* const k_names[] = {"Get", "Set", "GetDefault", "GetCurrent", "Reset"};
  if (text == nullptr || size == 0) return "";
  text[0] = '\0';
  size_t used = 0;
  for (size_t i = 0; i < sizeof k_names / sizeof k_names[0]; ++i) {
    if ((flags & (1 << i)) == 0) continue;
    int n = std::snprintf(text + used, size - used, "%s%s", used == 0 ? "" : ", ", k_names[i]);
    // A name that will not fit whole is left cut short by snprintf and ends the loop; the text
    // stays terminated.
    if (n < 0 || static_cast<size_t>(n) >= size - used) break;
    used += static_cast<size_t>(n);
  }
  return text;
}

void write_querysupport_names(api_response* response, const char* name, int32_t flags,
                              bool mnemonics) {
  c_to_json_member(&response->json, &response->json_output, name);
  if (mnemonics) {
    // 64 bytes hold all five names with separators: 39 characters and the terminator.
    char text[64];
    c_to_json_string(&response->json, &response->json_output,
                     write_querysupport_flags(flags, text, sizeof text));
  } else {
    c_to_json_int(&response->json, &response->json_output, flags);
  }
}

int classify_number_text(const char* text) {
  int flags = 0;
  if (text == nullptr) return NUMBER_TEXT_OTHER;
  // Only a leading minus counts: "-12.5" gives MINUS, DIGITS and POINT; "1.2.3" adds OTHER for its
  // second point; "" gives 0 and "-" gives MINUS alone.
  if (*text == '-') {
    flags |= NUMBER_TEXT_MINUS;
    ++text;
  }
  for (; *text != '\0'; ++text) {
    if (*text >= '0' && *text <= '9')
      flags |= NUMBER_TEXT_DIGITS;
    else if (*text == '.' && (flags & NUMBER_TEXT_POINT) == 0)
      flags |= NUMBER_TEXT_POINT;
    else
      flags |= NUMBER_TEXT_OTHER;
  }
  return flags;
}

// The scaled value is rounded and compared with 2^31: 32767.5 scales to 2147450880 and fits, while
// 32768 scales to 2147483648 and does not.
bool fix32_value_fits(double value) {
  // The fixed-point form holds -32768 to 32767 and 65535/65536.
  return std::isfinite(value) && value >= -32768.0 && value * 65536.0 + 0.5 < 2147483648.0;
}

bool capability_number_fits(int64_t number, TW_UINT16 item_type) {
  switch (item_type) {
    case TWTY_INT8:
      return number >= INT8_MIN && number <= INT8_MAX;
    case TWTY_INT16:
      return number >= INT16_MIN && number <= INT16_MAX;
    case TWTY_INT32:
      return number >= INT32_MIN && number <= INT32_MAX;
    case TWTY_UINT8:
      return number >= 0 && number <= UINT8_MAX;
    case TWTY_UINT16:
    // A BOOL is judged by its 16 bits, so 2 and 65535 fit and both convert to true.
    case TWTY_BOOL:
      return number >= 0 && number <= UINT16_MAX;
    case TWTY_UINT32:
      return number >= 0 && number <= UINT32_MAX;
    default:
      return true;
  }
}

bool capability_number_text_fits(const char* text, TW_UINT16 item_type) {
  // A null, empty or lone "-" text, or one with a non-digit, returns true. Example: "-129" for
  // TWTY_INT8 tests -129, below INT8_MIN, so false.
  if (text == nullptr) return true;
  bool negative = *text == '-';
  const char* digits = negative ? text + 1 : text;
  if (*digits == '\0') return true;
  int64_t magnitude = 0;
  for (const char* p = digits; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return true;
    // No item holds 2^33; the magnitude stops growing past it, and stays past every bound.
    if (magnitude <= k_past_every_item) magnitude = magnitude * 10 + (*p - '0');
  }
  return capability_number_fits(negative ? -magnitude : magnitude, item_type);
}

bool capability_text_valid(const char* text, TW_UINT16 item_type) {
  if (text == nullptr) return false;
  int flags = classify_number_text(text);
  // This judges shape only; capability_number_text_fits judges integer range. Types with no case,
  // TWTY_INT8 among them, always give false.
  switch (item_type) {
    case TWTY_INT16:
    case TWTY_INT32:
      return (flags & ~NUMBER_TEXT_MINUS) == NUMBER_TEXT_DIGITS;
    case TWTY_UINT8:
    case TWTY_UINT16:
    case TWTY_UINT32:
    case TWTY_BOOL:
      return flags == NUMBER_TEXT_DIGITS;
    // A digit is needed and nothing else may appear, so "-.5" and "3." pass while "." and "1e3" do
    // not.
    case TWTY_FIX32:
      return (flags & NUMBER_TEXT_DIGITS) != 0 && (flags & NUMBER_TEXT_OTHER) == 0 &&
             fix32_value_fits(std::strtod(text, nullptr));
    case TWTY_STR32:
      return std::strlen(text) <= 32;
    case TWTY_STR128:
      return std::strlen(text) <= 128;
    case TWTY_STR255:
      return std::strlen(text) <= 255;
    default:
      return false;
  }
}

int count_valid_capability_texts(char* const* texts, int count, TW_UINT16 item_type) {
  int valid = 0;
  for (int i = 0; texts != nullptr && i < count; ++i)
    if (capability_text_valid(texts[i], item_type)) ++valid;
  return valid;
}

void capability_item_from_text(const char* text, TW_UINT16 item_type, uint8_t* destination) {
  size_t size = twn_item_size(item_type);
  if (destination == nullptr || size == 0) return;
  // Zeroing first leaves a zero item for a null text or an unlisted type, and zero bytes after the
  // characters of a text.
  std::memset(destination, 0, size);
  if (text == nullptr) return;
  // Conversions to a narrower unsigned type keep the low bits, as the cut asks.
  switch (item_type) {
    case TWTY_INT16:
    case TWTY_UINT16:
      // Example: "-1" keeps its low 16 bits, 0xFFFF, which a TW_INT16 reads back as -1.
      write_at(destination, 0, static_cast<uint16_t>(integer_of(text)));
      return;
    case TWTY_INT32:
    case TWTY_UINT32:
      write_at(destination, 0, static_cast<uint32_t>(integer_of(text)));
      return;
    case TWTY_UINT8:
      write_at(destination, 0, static_cast<uint8_t>(integer_of(text)));
      return;
    case TWTY_BOOL:
      write_at(destination, 0, static_cast<TW_BOOL>(integer_of(text) != 0 ? 1 : 0));
      return;
    case TWTY_FIX32: {
      TW_FIX32 fix;
      twn_float_to_fix32(std::strtod(text, nullptr), &fix);
      write_at(destination, 0, fix);
      return;
    }
    case TWTY_STR32:
    case TWTY_STR128:
    case TWTY_STR255:
      // At most size - 1 characters are copied, so the last byte, zeroed above, ends even an
      // overlong text.
      std::memcpy(destination, text, strnlen(text, size - 1));
      return;
    default:
      return;
  }
}

// Only the items after the header are written; NumItems and the indices stay as the caller set
// them.
void fill_enumeration_items(uint8_t* container, char* const* texts, int count,
                            TW_UINT16 item_type) {
  fill_items(container + k_enumeration_items_at, texts, count, item_type);
}

void fill_array_items(uint8_t* container, char* const* texts, int count, TW_UINT16 item_type) {
  fill_items(container + k_array_items_at, texts, count, item_type);
}
