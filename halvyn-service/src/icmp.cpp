/*
 * Measures the round trip to an IPv4 target from a chosen interface and holds the packet code this
 * needs. pingDirect picks the way: a raw socket bound to the interface where one opens, else the
 * system's own echo call, provided the route to the target uses that interface. A timed TCP
 * connect stands in for targets on this machine that are routed elsewhere, and where the system
 * echo is refused and a port is given. The system echo and the connect return the same reply
 * record, read by parseIcmpEchoReply, while the raw path builds and matches ICMP packets itself.
 * Successful times are at least 1 ms.
 */
#include "icmp.h"

#include <openssl/rand.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>

namespace halvyn::service {

namespace {

// Applies where a limit has no deadline; deadlineTimeout also returns it for a deadline already
// past.
constexpr auto kDefaultPingTimeout = std::chrono::seconds(3);

// The caller must make sure that at + 3 is inside the vector. Bytes 2C 01 00 00 give 0x012C = 300.
// The casts come before the shifts so that a high top byte does not reach the sign bit of an int.
std::uint32_t readLittleEndian32(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return static_cast<std::uint32_t>(bytes[at]) | (static_cast<std::uint32_t>(bytes[at + 1]) << 8) |
         (static_cast<std::uint32_t>(bytes[at + 2]) << 16) |
         (static_cast<std::uint32_t>(bytes[at + 3]) << 24);
}

// Rounds to the nearest millisecond but not below 1, because callers take 0 as no result: 1.5 ms
// becomes 2, and 0.2 ms becomes 1.
std::int64_t roundedMilliseconds(std::chrono::steady_clock::duration elapsed) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  return std::max<std::int64_t>(1, (ns + 500000) / 1000000);
}

// The TCP connect that stands in for the echo (IcmpSystem::connectEcho), within the limit.
asio::awaitable<PingOutcome> pingByConnect(std::shared_ptr<Limit> limit,
                                           std::shared_ptr<IcmpSystem> system,
                                           const DirectInterface* iface, Ipv4Bytes target,
                                           int port) {
  if (port < 1 || port > 65535) {
    co_return PingOutcome{0, "TCP connect requires the node's port", true};
  }
  auto executor = co_await asio::this_coro::executor;
  auto timeoutMs = std::chrono::duration_cast<std::chrono::milliseconds>(deadlineTimeout(*limit));
  // The conversion to milliseconds cuts off fractions, so 0.4 ms left would turn into a wait of 0;
  // it is raised to 1.
  auto waitMs = static_cast<std::uint32_t>(std::max<std::int64_t>(1, timeoutMs.count()));
  // The lambda carries its own copy of the interface, so it does not depend on the caller's
  // pointer. A null iface stays null and names no interface for the connect.
  std::optional<DirectInterface> from;
  if (iface != nullptr) from = *iface;
  auto connect = [system, from, target, port, waitMs] {
    return system->connectEcho(from ? &*from : nullptr, target, static_cast<std::uint16_t>(port),
                               waitMs);
  };
  auto pending = asyncBlocking<SystemEchoResult>(executor, connect);
  SystemEchoResult result = co_await std::move(pending);
  // The limit is looked at first, so a cancelled measurement reports the limit's error even if the
  // connect has succeeded meanwhile.
  if (limit->ended()) co_return PingOutcome{0, limit->error(), true};
  if (!result.opened) co_return PingOutcome{0, result.error, true};
  if (!result.replied) co_return PingOutcome{0, "TCP connect failed: " + result.error, true};
  EchoReplyReading reading = parseIcmpEchoReply(result.reply, target);
  co_return PingOutcome{reading.milliseconds, reading.error, true};
}

}  // namespace

// The Internet checksum: big-endian 16-bit words are summed, carries are folded back in and the
// result is inverted. The bytes 08 00 00 00 00 01 00 01 sum to 0x0802 and give 0xF7FD. An odd last
// byte counts as the high half of a word.
std::uint16_t internetChecksum(const std::uint8_t* data, std::size_t size) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < size; i += 2) sum += (data[i] << 8) | data[i + 1];
  if (size % 2 == 1) sum += data[size - 1] << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum & 0xFFFF);
}

std::vector<std::uint8_t> buildEchoRequest(std::uint16_t identifier, std::uint16_t sequence,
                                           const std::vector<std::uint8_t>& data) {
  // Type 8, code 0 is an echo request. The two checksum bytes must be zero while the sum is taken
  // and are filled in afterwards, high byte first like the other fields.
  std::vector<std::uint8_t> packet = {8,
                                      0,
                                      0,
                                      0,
                                      static_cast<std::uint8_t>(identifier >> 8),
                                      static_cast<std::uint8_t>(identifier & 0xFF),
                                      static_cast<std::uint8_t>(sequence >> 8),
                                      static_cast<std::uint8_t>(sequence & 0xFF)};
  packet.insert(packet.end(), data.begin(), data.end());
  std::uint16_t checksum = internetChecksum(packet.data(), packet.size());
  packet[2] = static_cast<std::uint8_t>(checksum >> 8);
  packet[3] = static_cast<std::uint8_t>(checksum & 0xFF);
  return packet;
}

// A raw socket also receives ICMP traffic meant for others, so sender, type, identifier, sequence
// and the whole payload must agree before a datagram counts as the answer.
bool isMatchingEchoReply(const std::vector<std::uint8_t>& datagram, const Ipv4Bytes& from,
                         const Ipv4Bytes& target, std::uint16_t identifier, std::uint16_t sequence,
                         const EchoData& data) {
  if (from != target) return false;
  std::size_t start = 0;
  // Raw IPv4 sockets deliver the IP header first; an ICMP message never starts with 0x4_.
  if (!datagram.empty() && (datagram[0] >> 4) == 4) {
    // The low half of the first byte is the header length in 4-byte words: 0x45 gives 5 * 4 = 20.
    // Less than 20 is malformed, and more than the datagram holds would put the ICMP part past its
    // end.
    start = static_cast<std::size_t>(datagram[0] & 0x0F) * 4;
    if (start < 20 || start > datagram.size()) return false;
  }
  // The checks above keep start within the size, so the unsigned subtraction cannot wrap. An empty
  // datagram fails here.
  if (datagram.size() - start < 8) return false;
  const std::uint8_t* icmp = datagram.data() + start;
  std::size_t size = datagram.size() - start;
  if (icmp[0] != 0 || icmp[1] != 0) return false;
  if (((icmp[4] << 8) | icmp[5]) != identifier || ((icmp[6] << 8) | icmp[7]) != sequence) {
    return false;
  }
  // The lengths are compared first, which keeps std::equal from reading past the end of a shorter
  // payload.
  return size - 8 == data.size() && std::equal(data.begin(), data.end(), icmp + 8);
}

// The record holds the address in bytes 0 to 3, the status in 4 to 7 and the round trip in 8 to
// 11, both numbers little-endian, so at least 12 bytes are needed. A round trip of 0 is reported
// as 1, since 0 means failure to callers.
EchoReplyReading parseIcmpEchoReply(const std::vector<std::uint8_t>& reply,
                                    const Ipv4Bytes& target) {
  if (reply.size() <= 11 || !std::equal(target.begin(), target.end(), reply.begin())) {
    return {0, "invalid ICMP echo reply address"};
  }
  std::uint32_t status = readLittleEndian32(reply, 4);
  if (status != 0) return {0, "ICMP echo status " + std::to_string(status)};
  std::uint32_t roundTrip = readLittleEndian32(reply, 8);
  if (roundTrip > kMaxEchoRoundTripMs) return {0, "invalid ICMP echo RTT"};
  return {std::max<std::int64_t>(1, roundTrip), {}};
}

// Writes the layout that parseIcmpEchoReply reads: a round trip of 300 is stored as 2C 01 00 00
// from byte 8. Bytes past the twelfth stay zero.
std::vector<std::uint8_t> makeEchoReplyRecord(const Ipv4Bytes& address, std::uint32_t status,
                                              std::uint32_t roundTripMs) {
  std::vector<std::uint8_t> record(kSystemEchoReplySize, 0);
  std::copy(address.begin(), address.end(), record.begin());
  for (int i = 0; i < 4; ++i) {
    record[4 + i] = static_cast<std::uint8_t>(status >> (8 * i));
    record[8 + i] = static_cast<std::uint8_t>(roundTripMs >> (8 * i));
  }
  return record;
}

// A v4-mapped IPv6 address yields the IPv4 address inside it; any other IPv6 address yields
// nothing.
std::optional<Ipv4Bytes> asIpv4(const asio::ip::address& address) {
  if (address.is_v4()) return address.to_v4().to_bytes();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_bytes();
  }
  return std::nullopt;
}

// A deadline already past gives the 3 s default and not zero, so this is no test for expiry;
// callers look at limit->ended() for that.
std::chrono::nanoseconds deadlineTimeout(const Limit& limit) {
  if (limit.deadline()) {
    auto left = *limit.deadline() - Limit::Clock::now();
    if (left > Limit::Clock::duration::zero()) {
      return std::chrono::duration_cast<std::chrono::nanoseconds>(left);
    }
  }
  return kDefaultPingTimeout;
}

// False also when the system names no interface for the target, so an unknown route counts as a
// mismatch.
bool icmpRouteMatches(IcmpSystem& system, const Ipv4Bytes& target, int interfaceIndex) {
  if (interfaceIndex < 1) return false;
  std::optional<int> best = system.bestInterface(target);
  return best && *best == interfaceIndex;
}

asio::awaitable<PingOutcome> pingBoundPacket(std::shared_ptr<Limit> limit,
                                             asio::ip::icmp::socket socket, Ipv4Bytes target) {
  auto executor = co_await asio::this_coro::executor;
  auto deadline = limit->deadline().value_or(Limit::Clock::now() + kDefaultPingTimeout);
  // The socket's own deadline; ending the limit (deadline or cancel) closes the socket, which is
  // what ends a pending read.
  auto socketLimit = Limit::create(executor, deadline, limit);
  // The hook refers to the socket, a parameter that lives as long as this coroutine, and is gone
  // before it.
  ScopedHook closer(socketLimit, [&socket] {
    boost::system::error_code ignored;
    socket.close(ignored);
  });
  // Names the most telling cause first: the caller's limit, then this ping's own deadline, then
  // the socket error, which after a close would just say that the operation was aborted.
  auto failure = [&](const boost::system::error_code& error, const char* operation) {
    if (limit->ended()) return PingOutcome{0, limit->error()};
    if (socketLimit->ended()) {
      return PingOutcome{0,
                         std::string(operation) + " ip4 " + formatIpv4(target) + ": i/o timeout"};
    }
    return PingOutcome{
        0, std::string(operation) + " ip4 " + formatIpv4(target) + ": " + error.message()};
  };

  EchoData data{};
  if (RAND_bytes(data.data(), static_cast<int>(data.size())) != 1) {
    co_return PingOutcome{0, "random source unavailable"};
  }
  // The identifier comes from the random payload, so pings running side by side can tell their
  // replies apart.
  auto identifier = static_cast<std::uint16_t>((data[0] << 8) | data[1]);
  constexpr std::uint16_t kSequence = 1;
  std::vector<std::uint8_t> request =
      buildEchoRequest(identifier, kSequence, std::vector<std::uint8_t>(data.begin(), data.end()));
  asio::ip::icmp::endpoint destination(asio::ip::address_v4(target), 0);

  boost::system::error_code error;
  auto started = Limit::Clock::now();
  co_await socket.async_send_to(asio::buffer(request), destination,
                                asio::redirect_error(asio::use_awaitable, error));
  // The limit may close the socket just as the send succeeds, so a missing error alone is not
  // enough to go on to the read.
  if (error || !socket.is_open()) co_return failure(error, "write");

  std::vector<std::uint8_t> buffer(1500);
  // Datagrams that do not match are skipped without restarting the clock. Without a match, the
  // loop ends when a receive fails, as it does once the deadline closes the socket.
  while (true) {
    asio::ip::icmp::endpoint sender;
    std::size_t size = co_await socket.async_receive_from(
        asio::buffer(buffer), sender, asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return failure(error, "read");
    std::vector<std::uint8_t> datagram(buffer.begin(), buffer.begin() + size);
    auto from = asIpv4(sender.address());
    if (from && isMatchingEchoReply(datagram, *from, target, identifier, kSequence, data)) break;
  }
  if (limit->ended()) co_return PingOutcome{0, limit->error()};
  co_return PingOutcome{roundedMilliseconds(Limit::Clock::now() - started), {}};
}

// Tries the ways in a fixed order and checks its preconditions before any of them: a live limit,
// an IPv4 target, a source address that is not all zero and an interface index of at least 1.
asio::awaitable<PingOutcome> pingDirect(std::shared_ptr<Limit> limit,
                                        std::shared_ptr<IcmpSystem> system, DirectInterface iface,
                                        asio::ip::address target, int port) {
  if (limit->ended()) co_return PingOutcome{0, limit->error()};
  std::optional<Ipv4Bytes> destination = asIpv4(target);
  if (!destination || iface.ip == Ipv4Bytes{0, 0, 0, 0}) {
    co_return PingOutcome{0, "ICMP requires an explicit IPv4 source and destination"};
  }
  if (iface.index < 1) co_return PingOutcome{0, "ICMP requires a physical interface index"};

  auto executor = co_await asio::this_coro::executor;
  // A target on this machine is reached through the loopback, not through a physical
  // interface: where the chosen interface is not the one it is routed through, no echo from that
  // interface can reach it.
  if (system->isLocalTarget(*destination) &&
      !icmpRouteMatches(*system, *destination, iface.index)) {
    // No interface is passed, since the target is not reached through the chosen one. With port 0
    // this ends in the error about the missing port.
    auto connecting = pingByConnect(limit, system, nullptr, *destination, port);
    PingOutcome outcome = co_await std::move(connecting);
    co_return outcome;
  }
  std::string rawError;
  std::intptr_t raw = system->openRawSocket(iface, rawError);
  if (raw >= 0) {
    asio::ip::icmp::socket socket(executor);
    boost::system::error_code error;
    // Once assigned, the handle belongs to the socket object, which moves into pingBoundPacket and
    // is closed with it.
    socket.assign(asio::ip::icmp::v4(),
                  static_cast<asio::ip::icmp::socket::native_handle_type>(raw), error);
    if (error) co_return PingOutcome{0, "listen ip4:icmp: " + error.message()};
    auto ping = pingBoundPacket(limit, std::move(socket), *destination);
    PingOutcome outcome = co_await std::move(ping);
    co_return outcome;
  }

  // sendEcho is given a source address but no interface index, so the echo counts for this
  // interface just when the system routes the target through it.
  if (!icmpRouteMatches(*system, *destination, iface.index)) {
    co_return PingOutcome{
        0, "physical ICMP binding unavailable and default route is not the selected interface"};
  }
  auto timeoutMs = std::chrono::duration_cast<std::chrono::milliseconds>(deadlineTimeout(*limit));
  auto waitMs = static_cast<std::uint32_t>(std::max<std::int64_t>(1, timeoutMs.count()));
  Ipv4Bytes source = iface.ip;
  Ipv4Bytes to = *destination;
  auto echo = [system, source, to, waitMs] {
    return system->sendEcho(source, to, kSystemEchoPayload, waitMs);
  };
  auto pending = asyncBlocking<SystemEchoResult>(executor, echo);
  SystemEchoResult result = co_await std::move(pending);
  if (limit->ended()) co_return PingOutcome{0, limit->error()};
  // The interface is passed this time, so the connect is tied to the one being measured. With port
  // 0 the refusal is reported by the next check.
  if (!result.opened && result.refused && port > 0) {
    auto connecting = pingByConnect(limit, system, &iface, *destination, port);
    PingOutcome outcome = co_await std::move(connecting);
    co_return outcome;
  }
  // Without a handle nothing was sent: the system's own text, not an echo failure.
  if (!result.opened) co_return PingOutcome{0, result.error};
  if (!result.replied) co_return PingOutcome{0, "ICMP echo failed: " + result.error};
  // The route is compared again because it can change while the echo is under way, and the time
  // would then belong to another interface.
  if (!icmpRouteMatches(*system, *destination, iface.index)) {
    co_return PingOutcome{0, "ICMP route changed during measurement"};
  }
  EchoReplyReading reading = parseIcmpEchoReply(result.reply, *destination);
  co_return PingOutcome{reading.milliseconds, reading.error};
}

}  // namespace halvyn::service
