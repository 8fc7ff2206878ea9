#pragma once

// The system side of an ICMP echo: raw sockets bound to an interface, the best-route query and the
// system's echo function, plus the packet formats both sides share.
//
// This header uses the standard library only: the Windows sources include it.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "direct_interfaces.h"

namespace halvyn::service {

inline constexpr std::string_view kSystemEchoPayload = "HALVYN ICMP latency";
inline constexpr std::size_t kSystemEchoReplySize = 147;
inline constexpr std::int64_t kMaxEchoRoundTripMs = 10000;

using EchoData = std::array<std::uint8_t, 16>;

struct SystemEchoResult {
  bool opened = true;               // false: no echo handle could be had; `error` says why
  bool refused = false;             // with `opened` false: this process may not send ICMP at all
  bool replied = false;             // the echo function reported at least one reply
  std::string error;                // the system's text when it did not
  std::vector<std::uint8_t> reply;  // the reply record: address, status, round trip, ...
};

class IcmpSystem {
 public:
  virtual ~IcmpSystem() = default;
  // A raw ICMP socket with the interface binding, bound to the interface's address. Returns the
  // native handle, or -1 with `error` set when the process may not open one.
  virtual std::intptr_t openRawSocket(const DirectInterface& iface, std::string& error) = 0;
  // The index of the interface the system's best route to `target` leaves through.
  virtual std::optional<int> bestInterface(const Ipv4Bytes& target) = 0;
  // The system's echo function; blocks for at most `timeoutMs`. Called from a worker thread.
  virtual SystemEchoResult sendEcho(const Ipv4Bytes& source, const Ipv4Bytes& target,
                                    std::string_view payload, std::uint32_t timeoutMs) = 0;

  // Where a system cannot echo a target, the round trip of a TCP connect to the node's port
  // stands in for the echo: for a target on this machine itself measured from a physical
  // interface (no echo bound to that interface reaches it, and no tunnel can take its traffic),
  // and where the process may not send ICMP at all. Windows always echoes, so both are off there.
  //
  // Whether the system routes `target` to this machine itself.
  virtual bool isLocalTarget(const Ipv4Bytes& target) {
    (void)target;
    return false;
  }
  // Connects to `port` on `target`, from `iface` (bound to it) unless it is null, and closes the
  // connection again; blocks for at most `timeoutMs`. `replied` only when the connection was
  // accepted, with a reply record as the echo function writes it. Called from a worker thread.
  virtual SystemEchoResult connectEcho(const DirectInterface* iface, const Ipv4Bytes& target,
                                       std::uint16_t port, std::uint32_t timeoutMs) {
    (void)iface, (void)target, (void)port, (void)timeoutMs;
    SystemEchoResult result;
    result.opened = false;
    result.error = "TCP connect measurement unavailable";
    return result;
  }
};

// icmp_linux.cpp / icmp_windows.cpp.
std::unique_ptr<IcmpSystem> makeSystemIcmp();

// RFC 1071 checksum.
std::uint16_t internetChecksum(const std::uint8_t* data, std::size_t size);

// Echo request (type 8, code 0) with its checksum: 8 header bytes and the data.
std::vector<std::uint8_t> buildEchoRequest(std::uint16_t identifier, std::uint16_t sequence,
                                           const std::vector<std::uint8_t>& data);

// Whether a datagram read from a raw socket (with or without its IPv4 header) is the echo reply
// to our request: from the target, type 0 code 0, same identifier, sequence and data.
bool isMatchingEchoReply(const std::vector<std::uint8_t>& datagram, const Ipv4Bytes& from,
                         const Ipv4Bytes& target, std::uint16_t identifier, std::uint16_t sequence,
                         const EchoData& data);

// The reply record of the system echo function: replying address (network order), then status
// and round-trip time in milliseconds (32-bit, little-endian as the system writes them).
struct EchoReplyReading {
  std::int64_t milliseconds = 0;
  std::string error;
};
EchoReplyReading parseIcmpEchoReply(const std::vector<std::uint8_t>& reply,
                                    const Ipv4Bytes& target);

// Builds a reply record as parseIcmpEchoReply reads it (for systems without one of their own).
std::vector<std::uint8_t> makeEchoReplyRecord(const Ipv4Bytes& address, std::uint32_t status,
                                              std::uint32_t roundTripMs);

}  // namespace halvyn::service
