// A simulated scanner: a capability model, custom data, sheets made by the bitmap generator, a
// scripted dialog, and the fault switches of its configuration.
#include "kits/twain_sim_driver.h"

#include "kits/twain_containers.h"
#include "platform/global_memory.h"
#include "platform/named_event.h"
#include "platform/sync.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <sstream>
#include <thread>

namespace {

// One capability of the model. Which members matter depends on get_con: allowed for an
// enumeration, and min, max and step for a range. def and cur hold one item, except for an array,
// where they hold the whole list. Items are raw bytes of the item type's size.
struct sim_cap {
  TW_UINT16 id;
  const char* name;
  TW_UINT16 type;
  TW_INT32 ops;                    // TWQC_ flags
  TW_UINT16 get_con;               // the container MSG_GET answers
  uint32_t set_mask;               // 1 << TWON_ of the containers MSG_SET takes
  std::vector<sim_item> allowed;   // enumeration values
  sim_item min, max, step;         // range
  std::vector<sim_item> def, cur;  // one item, or the whole array
};

// Read-only capabilities answer a get of all values, of the current value and of the default.
// k_all adds set and reset.
constexpr TW_INT32 k_read_only = TWQC_GET | TWQC_GETCURRENT | TWQC_GETDEFAULT;
constexpr TW_INT32 k_all = k_read_only | TWQC_SET | TWQC_RESET;
// A capability built by one() takes a set only as a one-value. An enumeration or a range also
// takes a one-value, and an array takes only an array.
constexpr uint32_t k_set_one = 1u << TWON_ONEVALUE;
constexpr uint32_t k_set_enum = (1u << TWON_ENUMERATION) | k_set_one;
constexpr uint32_t k_set_range = (1u << TWON_RANGE) | k_set_one;
constexpr uint32_t k_set_array = 1u << TWON_ARRAY;
// Bounds array sets and each restored line, so neither can grow a capability past 256 items.
constexpr size_t k_most_array_items = 256;
// The first line of serialised custom data; restore refuses any block whose first line differs.
constexpr const char* k_custom_data_magic = "QSIM1";

// The callbacks in k_sim_ops receive the base pointer, and self() casts it back. This relies on
// drivers given k_sim_ops being made by sim_driver_create as sim_drivers. end_transfer_failed
// lists the sheets whose end of transfer has already failed in the current batch.
struct sim_driver : twain_source_driver {
  sim_source_config config;
  // Assigned by build_model at creation and not resized afterwards, so the pointers find_cap
  // returns stay valid for the driver's life.
  std::vector<sim_cap> caps;
  // The custom data of a fixture that gives its bytes (replaced by a set).
  std::optional<std::string> blob;
  // A failing end of transfer fails once per sheet and batch, as a device that recovers.
  std::vector<int> end_transfer_failed;
};

sim_driver* self(twain_source_driver* driver) { return static_cast<sim_driver*>(driver); }

// Default and current start as the same single item. The set mask is empty unless the ops include
// TWQC_SET.
sim_cap one(TW_UINT16 id, const char* name, TW_UINT16 type, TW_INT32 ops, sim_item value) {
  return {id, name, type, ops, TWON_ONEVALUE, (ops & TWQC_SET) ? k_set_one : 0,
          {}, {},   {},   {},  {value},       {value}};
}

// Every enumeration is fully settable. The starting value is not checked against the allowed list.
sim_cap enumeration(TW_UINT16 id, const char* name, TW_UINT16 type, std::vector<sim_item> allowed,
                    sim_item value) {
  return {id, name, type, k_all,   TWON_ENUMERATION, k_set_enum, std::move(allowed),
          {}, {},   {},   {value}, {value}};
}

sim_cap range(TW_UINT16 id, const char* name, TW_UINT16 type, sim_item min, sim_item max,
              sim_item step, sim_item value) {
  return {id, name, type, k_all, TWON_RANGE, k_set_range, {}, min, max, step, {value}, {value}};
}

// Default and current both take the whole list, so a reset restores every item.
sim_cap array(TW_UINT16 id, const char* name, TW_UINT16 type, TW_INT32 ops,
              std::vector<sim_item> value) {
  return {id, name, type, ops, TWON_ARRAY, (ops & TWQC_SET) ? k_set_array : 0,
          {}, {},   {},   {},  value,      value};
}

std::vector<sim_item> u16_list(std::initializer_list<int> values) {
  std::vector<sim_item> items;
  for (int v : values) items.push_back(sim_item_int(TWTY_UINT16, v));
  return items;
}

std::vector<sim_item> fix_list(std::initializer_list<double> values) {
  std::vector<sim_item> items;
  for (double v : values) items.push_back(sim_item_fix32(v));
  return items;
}

// Index 0 gives the serial "QS-0001". A feeder source reports a physical height of 14 inches, and
// a flatbed reports 11.69.
std::vector<sim_cap> build_model(const sim_source_config& config, int index) {
  char serial[64];
  std::snprintf(serial, sizeof serial, "QS-%04d", index + 1);
  const double height = config.feeder ? 14.0 : 11.69;
  std::vector<sim_cap> caps = {
      one(CAP_XFERCOUNT, "CAP_XFERCOUNT", TWTY_INT16, k_all, sim_item_int(TWTY_INT16, -1)),
      enumeration(ICAP_COMPRESSION, "ICAP_COMPRESSION", TWTY_UINT16, u16_list({TWCP_NONE}),
                  sim_item_int(TWTY_UINT16, TWCP_NONE)),
      enumeration(ICAP_PIXELTYPE, "ICAP_PIXELTYPE", TWTY_UINT16,
                  u16_list({TWPT_BW, TWPT_GRAY, TWPT_RGB}), sim_item_int(TWTY_UINT16, TWPT_RGB)),
      enumeration(ICAP_UNITS, "ICAP_UNITS", TWTY_UINT16, u16_list({0, 1, 5}),
                  sim_item_int(TWTY_UINT16, TWUN_INCHES)),
      enumeration(ICAP_XFERMECH, "ICAP_XFERMECH", TWTY_UINT16, u16_list({TWSX_NATIVE}),
                  sim_item_int(TWTY_UINT16, TWSX_NATIVE)),
      one(CAP_AUTHOR, "CAP_AUTHOR", TWTY_STR128, k_all, sim_item_text(TWTY_STR128, "")),
      one(CAP_CAPTION, "CAP_CAPTION", TWTY_STR255, k_all, sim_item_text(TWTY_STR255, "")),
      one(CAP_FEEDERENABLED, "CAP_FEEDERENABLED", TWTY_BOOL, k_all,
          sim_item_int(TWTY_BOOL, config.feeder)),
      one(CAP_FEEDERLOADED, "CAP_FEEDERLOADED", TWTY_BOOL, k_read_only,
          sim_item_int(TWTY_BOOL, config.feeder)),
      array(CAP_SUPPORTEDCAPS, "CAP_SUPPORTEDCAPS", TWTY_UINT16, k_read_only, {}),
      one(CAP_INDICATORS, "CAP_INDICATORS", TWTY_BOOL, k_all, sim_item_int(TWTY_BOOL, 1)),
      one(CAP_UICONTROLLABLE, "CAP_UICONTROLLABLE", TWTY_BOOL, k_read_only,
          sim_item_int(TWTY_BOOL, 1)),
      one(CAP_DUPLEX, "CAP_DUPLEX", TWTY_UINT16, k_read_only, sim_item_int(TWTY_UINT16, 0)),
      one(CAP_ENABLEDSUIONLY, "CAP_ENABLEDSUIONLY", TWTY_BOOL, k_read_only,
          sim_item_int(TWTY_BOOL, 1)),
      one(CAP_ENDORSER, "CAP_ENDORSER", TWTY_UINT32, k_all, sim_item_int(TWTY_UINT32, 0)),
      array(CAP_ALARMS, "CAP_ALARMS", TWTY_UINT16, k_all, u16_list({0, 5})),
      range(CAP_ALARMVOLUME, "CAP_ALARMVOLUME", TWTY_INT32, sim_item_int(TWTY_INT32, 0),
            sim_item_int(TWTY_INT32, 100), sim_item_int(TWTY_INT32, 1),
            sim_item_int(TWTY_INT32, 50)),
      one(CAP_DEVICETIMEDATE, "CAP_DEVICETIMEDATE", TWTY_STR32, k_all,
          sim_item_text(TWTY_STR32, "2026/01/01 00:00:00.000")),
      one(CAP_SERIALNUMBER, "CAP_SERIALNUMBER", TWTY_STR255, k_read_only,
          sim_item_text(TWTY_STR255, serial)),
      range(ICAP_BRIGHTNESS, "ICAP_BRIGHTNESS", TWTY_FIX32, sim_item_fix32(-1000),
            sim_item_fix32(1000), sim_item_fix32(0.5), sim_item_fix32(0)),
      range(ICAP_CONTRAST, "ICAP_CONTRAST", TWTY_FIX32, sim_item_fix32(-1000), sim_item_fix32(1000),
            sim_item_fix32(1), sim_item_fix32(0)),
      array(ICAP_CUSTHALFTONE, "ICAP_CUSTHALFTONE", TWTY_UINT8, k_all,
            {sim_item_int(TWTY_UINT8, 0), sim_item_int(TWTY_UINT8, 128),
             sim_item_int(TWTY_UINT8, 255)}),
      enumeration(ICAP_ORIENTATION, "ICAP_ORIENTATION", TWTY_UINT16, u16_list({0, 1, 2, 3}),
                  sim_item_int(TWTY_UINT16, 0)),
      one(ICAP_PHYSICALWIDTH, "ICAP_PHYSICALWIDTH", TWTY_FIX32, k_read_only, sim_item_fix32(8.5)),
      one(ICAP_PHYSICALHEIGHT, "ICAP_PHYSICALHEIGHT", TWTY_FIX32, k_read_only,
          sim_item_fix32(height)),
      enumeration(ICAP_FRAMES, "ICAP_FRAMES", TWTY_FRAME, {sim_item_frame(0, 0, 8.5, 11)},
                  sim_item_frame(0, 0, 8.5, 11)),
      enumeration(ICAP_XRESOLUTION, "ICAP_XRESOLUTION", TWTY_FIX32,
                  fix_list({75, 100, 150, 200, 300, 600}), sim_item_fix32(300)),
      enumeration(ICAP_YRESOLUTION, "ICAP_YRESOLUTION", TWTY_FIX32,
                  fix_list({75, 100, 150, 200, 300, 600}), sim_item_fix32(300)),
      one(ICAP_PIXELFLAVOR, "ICAP_PIXELFLAVOR", TWTY_UINT16, k_read_only,
          sim_item_int(TWTY_UINT16, TWPF_CHOCOLATE)),
      enumeration(ICAP_SUPPORTEDSIZES, "ICAP_SUPPORTEDSIZES", TWTY_UINT16, u16_list({0, 1, 3, 4}),
                  sim_item_int(TWTY_UINT16, 3)),
      enumeration(ICAP_BITDEPTH, "ICAP_BITDEPTH", TWTY_UINT16, u16_list({1, 8, 24}),
                  sim_item_int(TWTY_UINT16, 24)),
      one(ICAP_AUTODISCARDBLANKPAGES, "ICAP_AUTODISCARDBLANKPAGES", TWTY_INT32, k_all,
          sim_item_int(TWTY_INT32, -2)),
  };
  // The fault fills CAP_AUTHOR with 'A' across the whole STR128 item, leaving no terminator.
  // item_valid would refuse such a value in a set, so only the model's starting values can hold
  // it.
  if (config.faults.unterminated_text)
    for (auto& cap : caps)
      if (cap.id == CAP_AUTHOR) cap.def = cap.cur = {sim_item(sim_item_size(TWTY_STR128), 'A')};
  // Added before the supported list is built, so that CAP_CUSTOMDSDATA appears in it.
  if (config.custom_data)
    caps.push_back(one(CAP_CUSTOMDSDATA, "CAP_CUSTOMDSDATA", TWTY_BOOL, k_read_only,
                       sim_item_int(TWTY_BOOL, 1)));
  // Collected last, so CAP_SUPPORTEDCAPS lists every capability of the model, itself included, in
  // model order.
  std::vector<sim_item> ids;
  for (const auto& cap : caps) ids.push_back(sim_item_int(TWTY_UINT16, cap.id));
  for (auto& cap : caps)
    if (cap.id == CAP_SUPPORTEDCAPS) cap.def = cap.cur = ids;
  return caps;
}

sim_cap* find_cap(sim_driver* d, TW_UINT16 id) {
  for (auto& cap : d->caps)
    if (cap.id == id) return &cap;
  return nullptr;
}

// A range field is four bytes. An item of two bytes fills the first two bytes and the rest stay
// zero. item_from_range_field reverses this, copying back only as many bytes as the type's item
// holds.
TW_UINT32 range_field(const sim_item& item) {
  TW_UINT32 v = 0;
  std::memcpy(&v, item.data(), std::min<size_t>(item.size(), 4));
  return v;
}

sim_item item_from_range_field(TW_UINT16 type, TW_UINT32 field) {
  sim_item item(sim_item_size(type), '\0');
  std::memcpy(item.data(), &field, std::min<size_t>(item.size(), 4));
  return item;
}

// Whether one item may become the capability's value.
bool item_valid(const sim_cap& cap, const sim_item& item) {
  // The size must equal the type's item size before anything else is read, which keeps the fixed
  // substr offsets below inside the item.
  if (item.size() != sim_item_size(cap.type)) return false;
  switch (cap.type) {
    case TWTY_STR32:
    case TWTY_STR128:
    case TWTY_STR255:
      // A text is valid when it holds a terminator anywhere within its fixed-size item.
      return std::memchr(item.data(), '\0', item.size()) != nullptr;
    // A frame needs only a non-negative top-left corner and a positive extent. It returns before
    // the enumeration test, so a frame outside ICAP_FRAMES' allowed list is still accepted.
    case TWTY_FRAME: {
      double l = sim_item_number(TWTY_FIX32, item.substr(0, 4)),
             t = sim_item_number(TWTY_FIX32, item.substr(4, 4));
      double r = sim_item_number(TWTY_FIX32, item.substr(8, 4)),
             b = sim_item_number(TWTY_FIX32, item.substr(12, 4));
      return l >= 0 && t >= 0 && l < r && t < b;
    }
    default:
      break;
  }
  // An enumeration item must match an allowed value byte for byte.
  if (cap.get_con == TWON_ENUMERATION) {
    for (const auto& a : cap.allowed)
      if (a == item) return true;
    return false;
  }
  // With the brightness range of -1000 to 1000 and step 0.5, the value 2.5 lies 2005 steps from
  // the low end and passes, while 2.3 lies 2004.6 steps away and fails. The 1e-6 tolerance absorbs
  // rounding in fixed-point values.
  if (cap.get_con == TWON_RANGE) {
    double v = sim_item_number(cap.type, item);
    double low = sim_item_number(cap.type, cap.min), high = sim_item_number(cap.type, cap.max);
    double step = sim_item_number(cap.type, cap.step);
    if (v < low || v > high) return false;
    if (step > 0) {
      double steps = (v - low) / step;
      return std::fabs(steps - std::round(steps)) < 1e-6;
    }
  }
  // Any other type, one-value or array accepts any item of the right size.
  return true;
}

sim_item normalised(const sim_cap& cap, const sim_item& item) {
  // Any non-zero boolean is stored as 1, so 7 set on CAP_INDICATORS reads back as 1.
  if (cap.type == TWTY_BOOL) return sim_item_int(TWTY_BOOL, sim_item_number(TWTY_BOOL, item) != 0);
  return item;
}

// Applies a set of the capability from a container read within its bounds.
twain_reply apply_set(sim_cap& cap, const sim_container& c) {
  // The container type must be one that the capability's set mask names, and its item type must
  // equal the capability's. A mismatch refuses before any item is looked at.
  if ((cap.set_mask & (1u << c.con_type)) == 0 || c.item_type != cap.type)
    return twain_fail(TWCC_BADVALUE);
  std::vector<sim_item> value;
  switch (c.con_type) {
    case TWON_ONEVALUE:
      value = {c.items[0]};
      break;
    case TWON_ENUMERATION:
      // Every offered item must be valid, not only the chosen one, and the current index must fall
      // within the list. Only the chosen item is kept.
      if (c.items.empty() || c.current_index >= c.items.size()) return twain_fail(TWCC_BADVALUE);
      for (const auto& item : c.items)
        if (!item_valid(cap, item)) return twain_fail(TWCC_BADVALUE);
      value = {c.items[c.current_index]};
      break;
    case TWON_RANGE:
      // Only one field of the application's range becomes the value. Its bounds and step are not
      // used, and the value is then checked against the capability's own range below.
      value = {item_from_range_field(cap.type, c.range[4])};
      break;
    case TWON_ARRAY:
      // An empty array is accepted and leaves the current value empty.
      if (c.items.size() > k_most_array_items) return twain_fail(TWCC_BADVALUE);
      value = c.items;
      break;
    default:
      return twain_fail(TWCC_BADVALUE);
  }
  // All items are checked before cur changes, so a refused set leaves the previous value in place.
  for (auto& item : value) {
    if (!item_valid(cap, item)) return twain_fail(TWCC_BADVALUE);
    item = normalised(cap, item);
  }
  cap.cur = std::move(value);
  return TWAIN_OK;
}

// An array answers its whole list. Any other capability answers a one-value of the first item, or
// a zeroed item when the list is empty.
TW_HANDLE current_container(const sim_cap& cap, const std::vector<sim_item>& value,
                            TW_UINT16* con_type) {
  if (cap.get_con == TWON_ARRAY) {
    *con_type = TWON_ARRAY;
    return sim_make_array(cap.type, value);
  }
  *con_type = TWON_ONEVALUE;
  return sim_make_onevalue(cap.type,
                           value.empty() ? sim_item(sim_item_size(cap.type), '\0') : value[0]);
}

TW_HANDLE full_container(const sim_cap& cap, TW_UINT16* con_type) {
  *con_type = cap.get_con;
  switch (cap.get_con) {
    case TWON_ENUMERATION: {
      // Starts from the allowed list and appends a current or default value that is not in it, so
      // the indices always point at real items. For example, a set frame of 0,0,5,5 is not among
      // ICAP_FRAMES' allowed values, so the list grows to two and the current index becomes 1.
      std::vector<sim_item> items = cap.allowed;
      auto index_of = [&](const sim_item& item) {
        for (size_t i = 0; i < items.size(); ++i)
          if (items[i] == item) return static_cast<TW_UINT32>(i);
        items.push_back(item);
        return static_cast<TW_UINT32>(items.size() - 1);
      };
      TW_UINT32 current = index_of(cap.cur[0]);
      TW_UINT32 deflt = index_of(cap.def[0]);
      return sim_make_enumeration(cap.type, items, current, deflt);
    }
    case TWON_RANGE:
      return sim_make_range(cap.type, range_field(cap.min), range_field(cap.max),
                            range_field(cap.step), range_field(cap.def[0]),
                            range_field(cap.cur[0]));
    case TWON_ARRAY:
      return sim_make_array(cap.type, cap.cur);
    default:
      // A one-value answers its current item.
      return sim_make_onevalue(cap.type, cap.cur[0]);
  }
}

// A faulty device: the count of an enumeration or array claims far more items than its block.
void claim_more_items(TW_HANDLE handle, TW_UINT16 con_type) {
  // For example, an enumeration of three items gets a count of 1003 while its block still holds
  // three. The count is rewritten at TW_ARRAY's NumItems offset for both container types. A block
  // that fails to lock is left as built.
  if (con_type != TWON_ENUMERATION && con_type != TWON_ARRAY) return;
  auto* p = static_cast<uint8_t*>(plat_global_lock(static_cast<plat_hglobal>(handle)));
  if (p == nullptr) return;
  TW_UINT32 count;
  std::memcpy(&count, p + offsetof(TW_ARRAY, NumItems), sizeof count);
  count += 1000;
  std::memcpy(p + offsetof(TW_ARRAY, NumItems), &count, sizeof count);
  plat_global_unlock(static_cast<plat_hglobal>(handle));
}

// Each message is checked against the capability's ops before its container is made. The handle
// built here reaches the caller through request->hContainer.
twain_reply sim_capability(twain_source_driver* driver, TW_UINT16 msg, TW_CAPABILITY* request) {
  sim_driver* d = self(driver);
  sim_cap* cap = find_cap(d, request->Cap);
  // A capability outside the model answers TWCC_CAPUNSUPPORTED for every message, queries
  // included.
  if (cap == nullptr) return twain_fail(TWCC_CAPUNSUPPORTED);
  const sim_source_faults& faults = d->config.faults;
  TW_HANDLE handle = nullptr;
  TW_UINT16 con_type = TWON_ONEVALUE;
  switch (msg) {
    // A query is answered whatever the ops are, with the ops themselves in an INT32 one-value. The
    // two faults change the flags to 0 or the container to an enumeration.
    case MSG_QUERYSUPPORT:
      if (faults.customdata_flags_zero && cap->id == CAP_CUSTOMDSDATA) {
        handle = sim_make_onevalue(TWTY_INT32, sim_item_int(TWTY_INT32, 0));
      } else if (faults.querysupport_enumeration) {
        con_type = TWON_ENUMERATION;
        handle = sim_make_enumeration(TWTY_INT32, {sim_item_int(TWTY_INT32, cap->ops)}, 0, 0);
      } else {
        handle = sim_make_onevalue(TWTY_INT32, sim_item_int(TWTY_INT32, cap->ops));
      }
      break;
    case MSG_GET:
      if ((cap->ops & TWQC_GET) == 0) return twain_fail(TWCC_CAPBADOPERATION);
      handle = full_container(*cap, &con_type);
      // The container is built correctly and only the reported type changes. oversized_count then
      // sees type 99 and leaves the count alone.
      if (faults.unknown_container) con_type = 99;
      break;
    case MSG_GETCURRENT:
      if ((cap->ops & TWQC_GETCURRENT) == 0) return twain_fail(TWCC_CAPBADOPERATION);
      // Answers the current pixel flavor as a UINT32 one-value, although the capability's type is
      // UINT16.
      if (faults.pixelflavor_type && cap->id == ICAP_PIXELFLAVOR) {
        handle = sim_make_onevalue(
            TWTY_UINT32, sim_item_int(TWTY_UINT32, sim_item_number(cap->type, cap->cur[0])));
        break;
      }
      handle = current_container(*cap, cap->cur, &con_type);
      break;
    case MSG_GETDEFAULT:
      if ((cap->ops & TWQC_GETDEFAULT) == 0 || faults.getdefault_fails)
        return twain_fail(TWCC_CAPBADOPERATION);
      handle = current_container(*cap, cap->def, &con_type);
      break;
    case MSG_RESET:
      if ((cap->ops & TWQC_RESET) == 0) return twain_fail(TWCC_CAPBADOPERATION);
      // The reset both restores and reports the current value.
      cap->cur = cap->def;
      handle = current_container(*cap, cap->cur, &con_type);
      break;
    case MSG_SET: {
      if ((cap->ops & TWQC_SET) == 0) return twain_fail(TWCC_CAPBADOPERATION);
      auto container = sim_read_container(*request);
      if (!container) return twain_fail(TWCC_BADVALUE);
      // A set returns here, so the request's container is left as the application gave it and no
      // new handle is made.
      return apply_set(*cap, *container);
    }
    default:
      return twain_fail(TWCC_BADPROTOCOL);
  }
  // A null handle is answered as TWCC_LOWMEMORY.
  if (handle == nullptr) return twain_fail(TWCC_LOWMEMORY);
  if (faults.oversized_count) claim_more_items(handle, con_type);
  request->ConType = con_type;
  request->hContainer = handle;
  return TWAIN_OK;
}

// Custom data: the magic line, then one line per settable capability: id, item count, and the
// items' bytes in hexadecimal.
std::string serialise(const sim_driver* d) {
  // For example, CAP_XFERCOUNT at its default of -1 gives its four-digit hexadecimal id, then "1
  // FFFF". Only settable capabilities are written, since restore refuses any other.
  std::string out = std::string(k_custom_data_magic) + "\n";
  char head[32];
  for (const auto& cap : d->caps) {
    if ((cap.ops & TWQC_SET) == 0) continue;
    std::snprintf(head, sizeof head, "%04X %zu ", cap.id, cap.cur.size());
    out += head;
    for (const auto& item : cap.cur)
      for (unsigned char c : item) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02X", c);
        out += hex;
      }
    out += "\n";
  }
  return out;
}

// Each line must name a settable capability of this model and give at most 256 items, exactly one
// unless the capability is an array. It must then give hex digits for exactly that many items of
// the type's size. Any failing line refuses the whole block. A block holding only the magic line
// restores nothing and succeeds, while an empty line anywhere fails.
bool restore(sim_driver* d, const std::string& blob) {
  std::istringstream in(blob);
  std::string line;
  if (!std::getline(in, line) || line != k_custom_data_magic) return false;
  std::vector<std::pair<sim_cap*, std::vector<sim_item>>> values;
  while (std::getline(in, line)) {
    unsigned id = 0;
    size_t count = 0;
    int used = 0;
    if (std::sscanf(line.c_str(), "%4X %zu %n", &id, &count, &used) != 2) return false;
    sim_cap* cap = find_cap(d, static_cast<TW_UINT16>(id));
    if (cap == nullptr || (cap->ops & TWQC_SET) == 0 || count > k_most_array_items) return false;
    if (cap->get_con != TWON_ARRAY && count != 1) return false;
    size_t size = sim_item_size(cap->type);
    std::string hex = line.substr(static_cast<size_t>(used));
    if (hex.size() != count * size * 2) return false;
    std::vector<sim_item> items;
    for (size_t i = 0; i < count; ++i) {
      sim_item item(size, '\0');
      for (size_t b = 0; b < size; ++b) {
        unsigned v = 0;
        if (std::sscanf(hex.c_str() + 2 * (i * size + b), "%2X", &v) != 1) return false;
        item[b] = static_cast<char>(v);
      }
      if (!item_valid(*cap, item)) return false;
      items.push_back(item);
    }
    // A capability named on two lines keeps the later line's items, since the values apply in
    // order.
    values.emplace_back(cap, std::move(items));
  }
  // Nothing changes unless the whole block was good.
  for (auto& [cap, items] : values) cap->cur = std::move(items);
  return true;
}

// Declared ahead because the custom-data get also waits at a gate.
void wait_at_gate(const sim_sheet_fault& gate);

twain_reply sim_custom_data(twain_source_driver* driver, TW_UINT16 msg, TW_CUSTOMDSDATA* data) {
  sim_driver* d = self(driver);
  // Without custom data in the configuration, every message is refused with TWCC_BADPROTOCOL. A
  // refusal fault answers the fixture's customdata_cc for get and set alike.
  if (!d->config.custom_data) return twain_fail(TWCC_BADPROTOCOL);
  if (d->config.faults.customdata_refused)
    return twain_fail(static_cast<TW_UINT16>(d->config.customdata_cc));
  if (msg == MSG_GET) {
    // The gate holds before the empty fault is checked, so a gated empty get still waits.
    if (d->config.customdata_gate) wait_at_gate(*d->config.customdata_gate);
    if (d->config.faults.customdata_empty) {
      data->InfoLength = 0;
      data->hData = nullptr;
      return TWAIN_OK;
    }
    // A fixture blob, as last replaced by a set, is answered as it is. Otherwise the current
    // settable values are serialised. The new block goes to the caller through hData.
    std::string blob = d->blob ? *d->blob : serialise(d);
    plat_hglobal block = plat_global_alloc(blob.size());
    void* p = block == nullptr ? nullptr : plat_global_lock(block);
    if (p == nullptr) {
      plat_global_free(block);
      return twain_fail(TWCC_LOWMEMORY);
    }
    std::memcpy(p, blob.data(), blob.size());
    plat_global_unlock(block);
    data->InfoLength = static_cast<TW_UINT32>(blob.size());
    data->hData = block;
    return TWAIN_OK;
  }
  // Any message other than MSG_GET is handled as a set. The block must be non-empty and at least
  // InfoLength bytes long. Only the first InfoLength bytes are read, so a larger block is
  // accepted.
  auto block = static_cast<plat_hglobal>(data->hData);
  size_t bytes = plat_global_size(block);
  if (bytes == 0 || data->InfoLength > bytes) return twain_fail(TWCC_BADVALUE);
  const void* p = plat_global_lock(block);
  if (p == nullptr) return twain_fail(TWCC_BADVALUE);
  std::string blob(static_cast<const char*>(p), data->InfoLength);
  plat_global_unlock(block);
  // When the fixture gave a blob, any bytes replace it without parsing. Otherwise the bytes must
  // restore, and a refused block changes nothing.
  if (d->blob) {
    d->blob = blob;
    return TWAIN_OK;
  }
  return restore(d, blob) ? TWAIN_OK : twain_fail(TWCC_BADVALUE);
}

int sim_start_batch(twain_source_driver* driver) {
  sim_driver* d = self(driver);
  // A new batch forgets earlier end-of-transfer failures, so each endxfer_fails sheet fails once
  // more.
  d->end_transfer_failed.clear();
  // For example, a feeder of 3 sheets with CAP_XFERCOUNT 2 gives 2, and with -1, 0 or 5 it gives
  // 3. A flatbed gives 1 whatever the count.
  int sheets = d->config.feeder ? d->config.sheets : 1;
  const sim_cap* count = find_cap(d, CAP_XFERCOUNT);
  int limit = count == nullptr ? -1 : static_cast<int>(sim_item_number(TWTY_INT16, count->cur[0]));
  if (limit > 0 && limit < sheets) sheets = limit;
  return sheets;
}

bool sim_count_unknown(twain_source_driver* driver) { return self(driver)->config.count_unknown; }

// A sheet without its own image uses the source's base image.
const sim_image_config& image_of(const sim_driver* d, int sheet) {
  auto it = d->config.sheet_images.find(sheet);
  return it == d->config.sheet_images.end() ? d->config.image : it->second;
}

// Gives the capability's current value as a number, or fallback when the capability is missing or
// has no value.
double setting(sim_driver* d, TW_UINT16 id, double fallback) {
  const sim_cap* cap = find_cap(d, id);
  return cap == nullptr || cap->cur.empty() ? fallback : sim_item_number(cap->type, cap->cur[0]);
}

sim_dib_spec spec_of(sim_driver* d, int sheet) {
  const sim_image_config& image = image_of(d, sheet);
  sim_dib_spec spec;
  // A fixture format wins. Otherwise the pixel type setting picks the format, so a set from the
  // application or the dialog changes later sheets. Any pixel type other than BW or gray gives
  // rgb24.
  if (image.format) {
    spec.format = *image.format;
  } else {
    auto pixel_type = static_cast<int>(setting(d, ICAP_PIXELTYPE, TWPT_RGB));
    spec.format = pixel_type == TWPT_BW     ? sim_dib_format::bw
                  : pixel_type == TWPT_GRAY ? sim_dib_format::gray8
                                            : sim_dib_format::rgb24;
  }
  spec.width = image.width;
  spec.height = image.height;
  spec.header_size = image.header_size;
  spec.top_down = image.top_down;
  return spec;
}

// A fixture resolution applies to both axes. Otherwise each axis follows its own setting, or 300
// when that setting is missing.
void resolution_of(sim_driver* d, int sheet, double* x, double* y) {
  const sim_image_config& image = image_of(d, sheet);
  *x = image.resolution > 0 ? image.resolution : setting(d, ICAP_XRESOLUTION, 300);
  *y = image.resolution > 0 ? image.resolution : setting(d, ICAP_YRESOLUTION, 300);
}

TW_FIX32 fix32(double value) {
  sim_item item = sim_item_fix32(value);
  TW_FIX32 fix;
  std::memcpy(&fix, item.data(), sizeof fix);
  return fix;
}

twain_reply sim_image_info(twain_source_driver* driver, int sheet, TW_IMAGEINFO* info) {
  sim_driver* d = self(driver);
  sim_dib_spec spec = spec_of(d, sheet);
  sim_dib_facts facts = sim_dib_describe(spec);
  double x, y;
  resolution_of(d, sheet, &x, &y);
  *info = TW_IMAGEINFO{};
  info->XResolution = fix32(x);
  info->YResolution = fix32(y);
  // A width0 format reports an image width of 0, whatever spec.width holds.
  info->ImageWidth = spec.format == sim_dib_format::width0 ? 0 : spec.width;
  info->ImageLength = spec.height;
  info->SamplesPerPixel = facts.samples_per_pixel;
  // The sizes of at most three samples are copied; the other entries stay zero from the reset
  // above.
  for (int i = 0; i < facts.samples_per_pixel && i < 3; ++i)
    info->BitsPerSample[i] = facts.bits_per_sample[i];
  info->BitsPerPixel = facts.bits_per_pixel;
  info->Planar = 0;
  info->PixelType = facts.pixel_type;
  info->Compression = TWCP_NONE;
  return TWAIN_OK;
}

twain_reply sim_image_layout(twain_source_driver* driver, int sheet, TW_IMAGELAYOUT* layout) {
  sim_driver* d = self(driver);
  sim_dib_spec spec = spec_of(d, sheet);
  double x, y;
  resolution_of(d, sheet, &x, &y);
  *layout = TW_IMAGELAYOUT{};
  layout->Frame.Left = fix32(0);
  layout->Frame.Top = fix32(0);
  // The frame is the image size in inches. At 300 dpi, 200 pixels give a right edge of about
  // 0.667, and 260 pixels give a bottom of about 0.867.
  layout->Frame.Right = fix32(spec.width / x);
  layout->Frame.Bottom = fix32(spec.height / y);
  layout->DocumentNumber = 1;
  // The page number follows the sheet number, counted from 1. The document and frame numbers are
  // 1.
  layout->PageNumber = static_cast<TW_UINT32>(sheet);
  layout->FrameNumber = 1;
  return TWAIN_OK;
}

// Returns the first row for that sheet and kind, so a second row of the same kind for the same
// sheet is never used.
const sim_sheet_fault* fault_of(const sim_driver* d, int sheet, sim_sheet_fault_kind kind) {
  for (const auto& fault : d->config.sheet_faults)
    if (fault.sheet == sheet && fault.kind == kind) return &fault;
  return nullptr;
}

// Says that the transfer waits, then waits until the test opens the gate (or the limit passes).
void wait_at_gate(const sim_sheet_fault& gate) {
  // The waiting event is set before the wait starts. If no open event handle is obtained, the call
  // returns without waiting. The wait's result is not checked, so after delay_ms the transfer goes
  // on as if the gate had opened.
  plat_unique_handle open(plat_named_event_create(gate.open_event.c_str(), false, nullptr));
  plat_unique_handle waiting(plat_named_event_create(gate.waiting_event.c_str(), false, nullptr));
  if (waiting) plat_event_set(waiting.get());
  if (open) plat_wait_one(open.get(), static_cast<uint32_t>(gate.delay_ms));
}

twain_reply sim_native_transfer(twain_source_driver* driver, int sheet, TW_HANDLE* dib) {
  sim_driver* d = self(driver);
  // The order matters: a gate waits first, then a jam, then a cancel, then a delay. A sheet with
  // both paperjam and cancel jams, and a delay on a jammed sheet is never slept.
  if (const sim_sheet_fault* gate = fault_of(d, sheet, sim_sheet_fault_kind::gate))
    wait_at_gate(*gate);
  if (fault_of(d, sheet, sim_sheet_fault_kind::paperjam) != nullptr)
    return twain_fail(TWCC_PAPERJAM);
  if (fault_of(d, sheet, sim_sheet_fault_kind::cancel) != nullptr)
    return {TWRC_CANCEL, TWCC_SUCCESS};
  if (const sim_sheet_fault* delay = fault_of(d, sheet, sim_sheet_fault_kind::delay))
    std::this_thread::sleep_for(std::chrono::milliseconds(delay->delay_ms));
  // The sheet number goes to the bitmap builder along with the spec. The filled block reaches the
  // caller through *dib only on success.
  std::vector<uint8_t> bytes = sim_dib_build(spec_of(d, sheet), sheet);
  plat_hglobal block = plat_global_alloc(bytes.size());
  void* p = block == nullptr ? nullptr : plat_global_lock(block);
  if (p == nullptr) {
    plat_global_free(block);
    return twain_fail(TWCC_LOWMEMORY);
  }
  std::memcpy(p, bytes.data(), bytes.size());
  plat_global_unlock(block);
  *dib = block;
  return {TWRC_XFERDONE, TWCC_SUCCESS};
}

twain_reply sim_end_transfer(twain_source_driver* driver, int sheet) {
  sim_driver* d = self(driver);
  // For example, with endxfer_fails on sheet 2, the first end of sheet 2 in a batch answers
  // TWCC_BUMMER and a second one succeeds. sim_start_batch empties the list, so the next batch
  // fails it once again.
  if (fault_of(d, sheet, sim_sheet_fault_kind::endxfer_fails) == nullptr) return TWAIN_OK;
  for (int failed : d->end_transfer_failed)
    if (failed == sheet) return TWAIN_OK;
  d->end_transfer_failed.push_back(sheet);
  return twain_fail(TWCC_BUMMER);
}

// "set NAME VALUE": a setting the user changes in the dialog.
void apply_ui_setting(sim_driver* d, const std::string& step) {
  char name[64] = {};
  int used = 0;
  // A step that doesn't match "set NAME" is ignored. The name holds at most 63 characters, and the
  // value is the rest of the step after the spaces that follow the name.
  if (std::sscanf(step.c_str(), "set %63s %n", name, &used) != 1) return;
  std::string value = step.substr(static_cast<size_t>(used));
  for (auto& cap : d->caps) {
    // Matches by the name given in the model. Read-only and array capabilities can't be changed
    // this way.
    if (std::strcmp(cap.name, name) != 0 || (cap.ops & TWQC_SET) == 0 || cap.get_con == TWON_ARRAY)
      continue;
    sim_item item;
    switch (cap.type) {
      case TWTY_STR32:
      case TWTY_STR128:
      case TWTY_STR255:
        item = sim_item_text(cap.type, value);
        break;
      case TWTY_FIX32:
        item = sim_item_fix32(std::atof(value.c_str()));
        break;
      case TWTY_FRAME:
        // A frame can't be written from a step, so such a step changes nothing.
        return;
      default:
        // Other types parse as an integer, and text that is not a number parses as 0.
        item = sim_item_int(cap.type, std::atoll(value.c_str()));
        break;
    }
    // An invalid value is dropped silently. For example, "set ICAP_XRESOLUTION 250" leaves 300,
    // because 250 is not in the allowed list.
    if (item_valid(cap, item)) cap.cur = {normalised(cap, item)};
  }
}

twain_ui_action sim_ui_step(twain_source_driver* driver, int step) {
  sim_driver* d = self(driver);
  // Without a fixture script, the dialog scans once and then cancels.
  static const std::vector<std::string> k_default_script = {"scan", "cancel"};
  const auto& script = d->config.ui_script.empty() ? k_default_script : d->config.ui_script;
  // A negative step, or one past the end of the script, answers none.
  if (step < 0 || static_cast<size_t>(step) >= script.size()) return twain_ui_action::none;
  const std::string& action = script[static_cast<size_t>(step)];
  if (action == "scan") return twain_ui_action::scan;
  if (action == "ok") return twain_ui_action::ok;
  if (action == "cancel") return twain_ui_action::cancel;
  // A "set " step reports a setting even when the step was ignored.
  if (action.rfind("set ", 0) == 0) {
    apply_ui_setting(d, action);
    return twain_ui_action::setting;
  }
  return twain_ui_action::none;
}

bool sim_needs_dialog(twain_source_driver* driver) {
  return self(driver)->config.faults.enableds_checkstatus;
}

// Pairs with the new in sim_driver_create.
void sim_destroy(twain_source_driver* driver) { delete self(driver); }

// Initialisers fill twain_source_driver_ops in declaration order, so this list must keep the
// struct's member order.
constexpr twain_source_driver_ops k_sim_ops = {
    sim_capability,   sim_custom_data,  sim_start_batch,     sim_count_unknown,
    sim_image_info,   sim_image_layout, sim_native_transfer, sim_end_transfer,
    sim_needs_dialog, sim_ui_step,      sim_destroy,
};

}  // namespace

// Returns null when memory runs out. The configuration is copied, the model is built with index
// for the serial number, and a fixture blob seeds the custom data.
twain_source_driver* sim_driver_create(const sim_source_config& config, int index) {
  auto* d = new (std::nothrow) sim_driver;
  if (d == nullptr) return nullptr;
  d->ops = &k_sim_ops;
  d->config = config;
  d->caps = build_model(config, index);
  d->blob = config.custom_data_blob;
  return d;
}
