// The computer's names in the eight forms the computer-name query knows. There is no NetBIOS or
// separate physical name here: the NetBIOS forms are the short host name in upper case (at most
// 15 characters), the physical forms equal their plain ones.
#pragma once

#include <string>

enum plat_computer_name_form : int {
  PLAT_NAME_NETBIOS = 0,
  PLAT_NAME_DNS_HOSTNAME = 1,
  PLAT_NAME_DNS_DOMAIN = 2,
  PLAT_NAME_DNS_FULLY_QUALIFIED = 3,
  PLAT_NAME_PHYSICAL_NETBIOS = 4,
  PLAT_NAME_PHYSICAL_DNS_HOSTNAME = 5,
  PLAT_NAME_PHYSICAL_DNS_DOMAIN = 6,
  PLAT_NAME_PHYSICAL_DNS_FULLY_QUALIFIED = 7,
};

inline constexpr size_t PLAT_NETBIOS_NAME_MAX = 15;

// The name of that form (asked of the system at each call): true, or false with the last error
// set (PLAT_ERR_INVALID_PARAMETER for an unknown form).
bool plat_computer_name(int form, std::string* name);

// The form derived from a host name and the canonical name it resolves to (empty when it does
// not resolve): what plat_computer_name does once it has asked the system for both.
bool plat_computer_name_from(int form, const std::string& host_name, const std::string& canonical,
                             std::string* name);
