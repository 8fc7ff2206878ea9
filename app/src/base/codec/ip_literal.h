#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace halvyn {

// An IP address read from its text form. IPv4 is dotted-quad with four decimal parts of 0 to
// 255 and no leading zeros; IPv6 is RFC 4291 text (one "::" at most, an optional dotted-quad
// tail), without brackets, prefix or zone suffix. Anything else is no literal, so the same text
// is never an address to one caller and a host name to another.
struct IpLiteral {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 uses the first four

  bool isLoopback() const;
};

std::optional<IpLiteral> parseIpLiteral(std::string_view text);

}  // namespace halvyn
