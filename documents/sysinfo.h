// System information values: the built-in variables of the text templates. Eleven values of the
// machine by name: the IPv4, IPv6 and physical address of its network adapter (read once at
// start-up) and eight forms of its computer name (asked at each use).
//
// Operations that take an error buffer (512 characters) empty it first and write their failure
// text there.
#pragma once

#include "platform/network_adapters.h"
#include "service/text_template.h"

#include <cstdint>
#include <string>
#include <vector>

using sysinfo_adapter_list = std::vector<plat_network_adapter>;

// Where the adapter list and the computer names come from. read_adapters gives 0 or a Windows
// error number; computer_name gives true, or false with the last error set.
struct sysinfo_sources {
  uint32_t (*read_adapters)(sysinfo_adapter_list* adapters);
  bool (*computer_name)(int form, std::string* name);
};
// Tests put fakes in; nullptr brings back the machine's own.
void set_sysinfo_sources(const sysinfo_sources* sources);

// 0 (also when already initialised), or 1 with its text.
int init_sysinfo(char* error);
// Reads the adapter list anew: 0, or read_adapter_info's result with its text.
int build_sysinfo(char* error);
// 0 and a new list the caller owns; 2 when memory runs out; otherwise the source's error.
int read_adapter_info(sysinfo_adapter_list** list);
void free_sysinfo();

// 1 to 11, or -1 for a name that is no system value (compared exactly).
int sysinfo_option_from_name(const char* name);
// size in: the buffer's size; with no buffer, out: the size needed (length + 1). 0 or 1.
int sysinfo_value(int option, char* buffer, int* size, char* error);
int sysinfo_adapter_value(int option, char* buffer, int* size, char* error);
int sysinfo_computer_name_value(int option, char* buffer, int* size, char* error);
// The first Ethernet adapter of the list, else the first wireless one, else none.
const plat_network_adapter* select_sysinfo_adapter(const sysinfo_adapter_list* list);

// The pair the template expander takes: sysinfo_option_from_name and sysinfo_value.
const template_system_values* sysinfo_template_values();
