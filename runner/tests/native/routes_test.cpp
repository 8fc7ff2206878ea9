/*
 * Drives route selection and its channel answer from hand-built table rows, so the machine's own
 * routes play no part. Small helpers make the rows, and a parameterised table hands them straight
 * to selectRoutes to compare the chosen interface and the reported routes. Separate tests pin the
 * prefix and tunnel words and the text form of a destination. The fixture then sends the same kind
 * of rows through the inspector and the channel handler and compares the whole answer as text.
 */
#include <gtest/gtest.h>

#include "host/host_fakes.h"
#include "routes_inspector.h"
#include "runtime_channel.h"

namespace halvyn::runner {
namespace {

// Builds a usable row: interface up, hardware, both metrics zero unless given. Tunnel rows are
// marked as hardware too, so a case that expects a tunnel to be passed over cannot succeed through
// that flag. An interface metric of nullopt stands for one that could not be read.
RouteTableRow row(std::string alias, std::string prefix, std::uint32_t routeMetric = 0,
                  std::optional<std::uint32_t> interfaceMetric = 0, std::string description = {}) {
  RouteTableRow r;
  r.interfaceUp = true;
  r.alias = std::move(alias);
  r.description = std::move(description);
  r.hardware = true;
  r.prefix = std::move(prefix);
  r.routeMetric = routeMetric;
  r.interfaceMetric = interfaceMetric;
  return r;
}

// Works on its own copy, so it can wrap a row() call inside a case.
RouteTableRow down(RouteTableRow r) {
  r.interfaceUp = false;
  return r;
}

// An empty prefix is a destination with no text form, as formatRoutePrefix gives for an unknown
// family.
RouteTableRow unprintable(RouteTableRow r) {
  r.prefix.reset();
  return r;
}

// One table and its expected result. The name becomes the suffix of the test name, so it must be
// unique and made of letters and digits.
struct SelectionCase {
  const char* name;
  std::vector<RouteTableRow> rows;
  std::string outbound;
  std::vector<std::string> reported;  // "alias prefix", in order
};

class RouteSelection : public ::testing::TestWithParam<SelectionCase> {};

TEST_P(RouteSelection, ReportsAndChooses) {
  const SelectionCase& c = GetParam();
  const RouteChoice choice = selectRoutes(c.rows);
  std::vector<std::string> reported;
  for (const ReportedRoute& route : choice.routes)
    reported.push_back(route.alias + " " + route.prefix);
  // An empty name means that no route qualified, which is a normal result.
  EXPECT_EQ(choice.outboundInterfaceName, c.outbound);
  // Compared in order: reported routes keep the order of the table and are not sorted by metric.
  EXPECT_EQ(reported, c.reported);
}

// Used at the edge of 32-bit sums. kMax + 2 wraps to 1, which beats 10 in
// MetricSumWrapsAsUnsigned; kMax + 0 is the largest possible sum and must still win when it is
// alone.
const std::uint32_t kMax = 0xFFFFFFFFu;

// The sum of route and interface metric decides: 0 + 25 beats 10 + 40. On a tie, such as 10 + 25
// against 0 + 35, the lower-cased names are compared as unsigned bytes, so "alpha" precedes "Zeta"
// and the byte 0xC3 sorts after both. A shorter name precedes a longer one that starts with it,
// and "eth" and "ETH" are equal, so the earlier row stays.
INSTANTIATE_TEST_SUITE_P(
    Table, RouteSelection,
    ::testing::Values(
        SelectionCase{"EmptyTable", {}, "", {}},
        SelectionCase{"OwnAdapterRoutesReportedOthersNot",
                      {row("HALVYN", "198.18.0.0/15"), row("Ethernet", "198.18.0.0/15"),
                       row("Halvyn", "10.0.0.0/8"), row("Wi-Fi", "10.0.0.0/8"),
                       row("HALVYN 2", "10.0.0.0/8")},
                      "",
                      {"HALVYN 198.18.0.0/15", "Halvyn 10.0.0.0/8"}},
        SelectionCase{"LowestSumWins",
                      {row("Ethernet", "0.0.0.0/0", 0, 25), row("Wi-Fi", "0.0.0.0/0", 10, 40)},
                      "Ethernet",
                      {"Ethernet 0.0.0.0/0", "Wi-Fi 0.0.0.0/0"}},
        SelectionCase{"TieGoesToFirstSortedWhateverTheOrder",
                      {row("Wi-Fi", "0.0.0.0/0", 10, 25), row("Ethernet", "0.0.0.0/0", 0, 35)},
                      "Ethernet",
                      {"Wi-Fi 0.0.0.0/0", "Ethernet 0.0.0.0/0"}},
        SelectionCase{"TieComparesLowerCasedBytesUnsigned",
                      {row("Zeta", "0.0.0.0/0", 5), row("alpha", "0.0.0.0/0", 5),
                       row("\xC3\xBCmlaut", "0.0.0.0/0", 5)},
                      "alpha",
                      {"Zeta 0.0.0.0/0", "alpha 0.0.0.0/0", "\xC3\xBCmlaut 0.0.0.0/0"}},
        SelectionCase{
            "TieShorterNameFirstAndEarlierKept",
            {row("eth0", "0.0.0.0/0", 5), row("eth", "0.0.0.0/0", 5), row("ETH", "0.0.0.0/0", 5)},
            "eth",
            {"eth0 0.0.0.0/0", "eth 0.0.0.0/0", "ETH 0.0.0.0/0"}},
        SelectionCase{"SameInterfaceTwiceSmallerSumCounts",
                      {row("Ethernet", "0.0.0.0/0", 50), row("Wi-Fi", "0.0.0.0/0", 20),
                       row("Ethernet", "0.0.0.0/0", 5)},
                      "Ethernet",
                      {"Ethernet 0.0.0.0/0", "Wi-Fi 0.0.0.0/0", "Ethernet 0.0.0.0/0"}},
        SelectionCase{
            "TunnelsReportedNeverChosen",
            {row("Clash", "0.0.0.0/0", 0), row("Tun", "0.0.0.0/0", 0, 0, "Mihomo Virtual Adapter"),
             row("HALVYN 2", "0.0.0.0/0", 0), row("HALVYN", "0.0.0.0/1", 0),
             row("Ethernet", "0.0.0.0/0", 100)},
            "Ethernet",
            {"Clash 0.0.0.0/0", "Tun 0.0.0.0/0", "HALVYN 2 0.0.0.0/0", "HALVYN 0.0.0.0/1",
             "Ethernet 0.0.0.0/0"}},
        SelectionCase{"DownInterfaceCountsForNothing",
                      {down(row("Ethernet", "0.0.0.0/0")), down(row("HALVYN", "0.0.0.0/1"))},
                      "",
                      {}},
        SelectionCase{
            "UnprintableDestinationSkipped", {unprintable(row("HALVYN", "0.0.0.0/0"))}, "", {}},
        SelectionCase{
            "Ipv6DefaultsReportedNeverChosen",
            {row("Ethernet", "::/0"), row("Ethernet", "::/1"), row("Ethernet", "8000::/1"),
             row("Ethernet", "128.0.0.0/1"), row("Ethernet", "0.0.0.0/00")},
            "",
            {"Ethernet ::/0", "Ethernet ::/1", "Ethernet 8000::/1", "Ethernet 128.0.0.0/1"}},
        SelectionCase{
            "UnreadableInterfaceMetricIsNoCandidate",
            {row("Ethernet", "0.0.0.0/0", 0, std::nullopt), row("Wi-Fi", "0.0.0.0/0", 90)},
            "Wi-Fi",
            {"Ethernet 0.0.0.0/0", "Wi-Fi 0.0.0.0/0"}},
        SelectionCase{"MetricSumWrapsAsUnsigned",
                      {row("Wi-Fi", "0.0.0.0/0", 10), row("Ethernet", "0.0.0.0/0", kMax, 2)},
                      "Ethernet",
                      {"Wi-Fi 0.0.0.0/0", "Ethernet 0.0.0.0/0"}},
        SelectionCase{"HighestMetricStillChosenWhenAlone",
                      {row("Ethernet", "0.0.0.0/0", kMax, 0)},
                      "Ethernet",
                      {"Ethernet 0.0.0.0/0"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RouteWords, DefaultPrefixesAndTunnelWords) {
  for (const char* prefix : {"0.0.0.0/0", "0.0.0.0/1", "128.0.0.0/1", "::/0", "::/1", "8000::/1"}) {
    EXPECT_TRUE(isDefaultRoutePrefix(prefix)) << prefix;
  }
  // The match is on the exact text. Another spelling of the same network, such as "0:0::/0", or a
  // stray space is refused.
  for (const char* prefix : {"", "0.0.0.0/00", " ::/0", "::/0 ", "8000::/2", "0:0::/0"}) {
    EXPECT_FALSE(isDefaultRoutePrefix(prefix)) << prefix;
  }
  // The words count anywhere in the text and in any letter case. "Tun Mihomo Virtual Adapter" is
  // an alias and a description joined by a space, so a word in the description is enough.
  for (const char* text : {"HALVYN", "my clash0 tun", "Tun Mihomo Virtual Adapter", "xHalvynx"}) {
    EXPECT_TRUE(isTunnelInterface(text)) << text;
  }
  for (const char* text : {"", "halvy", "Ethernet Intel(R) Ethernet", "cla sh"}) {
    EXPECT_FALSE(isTunnelInterface(text)) << text;
  }
}

TEST(RouteWords, PrefixText) {
  struct Case {
    int family;
    std::vector<std::uint8_t> address;
    std::uint8_t length;
    std::optional<std::string> text;
  };
  std::vector<std::uint8_t> v6(16, 0);
  std::vector<std::uint8_t> high = v6;
  high[0] = 0x80;
  std::vector<std::uint8_t> doc = v6;
  // Bytes 20 01 0d b8, then zeros and a final 1, print as 2001:db8::1 with the zero run shortened.
  doc[0] = 0x20, doc[1] = 0x01, doc[2] = 0x0d, doc[3] = 0xb8, doc[15] = 1;
  // A length of 255 is printed as given, with no check against the 32 bits of IPv4. Family 0 is
  // neither 4 nor 6 and yields no text.
  const std::vector<Case> cases = {
      {4, {0, 0, 0, 0}, 0, "0.0.0.0/0"},
      {4, {128, 0, 0, 0}, 1, "128.0.0.0/1"},
      {4, {192, 168, 1, 0}, 24, "192.168.1.0/24"},
      {6, v6, 0, "::/0"},
      {6, high, 1, "8000::/1"},
      {6, doc, 128, "2001:db8::1/128"},
      {4, {10, 0, 0, 1}, 255, "10.0.0.1/255"},
      {0, v6, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    // Only a pointer is passed, so each vector must hold the full address of its family: 4 bytes
    // or 16.
    EXPECT_EQ(formatRoutePrefix(c.family, c.address.data(), c.length), c.text)
        << c.text.value_or("none");
  }
}

// Members are built from top to bottom, so the launcher and inspector must stay above the handler
// that receives them, and the handler above the channel. The reader returns a copy of table when
// it is called, so a test may change table between calls.
struct RouteChannel : ::testing::Test {
  RouteTableRead table;
  SystemRouteInspector routes{[this] { return table; }};
  test::FakeLauncher launcher;
  RuntimeChannelHandler handler{{false, "/nowhere", 1}, launcher, routes};
  test::ChannelHarness channel{"halvyn/runtime", handler};
};

TEST_F(RouteChannel, AnswersTheRouteMap) {
  RouteTableRow wifi = row("Wi-Fi", "0.0.0.0/0", 10, 25, "Intel Wireless");
  RouteTableRow tun = row("HALVYN", "0.0.0.0/1", 0, 0, "HALVYN Tunnel");
  tun.hardware = false;
  // The /24 is neither a default prefix nor on HALVYN, so it is missing from the answer. HALVYN
  // has the lower sum, 0 against 35, yet Wi-Fi is chosen.
  table.rows = {wifi, tun, row("Wi-Fi", "192.168.1.0/24")};
  EXPECT_EQ(channel.call("inspectNetworkRoutes"),
            "value {\"outboundInterfaceName\": \"Wi-Fi\", \"routes\": ["
            "{\"InterfaceAlias\": \"Wi-Fi\", \"InterfaceDescription\": \"Intel Wireless\", "
            "\"DestinationPrefix\": \"0.0.0.0/0\", \"HardwareInterface\": true}, "
            "{\"InterfaceAlias\": \"HALVYN\", \"InterfaceDescription\": \"HALVYN Tunnel\", "
            "\"DestinationPrefix\": \"0.0.0.0/1\", \"HardwareInterface\": false}]}");
  // An empty table is a valid answer with an empty name and list, not an error. The extra argument
  // changes nothing.
  table.rows.clear();
  EXPECT_EQ(channel.call("inspectNetworkRoutes", "ignored"),
            "value {\"outboundInterfaceName\": \"\", \"routes\": []}");
}

TEST_F(RouteChannel, UnreadableTableIsAnErrorWithItsStatus) {
  table.status = 1168;
  // A usable row is present, so the error can only come from the status; rows read alongside a
  // failure are not reported.
  table.rows = {row("Wi-Fi", "0.0.0.0/0")};
  EXPECT_EQ(channel.call("inspectNetworkRoutes"),
            "error route-inspection-failed | Unable to inspect Windows network routes | 1168");
}

}  // namespace
}  // namespace halvyn::runner
