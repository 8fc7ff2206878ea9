#pragma once

// The machine's physical interfaces for direct (outside the tunnel) latency, and the binding that
// makes a socket leave through one of them.
//
// This header uses the standard library only: the Windows sources include it.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvyn::service {

using Ipv4Bytes = std::array<std::uint8_t, 4>;

// One usable IPv4 address of one physical interface.
struct DirectInterface {
  int index = 0;
  std::string name;
  Ipv4Bytes ip{};
};

// An interface as the system lists it.
struct SystemInterface {
  int index = 0;
  int mtu = 0;
  std::string name;
  std::vector<std::uint8_t> hardwareAddress;
  bool up = false;
  bool loopback = false;
  bool addressesReadable = true;
  std::vector<std::vector<std::uint8_t>> addresses;  // 4 or 16 bytes each, in the system's order
};

class InterfaceSource {
 public:
  virtual ~InterfaceSource() = default;
  // The interfaces in the system's order; throws std::runtime_error when they cannot be listed.
  virtual std::vector<SystemInterface> list() = 0;
};

// getifaddrs on Linux, GetAdaptersAddresses on Windows.
std::unique_ptr<InterfaceSource> makeSystemInterfaceSource();

// The words that mark tunnel, virtual and container adapters, matched as substrings.
extern const std::array<std::string_view, 15> kVirtualAdapterWords;

struct InterfaceFlags {
  bool up = false;
  bool loopback = false;
};

// Up, not loopback, with a hardware address, and neither name nor hardware address names a
// virtual adapter word (letter case ignored).
bool isDirectInterface(int index, int mtu, std::string_view name,
                       const std::vector<std::uint8_t>& hardwareAddress, InterfaceFlags flags);

// An IPv4 address (also IPv4-mapped IPv6) that is not loopback, multicast, 0.0.0.0 or link-local.
std::optional<Ipv4Bytes> interfaceIPv4(const std::vector<std::uint8_t>& address);

// Every usable IPv4 address of every direct interface; throws "no direct IPv4 interface found".
std::vector<DirectInterface> directInterfaces(InterfaceSource& source);

std::string formatIpv4(const Ipv4Bytes& ip);
std::string formatHardwareAddress(const std::vector<std::uint8_t>& address);

// Makes the socket leave through the interface (SO_BINDTODEVICE on Linux, IP_UNICAST_IF on
// Windows); applied after the socket is created and before it is bound or connected. Returns the
// failure text, or empty on success. Implemented in dial_linux.cpp / dial_windows.cpp.
std::string bindSocketToInterface(std::intptr_t socket, const DirectInterface& iface);

// Whether listening sockets set SO_REUSEADDR: on Linux it lets a restarted service listen again
// while old connections linger in TIME_WAIT; on Windows it would let another program take over
// the port, so it stays off there.
bool listenerShouldReuseAddress();

// A new IPv4 TCP socket that started programs do not inherit (close-on-exec on Linux, not
// inheritable on Windows). Throws std::runtime_error with the system's reason.
std::intptr_t openPrivateTcpSocket();

// DER certificates of the system's trusted roots that TLS must be given explicitly (Windows);
// empty where OpenSSL's default paths already are the system's.
std::vector<std::string> systemRootCertificates();

}  // namespace halvyn::service
