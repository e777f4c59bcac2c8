/*
 * Collects the machine's interfaces from getifaddrs into one entry per interface name, then
 * settles each type and sorts the list by index. add_entry folds every ifaddrs entry into the
 * adapter of its name: packet entries give the index and physical address, IPv4 and IPv6 entries
 * add a unicast address, and the loopback flag fixes the type. Afterwards every adapter not
 * already marked loopback takes its type from its /sys/class/net folder.
 */
#include "platform/network_adapters.h"

#include "platform/error_text.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

namespace {

constexpr int k_arp_ether = 1;
constexpr int k_arp_loopback = 772;

bool entry_exists(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0;
}

// The interface's ARP hardware type, or -1 when it cannot be read.
int arp_type(const std::string& folder) {
  std::FILE* file = std::fopen((folder + "/type").c_str(), "r");
  if (file == nullptr) return -1;
  int type = -1;
  if (std::fscanf(file, "%d", &type) != 1) type = -1;
  std::fclose(file);
  return type;
}

// A linear search by name; a new adapter starts with the index from if_nametoindex (0 when the
// name is unknown) and type other until its type is settled.
plat_network_adapter* adapter_named(std::vector<plat_network_adapter>& adapters, const char* name) {
  for (auto& adapter : adapters)
    if (adapter.name == name) return &adapter;
  plat_network_adapter& added = adapters.emplace_back();
  added.name = name;
  added.index = if_nametoindex(name);
  added.type = PLAT_IF_TYPE_OTHER;
  return &added;
}

void add_entry(std::vector<plat_network_adapter>& adapters, const ifaddrs* entry) {
  plat_network_adapter* adapter = adapter_named(adapters, entry->ifa_name);
  // A type set here is kept, since the later sysfs pass skips adapters already marked loopback.
  if ((entry->ifa_flags & IFF_LOOPBACK) != 0) adapter->type = PLAT_IF_TYPE_SOFTWARE_LOOPBACK;
  const sockaddr* address = entry->ifa_addr;
  if (address == nullptr) return;
  if (address->sa_family == AF_PACKET) {
    const auto* link = reinterpret_cast<const sockaddr_ll*>(address);
    // The packet entry's index replaces the one from if_nametoindex only when it is positive.
    if (link->sll_ifindex > 0) adapter->index = static_cast<uint32_t>(link->sll_ifindex);
    // The hardware length is capped at the size of sll_addr; an Ethernet link with sll_halen 6
    // copies six bytes.
    size_t length = std::min<size_t>(link->sll_halen, sizeof link->sll_addr);
    adapter->physical_address.assign(link->sll_addr, link->sll_addr + length);
    return;
  }
  // Only IPv4 and IPv6 entries become unicast addresses; every other family is dropped.
  socklen_t length = address->sa_family == AF_INET    ? sizeof(sockaddr_in)
                     : address->sa_family == AF_INET6 ? sizeof(sockaddr_in6)
                                                      : 0;
  if (length == 0) return;
  plat_unicast_address& unicast = adapter->unicast.emplace_back();
  // Zeroed first so that the storage bytes past length read as zero.
  std::memset(&unicast.address, 0, sizeof unicast.address);
  std::memcpy(&unicast.address, address, length);
  unicast.length = length;
}

}  // namespace

uint32_t plat_interface_type(const char* sys_class_net, const char* name) {
  std::string folder = std::string(sys_class_net) + "/" + name;
  // Checked before the ARP type, so an interface with either wireless entry is reported as IEEE
  // 802.11 whatever its type file says.
  if (entry_exists(folder + "/wireless") || entry_exists(folder + "/phy80211"))
    return PLAT_IF_TYPE_IEEE80211;
  switch (arp_type(folder)) {
    case k_arp_ether:
      return PLAT_IF_TYPE_ETHERNET;
    case k_arp_loopback:
      return PLAT_IF_TYPE_SOFTWARE_LOOPBACK;
    default:
      return PLAT_IF_TYPE_OTHER;
  }
}

uint32_t plat_read_network_adapters(std::vector<plat_network_adapter>* adapters) {
  if (adapters == nullptr) return PLAT_ERR_INVALID_PARAMETER;
  adapters->clear();
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return plat_error_from_errno(errno);
  // Frees the list on every return, the allocation failure included.
  std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owner(list, freeifaddrs);
  try {
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next)
      if (entry->ifa_name != nullptr) add_entry(*adapters, entry);
    for (auto& adapter : *adapters)
      if (adapter.type != PLAT_IF_TYPE_SOFTWARE_LOOPBACK)
        adapter.type = plat_interface_type("/sys/class/net", adapter.name.c_str());
    // Stable, so adapters with equal indexes (both 0, say) keep the order getifaddrs gave.
    std::stable_sort(adapters->begin(), adapters->end(),
                     [](const plat_network_adapter& a, const plat_network_adapter& b) {
                       return a.index < b.index;
                     });
  } catch (const std::bad_alloc&) {
    // No partial list is left behind on failure.
    adapters->clear();
    return PLAT_ERR_NOT_ENOUGH_MEMORY;
  }
  return 0;
}
