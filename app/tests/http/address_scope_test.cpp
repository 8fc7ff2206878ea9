/*
 * Pins how IP addresses are sorted into scopes and which redirects are refused because of them.
 * The first test checks a table of addresses, with neighbours on both sides of several range
 * borders. The second gives redirectReachesInside two address lists, first where the answer came
 * from and then where the redirect leads.
 */
#include "services/http/address_scope.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvyn {
namespace {

TEST(AddressScopeTest, EachRangeHasItsScope) {
  const std::pair<const char*, AddressScope> cases[] = {
      {"127.0.0.1", AddressScope::loopback},
      {"127.255.0.9", AddressScope::loopback},
      {"::1", AddressScope::loopback},
      {"::ffff:127.0.0.1", AddressScope::loopback},
      {"169.254.169.254", AddressScope::linkLocal},
      {"fe80::1", AddressScope::linkLocal},
      {"febf::1", AddressScope::linkLocal},
      {"10.1.2.3", AddressScope::privateNetwork},
      {"172.16.0.1", AddressScope::privateNetwork},
      {"172.31.255.255", AddressScope::privateNetwork},
      {"192.168.1.20", AddressScope::privateNetwork},
      {"100.64.0.1", AddressScope::privateNetwork},
      {"fc00::1", AddressScope::privateNetwork},
      {"fd12:3456::1", AddressScope::privateNetwork},
      {"fec0::1", AddressScope::privateNetwork},
      {"::ffff:192.168.0.1", AddressScope::privateNetwork},
      {"0.0.0.0", AddressScope::unspecified},
      {"::", AddressScope::unspecified},
      {"224.0.0.1", AddressScope::special},
      {"255.255.255.255", AddressScope::special},
      {"ff02::1", AddressScope::special},
      // Just outside the ranges above.
      {"172.15.255.255", AddressScope::global},
      {"172.32.0.0", AddressScope::global},
      {"100.128.0.1", AddressScope::global},
      {"169.253.255.255", AddressScope::global},
      {"1.0.0.0", AddressScope::global},
      {"203.0.113.10", AddressScope::global},
      {"2001:db8::1", AddressScope::global},
      {"fe00::1", AddressScope::global},
      {"::ffff:8.8.8.8", AddressScope::global},
      {"::2", AddressScope::global},
  };
  for (const auto& [text, scope] : cases) {
    const QHostAddress address(QString::fromLatin1(text));
    // A text that does not parse gives a null address; stopping here keeps a typing error in the
    // table from looking like a wrong scope.
    ASSERT_FALSE(address.isNull()) << text;
    EXPECT_EQ(nameOf(addressScope(address)), nameOf(scope)) << text;
  }
}

TEST(AddressScopeTest, OnlyAnAnswerFromOutsideIsKeptOutOfTheLocalNetwork) {
  const auto at = [](std::initializer_list<const char*> texts) {
    std::vector<QHostAddress> addresses;
    for (const char* text : texts) addresses.emplace_back(QString::fromLatin1(text));
    return addresses;
  };
  // From outside into this machine or its networks: refused.
  EXPECT_TRUE(redirectReachesInside(at({"203.0.113.10"}), at({"127.0.0.1"})));
  EXPECT_TRUE(redirectReachesInside(at({"203.0.113.10"}), at({"::1"})));
  // One inside address among the targets is enough to refuse.
  EXPECT_TRUE(redirectReachesInside(at({"203.0.113.10"}), at({"198.51.100.1", "10.0.0.5"})));
  // One outside address among the sources makes the whole answer count as coming from outside.
  EXPECT_TRUE(redirectReachesInside(at({"192.168.1.1", "203.0.113.10"}), at({"fe80::1"})));
  // With no known source address, the answer is treated as coming from outside.
  EXPECT_TRUE(redirectReachesInside(at({}), at({"169.254.169.254"})));
  // Outside to outside, and anything from inside: followed.
  EXPECT_FALSE(redirectReachesInside(at({"203.0.113.10"}), at({"198.51.100.1"})));
  // An empty target list reaches nothing inside.
  EXPECT_FALSE(redirectReachesInside(at({"203.0.113.10"}), at({})));
  EXPECT_FALSE(redirectReachesInside(at({"127.0.0.1"}), at({"192.168.1.20"})));
  EXPECT_FALSE(redirectReachesInside(at({"192.168.1.20"}), at({"203.0.113.10"})));
}

}  // namespace
}  // namespace halvyn
