/*
 * Reads an IP address from text into a flag and bytes in network order. A colon anywhere sends the
 * text to the IPv6 reader, anything else to the IPv4 reader, which the IPv6 reader also calls for
 * a dotted tail. The IPv4 reader may have written some parts before it fails, so its output counts
 * only when it returns true.
 */
#include "base/codec/ip_literal.h"

#include <algorithm>

namespace halvyn {
namespace {

bool parseIpv4(std::string_view text, std::uint8_t* out) {
  int part = 0;
  std::size_t i = 0;
  while (true) {
    if (i >= text.size() || text[i] < '0' || text[i] > '9') return false;
    const std::size_t start = i;
    int value = 0;
    // Stopping after three digits keeps the value below 1000; a fourth digit then fails the test
    // for '.' or for the end of the text.
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3) {
      value = value * 10 + (text[i] - '0');
      ++i;
    }
    // "0" passes, "01" and "256" do not.
    if (value > 255 || (i - start > 1 && text[start] == '0')) return false;
    out[part++] = static_cast<std::uint8_t>(value);
    if (part == 4) return i == text.size();
    if (i >= text.size() || text[i] != '.') return false;
    ++i;
  }
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool parseIpv6(std::string_view text, std::uint8_t* out) {
  std::array<std::uint16_t, 8> groups{};
  int count = 0;
  int gap = -1;  // index in `groups` where "::" stands
  std::size_t i = 0;
  if (text.starts_with("::")) {
    gap = 0;
    i = 2;
    if (i == text.size()) {
      std::fill(out, out + 16, 0);
      return true;
    }
  } else if (text.starts_with(":")) {
    return false;
  }
  while (i < text.size()) {
    if (count == 8) return false;
    // A dotted-quad tail takes the last two groups.
    const std::size_t nextColon = text.find(':', i);
    const std::string_view piece = text.substr(
        i, nextColon == std::string_view::npos ? std::string_view::npos : nextColon - i);
    if (nextColon == std::string_view::npos && piece.find('.') != std::string_view::npos) {
      std::uint8_t v4[4];
      // The tail fills two groups, so at most six may stand before it.
      if (count > 6 || !parseIpv4(piece, v4)) return false;
      groups[count++] = static_cast<std::uint16_t>(v4[0] << 8 | v4[1]);
      groups[count++] = static_cast<std::uint16_t>(v4[2] << 8 | v4[3]);
      i = text.size();
      break;
    }
    // An empty piece means a third colon in a row, as in ":::1".
    if (piece.empty() || piece.size() > 4) return false;
    std::uint16_t value = 0;
    for (char c : piece) {
      const int h = hexValue(c);
      if (h < 0) return false;
      value = static_cast<std::uint16_t>(value << 4 | h);
    }
    groups[count++] = value;
    i += piece.size();
    if (i == text.size()) break;
    ++i;  // the ':'
    if (i < text.size() && text[i] == ':') {
      if (gap >= 0) return false;
      gap = count;
      ++i;
      if (i == text.size()) break;
    } else if (i == text.size()) {
      return false;  // a trailing single ':'
    }
  }
  if (gap < 0) {
    if (count != 8) return false;
  } else {
    // "::" has to stand for at least one group, so eight written groups beside it are refused.
    if (count > 7) return false;
    const int shift = 8 - count;
    // Moves the groups after the gap to the end, last one first because the ranges can overlap.
    // For "1::2", count is 2 and gap is 1: the 2 goes from index 1 to 7, then indexes 1 to 6
    // become zero.
    std::copy_backward(groups.begin() + gap, groups.begin() + count, groups.begin() + 8);
    std::fill(groups.begin() + gap, groups.begin() + gap + shift, 0);
  }
  for (int g = 0; g < 8; ++g) {
    out[2 * g] = static_cast<std::uint8_t>(groups[g] >> 8);
    out[2 * g + 1] = static_cast<std::uint8_t>(groups[g] & 0xFF);
  }
  return true;
}

}  // namespace

bool IpLiteral::isLoopback() const {
  if (!v6) return bytes[0] == 127;
  for (int i = 0; i < 15; ++i) {
    if (bytes[i] != 0) return false;
  }
  return bytes[15] == 1;
}

std::optional<IpLiteral> parseIpLiteral(std::string_view text) {
  IpLiteral result;
  if (text.find(':') != std::string_view::npos) {
    if (!parseIpv6(text, result.bytes.data())) return std::nullopt;
    result.v6 = true;
    return result;
  }
  if (!parseIpv4(text, result.bytes.data())) return std::nullopt;
  return result;
}

}  // namespace halvyn
