#include "routes_table.h"

#include <array>

namespace halvyn::runner {

namespace {

// Our adapter's alias, matched whole.
constexpr std::string_view kOwnAdapter = "halvyn";
constexpr std::string_view kIpv4Default = "0.0.0.0/0";

}  // namespace

std::string asciiLower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return lower;
}

bool isDefaultRoutePrefix(std::string_view prefix) {
  static constexpr std::array<std::string_view, 6> kPrefixes = {
      "0.0.0.0/0", "0.0.0.0/1", "128.0.0.0/1", "::/0", "::/1", "8000::/1"};
  for (std::string_view known : kPrefixes) {
    if (prefix == known) return true;
  }
  return false;
}

bool isTunnelInterface(std::string_view text) {
  const std::string lower = asciiLower(text);
  for (std::string_view word : {"halvyn", "clash", "mihomo"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

RouteChoice selectRoutes(const std::vector<RouteTableRow>& rows) {
  RouteChoice choice;
  std::uint32_t bestMetric = 0xFFFFFFFFu;
  std::string bestLower;
  for (const RouteTableRow& row : rows) {
    // A route on a down interface, or one whose destination cannot be written, counts for nothing.
    if (!row.interfaceUp || !row.prefix) continue;
    const std::string& prefix = *row.prefix;
    const std::string lowerAlias = asciiLower(row.alias);
    if (lowerAlias == kOwnAdapter || isDefaultRoutePrefix(prefix)) {
      choice.routes.push_back({row.alias, row.description, prefix, row.hardware});
    }
    if (prefix != kIpv4Default || isTunnelInterface(row.alias + " " + row.description) ||
        !row.interfaceMetric) {
      continue;
    }
    // The sum wraps like the system's own unsigned metrics.
    const std::uint32_t metric = row.routeMetric + *row.interfaceMetric;
    // std::string compares its bytes as unsigned values, the shorter text first on a common prefix.
    const bool better =
        metric < bestMetric ||
        (metric == bestMetric && (choice.outboundInterfaceName.empty() || lowerAlias < bestLower));
    if (better) {
      bestMetric = metric;
      bestLower = lowerAlias;
      choice.outboundInterfaceName = row.alias;
    }
  }
  return choice;
}

}  // namespace halvyn::runner
