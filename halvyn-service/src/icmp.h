#pragma once

// One ICMP echo to one IPv4 address from one chosen interface. A raw socket bound to the interface
// is preferred; without the right to open one, the system's echo function is used, and its answer
// only counts while the system's best route to the target leaves through that same interface, so
// that a tunnel's default route never yields a direct number.

// clang-format off
#include <utility>  // Boost 1.74's awaitable.hpp uses std::exchange without including it
// clang-format on

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/icmp.hpp>
#include <chrono>
#include <memory>

#include "icmp_system.h"
#include "limit.h"

namespace halvyn::service {

struct PingOutcome {
  std::int64_t milliseconds = 0;  // above 0 on success
  std::string error;
  bool byConnect = false;  // measured as a TCP connect to the node's port (see IcmpSystem)
};

// `port` is the node's port: it only matters where the system measures a TCP connect in place of
// the echo (a target on this machine, or no ICMP for this process); 0 leaves that out.
asio::awaitable<PingOutcome> pingDirect(std::shared_ptr<Limit> limit,
                                        std::shared_ptr<IcmpSystem> system, DirectInterface iface,
                                        asio::ip::address target, int port = 0);

// Sends the echo on an open raw socket and waits for its reply until the limit's deadline (or 3 s).
asio::awaitable<PingOutcome> pingBoundPacket(std::shared_ptr<Limit> limit,
                                             asio::ip::icmp::socket socket, Ipv4Bytes target);

bool icmpRouteMatches(IcmpSystem& system, const Ipv4Bytes& target, int interfaceIndex);

// Time left until the limit's deadline when there is one and it is positive, else 3 seconds.
std::chrono::nanoseconds deadlineTimeout(const Limit& limit);

// IPv4 bytes of an address (an IPv4-mapped IPv6 address counts), or none.
std::optional<Ipv4Bytes> asIpv4(const asio::ip::address& address);

}  // namespace halvyn::service
