/*
 * Supplies the built-in values of the text templates. A name maps to an option number from 1 to
 * 11, and an option maps to its value text through a size protocol: a call with no buffer returns
 * the size needed. Options 1 to 3 read an adapter list that build_sysinfo reads into shared state
 * under a lock. Options 4 to 11 ask the current source for the computer name at each use.
 * init_sysinfo must come before build_sysinfo, and free_sysinfo deletes the list. Tests can swap
 * the sources through set_sysinfo_sources.
 */
#include "documents/sysinfo.h"

#include "platform/address_text.h"
#include "platform/computer_name.h"
#include "platform/error_text.h"
#include "platform/sync.h"
#include "service/error_text.h"

#include <netinet/in.h>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

namespace {

// Options 1 to 3 are adapter values and 4 to 11 are computer-name forms. A form is the option
// minus k_first_name_option, so forms run from 0 to 7.
constexpr int k_ipv4 = 1;
constexpr int k_ipv6 = 2;
constexpr int k_macaddress = 3;
constexpr int k_first_name_option = 4;
constexpr int k_last_option = 11;
// A 128-byte scratch buffer holds at most 42 address bytes as text: 2 + 41 * 3 = 125 characters
// plus the terminator.
constexpr size_t k_mac_scratch_size = 128;

// Option n is entry n - 1.
const char* const k_names[] = {
    "ipv4",  "ipv6",       "macaddress",     "netbios",      "dnshostname", "dnsdomain",
    "dnsfq", "phynetbios", "phydnshostname", "phydnsdomain", "phydnsfq",
};
// Keeps the name table and k_last_option in step: adding a name without raising the last option
// fails to compile.
static_assert(sizeof k_names / sizeof k_names[0] == k_last_option);

uint32_t machine_adapters(sysinfo_adapter_list* adapters) {
  return plat_read_network_adapters(adapters);
}

// The default sources. set_sysinfo_sources(nullptr) restores them.
const sysinfo_sources k_machine_sources{machine_adapters, plat_computer_name};

// The list is replaced only under the lock; values read it under the lock too, so that a test
// that rebuilds it never races a reader.
struct sysinfo_state {
  // init_sysinfo sets this and free_sysinfo clears it. build_sysinfo refuses to run while it is
  // false.
  bool initialised = false;
  plat_critical_section lock;
  // Owned here. It is null before a successful build_sysinfo, after a failed one and after
  // free_sysinfo.
  sysinfo_adapter_list* adapters = nullptr;
  // Atomic so that a test can swap sources without taking the lock that readers hold.
  std::atomic<const sysinfo_sources*> sources{&k_machine_sources};
};

sysinfo_state state;

// A static object, so the pointer that sysinfo_template_values returns stays valid for the whole
// process.
const template_system_values k_template_values{sysinfo_option_from_name, sysinfo_value};

// The size protocol: with no buffer the size needed, else the value if it fits.
int deliver_value(const char* function, const char* value, char* buffer, int* size, char* error) {
  // Counts the terminator: "host" needs 5.
  int needed = static_cast<int>(std::strlen(value)) + 1;
  if (buffer == nullptr) {
    *size = needed;
    return 0;
  }
  // A size that is too small reports the need only in the error text, because *size is left
  // unchanged. A copy that succeeds also leaves *size unchanged.
  if (*size < needed) {
    error_text_set(error, "%s : buffer size %d too small, need %d", function, *size, needed);
    return 1;
  }
  std::memcpy(buffer, value, static_cast<size_t>(needed));
  return 0;
}

// Takes the first unicast entry of the family in the adapter's own order, so one adapter with
// several IPv4 addresses gives only its first.
const plat_unicast_address* first_address(const plat_network_adapter& adapter, int family) {
  for (const auto& unicast : adapter.unicast)
    if (unicast.address.ss_family == family) return &unicast;
  return nullptr;
}

void format_physical_address(const std::vector<uint8_t>& bytes, char* text, size_t size) {
  text[0] = '\0';
  size_t used = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Each pair needs 2 characters, a separator before all but the first, and the terminator.
    size_t next = used + (i == 0 ? 2 : 3);
    // Stops before a pair that would not fit. The text then holds only whole pairs, each written
    // by snprintf within the remaining room. Six bytes need 17 characters plus the terminator.
    if (next + 1 > size) break;
    std::snprintf(text + used, size - used, i == 0 ? "%02X" : "-%02X", bytes[i]);
    used = next;
  }
}

}  // namespace

void set_sysinfo_sources(const sysinfo_sources* sources) {
  state.sources = sources != nullptr ? sources : &k_machine_sources;
}

int init_sysinfo(char* error) {
  if (error != nullptr) error[0] = '\0';
  // There are no sockets to start here: only the flag is kept.
  state.initialised = true;
  return 0;
}

int read_adapter_info(sysinfo_adapter_list** list) {
  // A null list is result 3. Every other path first clears *list, so a failure leaves the caller
  // with nullptr.
  if (list == nullptr) return 3;
  *list = nullptr;
  auto* adapters = new (std::nothrow) sysinfo_adapter_list();
  if (adapters == nullptr) return 2;
  // The source fills the list; any nonzero result from it is returned unchanged.
  uint32_t result = state.sources.load()->read_adapters(adapters);
  if (result != 0) {
    delete adapters;
    return static_cast<int>(result);
  }
  *list = adapters;
  return 0;
}

int build_sysinfo(char* error) {
  if (error != nullptr) error[0] = '\0';
  if (!state.initialised) {
    error_text_set(error, "build_sysinfo init_sysinfo not called");
    return 1;
  }
  // The lock is held through the whole read, so a reader sees the old list or the new one, never a
  // half-built one. The old list is deleted first, so after a failed rebuild adapter values report
  // "adapters_buffer is NULL".
  std::lock_guard lock(state.lock);
  delete state.adapters;
  state.adapters = nullptr;
  int result = read_adapter_info(&state.adapters);
  if (result != 0) error_text_set(error, "build_sys_info error %d from read_adapter_info", result);
  return result;
}

void free_sysinfo() {
  // Without init_sysinfo nothing is freed. Afterwards init_sysinfo must run again before
  // build_sysinfo.
  if (!state.initialised) return;
  std::lock_guard lock(state.lock);
  delete state.adapters;
  state.adapters = nullptr;
  state.initialised = false;
}

int sysinfo_option_from_name(const char* name) {
  if (name == nullptr) return -1;
  // A linear exact match: "ipv4" gives 1 and "phydnsfq" gives 11. A case difference gives -1.
  for (int i = 0; i < k_last_option; ++i)
    if (std::strcmp(name, k_names[i]) == 0) return i + 1;
  return -1;
}

const plat_network_adapter* select_sysinfo_adapter(const sysinfo_adapter_list* list) {
  if (list == nullptr) return nullptr;
  // Two passes, so an Ethernet adapter wins even when a wireless one comes earlier in the list.
  for (const auto& adapter : *list)
    if (adapter.type == PLAT_IF_TYPE_ETHERNET) return &adapter;
  for (const auto& adapter : *list)
    if (adapter.type == PLAT_IF_TYPE_IEEE80211) return &adapter;
  return nullptr;
}

int sysinfo_value(int option, char* buffer, int* size, char* error) {
  // With no error buffer there is nowhere to put the failure text, so the call just returns 1.
  if (error == nullptr) return 1;
  error[0] = '\0';
  if (size == nullptr) {
    error_text_set(error, "max_buffer == NULL");
    return 1;
  }
  // A buffer with no room is refused. A null buffer is a size query, so *size may hold anything
  // then.
  if (buffer != nullptr && *size <= 0) {
    error_text_set(error, "buffer != NULL || *max_buffer <= 0");
    return 1;
  }
  if (option >= k_ipv4 && option <= k_macaddress)
    return sysinfo_adapter_value(option, buffer, size, error);
  if (option >= k_first_name_option && option <= k_last_option)
    return sysinfo_computer_name_value(option, buffer, size, error);
  error_text_set(error, "sysinfo_value : invalid option %d", option);
  return 1;
}

int sysinfo_adapter_value(int option, char* buffer, int* size, char* error) {
  if (error == nullptr || size == nullptr) return 1;
  error[0] = '\0';
  // The lock is held until the value is copied out, so build_sysinfo cannot delete the adapter
  // mid-read.
  std::lock_guard lock(state.lock);
  if (state.adapters == nullptr) {
    error_text_set(error, "sysinfo_value adapters_buffer is NULL");
    return 1;
  }
  const plat_network_adapter* adapter = select_sysinfo_adapter(state.adapters);
  if (adapter == nullptr) {
    error_text_set(error, "sysinfo_value : no ethernet adapter available");
    return 1;
  }
  if (option == k_macaddress) {
    char text[k_mac_scratch_size];
    format_physical_address(adapter->physical_address, text, sizeof text);
    return deliver_value("sysinfo_value", text, buffer, size, error);
  }
  if (option != k_ipv4 && option != k_ipv6) {
    error_text_set(error, "sysinfo_value : invalid option %d", option);
    return 1;
  }
  const plat_unicast_address* unicast =
      first_address(*adapter, option == k_ipv4 ? AF_INET : AF_INET6);
  if (unicast == nullptr) {
    error_text_set(error, "sysinfo_value : no %s info available",
                   option == k_ipv4 ? "IPV4" : "IPV6");
    return 1;
  }
  std::string text;
  if (!plat_address_text(reinterpret_cast<const sockaddr*>(&unicast->address), unicast->length,
                         &text)) {
    // The converter gives only a bool, so the failure is reported with the invalid-parameter code.
    uint32_t code = PLAT_ERR_INVALID_PARAMETER;
    error_text_set(error, "sysinfo_value : converting address to string error (%ld) %s",
                   static_cast<long>(code), system_error_text(code));
    return 1;
  }
  return deliver_value("sysinfo_value", text.c_str(), buffer, size, error);
}

int sysinfo_computer_name_value(int option, char* buffer, int* size, char* error) {
  if (error == nullptr || size == nullptr) return 1;
  error[0] = '\0';
  // Option 4 gives form 0 and option 11 gives form 7. The form is only used once the range check
  // has passed.
  int form = option - k_first_name_option;
  std::string name;
  if (option < k_first_name_option || option > k_last_option ||
      !state.sources.load()->computer_name(form, &name)) {
    // An option outside 4 to 11 reports invalid parameter. A failing source reports the last
    // error, as the sysinfo_sources contract says it sets.
    uint32_t code = option < k_first_name_option || option > k_last_option
                        ? PLAT_ERR_INVALID_PARAMETER
                        : plat_last_error();
    error_text_set(error, "sysinfo_computer_name_value error (%ld) %s, for value %d",
                   static_cast<long>(code), system_error_text(code), form);
    return 1;
  }
  return deliver_value("sysinfo_computer_name_value", name.c_str(), buffer, size, error);
}

const template_system_values* sysinfo_template_values() { return &k_template_values; }
