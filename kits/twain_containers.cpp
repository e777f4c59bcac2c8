// Capability containers of the stand-in's sources.
#include "kits/twain_containers.h"

#include "platform/global_memory.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// Byte offsets at which the items start in an array and in an enumeration, after their fixed
// header fields.
constexpr size_t k_items_of_array = offsetof(TW_ARRAY, ItemList);
constexpr size_t k_items_of_enumeration = offsetof(TW_ENUMERATION, ItemList);
// Caps the item count read from a block, which also keeps size * count far from overflow: at most
// 256 * 65536 bytes.
constexpr size_t k_most_items = 65536;

// Allocates a global block and returns it with its locked address in locked; the makers fill it
// through that pointer and then call release.
TW_HANDLE allocate(size_t bytes, void** locked) {
  plat_hglobal block = plat_global_alloc(bytes);
  if (block == nullptr) return nullptr;
  *locked = plat_global_lock(block);
  return block;
}

// Undoes the lock taken in allocate; the handle itself is what the maker returns.
void release(TW_HANDLE handle) { plat_global_unlock(static_cast<plat_hglobal>(handle)); }

// memcpy lets fields sit at offsets such as 2 or 6 that need not suit the alignment of T.
template <typename T>
void put(void* base, size_t at, T value) {
  std::memcpy(static_cast<char*>(base) + at, &value, sizeof(T));
}

template <typename T>
T get(const void* base, size_t at) {
  T value;
  std::memcpy(&value, static_cast<const char*>(base) + at, sizeof(T));
  return value;
}

}  // namespace

// Bytes one item takes in a container: texts include room past their length, e.g. STR32 takes 34
// bytes and STR255 256; types not listed, STR1024 and UNI512 among them, give 0, which
// sim_read_container treats as unreadable.
size_t sim_item_size(TW_UINT16 item_type) {
  switch (item_type) {
    case TWTY_INT8:
    case TWTY_UINT8:
      return 1;
    case TWTY_INT16:
    case TWTY_UINT16:
    case TWTY_BOOL:
      return 2;
    case TWTY_INT32:
    case TWTY_UINT32:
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
    default:
      return 0;
  }
}

// Writes the item type at byte 0 and the item's bytes from byte 2; the block is never smaller than
// TW_ONEVALUE, while a 16-byte frame makes it 18 bytes.
TW_HANDLE sim_make_onevalue(TW_UINT16 item_type, const sim_item& item) {
  // The item sits in the Item field; a larger item (a text, a frame) runs on past it.
  void* p = nullptr;
  TW_HANDLE h = allocate(std::max<size_t>(sizeof(TW_ONEVALUE), 2 + item.size()), &p);
  if (h == nullptr) return nullptr;
  put<TW_UINT16>(p, 0, item_type);
  std::memcpy(static_cast<char*>(p) + 2, item.data(), item.size());
  release(h);
  return h;
}

// Items are copied at the size of item_type, one after another from k_items_of_array, with the
// count at byte 2; each item must hold at least that many bytes.
TW_HANDLE sim_make_array(TW_UINT16 item_type, const std::vector<sim_item>& items) {
  size_t size = sim_item_size(item_type);
  void* p = nullptr;
  TW_HANDLE h = allocate(k_items_of_array + size * items.size(), &p);
  if (h == nullptr) return nullptr;
  put<TW_UINT16>(p, 0, item_type);
  put<TW_UINT32>(p, 2, static_cast<TW_UINT32>(items.size()));
  for (size_t i = 0; i < items.size(); ++i)
    std::memcpy(static_cast<char*>(p) + k_items_of_array + i * size, items[i].data(), size);
  release(h);
  return h;
}

// Same layout as an array, with the current and default indexes at bytes 6 and 10 before the
// items; the indexes are stored as given.
TW_HANDLE sim_make_enumeration(TW_UINT16 item_type, const std::vector<sim_item>& items,
                               TW_UINT32 current, TW_UINT32 deflt) {
  size_t size = sim_item_size(item_type);
  void* p = nullptr;
  TW_HANDLE h = allocate(k_items_of_enumeration + size * items.size(), &p);
  if (h == nullptr) return nullptr;
  put<TW_UINT16>(p, 0, item_type);
  put<TW_UINT32>(p, 2, static_cast<TW_UINT32>(items.size()));
  put<TW_UINT32>(p, 6, current);
  put<TW_UINT32>(p, 10, deflt);
  for (size_t i = 0; i < items.size(); ++i)
    std::memcpy(static_cast<char*>(p) + k_items_of_enumeration + i * size, items[i].data(), size);
  release(h);
  return h;
}

// The five values are stored as 32-bit fields from byte 2 in the order min, max, step, default,
// current.
TW_HANDLE sim_make_range(TW_UINT16 item_type, TW_UINT32 min, TW_UINT32 max, TW_UINT32 step,
                         TW_UINT32 deflt, TW_UINT32 current) {
  void* p = nullptr;
  TW_HANDLE h = allocate(sizeof(TW_RANGE), &p);
  if (h == nullptr) return nullptr;
  put<TW_UINT16>(p, 0, item_type);
  TW_UINT32 fields[5] = {min, max, step, deflt, current};
  for (int i = 0; i < 5; ++i) put<TW_UINT32>(p, 2 + 4 * i, fields[i]);
  release(h);
  return h;
}

// Reads a container only within the size of its block: each count is checked against the bytes it
// needs before any item is copied, and the block is unlocked on every path after a successful
// lock.
std::optional<sim_container> sim_read_container(const TW_CAPABILITY& cap) {
  auto block = static_cast<plat_hglobal>(cap.hContainer);
  size_t bytes = plat_global_size(block);
  // Fewer than 2 bytes cannot even hold the item type.
  if (bytes < 2) return std::nullopt;
  const void* p = plat_global_lock(block);
  if (p == nullptr) return std::nullopt;
  sim_container c{};
  c.con_type = cap.ConType;
  c.item_type = get<TW_UINT16>(p, 0);
  size_t size = sim_item_size(c.item_type);
  bool ok = size != 0;
  auto take_items = [&](size_t at, TW_UINT32 count) {
    // Three UINT16 items starting at at need at + 6 bytes in the block, or the container is
    // unreadable.
    if (count > k_most_items || at + size * count > bytes) return false;
    for (TW_UINT32 i = 0; i < count; ++i)
      c.items.emplace_back(static_cast<const char*>(p) + at + i * size, size);
    return true;
  };
  switch (cap.ConType) {
    case TWON_ONEVALUE:
      // A one value keeps its single item right after the item type.
      ok = ok && take_items(2, 1);
      break;
    case TWON_ARRAY:
      ok = ok && bytes >= k_items_of_array && take_items(k_items_of_array, get<TW_UINT32>(p, 2));
      break;
    case TWON_ENUMERATION:
      ok = ok && bytes >= k_items_of_enumeration;
      if (ok) {
        c.current_index = get<TW_UINT32>(p, 6);
        c.default_index = get<TW_UINT32>(p, 10);
        ok = take_items(k_items_of_enumeration, get<TW_UINT32>(p, 2));
      }
      break;
    case TWON_RANGE:
      // Range fields are 32 bits wide, so only item types of up to 4 bytes are accepted.
      ok = ok && bytes >= sizeof(TW_RANGE) && size <= 4;
      if (ok)
        for (int i = 0; i < 5; ++i) c.range[i] = get<TW_UINT32>(p, 2 + 4 * i);
      break;
    default:
      ok = false;
  }
  plat_global_unlock(block);
  if (!ok) return std::nullopt;
  return c;
}

namespace {

// Prints Whole in decimal and Frac as four hex digits: -1.5 is stored as Whole -2 and Frac 0x8000,
// shown as "-2:0x8000".
std::string describe_fix32(const char* p) {
  auto fix = get<TW_FIX32>(p, 0);
  char text[32];
  std::snprintf(text, sizeof text, "%d:0x%04X", fix.Whole, fix.Frac);
  return text;
}

std::string describe_item(TW_UINT16 item_type, const sim_item& item) {
  switch (item_type) {
    case TWTY_INT8:
    case TWTY_INT16:
    case TWTY_INT32:
      // Integer types go through sim_item_number and back, which keeps every 8-, 16- and 32-bit
      // value exact in a double.
      return std::to_string(static_cast<long long>(sim_item_number(item_type, item)));
    case TWTY_UINT8:
    case TWTY_UINT16:
    case TWTY_UINT32:
    case TWTY_BOOL:
      return std::to_string(static_cast<unsigned long long>(sim_item_number(item_type, item)));
    case TWTY_FIX32:
      return describe_fix32(item.data());
    case TWTY_FRAME:
      return "(" + describe_fix32(item.data()) + "," + describe_fix32(item.data() + 4) + "," +
             describe_fix32(item.data() + 8) + "," + describe_fix32(item.data() + 12) + ")";
    default: {
      // A text up to its terminator, never beyond its item; bytes that are not printable as \xNN.
      std::string text = "\"";
      for (char c : item) {
        if (c == '\0') break;
        auto byte = static_cast<unsigned char>(c);
        // Quotes and backslashes are escaped too, so the quoted text ends only at its closing
        // quote.
        if (byte < 0x20 || byte >= 0x7F || c == '"' || c == '\\') {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
          text += escaped;
        } else {
          text += c;
        }
      }
      return text + "\"";
    }
  }
}

const char* container_name(TW_UINT16 con_type) {
  switch (con_type) {
    case TWON_ARRAY:
      return "ARRAY";
    case TWON_ENUMERATION:
      return "ENUMERATION";
    case TWON_ONEVALUE:
      return "ONEVALUE";
    case TWON_RANGE:
      return "RANGE";
    default:
      return nullptr;
  }
}

const char* type_name(TW_UINT16 item_type) {
  static const char* const k_names[] = {"INT8",   "INT16",  "INT32",  "UINT8",   "UINT16",
                                        "UINT32", "BOOL",   "FIX32",  "FRAME",   "STR32",
                                        "STR64",  "STR128", "STR255", "STR1024", "UNI512"};
  // Indexes the table by the type's number, so any item type past its end is "unknown".
  return item_type < sizeof k_names / sizeof k_names[0] ? k_names[item_type] : "unknown";
}

}  // namespace

std::string sim_describe_container(const TW_CAPABILITY& cap) {
  const char* kind = container_name(cap.ConType);
  std::string text = "container=";
  // An unknown container kind is shown by its number.
  if (kind == nullptr) return text + std::to_string(cap.ConType) + " unreadable";
  text += kind;
  auto c = sim_read_container(cap);
  if (!c) return text + " unreadable";
  text += std::string(" type=") + type_name(c->item_type);
  if (c->con_type == TWON_RANGE) {
    static const char* const k_fields[] = {"min", "max", "step", "default", "current"};
    for (int i = 0; i < 5; ++i) {
      // Each 32-bit range field is cut to the item size and shown like an item of the container's
      // type.
      sim_item field(sim_item_size(c->item_type), '\0');
      std::memcpy(field.data(), &c->range[i], field.size());
      text += std::string(" ") + k_fields[i] + "=" + describe_item(c->item_type, field);
    }
    return text;
  }
  if (c->con_type == TWON_ENUMERATION)
    text += " current=" + std::to_string(c->current_index) +
            " default=" + std::to_string(c->default_index);
  text += " items=[";
  for (size_t i = 0; i < c->items.size(); ++i)
    text += (i == 0 ? "" : ",") + describe_item(c->item_type, c->items[i]);
  return text + "]";
}

// Stores the value's low bytes first, as many as the item type takes and at most 8: INT16 -2
// becomes the bytes 0xFE 0xFF, and larger values are cut to the item size.
sim_item sim_item_int(TW_UINT16 item_type, long long value) {
  sim_item item(sim_item_size(item_type), '\0');
  auto v = static_cast<uint64_t>(value);
  for (size_t i = 0; i < item.size() && i < 8; ++i) item[i] = static_cast<char>(v >> (8 * i));
  return item;
}

// Rounds half away from zero to 1/65536: -100.5 scales to -6586368, giving Whole -101 (the shift
// floors) and Frac 0x8000.
sim_item sim_item_fix32(double value) {
  double scaled = value * 65536.0 + (value < 0 ? -0.5 : 0.5);
  auto fixed = static_cast<int32_t>(scaled);
  TW_FIX32 fix{static_cast<TW_INT16>(fixed >> 16),
               static_cast<TW_UINT16>(static_cast<uint32_t>(fixed) & 0xFFFF)};
  return sim_item(reinterpret_cast<const char*>(&fix), sizeof(fix));
}

// Copies at most size - 1 bytes, so a text always keeps a terminating zero: a 40-character text in
// STR32 keeps its first 33 characters. An item type of size 0 gives an empty item.
sim_item sim_item_text(TW_UINT16 item_type, const std::string& text) {
  sim_item item(sim_item_size(item_type), '\0');
  if (!item.empty()) std::memcpy(item.data(), text.data(), std::min(text.size(), item.size() - 1));
  return item;
}

// Four FIX32 items back to back, 16 bytes, which describe_item reads at offsets 0, 4, 8 and 12.
sim_item sim_item_frame(double left, double top, double right, double bottom) {
  return sim_item_fix32(left) + sim_item_fix32(top) + sim_item_fix32(right) +
         sim_item_fix32(bottom);
}

// An item of the wrong size gives 0; a FIX32 is Whole plus Frac / 65536, so Whole -2 with Frac
// 0x8000 gives -1.5.
double sim_item_number(TW_UINT16 item_type, const sim_item& item) {
  if (item.size() != sim_item_size(item_type)) return 0;
  switch (item_type) {
    case TWTY_INT8:
      return get<int8_t>(item.data(), 0);
    case TWTY_UINT8:
      return get<uint8_t>(item.data(), 0);
    case TWTY_INT16:
      return get<int16_t>(item.data(), 0);
    case TWTY_UINT16:
    case TWTY_BOOL:
      return get<uint16_t>(item.data(), 0);
    case TWTY_INT32:
      return get<int32_t>(item.data(), 0);
    case TWTY_UINT32:
      return get<uint32_t>(item.data(), 0);
    case TWTY_FIX32: {
      auto fix = get<TW_FIX32>(item.data(), 0);
      return fix.Whole + fix.Frac / 65536.0;
    }
    default:
      return 0;
  }
}
