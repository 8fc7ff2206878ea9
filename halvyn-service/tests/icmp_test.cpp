/*
 * Checks one ping from a chosen interface, from the bytes of a packet up to the choice of method.
 * The first tests cover the pure functions that read reply records, build requests and match
 * replies. The next ones drive pingDirect through a fake system whose routes, echoes and connects
 * are scripted and recorded, which shows when it uses the echo function, when a TCP connect stands
 * in and when it refuses. The last ones use real sockets and are skipped where the user may not
 * open them.
 */
#include "icmp.h"

#include <gtest/gtest.h>
#include <linux/icmp.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <string>
#include <vector>

#include "support/fake_icmp.h"
#include "support/service_test_support.h"

namespace halvyn::service {
namespace {

using test::FakeIcmpSystem;
using test::runAwaitable;
using Bytes = std::vector<std::uint8_t>;

const Ipv4Bytes kTarget{203, 0, 113, 7};
// Index 2 is what the scripted routes below are compared with: a route through 2 belongs to this
// interface, one through 7 or 1 does not.
const DirectInterface kEthernet{2, "Ethernet", {192, 168, 1, 20}};

// Runs pingDirect inside a coroutine that holds the arguments by value until the ping has ended. A
// port of 0, the default, means that the node's port is not known, which rules out the TCP
// connect.
asio::awaitable<PingOutcome> pingWithin(std::shared_ptr<IcmpSystem> system, DirectInterface iface,
                                        asio::ip::address target, std::chrono::milliseconds timeout,
                                        bool cancelFirst, int port = 0) {
  auto executor = co_await asio::this_coro::executor;
  auto limit = Limit::withTimeout(executor, timeout);
  // Cancelled before the ping starts, so the ping must look at the limit first and not only while
  // it waits.
  if (cancelFirst) limit->cancel();
  auto ping = pingDirect(limit, system, iface, target, port);
  PingOutcome outcome = co_await std::move(ping);
  co_return outcome;
}

TEST(IcmpEchoReply, ReadsTheSystemReplyRecord) {
  struct Case {
    std::string name;
    Bytes reply;
    std::int64_t milliseconds;
    std::string error;
  };
  // These two records lie on either side of the shortest readable length: 11 bytes are refused, 12
  // are enough.
  Bytes shortRecord = makeEchoReplyRecord(kTarget, 0, 5);
  shortRecord.resize(11);
  Bytes minimal = makeEchoReplyRecord(kTarget, 0, 5);
  minimal.resize(12);
  // A time of 0 is raised to 1, which keeps 0 free to mean that nothing was measured. The upper
  // end is inclusive: 10000 is kept and 10001 refused. A record too short to read gets the same
  // error as one from another host.
  const std::vector<Case> cases = {
      {"Normal", makeEchoReplyRecord(kTarget, 0, 25), 25, ""},
      {"ZeroCountsAsOne", makeEchoReplyRecord(kTarget, 0, 0), 1, ""},
      {"TwelveBytesAreEnough", minimal, 5, ""},
      {"AtTheCeiling", makeEchoReplyRecord(kTarget, 0, 10000), 10000, ""},
      {"PastTheCeiling", makeEchoReplyRecord(kTarget, 0, 10001), 0, "invalid ICMP echo RTT"},
      {"Status", makeEchoReplyRecord(kTarget, 11010, 3), 0, "ICMP echo status 11010"},
      {"OtherHost", makeEchoReplyRecord({203, 0, 113, 8}, 0, 3), 0,
       "invalid ICMP echo reply address"},
      {"TooShort", shortRecord, 0, "invalid ICMP echo reply address"},
  };
  for (const Case& c : cases) {
    EchoReplyReading reading = parseIcmpEchoReply(c.reply, kTarget);
    EXPECT_EQ(reading.milliseconds, c.milliseconds) << c.name;
    EXPECT_EQ(reading.error, c.error) << c.name;
  }
}

TEST(IcmpEchoRequest, CarriesItsChecksum) {
  // The sum by hand: 0x0800 + 0x1234 + 0x0001 = 0x1A35, and its complement is 0xE5CA, stored high
  // byte first.
  EXPECT_EQ(buildEchoRequest(0x1234, 1, {}), (Bytes{8, 0, 0xE5, 0xCA, 0x12, 0x34, 0, 1}));
  Bytes data(16);
  // Varied bytes whose 16-bit words add up to more than 0xFFFF, so the carries have to be folded
  // back in as well.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 37 + 1);
  Bytes packet = buildEchoRequest(0xBEEF, 1, data);
  // Eight header bytes and sixteen of data.
  EXPECT_EQ(packet.size(), 24u);
  EXPECT_EQ(internetChecksum(packet.data(), packet.size()), 0);  // a correct sum checks to zero
}

// Starts from one good reply and spoils a single property in each case. A raw ICMP socket also
// receives replies meant for other programs, so type, code, identifier, sequence, data and sender
// must all agree.
TEST(IcmpEchoReply, OnlyOurOwnReplyFromTheTargetMatches) {
  EchoData data{};
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(0xA0 + i);
  Bytes payload(data.begin(), data.end());
  // A reply has the layout of its request, so the request builder serves here and only the type
  // byte has to change from 8 to 0.
  Bytes reply = buildEchoRequest(0x0102, 1, payload);
  reply[0] = 0;  // echo reply
  // 0x45 means version 4 and a header of five 32-bit words, so the ICMP part starts at byte 20.
  // Protocol 1 is ICMP, and the source address is that of kTarget.
  Bytes ipHeader = {0x45, 0, 0, 44, 0, 0, 0, 0, 64, 1, 0, 0, 203, 0, 113, 7, 192, 168, 1, 20};
  auto withHeader = [&](Bytes icmp) {
    Bytes datagram = ipHeader;
    datagram.insert(datagram.end(), icmp.begin(), icmp.end());
    return datagram;
  };
  // Offsets count from the ICMP header: 0 is the type, 1 the code, 4 and 5 the identifier, 6 and 7
  // the sequence, and the data starts at 8. Setting byte 5 to 3 turns identifier 0x0102 into
  // 0x0103.
  auto changed = [&](std::size_t at, std::uint8_t value) {
    Bytes copy = reply;
    copy[at] = value;
    return copy;
  };
  Bytes shorter(reply.begin(), reply.end() - 1);

  struct Case {
    std::string name;
    Bytes datagram;
    Ipv4Bytes from;
    bool matches;
  };
  // Both forms are accepted because raw sockets deliver the IP header and datagram ICMP sockets do
  // not. OtherHost leaves the packet as it is and changes only the sender passed in, so it is that
  // sender that gets compared.
  const std::vector<Case> cases = {
      {"WithIpHeader", withHeader(reply), kTarget, true},
      {"WithoutIpHeader", reply, kTarget, true},
      {"OtherHost", withHeader(reply), {203, 0, 113, 9}, false},
      {"OurOwnRequest", withHeader(changed(0, 8)), kTarget, false},
      {"OtherCode", withHeader(changed(1, 1)), kTarget, false},
      {"OtherIdentifier", withHeader(changed(5, 3)), kTarget, false},
      {"OtherSequence", withHeader(changed(7, 2)), kTarget, false},
      {"OtherData", withHeader(changed(20, 0)), kTarget, false},
      {"ShorterData", withHeader(shorter), kTarget, false},
      {"Truncated", Bytes{0x45, 0, 0}, kTarget, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isMatchingEchoReply(c.datagram, c.from, kTarget, 0x0102, 1, data), c.matches)
        << c.name;
  }
}

// The echo function cannot be bound to an interface, so its result counts only if the system's
// route to the target goes through the chosen one, both before and after the echo.
TEST(PingDirect, WithoutRawSocketsUsesTheEchoFunctionOnlyOnTheInterfacesOwnRoute) {
  struct Case {
    std::string name;
    std::vector<std::optional<int>> routes;
    std::optional<FakeIcmpSystem::Echo> echo;
    std::int64_t milliseconds;
    std::string error;
    int echoes;
  };
  // The routes are answers to successive lookups. With {2, 7} the first lookup allows the echo and
  // the second finds the route moved, so the 9 ms are thrown away. A refused handle still counts
  // as one echo.
  const std::vector<Case> cases = {
      {"RouteThroughTunnel",
       {7},
       FakeIcmpSystem::Echo{},
       0,
       "physical ICMP binding unavailable and default route is not the selected interface",
       0},
      {"NoRoute",
       {std::nullopt},
       FakeIcmpSystem::Echo{},
       0,
       "physical ICMP binding unavailable and default route is not the selected interface",
       0},
      {"RouteMatches", {2}, FakeIcmpSystem::Echo{true, "", 0, 42}, 42, "", 1},
      {"ZeroMillisecondsCountAsOne", {2}, FakeIcmpSystem::Echo{true, "", 0, 0}, 1, "", 1},
      {"RouteChangesDuringTheEcho",
       {2, 7},
       FakeIcmpSystem::Echo{true, "", 0, 9},
       0,
       "ICMP route changed during measurement",
       1},
      {"NoReply", {2}, std::nullopt, 0, "ICMP echo failed: request timed out", 1},
      {"NoEchoHandle",
       {2},
       FakeIcmpSystem::Echo{false, "Not enough quota", 0, 0, std::nullopt, false},
       0,
       "Not enough quota",
       1},
      {"ReplyFromAnotherHost",
       {2},
       FakeIcmpSystem::Echo{true, "", 0, 9, Ipv4Bytes{1, 2, 3, 4}},
       0,
       "invalid ICMP echo reply address",
       1},
      {"SlowEcho", {2}, FakeIcmpSystem::Echo{true, "", 0, 10001}, 0, "invalid ICMP echo RTT", 1},
  };
  for (const Case& c : cases) {
    auto system = std::make_shared<FakeIcmpSystem>();
    system->setRoutes(kTarget, c.routes);
    // NoReply sets no echo, which the fake system treats as a timeout.
    if (c.echo) system->setEcho(kTarget, *c.echo);
    PingOutcome outcome = runAwaitable(pingWithin(system, kEthernet, asio::ip::address_v4(kTarget),
                                                  std::chrono::seconds(2), false));
    EXPECT_EQ(outcome.milliseconds, c.milliseconds) << c.name;
    EXPECT_EQ(outcome.error, c.error) << c.name;
    EXPECT_EQ(system->echoes.load(), c.echoes) << c.name;
    if (c.echoes > 0) {
      EXPECT_EQ(system->lastPayload, "HALVYN ICMP latency") << c.name;
      EXPECT_EQ(system->lastSource, kEthernet.ip) << c.name;
      // The echo waits for what is left of the limit, in whole milliseconds.
      EXPECT_LE(system->lastTimeoutMs.load(), 2000u) << c.name;
      EXPECT_GT(system->lastTimeoutMs.load(), 1000u) << c.name;
    }
  }
}

// Covers the checks made before anything is sent. Each refused case must leave the echo count at
// 0.
TEST(PingDirect, RefusesWhatItCannotMeasure) {
  struct Case {
    std::string name;
    DirectInterface iface;
    std::string target;
    std::chrono::milliseconds timeout;
    bool cancelFirst;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"LimitAlreadyPassed", kEthernet, "203.0.113.7", std::chrono::milliseconds(0), false,
       "deadline exceeded"},
      {"LimitCancelled", kEthernet, "203.0.113.7", std::chrono::seconds(2), true, "canceled"},
      {"IPv6Target", kEthernet, "2001:db8::1", std::chrono::seconds(2), false,
       "ICMP requires an explicit IPv4 source and destination"},
      {"UnspecifiedSource",
       {2, "Ethernet", {0, 0, 0, 0}},
       "203.0.113.7",
       std::chrono::seconds(2),
       false,
       "ICMP requires an explicit IPv4 source and destination"},
      {"NoInterfaceIndex",
       {0, "Ethernet", {192, 168, 1, 20}},
       "203.0.113.7",
       std::chrono::seconds(2),
       false,
       "ICMP requires a physical interface index"},
  };
  for (const Case& c : cases) {
    auto system = std::make_shared<FakeIcmpSystem>();
    // Route and echo are set up so that the ping would succeed, which leaves the case's own flaw
    // as the only cause of the error.
    system->setRoutes(kTarget, {c.iface.index});
    system->setEcho(kTarget, {});
    PingOutcome outcome = runAwaitable(
        pingWithin(system, c.iface, asio::ip::make_address(c.target), c.timeout, c.cancelFirst));
    EXPECT_EQ(outcome.error, c.error) << c.name;
    EXPECT_EQ(system->echoes.load(), 0) << c.name;
  }

  // An IPv4-mapped IPv6 address is measured as the IPv4 address inside it, unlike the true IPv6
  // target above.
  auto system = std::make_shared<FakeIcmpSystem>();
  system->setRoutes(kTarget, {2});
  system->setEcho(kTarget, {});
  PingOutcome mapped =
      runAwaitable(pingWithin(system, kEthernet, asio::ip::make_address("::ffff:203.0.113.7"),
                              std::chrono::seconds(2), false));
  EXPECT_EQ(mapped.error, "");
  // The round trip that a default Echo reports.
  EXPECT_EQ(mapped.milliseconds, 5);
}

// Two situations lead to a TCP connect: a target on this machine, and ICMP refused to this
// process. They differ in binding: the connect to a local target is left unbound, the other goes
// out from the chosen interface.
TEST(PingDirect, ATcpConnectToTheNodesPortStandsInWhereTheSystemCannotEcho) {
  using Connect = FakeIcmpSystem::Connect;
  const Ipv4Bytes kLocal{127, 0, 0, 1};
  struct Case {
    std::string name;
    Ipv4Bytes target;
    bool local;        // the system routes the target to this machine
    bool icmpRefused;  // the echo handle is refused: no ICMP for this process
    int port;
    Connect answer;
    std::int64_t milliseconds;
    std::string error;
    bool byConnect;
    std::optional<std::string> boundTo;  // the connect's interface, when one is made
    int echoes;
  };
  const std::vector<Case> cases = {
      // A node on this machine: no echo bound to an interface reaches it, and no tunnel takes it.
      {"LocalTarget", kLocal, true, false, 30001, Connect{true, "", 4}, 4, "", true, std::nullopt,
       0},
      {"LocalTargetPortClosed", kLocal, true, false, 30001, Connect{false, "Connection refused"}, 0,
       "TCP connect failed: Connection refused", true, std::nullopt, 0},
      {"LocalTargetWithoutPort", kLocal, true, false, 0, Connect{}, 0,
       "TCP connect requires the node's port", true, std::nullopt, 0},
      // ICMP refused to this process: the connect goes out from the chosen interface.
      {"IcmpRefused", kTarget, false, true, 443, Connect{true, "", 37}, 37, "", true, "Ethernet",
       1},
      {"IcmpRefusedConnectTimesOut", kTarget, false, true, 443,
       Connect{false, "Connection timed out"}, 0, "TCP connect failed: Connection timed out", true,
       "Ethernet", 1},
      // Without the node's port the refusal stands, as does any other reason for no echo handle.
      {"IcmpRefusedWithoutPort", kTarget, false, true, 0, Connect{}, 0, "Permission denied", false,
       std::nullopt, 1},
      {"EchoHandleMissingForAnotherReason", kTarget, false, false, 443, Connect{}, 0,
       "Permission denied", false, std::nullopt, 1},
  };
  for (const Case& c : cases) {
    auto system = std::make_shared<FakeIcmpSystem>();
    system->setRoutes(c.target, {kEthernet.index});
    // The error text is the same in all cases; the last flag alone says whether ICMP was refused,
    // so the decision cannot rest on the text.
    system->setEcho(c.target, FakeIcmpSystem::Echo{false, "Permission denied", 0, 0, std::nullopt,
                                                   false, c.icmpRefused});
    if (c.local) {
      system->localTargets.insert(c.target);
      // Index 1 is not that of kEthernet, so the route check would refuse this target. It has to
      // be recognised as local before that check.
      system->setRoutes(c.target, {1});  // through the loopback
    }
    system->connectAnswer = c.answer;
    PingOutcome outcome = runAwaitable(pingWithin(system, kEthernet, asio::ip::address_v4(c.target),
                                                  std::chrono::seconds(2), false, c.port));
    EXPECT_EQ(outcome.milliseconds, c.milliseconds) << c.name;
    EXPECT_EQ(outcome.error, c.error) << c.name;
    EXPECT_EQ(outcome.byConnect, c.byConnect) << c.name;
    EXPECT_EQ(system->echoes.load(), c.echoes) << c.name;
    // LocalTargetWithoutPort reports byConnect although no connect is made, since the port is
    // missing; hence the second condition.
    const bool connected = c.byConnect && c.port > 0;
    // Must stop the case on a wrong count, because connects[0] is read below.
    ASSERT_EQ(system->connects.size(), connected ? 1u : 0u) << c.name;
    if (connected) {
      EXPECT_EQ(system->connects[0].interfaceName, c.boundTo) << c.name;
      EXPECT_EQ(system->connects[0].target, c.target) << c.name;
      EXPECT_EQ(system->connects[0].port, c.port) << c.name;
      EXPECT_LE(system->lastTimeoutMs.load(), 2000u) << c.name;
    }
  }
}

// Uses the real system and real ports. kEthernet need not exist on the machine, because the
// connect to a local target is not bound to it.
TEST(PingDirect, LinuxMeasuresALocalNodeByConnectingToItsPort) {
  asio::io_context context;
  // Port 0 lets the kernel pick a free port, which is then read back.
  asio::ip::tcp::acceptor open(context, {asio::ip::make_address("127.0.0.1"), 0});
  const int openPort = open.local_endpoint().port();
  int closedPort = 0;
  {
    // Takes a free port and gives it back at the end of the block, so that nothing listens on it
    // when the ping connects.
    asio::ip::tcp::acceptor closed(context, {asio::ip::make_address("127.0.0.1"), 0});
    closedPort = closed.local_endpoint().port();
  }
  std::shared_ptr<IcmpSystem> system = makeSystemIcmp();
  EXPECT_TRUE(system->isLocalTarget({127, 0, 0, 1}));
  EXPECT_TRUE(system->isLocalTarget({127, 3, 2, 1}));
  EXPECT_FALSE(system->isLocalTarget({203, 0, 113, 7}));

  // The listening port answers (the kernel completes the handshake before any accept).
  PingOutcome accepted =
      runAwaitable(pingWithin(system, kEthernet, asio::ip::make_address("127.0.0.1"),
                              std::chrono::seconds(3), false, openPort));
  EXPECT_EQ(accepted.error, "");
  // A loopback connect can take less than a millisecond and still has to be reported as at least
  // 1.
  EXPECT_GE(accepted.milliseconds, 1);
  EXPECT_TRUE(accepted.byConnect);
  PingOutcome refused =
      runAwaitable(pingWithin(system, kEthernet, asio::ip::make_address("127.0.0.1"),
                              std::chrono::seconds(3), false, closedPort));
  EXPECT_EQ(refused.error, "TCP connect failed: Connection refused");
  EXPECT_EQ(refused.milliseconds, 0);
}

// A real index is needed here because the raw socket is bound to this interface.
DirectInterface loopbackInterface() {
  return {static_cast<int>(::if_nametoindex("lo")), "lo", {127, 0, 0, 1}};
}

// The one test that lets pingDirect open and bind its own raw socket. No port is passed, so a TCP
// connect cannot stand in if that fails.
TEST(PingDirect, RawSocketBoundToLoopbackGetsAReply) {
  if (!test::runningAsRoot()) GTEST_SKIP() << "a raw ICMP socket bound to an interface needs root";
  std::shared_ptr<IcmpSystem> system = makeSystemIcmp();
  PingOutcome outcome =
      runAwaitable(pingWithin(system, loopbackInterface(), asio::ip::make_address("127.0.0.1"),
                              std::chrono::seconds(3), false));
  EXPECT_EQ(outcome.error, "");
  EXPECT_GE(outcome.milliseconds, 1);
}

// Skips the choice of method and waits for a reply on a socket the caller prepared. The asio
// socket takes over the descriptor and is then moved into the ping, so the caller must not close
// it.
asio::awaitable<PingOutcome> pingOnSocket(int fd, std::chrono::milliseconds timeout) {
  auto executor = co_await asio::this_coro::executor;
  auto limit = Limit::withTimeout(executor, timeout);
  asio::ip::icmp::socket socket(executor, asio::ip::icmp::v4(), fd);
  auto ping = pingBoundPacket(limit, std::move(socket), Ipv4Bytes{127, 0, 0, 1});
  PingOutcome outcome = co_await std::move(ping);
  co_return outcome;
}

// A socket on which our echo reply never arrives: as root a raw socket that filters echo replies
// out (it still sees our own request, which must be passed over); otherwise a datagram echo socket,
// whose replies carry the kernel's identifier instead of ours.
int socketWithoutOurReply() {
  int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd >= 0) {
    // A set bit drops that ICMP type; echo reply is type 0, so the mask is 1.
    icmp_filter filter{1u << ICMP_ECHOREPLY};
    // An unfiltered raw socket would deliver our reply and defeat the test, so it is closed if the
    // filter cannot be set.
    if (::setsockopt(fd, SOL_RAW, ICMP_FILTER, &filter, sizeof filter) == 0) return fd;
    ::close(fd);
  }
  // May be negative as well, for a user allowed neither kind of socket; the caller then skips.
  return ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
}

TEST(PingDirect, DatagramsThatAreNotOurReplyArePassedOverUntilTheDeadline) {
  int fd = socketWithoutOurReply();
  if (fd < 0) GTEST_SKIP() << "neither raw nor datagram ICMP sockets are allowed for this user";
  // The wait lasts the full limit by design, so the limit is kept short. A foreign datagram must
  // not end it early, neither as a success nor with another error.
  PingOutcome outcome = runAwaitable(pingOnSocket(fd, std::chrono::milliseconds(300)));
  EXPECT_EQ(outcome.milliseconds, 0);
  EXPECT_EQ(outcome.error, "deadline exceeded");
}

}  // namespace
}  // namespace halvyn::service
