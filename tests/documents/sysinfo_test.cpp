/*
 * Tests the system-information values through fake sources that stand in for the machine's
 * adapters and computer names; only the last test reads the machine's own. The SysInfo fixture
 * installs the fakes in SetUp. Each test fills fake_adapters or the error codes, then calls
 * build(), which runs init_sysinfo and then build_sysinfo. value_of then reads a named value by
 * the two-call size protocol. TearDown frees the built state and restores the default sources, so
 * no test sees another's adapters.
 */
#include "documents/sysinfo.h"

#include "platform/computer_name.h"
#include "platform/error_text.h"
#include "platform/types.h"
#include "service/error_text.h"
#include "service/text_template.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>
#include <cctype>
#include <climits>
#include <cstring>
#include <string>

namespace {

// What the fake sources hand out; each test sets it before building the list.
sysinfo_adapter_list fake_adapters;
// A nonzero code makes the fake adapter read fail with that code instead of handing out
// fake_adapters.
uint32_t fake_adapter_error = 0;
// A nonzero code makes every computer-name read fail with that code.
uint32_t fake_name_error = 0;

uint32_t read_fake_adapters(sysinfo_adapter_list* adapters) {
  if (fake_adapter_error != 0) return fake_adapter_error;
  *adapters = fake_adapters;
  return 0;
}

bool fake_computer_name(int form, std::string* name) {
  if (fake_name_error != 0) {
    // The code is left as the last error so that the value's failure text can quote it and its
    // system text.
    plat_set_last_error(fake_name_error);
    return false;
  }
  // One name per form, indexed by the form the option asks for; the expectations below have
  // netbios (option 4) asking for form 0 and dnsfq (option 7) for form 3, so the eight name
  // options ask for forms 0 to 7 in order.
  static const char* const k_forms[] = {
      "SCANNER-PC",  "scanner-pc",  "office.example", "scanner-pc.office.example",
      "PHY-SCANNER", "phy-scanner", "phy.example",    "phy-scanner.phy.example",
  };
  *name = k_forms[form];
  return true;
}

const sysinfo_sources k_fake_sources{read_fake_adapters, fake_computer_name};

// Builds an IPv4 unicast entry from dotted text, with the length of a sockaddr_in; the rest of the
// storage stays zeroed.
plat_unicast_address v4(const char* text) {
  plat_unicast_address unicast{};
  auto* address = reinterpret_cast<sockaddr_in*>(&unicast.address);
  address->sin_family = AF_INET;
  inet_pton(AF_INET, text, &address->sin_addr);
  unicast.length = sizeof(sockaddr_in);
  return unicast;
}

// A nonzero scope is expected back after a percent sign, as fe80::1%3 in the table below.
plat_unicast_address v6(const char* text, uint32_t scope = 0) {
  plat_unicast_address unicast{};
  auto* address = reinterpret_cast<sockaddr_in6*>(&unicast.address);
  address->sin6_family = AF_INET6;
  inet_pton(AF_INET6, text, &address->sin6_addr);
  address->sin6_scope_id = scope;
  unicast.length = sizeof(sockaddr_in6);
  return unicast;
}

plat_network_adapter adapter(uint32_t index, uint32_t type,
                             std::vector<plat_unicast_address> unicast,
                             std::vector<uint8_t> mac = {}) {
  // Each adapter is named "if" followed by its index; an empty mac makes the macaddress value an
  // empty string.
  plat_network_adapter a;
  a.index = index;
  a.name = "if" + std::to_string(index);
  a.type = type;
  a.unicast = std::move(unicast);
  a.physical_address = std::move(mac);
  return a;
}

class SysInfo : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_adapters.clear();
    fake_adapter_error = 0;
    fake_name_error = 0;
    set_sysinfo_sources(&k_fake_sources);
  }
  void TearDown() override {
    free_sysinfo();
    set_sysinfo_sources(nullptr);
  }

  void build(sysinfo_adapter_list adapters) {
    fake_adapters = std::move(adapters);
    // The error starts as "stale" so that the check below proves a successful build clears it to
    // an empty string.
    char error[ERROR_TEXT_SIZE] = "stale";
    ASSERT_EQ(init_sysinfo(error), 0);
    ASSERT_EQ(build_sysinfo(error), 0) << error;
    EXPECT_STREQ(error, "");
  }

  // The value through both calls of the size protocol, or the failure text prefixed "!".
  static std::string value_of(const char* name) {
    // An unknown name maps to -1, which sysinfo_value rejects as an invalid option, so its failure
    // text comes back.
    int option = sysinfo_option_from_name(name);
    char error[ERROR_TEXT_SIZE] = "stale";
    int size = 0;
    // The first call, with no buffer, only stores the size needed, terminator included.
    if (sysinfo_value(option, nullptr, &size, error) != 0) return std::string("!") + error;
    // Filled with 'x' so that the check below sees whether the value ends in its own terminator at
    // the last byte.
    std::string buffer(static_cast<size_t>(size), 'x');
    if (sysinfo_value(option, buffer.data(), &size, error) != 0) return std::string("!") + error;
    EXPECT_EQ(buffer.back(), '\0') << name;
    EXPECT_STREQ(error, "");
    return buffer.c_str();
  }
};

TEST_F(SysInfo, NamesMapToOptionsExactly) {
  const char* const names[] = {"ipv4",           "ipv6",         "macaddress", "netbios",
                               "dnshostname",    "dnsdomain",    "dnsfq",      "phynetbios",
                               "phydnshostname", "phydnsdomain", "phydnsfq"};
  // Options are numbered from 1 in the order of the names, so ipv4 is 1 and phydnsfq is 11.
  for (int i = 0; i < 11; ++i) EXPECT_EQ(sysinfo_option_from_name(names[i]), i + 1) << names[i];
  // Matching is exact: a different case, a trailing space and the empty name all fail.
  for (const char* other : {"IPV4", "NetBIOS", "ipv4 ", "", "nosuch"})
    EXPECT_EQ(sysinfo_option_from_name(other), -1) << other;
  EXPECT_EQ(sysinfo_option_from_name(nullptr), -1);
}

TEST_F(SysInfo, AdapterValuesComeFromTheSelectedAdapter) {
  struct row {
    const char* label;
    sysinfo_adapter_list adapters;
    const char* ipv4;
    const char* ipv6;
    const char* mac;
  };
  const std::vector<uint8_t> mac{0x00, 0x1a, 0x2b, 0xc3, 0xd4, 0xef};
  // The selected adapter is the first Ethernet one, even when it lacks an address of the family
  // asked for. With no Ethernet adapter it is the first wireless one; loopback and other types are
  // passed over. Each family gives the first address of that family on the adapter, and a row with
  // no adapter to select fails all three values alike.
  const row rows[] = {
      {"first Ethernet has only IPv6, wireless has IPv4",
       {adapter(1, PLAT_IF_TYPE_SOFTWARE_LOOPBACK, {v4("127.0.0.1")}),
        adapter(2, PLAT_IF_TYPE_IEEE80211, {v4("192.168.1.20")}),
        adapter(3, PLAT_IF_TYPE_ETHERNET, {v6("2001:db8::5")}, mac),
        adapter(4, PLAT_IF_TYPE_ETHERNET, {v4("10.0.0.4")})},
       "!sysinfo_value : no IPV4 info available",
       "2001:db8::5",
       "00-1A-2B-C3-D4-EF"},
      {"no Ethernet: the wireless adapter",
       {adapter(1, PLAT_IF_TYPE_SOFTWARE_LOOPBACK, {v4("127.0.0.1")}),
        adapter(2, PLAT_IF_TYPE_OTHER, {v4("10.8.0.1")}),
        adapter(3, PLAT_IF_TYPE_IEEE80211, {v6("fe80::1", 3), v4("192.168.1.20")}, mac),
        adapter(4, PLAT_IF_TYPE_IEEE80211, {v4("192.168.2.1")})},
       "192.168.1.20",
       "fe80::1%3",
       "00-1A-2B-C3-D4-EF"},
      {"the first address of each family",
       {adapter(5, PLAT_IF_TYPE_ETHERNET, {v4("10.1.1.1"), v6("2001:db8::1"), v4("10.2.2.2")})},
       "10.1.1.1",
       "2001:db8::1",
       ""},
      {"loopback only",
       {adapter(1, PLAT_IF_TYPE_SOFTWARE_LOOPBACK, {v4("127.0.0.1"), v6("::1")})},
       "!sysinfo_value : no ethernet adapter available",
       "!sysinfo_value : no ethernet adapter available",
       "!sysinfo_value : no ethernet adapter available"},
      {"no IPv6",
       {adapter(2, PLAT_IF_TYPE_ETHERNET, {v4("10.0.0.2")})},
       "10.0.0.2",
       "!sysinfo_value : no IPV6 info available",
       ""},
  };
  for (const row& r : rows) {
    build(r.adapters);
    EXPECT_EQ(value_of("ipv4"), r.ipv4) << r.label;
    EXPECT_EQ(value_of("ipv6"), r.ipv6) << r.label;
    EXPECT_EQ(value_of("macaddress"), r.mac) << r.label;
    // Freed before the next row, so that each build starts from nothing.
    free_sysinfo();
  }
}

TEST_F(SysInfo, SizeProtocolOfASixByteMac) {
  build({adapter(2, PLAT_IF_TYPE_ETHERNET, {}, {0xde, 0xad, 0xbe, 0xef, 0x00, 0x01})});
  char error[ERROR_TEXT_SIZE];
  int size = 0;
  ASSERT_EQ(sysinfo_value(3, nullptr, &size, error), 0);
  // Six bytes as two hex digits each (12), with five hyphens between them, make 17 characters; the
  // terminator brings the need to 18.
  EXPECT_EQ(size, 18);
  char buffer[18];
  size = 18;
  ASSERT_EQ(sysinfo_value(3, buffer, &size, error), 0);
  EXPECT_STREQ(buffer, "DE-AD-BE-EF-00-01");
  EXPECT_EQ(std::strlen(buffer), 17u);
  // One byte short of the need fails with 1, and the text names both sizes.
  size = 17;
  EXPECT_EQ(sysinfo_value(3, buffer, &size, error), 1);
  EXPECT_STREQ(error, "sysinfo_value : buffer size 17 too small, need 18");
}

TEST_F(SysInfo, ArgumentChecks) {
  build({adapter(2, PLAT_IF_TYPE_ETHERNET, {v4("10.0.0.2")})});
  char error[ERROR_TEXT_SIZE] = "stale";
  char buffer[64];
  int size = 0;
  // With no error buffer the call still fails, with no text to check.
  EXPECT_EQ(sysinfo_value(1, buffer, &size, nullptr), 1);
  EXPECT_EQ(sysinfo_value(1, buffer, nullptr, error), 1);
  EXPECT_STREQ(error, "max_buffer == NULL");
  size = 0;
  EXPECT_EQ(sysinfo_value(1, buffer, &size, error), 1);
  // With a buffer given, a size of zero or less is refused, as the -4 below is too.
  EXPECT_STREQ(error, "buffer != NULL || *max_buffer <= 0");
  size = -4;
  EXPECT_EQ(sysinfo_value(1, buffer, &size, error), 1);
  // 0 and 12 lie just outside 1 to 11, and -1 is what an unknown name maps to.
  for (int option : {0, 12, -1}) {
    size = sizeof buffer;
    EXPECT_EQ(sysinfo_value(option, buffer, &size, error), 1);
    EXPECT_EQ(std::string(error), "sysinfo_value : invalid option " + std::to_string(option));
  }
}

TEST_F(SysInfo, ComputerNamesAskTheFormOfTheirOption) {
  build({});
  EXPECT_EQ(value_of("netbios"), "SCANNER-PC");
  EXPECT_EQ(value_of("dnshostname"), "scanner-pc");
  EXPECT_EQ(value_of("dnsdomain"), "office.example");
  EXPECT_EQ(value_of("dnsfq"), "scanner-pc.office.example");
  EXPECT_EQ(value_of("phynetbios"), "PHY-SCANNER");
  EXPECT_EQ(value_of("phydnshostname"), "phy-scanner");
  EXPECT_EQ(value_of("phydnsdomain"), "phy.example");
  EXPECT_EQ(value_of("phydnsfq"), "phy-scanner.phy.example");
  char error[ERROR_TEXT_SIZE];
  char buffer[11];
  // SCANNER-PC is 10 characters, so 10 bytes are one short and 11 fit it with its terminator.
  int size = 10;
  EXPECT_EQ(sysinfo_value(4, buffer, &size, error), 1);
  EXPECT_STREQ(error, "sysinfo_computer_name_value : buffer size 10 too small, need 11");
  size = 11;
  EXPECT_EQ(sysinfo_value(4, buffer, &size, error), 0);
  EXPECT_STREQ(buffer, "SCANNER-PC");
  // The failing name read reports its code, the system's text for it and the form asked for.
  fake_name_error = PLAT_ERR_MORE_DATA;
  EXPECT_EQ(value_of("dnsfq"), std::string("!sysinfo_computer_name_value error (234) ") +
                                   system_error_text(PLAT_ERR_MORE_DATA) + ", for value 3");
}

TEST_F(SysInfo, StartAndStopStates) {
  char error[ERROR_TEXT_SIZE];
  // Building before init_sysinfo fails, and a value read before any successful build reports no
  // adapters.
  EXPECT_EQ(build_sysinfo(error), 1);
  EXPECT_STREQ(error, "build_sysinfo init_sysinfo not called");
  EXPECT_EQ(value_of("ipv4"), "!sysinfo_value adapters_buffer is NULL");
  ASSERT_EQ(init_sysinfo(error), 0);
  ASSERT_EQ(init_sysinfo(error), 0);  // a second start changes nothing
  // A failing adapter read makes build_sysinfo return that same code and leaves nothing to read.
  fake_adapter_error = PLAT_ERR_NOT_ENOUGH_MEMORY;
  EXPECT_EQ(build_sysinfo(error), static_cast<int>(PLAT_ERR_NOT_ENOUGH_MEMORY));
  EXPECT_STREQ(error, "build_sys_info error 8 from read_adapter_info");
  EXPECT_EQ(value_of("ipv4"), "!sysinfo_value adapters_buffer is NULL");
  // Once the source recovers, the state already started builds without a second init_sysinfo.
  fake_adapter_error = 0;
  fake_adapters = {adapter(2, PLAT_IF_TYPE_ETHERNET, {v4("10.0.0.2")})};
  ASSERT_EQ(build_sysinfo(error), 0);
  EXPECT_EQ(value_of("ipv4"), "10.0.0.2");
  // Freeing twice in a row is allowed, and afterwards values fail as they did before any build.
  free_sysinfo();
  free_sysinfo();
  EXPECT_EQ(value_of("ipv4"), "!sysinfo_value adapters_buffer is NULL");
  EXPECT_EQ(select_sysinfo_adapter(nullptr), nullptr);
}

TEST_F(SysInfo, TheTemplateExpanderTakesTheValues) {
  set_sysinfo_sources(nullptr);  // the machine's own names
  char error[ERROR_TEXT_SIZE];
  ASSERT_EQ(init_sysinfo(error), 0);
  ASSERT_EQ(build_sysinfo(error), 0) << error;
  char host[HOST_NAME_MAX + 1] = {};
  // The buffer is zeroed and one byte is held back, so the name stays terminated even when it is
  // cut short.
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  // The expected NetBIOS name is the host name up to its first dot, at most 15 characters,
  // upper-cased; a host "scanner-pc.office" gives "SCANNER-PC".
  std::string netbios = std::string(host).substr(0, std::string(host).find('.')).substr(0, 15);
  for (char& c : netbios) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  // Only %netbios% is replaced: the unknown name and the upper-case %IPV4% stay as written,
  // because names match with their case.
  char text[] = "[%netbios%] %nosuch% %IPV4%";
  size_t length = 0;
  int scratch_size = 0;
  const template_system_values* values = sysinfo_template_values();
  // The first pass gives the output length and the scratch size; the second pass expands into
  // buffers of exactly those sizes.
  ASSERT_EQ(template_expanded_length(text, nullptr, 0, &length, &scratch_size, error, values), 0)
      << error;
  std::string output(length, '\0');
  std::string scratch(static_cast<size_t>(scratch_size), '\0');
  ASSERT_EQ(expand_template(text, nullptr, 0, output.data(), output.size(), scratch.data(),
                            scratch_size, error, values),
            0)
      << error;
  EXPECT_STREQ(output.c_str(), ("[" + netbios + "] %nosuch% %IPV4%").c_str());
  // The scratch holds the one value used, with its terminator, so a 10-character name needs 11
  // bytes.
  EXPECT_EQ(scratch_size, static_cast<int>(netbios.size()) + 1);
}

}  // namespace
