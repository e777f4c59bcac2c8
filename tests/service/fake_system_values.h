// System values for template tests and the template fuzz target: "host" gives "scanner-01";
// "fail" and "ipv4" fail as a missing address does.
#pragma once

#include "service/text_template.h"

#include <cstdio>
#include <cstring>

inline int fake_system_option(const char* name) {
  if (std::strcmp(name, "host") == 0) return 4;
  if (std::strcmp(name, "fail") == 0 || std::strcmp(name, "ipv4") == 0) return 9;
  return -1;
}

inline int fake_system_value(int option, char* buffer, int* size, char* error) {
  if (option == 9) {
    std::snprintf(error, 512, "sysinfo_value : no %s info available", "IPV4");
    return 1;
  }
  const char* value = "scanner-01";
  int needed = static_cast<int>(std::strlen(value)) + 1;
  if (buffer == nullptr) {
    *size = needed;
    return 0;
  }
  if (*size < needed) {
    std::snprintf(error, 512, "sysinfo_value : buffer size %d too small, need %d", *size, needed);
    return 1;
  }
  std::memcpy(buffer, value, static_cast<size_t>(needed));
  return 0;
}

inline const template_system_values FAKE_SYSTEM_VALUES{fake_system_option, fake_system_value};
