/*
 * Chooses the source addresses for direct connections. directInterfaces takes the system's list,
 * drops adapters that isDirectInterface rejects, and passes the raw addresses of the rest through
 * interfaceIPv4. The results keep the order of the source, and no state is held between calls.
 */
#include "direct_interfaces.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace halvyn::service {

// Entries must be lower case, because isDirectInterface lowers only the label it searches.
const std::array<std::string_view, 15> kVirtualAdapterWords = {
    "tun",    "wintun",     "tap",     "halvyn", "clash",     "mihomo",   "loopback", "hyper-v",
    "vmware", "virtualbox", "virtual", "docker", "tailscale", "zerotier", "npcap"};

std::string formatHardwareAddress(const std::vector<std::uint8_t>& address) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < address.size(); ++i) {
    if (i > 0) out.push_back(':');
    // High half first, and both digits are written: byte 10 becomes "0a".
    out.push_back(kHex[address[i] >> 4]);
    out.push_back(kHex[address[i] & 15]);
  }
  return out;
}

std::string formatIpv4(const Ipv4Bytes& ip) {
  return std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." +
         std::to_string(ip[3]);
}

bool isDirectInterface(int index, int mtu, std::string_view name,
                       const std::vector<std::uint8_t>& hardwareAddress, InterfaceFlags flags) {
  if (!flags.up || flags.loopback || hardwareAddress.empty()) return false;
  std::string label = std::string(name) + " " + formatHardwareAddress(hardwareAddress);
  std::transform(label.begin(), label.end(), label.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // Matching is by substring, so "Docker0" is lowered to "docker0" and rejected for containing
  // "docker".
  return std::none_of(kVirtualAdapterWords.begin(), kVirtualAdapterWords.end(),
                      [&](std::string_view word) { return label.find(word) != std::string::npos; });
}

std::optional<Ipv4Bytes> interfaceIPv4(const std::vector<std::uint8_t>& address) {
  Ipv4Bytes ip{};
  if (address.size() == 4) {
    std::copy(address.begin(), address.end(), ip.begin());
  } else if (address.size() == 16) {
    static constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (!std::equal(kMappedPrefix, kMappedPrefix + 12, address.begin())) return std::nullopt;
    std::copy(address.begin() + 12, address.end(), ip.begin());
  } else {
    return std::nullopt;
  }
  bool loopback = ip[0] == 127;
  bool multicast = ip[0] >= 224 && ip[0] <= 239;
  bool unspecified = ip == Ipv4Bytes{0, 0, 0, 0};
  bool linkLocal = ip[0] == 169 && ip[1] == 254;
  if (loopback || multicast || unspecified || linkLocal) return std::nullopt;
  return ip;
}

std::vector<DirectInterface> directInterfaces(InterfaceSource& source) {
  std::vector<DirectInterface> out;
  for (const SystemInterface& item : source.list()) {
    if (!isDirectInterface(item.index, item.mtu, item.name, item.hardwareAddress,
                           {item.up, item.loopback}) ||
        !item.addressesReadable) {
      continue;
    }
    for (const auto& address : item.addresses) {
      // One entry per usable address: an interface with two appears twice, with the same index and
      // name.
      if (auto ip = interfaceIPv4(address)) out.push_back({item.index, item.name, *ip});
    }
  }
  // A returned list therefore has at least one entry.
  if (out.empty()) throw std::runtime_error("no direct IPv4 interface found");
  return out;
}

}  // namespace halvyn::service
