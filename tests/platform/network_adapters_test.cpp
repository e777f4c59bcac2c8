/*
 * Tests adapter listing and the computer-name forms. make_interface builds a fake sysfs-style tree
 * of interface folders under a temporary root, and plat_interface_type reads that tree. Other
 * tests read the real machine's adapters and host name, and a table drives plat_computer_name_from
 * with host and canonical names given directly.
 */
#include "platform/network_adapters.h"
#include "platform/computer_name.h"
#include "platform/error_text.h"
#include "platform/types.h"
#include "temp_folder.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>
#include <climits>
#include <fstream>

namespace {

// Writes type and a newline to the type file. A non-empty extra_entry adds a subfolder with that
// name, as the rows below do with wireless and phy80211.
void make_interface(const temp_folder& root, const std::string& name, const std::string& type,
                    const std::string& extra_entry = {}) {
  std::string folder = root / name;
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  std::ofstream(folder + "/type") << type << "\n";
  if (!extra_entry.empty()) {
    ASSERT_EQ(mkdir((folder + "/" + extra_entry).c_str(), 0700), 0);
  }
}

TEST(NetworkAdapters, InterfaceTypeFollowsTheSysfsEntries) {
  temp_folder root;
  ASSERT_FALSE(root.path().empty());
  make_interface(root, "eth0", "1");
  make_interface(root, "wlan0", "1", "wireless");
  make_interface(root, "wlp2s0", "1", "phy80211");
  make_interface(root, "lo", "772");
  make_interface(root, "tun0", "65534");
  struct row {
    const char* name;
    uint32_t type;
  };
  // Type 1 alone gives Ethernet, and type 1 with a wireless or phy80211 subfolder gives IEEE
  // 802.11. 772 gives loopback, while 65534 or a missing folder gives OTHER.
  const row rows[] = {
      {"eth0", PLAT_IF_TYPE_ETHERNET},    {"wlan0", PLAT_IF_TYPE_IEEE80211},
      {"wlp2s0", PLAT_IF_TYPE_IEEE80211}, {"lo", PLAT_IF_TYPE_SOFTWARE_LOOPBACK},
      {"tun0", PLAT_IF_TYPE_OTHER},       {"missing", PLAT_IF_TYPE_OTHER},
  };
  for (const row& r : rows)
    EXPECT_EQ(plat_interface_type(root.path().c_str(), r.name), r.type) << r.name;
}

TEST(NetworkAdapters, TheMachineListsItsLoopbackInIndexOrder) {
  std::vector<plat_network_adapter> adapters;
  ASSERT_EQ(plat_read_network_adapters(&adapters), 0u);
  ASSERT_FALSE(adapters.empty());
  // Index order is checked as non-decreasing between neighbours, so equal indexes pass.
  for (size_t i = 1; i < adapters.size(); ++i) EXPECT_LE(adapters[i - 1].index, adapters[i].index);
  const plat_network_adapter* loopback = nullptr;
  // If several loopback adapters exist, the last one found is kept.
  for (const auto& adapter : adapters)
    if (adapter.type == PLAT_IF_TYPE_SOFTWARE_LOOPBACK) loopback = &adapter;
  ASSERT_NE(loopback, nullptr);
  bool has_127 = false;
  for (const auto& unicast : loopback->unicast) {
    if (unicast.address.ss_family != AF_INET) continue;
    EXPECT_EQ(unicast.length, sizeof(sockaddr_in));
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&unicast.address);
    has_127 = has_127 || ntohl(v4->sin_addr.s_addr) == INADDR_LOOPBACK;
  }
  EXPECT_TRUE(has_127);
  // A null output vector is refused with invalid-parameter.
  EXPECT_EQ(plat_read_network_adapters(nullptr), PLAT_ERR_INVALID_PARAMETER);
}

TEST(ComputerName, FormsDeriveFromTheHostAndCanonicalNames) {
  struct row {
    const char* host;
    const char* canonical;
    int form;
    const char* expected;
  };
  // The NetBIOS forms are the short host name in upper case. The domain is the canonical name
  // after its first dot. A host name with no dot has an empty domain.
  const row rows[] = {
      {"scanner-pc", "scanner-pc.office.example", PLAT_NAME_NETBIOS, "SCANNER-PC"},
      {"scanner-pc", "scanner-pc.office.example", PLAT_NAME_DNS_HOSTNAME, "scanner-pc"},
      {"scanner-pc", "scanner-pc.office.example", PLAT_NAME_DNS_DOMAIN, "office.example"},
      {"scanner-pc", "scanner-pc.office.example", PLAT_NAME_DNS_FULLY_QUALIFIED,
       "scanner-pc.office.example"},
      {"scanner-pc", "scanner-pc.office.example", PLAT_NAME_PHYSICAL_NETBIOS, "SCANNER-PC"},
      {"scanner-pc", "scanner-pc.office.example", PLAT_NAME_PHYSICAL_DNS_DOMAIN, "office.example"},
      {"scanner-pc", "scanner-pc.office.example", PLAT_NAME_PHYSICAL_DNS_FULLY_QUALIFIED,
       "scanner-pc.office.example"},
      // The NetBIOS name keeps 15 characters of the short name.
      {"a-very-long-host-name.lan", "", PLAT_NAME_NETBIOS, "A-VERY-LONG-HOS"},
      {"a-very-long-host-name.lan", "", PLAT_NAME_PHYSICAL_DNS_HOSTNAME, "a-very-long-host-name"},
      // Without a canonical name the host name stands for it.
      {"box.lan", "", PLAT_NAME_DNS_FULLY_QUALIFIED, "box.lan"},
      {"box.lan", "", PLAT_NAME_DNS_DOMAIN, "lan"},
      {"box", "", PLAT_NAME_DNS_DOMAIN, ""},
  };
  for (const row& r : rows) {
    // name starts as stale, so each row proves the call overwrites it, even with an empty string.
    std::string name = "stale";
    ASSERT_TRUE(plat_computer_name_from(r.form, r.host, r.canonical, &name));
    EXPECT_EQ(name, r.expected) << r.host << " form " << r.form;
  }
  std::string name;
  // Form 8 is refused with invalid-parameter, and form -1 is refused by the machine variant.
  EXPECT_FALSE(plat_computer_name_from(8, "box", "", &name));
  EXPECT_EQ(plat_last_error(), PLAT_ERR_INVALID_PARAMETER);
  EXPECT_FALSE(plat_computer_name(-1, &name));
}

TEST(ComputerName, TheMachineNamesMatchItsHostName) {
  char host[HOST_NAME_MAX + 1] = {};
  // One byte less than the buffer is passed, so the zero-initialised last byte always ends the
  // string, even if the name was cut short.
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  // The short name is the text before the first dot. Without a dot, find returns npos and substr
  // keeps the whole name.
  std::string short_name = std::string(host).substr(0, std::string(host).find('.'));
  std::string name;
  ASSERT_TRUE(plat_computer_name(PLAT_NAME_DNS_HOSTNAME, &name));
  EXPECT_EQ(name, short_name);
  ASSERT_TRUE(plat_computer_name(PLAT_NAME_DNS_FULLY_QUALIFIED, &name));
  // Only the start of the fully qualified name is compared, because the domain part depends on the
  // machine.
  EXPECT_EQ(name.substr(0, short_name.size()), short_name);
  ASSERT_TRUE(plat_computer_name(PLAT_NAME_NETBIOS, &name));
  EXPECT_LE(name.size(), PLAT_NETBIOS_NAME_MAX);
}

}  // namespace
