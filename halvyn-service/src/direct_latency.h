#pragma once

// Direct latency: how far a host is over the physical network, even while the tunnel holds the
// default route. Each physical interface (at most 8) resolves the host through DNS over HTTPS on
// sockets bound to that interface (2 resolvers, 2.5 s), then sends one ICMP echo from it.

// clang-format off
#include <utility>  // Boost 1.74's awaitable.hpp uses std::exchange without including it
// clang-format on

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "direct_interfaces.h"
#include "icmp.h"
#include "icmp_system.h"
#include "limit.h"

namespace halvyn::service {

inline constexpr std::size_t kMaxDirectInterfaces = 8;
inline constexpr std::size_t kMaxDirectAddresses = 8;
inline constexpr auto kDirectDnsTimeout = std::chrono::milliseconds(2500);

struct DirectDnsServer {
  std::string ipv4;  // literal address dialled from an IPv4 interface
  std::string ipv6;  // literal address dialled from an IPv6 interface
  std::string host;  // service host name: TLS server name and URL host; never looked up
  std::string path;  // JSON API path
  std::uint16_t port = 443;
};

// The two public JSON DNS-over-HTTPS services, in the order they are asked.
std::vector<DirectDnsServer> defaultDirectDnsServers();

// A TLS client context made by its first user and shared by every copy of the environment.
// Loading the system's trusted roots costs more than a whole measurement of an address, and only
// a host name (asked of the resolvers) needs them.
class LazyTlsContext {
 public:
  explicit LazyTlsContext(std::function<std::shared_ptr<asio::ssl::context>()> make)
      : _make(std::move(make)) {}
  std::shared_ptr<asio::ssl::context> get();
  bool made() const;

 private:
  mutable std::mutex _mutex;
  std::function<std::shared_ptr<asio::ssl::context>()> _make;
  std::shared_ptr<asio::ssl::context> _context;
};

struct DirectLatencyEnvironment {
  std::shared_ptr<InterfaceSource> interfaces;
  std::shared_ptr<IcmpSystem> icmp;
  std::vector<DirectDnsServer> resolvers = defaultDirectDnsServers();
  std::shared_ptr<asio::ssl::context> tls;  // verifies the resolvers' certificates
  std::shared_ptr<LazyTlsContext> lazyTls;  // where `tls` is empty: made when first needed
  // Binds a socket to an interface before it connects (bindSocketToInterface).
  std::function<std::string(std::intptr_t, const DirectInterface&)> bindToInterface =
      bindSocketToInterface;
};

// The system's interfaces, ICMP and trusted roots (loaded by the first host name to resolve).
DirectLatencyEnvironment systemDirectLatencyEnvironment();

// A TLS client context that trusts the system's roots.
std::shared_ptr<asio::ssl::context> systemTlsContext();

struct LatencyOutcome {
  std::int64_t milliseconds = 0;  // above 0 on success
  std::string error;
  bool byConnect = false;  // the answer is a TCP connect's time in place of an echo (pingDirect)
};

// The port plays no part in an ICMP measurement: it keys the front's rate limit, and it is the
// port a TCP connect goes to where one stands in for the echo (0: no such stand-in). Ending
// `parent` ends the measurement early.
asio::awaitable<LatencyOutcome> measureDirectLatency(DirectLatencyEnvironment environment,
                                                     std::string host,
                                                     std::chrono::milliseconds timeout,
                                                     std::shared_ptr<Limit> parent = nullptr,
                                                     int port = 0);

struct ResolveOutcome {
  std::vector<asio::ip::address> addresses;
  std::string error;
};

asio::awaitable<ResolveOutcome> resolveDirectLatency(DirectLatencyEnvironment environment,
                                                     std::shared_ptr<Limit> limit,
                                                     DirectInterface iface, std::string host);

asio::awaitable<ResolveOutcome> queryDirectDNS(DirectLatencyEnvironment environment,
                                               std::shared_ptr<Limit> limit, DirectInterface iface,
                                               std::string host, DirectDnsServer server);

// Reads a JSON DNS answer: up to 8 usable A (or AAAA) addresses, or the reason there are none.
ResolveOutcome parseDirectDNS(std::string_view body, bool ipv6Wanted);

// The query component escaping of URLs: unreserved characters stay, a space becomes "+".
std::string queryEscape(std::string_view text);

}  // namespace halvyn::service
