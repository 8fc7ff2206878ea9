/*
 * Checks how a list of system adapters is narrowed down to the addresses that direct traffic can
 * leave from. The first two tests feed isDirectInterface and interfaceIPv4 one value at a time;
 * the later ones run directInterfaces over a whole InterfaceSource, first a fixed list and last
 * the machine's own. An empty result is reported by an exception, so the tests that can meet it
 * compare its text.
 */
#include "direct_interfaces.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvyn::service {
namespace {

// Its presence is what counts: a row with {} is refused below under the same name and flags as an
// accepted one.
const std::vector<std::uint8_t> kMac = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};

class ListedInterfaces : public InterfaceSource {
 public:
  explicit ListedInterfaces(std::vector<SystemInterface> items) : _items(std::move(items)) {}
  std::vector<SystemInterface> list() override { return _items; }

 private:
  std::vector<SystemInterface> _items;
};

// Gives each adapter a hardware address and the same MTU, so its name, its state and its addresses
// decide the result.
SystemInterface adapter(int index, std::string name,
                        std::vector<std::vector<std::uint8_t>> addresses, bool up = true) {
  SystemInterface item;
  item.index = index;
  item.mtu = 1500;
  item.name = std::move(name);
  item.hardwareAddress = kMac;
  item.up = up;
  item.addresses = std::move(addresses);
  return item;
}

TEST(DirectInterfaces, KeepsOnlyPhysicalAdaptersThatAreUp) {
  struct Case {
    std::string name;
    std::vector<std::uint8_t> hardware;
    InterfaceFlags flags;
    bool direct;
  };
  // The first flag must be set and the second clear: "Ethernet" passes with {true, false} and
  // fails with {false, false} or {true, true}. From the VirtualBox row on, the name alone rules an
  // adapter out.
  const std::vector<Case> cases = {
      {"Ethernet", kMac, {true, false}, true},
      {"Wi-Fi", kMac, {true, false}, true},
      {"Ethernet", kMac, {false, false}, false},
      {"Ethernet", kMac, {true, true}, false},
      {"Ethernet", {}, {true, false}, false},
      {"VirtualBox Host-Only Network", kMac, {true, false}, false},
      {"Local Area Connection (Tunnel)", kMac, {true, false}, false},
      {"HALVYN", kMac, {true, false}, false},
      {"vEthernet (Hyper-V Switch)", kMac, {true, false}, false},
      {"docker0", kMac, {true, false}, false},
      {"Tailscale", kMac, {true, false}, false},
      {"ZeroTier One", kMac, {true, false}, false},
      {"Npcap Loopback Adapter", kMac, {true, false}, false},
      {"VMware Network Adapter VMnet8", kMac, {true, false}, false},
      {"Mihomo", kMac, {true, false}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isDirectInterface(3, 1500, c.name, c.hardware, c.flags), c.direct) << c.name;
  }
}

TEST(DirectInterfaces, TakesUsableIPv4Addresses) {
  struct Case {
    std::vector<std::uint8_t> address;
    std::optional<Ipv4Bytes> expected;
  };
  const std::vector<Case> cases = {
      {{192, 168, 1, 20}, Ipv4Bytes{192, 168, 1, 20}},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 5}, Ipv4Bytes{10, 0, 0, 5}},
      {{127, 0, 0, 1}, std::nullopt},
      {{169, 254, 10, 1}, std::nullopt},
      {{224, 0, 0, 251}, std::nullopt},
      {{0, 0, 0, 0}, std::nullopt},
      {{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, std::nullopt},
      {{1, 2, 3}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(interfaceIPv4(c.address), c.expected) << testing::PrintToString(c.address);
  }
}

TEST(DirectInterfaces, ListsOneEntryPerUsableAddressInSystemOrder) {
  ListedInterfaces source({
      adapter(4, "HALVYN", {{198, 18, 0, 1}}),
      adapter(7, "Ethernet", {{169, 254, 3, 3}, {192, 168, 1, 20}, {10, 1, 0, 2}}),
      adapter(9, "Wi-Fi", {{172, 16, 0, 9}}),
      adapter(11, "Ethernet 2", {{192, 168, 2, 2}}, false),
  });
  std::vector<DirectInterface> entries = directInterfaces(source);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].index, 7);
  EXPECT_EQ(formatIpv4(entries[0].ip), "192.168.1.20");
  EXPECT_EQ(formatIpv4(entries[1].ip), "10.1.0.2");
  EXPECT_EQ(entries[2].name, "Wi-Fi");
}

TEST(DirectInterfaces, OnlyVirtualAdaptersMeansNoDirectInterface) {
  ListedInterfaces source({
      adapter(4, "HALVYN Tunnel", {{198, 18, 0, 1}}),
      adapter(5, "vEthernet (Default Switch) Hyper-V Virtual Ethernet Adapter", {{172, 20, 0, 1}}),
      adapter(6, "docker0", {{172, 17, 0, 1}}),
      adapter(8, "Ethernet", {{169, 254, 7, 7}}),
  });
  try {
    directInterfaces(source);
    // Does not throw, so the handler below cannot take it for the expected error.
    ADD_FAILURE() << "expected no interface";
  } catch (const std::exception& error) {
    EXPECT_STREQ(error.what(), "no direct IPv4 interface found");
  }
}

TEST(DirectInterfaces, SystemListingNeverOffersLoopback) {
  auto source = makeSystemInterfaceSource();
  std::vector<SystemInterface> all = source->list();
  bool sawLoopback = false;
  for (const SystemInterface& item : all) sawLoopback = sawLoopback || item.loopback;
  EXPECT_TRUE(sawLoopback);  // "lo" is listed, and flagged
  // A machine may well have no direct adapter, as in a container, so both outcomes are accepted.
  try {
    for (const DirectInterface& entry : directInterfaces(*source)) {
      EXPECT_NE(entry.ip[0], 127) << entry.name;
      EXPECT_GE(entry.index, 1) << entry.name;
    }
  } catch (const std::exception& error) {
    EXPECT_STREQ(error.what(), "no direct IPv4 interface found");
  }
}

}  // namespace
}  // namespace halvyn::service
