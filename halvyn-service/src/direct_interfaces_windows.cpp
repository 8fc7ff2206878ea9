// Interface listing on Windows through the IP Helper: adapters in the system's order with their
// friendly names, operational state, physical addresses and unicast addresses.

// winsock2.h must come before the other network headers.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
// clang-format on

#include <stdexcept>
#include <vector>

#include "direct_interfaces.h"
#include "runtime_state.h"

namespace halvyn::service {

namespace {

// Takes a snapshot of the network adapters from the IP Helper and copies it into plain
// SystemInterface values. The system fills one byte buffer with a linked list of adapters, each
// heading its own list of unicast addresses, so both lists are walked while the buffer lives and
// nothing returned points into it. The factory at the end hands the class out as an
// InterfaceSource. No state is kept between calls.
class WindowsInterfaceSource final : public InterfaceSource {
 public:
  std::vector<SystemInterface> list() override {
    ULONG size = 16 * 1024;
    std::vector<unsigned char> buffer;
    ULONG result = ERROR_BUFFER_OVERFLOW;
    // On overflow the call writes the size it needs into size, and the next round resizes to that.
    // Adapters can appear between two calls, hence up to four rounds; a fourth overflow leaves the
    // loop and is thrown below.
    for (int attempt = 0; attempt < 4 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
      buffer.resize(size);
      result = GetAdaptersAddresses(
          AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
          nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
    }
    if (result == ERROR_NO_DATA) return {};
    if (result != NO_ERROR) {
      throw std::runtime_error("GetAdaptersAddresses failed: error " + std::to_string(result));
    }
    std::vector<SystemInterface> out;
    for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter != nullptr;
         adapter = adapter->Next) {
      SystemInterface item;
      // IfIndex is 0 on an adapter without IPv4, and the IPv6 index then stands in.
      item.index =
          static_cast<int>(adapter->IfIndex != 0 ? adapter->IfIndex : adapter->Ipv6IfIndex);
      item.mtu = static_cast<int>(adapter->Mtu);
      if (adapter->FriendlyName != nullptr) {
        // wchar_t is 16 bits wide on Windows, so copying unit for unit keeps surrogate pairs
        // intact.
        std::wstring name(adapter->FriendlyName);
        item.name = utf16ToUtf8(std::u16string(name.begin(), name.end()));
      }
      item.hardwareAddress.assign(adapter->PhysicalAddress,
                                  adapter->PhysicalAddress + adapter->PhysicalAddressLength);
      item.up = adapter->OperStatus == IfOperStatusUp;
      item.loopback = adapter->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
      for (auto* unicast = adapter->FirstUnicastAddress; unicast != nullptr;
           unicast = unicast->Next) {
        const SOCKADDR* address = unicast->Address.lpSockaddr;
        if (address == nullptr) continue;
        if (address->sa_family == AF_INET) {
          auto* in = reinterpret_cast<const sockaddr_in*>(address);
          // The bytes are already in network order and are stored as they lie, 4 here and 16 for
          // IPv6.
          auto* bytes = reinterpret_cast<const std::uint8_t*>(&in->sin_addr);
          item.addresses.emplace_back(bytes, bytes + 4);
        } else if (address->sa_family == AF_INET6) {
          auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
          auto* bytes = reinterpret_cast<const std::uint8_t*>(&in6->sin6_addr);
          item.addresses.emplace_back(bytes, bytes + 16);
        }
      }
      out.push_back(std::move(item));
    }
    return out;
  }
};

}  // namespace

std::unique_ptr<InterfaceSource> makeSystemInterfaceSource() {
  return std::make_unique<WindowsInterfaceSource>();
}

}  // namespace halvyn::service
