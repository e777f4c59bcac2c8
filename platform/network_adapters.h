// The machine's network adapters as the adapter query lists them: each interface with its type,
// its unicast addresses and its physical address, in interface-index order.
#pragma once

#include <sys/socket.h>
#include <cstdint>
#include <string>
#include <vector>

// Interface types, numbered as the adapter query numbers them.
inline constexpr uint32_t PLAT_IF_TYPE_OTHER = 1;
inline constexpr uint32_t PLAT_IF_TYPE_ETHERNET = 6;
inline constexpr uint32_t PLAT_IF_TYPE_SOFTWARE_LOOPBACK = 24;
inline constexpr uint32_t PLAT_IF_TYPE_IEEE80211 = 71;

struct plat_unicast_address {
  sockaddr_storage address;
  socklen_t length;
};

struct plat_network_adapter {
  uint32_t index;  // the interface index
  std::string name;
  uint32_t type;                              // PLAT_IF_TYPE_*
  std::vector<plat_unicast_address> unicast;  // in the order the system lists them
  std::vector<uint8_t> physical_address;      // empty when the interface has none
};

// 0 and every interface, lowest index first; otherwise a Windows error number and an empty list.
uint32_t plat_read_network_adapters(std::vector<plat_network_adapter>* adapters);

// The type of an interface from its folder under sys_class_net ("/sys/class/net"): wireless
// (a "wireless" or "phy80211" entry) is IEEE 802.11, ARP type 1 otherwise Ethernet, ARP type 772
// loopback, anything else other.
uint32_t plat_interface_type(const char* sys_class_net, const char* name);
