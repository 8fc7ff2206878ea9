#pragma once

// The system's forward table reduced to what the app asks of it: which routes hold the default
// and split-default prefixes (or sit on our own adapter), and which physical interface carries
// the IPv4 default route. Plain records and functions, free of Qt, shared by the Windows and
// Linux table readers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvyn::runner {

// One row of the forward table with its interface already looked up. Texts are UTF-8.
struct RouteTableRow {
  bool interfaceUp = false;  // the interface row was read and its operational status is up
  std::string alias;
  std::string description;
  bool hardware = false;
  std::optional<std::string> prefix;  // none: not IPv4 or IPv6, or not printable
  std::uint32_t routeMetric = 0;
  std::optional<std::uint32_t> interfaceMetric;  // the IPv4 interface metric, none if unreadable
};

// The whole table, or the system error number of a failed read (then no rows).
struct RouteTableRead {
  std::uint32_t status = 0;
  std::vector<RouteTableRow> rows;
};

struct ReportedRoute {
  std::string alias;
  std::string description;
  std::string prefix;
  bool hardware = false;

  friend bool operator==(const ReportedRoute&, const ReportedRoute&) = default;
};

struct RouteChoice {
  std::string outboundInterfaceName;  // empty when no interface qualifies
  std::vector<ReportedRoute> routes;  // in table order
};

// "0.0.0.0/0", "0.0.0.0/1", "128.0.0.0/1", "::/0", "::/1" or "8000::/1", exactly.
bool isDefaultRoutePrefix(std::string_view prefix);
// True when the text names a tunnel (ours or a competing proxy's), whatever its case.
bool isTunnelInterface(std::string_view text);
std::string asciiLower(std::string_view text);

// Reports the routes on our adapter and on the default prefixes, and picks the outbound
// interface: the lowest route + interface metric among the IPv4 default routes outside tunnels,
// ties going to the alias that sorts first.
RouteChoice selectRoutes(const std::vector<RouteTableRow>& rows);

// "address/length" for a 4-byte (family 4) or 16-byte (family 6) address in the system's own
// text form; none for any other family or an address it cannot print.
std::optional<std::string> formatRoutePrefix(int family, const std::uint8_t* address,
                                             std::uint8_t length);

// Reads the system's forward table (IPv4 and IPv6 together). Implemented per platform.
RouteTableRead readRouteTable();

}  // namespace halvyn::runner
