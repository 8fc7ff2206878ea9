/*
 * Checks the two halves of a direct latency measurement: turning a host into addresses through DNS
 * over HTTPS, and pinging the address from an interface that reaches it. The DNS tests run the
 * real client against a local TLS server whose replies can be held back until another path has
 * been requested, which fixes the order of events. The latency tests use literal addresses with a
 * fake ICMP system and fixed adapters, so they need neither DNS nor network. Both go through small
 * coroutines that own their arguments while the work runs.
 */
#include "direct_latency.h"

#include <gtest/gtest.h>
#include <net/if.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <string>
#include <vector>

#include "support/doh_server.h"
#include "support/fake_icmp.h"
#include "support/service_test_support.h"

namespace halvyn::service {
namespace {

using test::DohServer;
using test::FakeIcmpSystem;
using test::runAwaitable;

std::vector<std::string> texts(const std::vector<asio::ip::address>& addresses) {
  std::vector<std::string> out;
  for (const auto& address : addresses) out.push_back(address.to_string());
  return out;
}

// Runs the parser alone on reply bodies. An outcome carries either addresses or an error text, and
// both are compared in each case.
TEST(DirectDnsAnswer, KeepsUpToEightAddressesOfTheWantedFamily) {
  struct Case {
    std::string name;
    std::string body;
    bool ipv6;
    std::vector<std::string> addresses;
    std::string error;
  };
  std::string twelve = R"({"Status":0,"Answer":[)";
  for (int i = 1; i <= 12; ++i) {
    if (i > 1) twelve += ",";
    if (i == 2) twelve += R"({"type":1,"data":"0.0.0.0"},{"type":1,"data":"224.0.0.1"},)";
    twelve += R"({"type":1,"data":"10.0.0.)" + std::to_string(i) + R"("})";
  }
  twelve += "]}";
  // Record type and address text must both fit the wanted family. For AAAA, the mapped address,
  // the IPv4 text and the type 1 record all fall, which leaves 2001:db8::1. A nonzero status wins
  // even over an answer that would be usable.
  const std::vector<Case> cases = {
      {"A",
       R"({"Status":0,"Answer":[{"name":"x","type":5,"data":"y."},{"type":1,"data":"1.2.3.4"}]})",
       false,
       {"1.2.3.4"},
       ""},
      {"MemberNamesIgnoreCase",
       R"({"status":0,"ANSWER":[{"Type":1,"DATA":"5.6.7.8"}]})",
       false,
       {"5.6.7.8"},
       ""},
      {"TwelveRecordsGiveEight",
       twelve,
       false,
       {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5", "10.0.0.6", "10.0.0.7",
        "10.0.0.8"},
       ""},
      {"AAAA",
       R"({"Status":0,"Answer":[{"type":28,"data":"::ffff:1.2.3.4"},{"type":28,"data":"1.2.3.4"},
           {"type":1,"data":"1.2.3.4"},{"type":28,"data":"2001:db8::1"}]})",
       true,
       {"2001:db8::1"},
       ""},
      {"WrongFamilyOnly",
       R"({"Status":0,"Answer":[{"type":1,"data":"2001:db8::1"}]})",
       false,
       {},
       "direct DNS returned no compatible address"},
      {"NoAnswer", R"({"Status":0})", false, {}, "direct DNS returned no compatible address"},
      {"NoSuchName",
       R"({"Status":3,"Answer":[{"type":1,"data":"1.2.3.4"}]})",
       false,
       {},
       "direct DNS status 3"},
      {"TrailingDataIsNotRead",
       R"({"Status":0,"Answer":[{"type":1,"data":"1.2.3.4"}]} garbage)",
       false,
       {"1.2.3.4"},
       ""},
  };
  for (const Case& c : cases) {
    ResolveOutcome outcome = parseDirectDNS(c.body, c.ipv6);
    EXPECT_EQ(texts(outcome.addresses), c.addresses) << c.name;
    EXPECT_EQ(outcome.error, c.error) << c.name;
  }
  // Malformed bodies: no JSON, a status as text, an answer that is no array, a top-level array, a
  // status no integer can hold, and an array left open after 70000 spaces. Their wording is left
  // free; what must hold is that there is an error and no address.
  for (std::string bad : {std::string("not json"), std::string(R"({"Status":"0"})"),
                          std::string(R"({"Status":0,"Answer":{}})"), std::string("[1]"),
                          std::string(R"({"Status":-1e300})"),
                          std::string(R"({"Status":0,"Answer":[)") + std::string(70000, ' ')}) {
    ResolveOutcome outcome = parseDirectDNS(bad, false);
    // Cut short so that a failure does not print the 70000 spaces.
    EXPECT_TRUE(outcome.addresses.empty()) << bad.substr(0, 40);
    EXPECT_FALSE(outcome.error.empty()) << bad.substr(0, 40);
  }
}

TEST(DirectDnsAnswer, HostIsEscapedAsAQueryComponent) {
  EXPECT_EQ(queryEscape("node-1.example.com"), "node-1.example.com");
  // A space turns into a plus sign, and the two UTF-8 bytes of the last letter are escaped one by
  // one.
  EXPECT_EQ(queryEscape("a b&c=d/\xC3\xA9"), "a+b%26c%3Dd%2F%C3%A9");
}

// The index is asked of the system because it differs between machines and the real binding needs
// the right one.
DirectInterface loopbackInterface() {
  return {static_cast<int>(::if_nametoindex("lo")), "lo", {127, 0, 0, 1}};
}

// The resolvers at the test server, trusted through its certificate; binding is left out unless a
// test asks for the real one (which needs root).
DirectLatencyEnvironment serverEnvironment(const DohServer& server, bool trustServer = true) {
  DirectLatencyEnvironment environment;
  // Both entries share host name and port, so the path is what tells the two resolvers apart at
  // the server.
  environment.resolvers = {{"127.0.0.1", "::1", "dns.test", "/resolve", server.port()},
                           {"127.0.0.1", "::1", "dns.test", "/dns-query", server.port()}};
  environment.tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  if (trustServer) {
    environment.tls->add_certificate_authority(asio::buffer(server.certificatePem()));
  }
  environment.bindToInterface = [](std::intptr_t, const DirectInterface&) { return std::string(); };
  return environment;
}

// Takes its arguments by value, so a temporary environment is kept in the coroutine until the
// resolve has ended. The limit is made on the coroutine's own executor and covers the whole
// resolve, both resolvers included.
asio::awaitable<ResolveOutcome> resolveWithin(DirectLatencyEnvironment environment,
                                              std::string host) {
  auto executor = co_await asio::this_coro::executor;
  auto limit = Limit::withTimeout(executor, std::chrono::seconds(5));
  auto resolve = resolveDirectLatency(environment, limit, loopbackInterface(), host);
  ResolveOutcome outcome = co_await std::move(resolve);
  co_return outcome;
}

const std::string kAnswer = R"({"Status":0,"Answer":[{"type":1,"data":"198.51.100.4"}]})";

TEST(DirectDnsQuery, AsksBothResolversOverHttpsAndTakesTheFirstAnswer) {
  DohServer server;
  // The redirect must count as one resolver's failure without ending the query: the expected
  // address can then come only from the other one.
  server.setReply("/resolve", {302, "", {{"Location", "https://elsewhere.test/"}}});
  // Answered only once the other resolver has been heard, so that both requests are seen.
  server.setReply("/dns-query", {200, kAnswer, {}, "/resolve"});
  ResolveOutcome outcome =
      runAwaitable(resolveWithin(serverEnvironment(server), "node one.example"));
  EXPECT_EQ(outcome.error, "");
  EXPECT_EQ(texts(outcome.addresses), std::vector<std::string>{"198.51.100.4"});

  std::vector<std::string> requests = server.requests();
  // The two requests may arrive in either order, so they are sorted before the comparison.
  std::sort(requests.begin(), requests.end());
  EXPECT_EQ(requests,
            (std::vector<std::string>{"/dns-query?name=node+one.example&type=A host=dns.test "
                                      "accept=application/dns-json",
                                      "/resolve?name=node+one.example&type=A host=dns.test "
                                      "accept=application/dns-json"}));
}

// Fixes which of two failures is reported. A path in the fourth field of a reply holds that reply
// back until the path has been requested, which makes it the later one. In the last case /resolve
// waits for /dns-query, so its status 2 is the error and not the 503.
TEST(DirectDnsQuery, WhenBothFailTheLaterAnswerIsTheError) {
  struct Case {
    std::string name;
    DohServer::Reply first;
    DohServer::Reply second;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"RedirectsRefused",
       {307, "", {{"Location", "/x"}}},
       {301, "", {{"Location", "/y"}}, "/resolve"},
       "direct DNS redirect rejected"},
      {"StatusAfterHttpError",
       {500, "oops"},
       {200, R"({"Status":3})", {}, "/resolve"},
       "direct DNS status 3"},
      {"HttpErrorAfterStatus",
       {200, R"({"Status":2})", {}, "/dns-query"},
       {503, ""},
       "direct DNS status 2"},
  };
  // A new server for each case, so that requests heard in one cannot release the held replies of
  // the next.
  for (const Case& c : cases) {
    DohServer server;
    server.setReply("/resolve", c.first);
    server.setReply("/dns-query", c.second);
    ResolveOutcome outcome = runAwaitable(resolveWithin(serverEnvironment(server), "n.example"));
    EXPECT_TRUE(outcome.addresses.empty()) << c.name;
    EXPECT_EQ(outcome.error, c.error) << c.name;
  }
}

TEST(DirectDnsQuery, LiteralsSkipDnsAndAnUntrustedResolverFails) {
  DohServer server;
  server.setReply("/resolve", {200, kAnswer});
  server.setReply("/dns-query", {200, kAnswer});
  ResolveOutcome literal = runAwaitable(resolveWithin(serverEnvironment(server), "203.0.113.9"));
  EXPECT_EQ(texts(literal.addresses), std::vector<std::string>{"203.0.113.9"});
  ResolveOutcome v6 = runAwaitable(resolveWithin(serverEnvironment(server), "2001:db8::9"));
  EXPECT_EQ(v6.error, "incompatible address family");
  // Has to come before the next resolve, which does contact the server.
  EXPECT_TRUE(server.requests().empty());

  ResolveOutcome untrusted =
      runAwaitable(resolveWithin(serverEnvironment(server, false), "n.example"));
  EXPECT_TRUE(untrusted.addresses.empty());
  // Only this part of the text is compared, as the rest of the message comes from the TLS library.
  EXPECT_NE(untrusted.error.find("certificate verify failed"), std::string::npos)
      << untrusted.error;
  // A search from the end that may start only at position 0 is a test for a prefix. The error
  // names the URL by host name, although the connection goes to an address.
  EXPECT_EQ(untrusted.error.rfind("Get \"https://dns.test/", 0), 0u) << untrusted.error;
}

// Follows a context from not made to made once. The environment is copied into each resolve, but
// the copies share one LazyTlsContext through its pointer, so the second round finds the context
// the first one made.
TEST(DirectDnsQuery, TheTlsContextIsMadeByTheFirstHostNameAndShared) {
  DohServer server;
  // The second answers once the first has been heard, so that both ask over TLS every time.
  server.setReply("/resolve", {500, "oops"});
  server.setReply("/dns-query", {200, kAnswer, {}, "/resolve"});
  DirectLatencyEnvironment environment = serverEnvironment(server);
  // Kept aside before the reset, so that the factory can hand out a context that accepts the
  // server's certificate. With tls empty, lazyTls is the only way to get one.
  const std::shared_ptr<asio::ssl::context> trusted = environment.tls;
  environment.tls.reset();
  int made = 0;
  // Captures by reference, so it may run only while this test's locals exist.
  environment.lazyTls = std::make_shared<LazyTlsContext>([&] {
    ++made;
    return trusted;
  });

  ResolveOutcome literal = runAwaitable(resolveWithin(environment, "203.0.113.9"));
  EXPECT_EQ(texts(literal.addresses), std::vector<std::string>{"203.0.113.9"});
  // An address literal needs no resolver and so must not cause a context to be made.
  EXPECT_EQ(made, 0);
  EXPECT_FALSE(environment.lazyTls->made());

  for (int round = 0; round < 2; ++round) {
    // The list of requests is kept across this call: the total checked after the loop is two
    // rounds of two, so 4.
    server.forgetClosedConnections();
    ResolveOutcome named = runAwaitable(resolveWithin(environment, "n.example"));
    EXPECT_EQ(named.error, "");
    EXPECT_EQ(texts(named.addresses), std::vector<std::string>{"198.51.100.4"});
  }
  EXPECT_EQ(server.requests().size(), 4u);  // both resolvers, twice, on the one context
  EXPECT_EQ(made, 1);

  // The system's environment leaves its roots unloaded until then.
  DirectLatencyEnvironment system = systemDirectLatencyEnvironment();
  EXPECT_EQ(system.tls, nullptr);
  // Stops the test here on null, since the next line dereferences the pointer.
  ASSERT_NE(system.lazyTls, nullptr);
  EXPECT_FALSE(system.lazyTls->made());
}

TEST(DirectDnsQuery, ConnectsThroughTheBoundLoopbackInterface) {
  if (!test::runningAsRoot()) GTEST_SKIP() << "binding a socket to an interface needs root";
  DohServer server;
  server.setReply("/resolve", {200, kAnswer});
  server.setReply("/dns-query", {200, kAnswer});
  DirectLatencyEnvironment environment = serverEnvironment(server);
  environment.bindToInterface = bindSocketToInterface;
  ResolveOutcome outcome = runAwaitable(resolveWithin(environment, "n.example"));
  EXPECT_EQ(outcome.error, "");
  EXPECT_EQ(texts(outcome.addresses), std::vector<std::string>{"198.51.100.4"});
}

// Returns the same adapters on each call, in the order given, which decides which of them are
// within the first eight.
class ListedInterfaces : public InterfaceSource {
 public:
  explicit ListedInterfaces(std::vector<SystemInterface> items) : _items(std::move(items)) {}
  std::vector<SystemInterface> list() override { return _items; }

 private:
  std::vector<SystemInterface> _items;
};

// The last byte of the hardware address follows the index, so adapters in one list differ; the
// cast keeps only its low eight bits. The address is stored as four raw bytes, the form the
// adapter listing uses.
SystemInterface ethernet(int index, Ipv4Bytes ip, std::string name = "Ethernet") {
  SystemInterface item;
  item.index = index;
  item.name = std::move(name);
  item.hardwareAddress = {0, 0x1a, 0x2b, 0x3c, 0x4d, static_cast<std::uint8_t>(index)};
  item.up = true;
  item.addresses = {{ip.begin(), ip.end()}};
  return item;
}

// Owns the environment and the host for as long as the measurement runs, as resolveWithin does for
// a resolve. Three seconds are the ceiling for all interfaces together.
asio::awaitable<LatencyOutcome> measure(DirectLatencyEnvironment environment, std::string host) {
  auto run = measureDirectLatency(environment, host, std::chrono::seconds(3));
  LatencyOutcome outcome = co_await std::move(run);
  co_return outcome;
}

TEST(DirectLatency, MeasuresOverTheInterfaceThatReachesTheHost) {
  const Ipv4Bytes target{203, 0, 113, 7};
  struct Case {
    std::string name;
    std::vector<SystemInterface> interfaces;
    std::string host;
    std::vector<std::optional<int>> route;
    std::optional<FakeIcmpSystem::Echo> echo;
    LatencyOutcome expected;
  };
  std::vector<SystemInterface> ten;
  // Index i gets 10.0.0.i, so index 10 is the tenth adapter and lies past the eight that are used.
  for (int i = 1; i <= 10; ++i)
    ten.push_back(ethernet(i, {10, 0, 0, static_cast<std::uint8_t>(i)}));
  // The route holds the index through which the system reaches the target, and an interface with
  // another index cannot ping it. In the first case index 2 fails and index 3 answers in 17 ms. In
  // NoReply, index 3 fails on the route and index 2 gets no reply; the timeout is the error
  // reported.
  const std::vector<Case> cases = {
      {"SecondInterfaceReaches",
       {ethernet(2, {192, 168, 1, 2}), ethernet(3, {10, 0, 0, 3}, "Wi-Fi")},
       "203.0.113.7",
       {3},
       FakeIcmpSystem::Echo{true, "", 0, 17},
       {17, ""}},
      {"NoReply",
       {ethernet(3, {10, 0, 0, 3}), ethernet(2, {192, 168, 1, 2})},
       "203.0.113.7",
       {2},
       std::nullopt,
       {0, "ICMP echo failed: request timed out"}},
      {"OnlyTheFirstEightInterfacesAreUsed",
       ten,
       "203.0.113.7",
       {10},
       FakeIcmpSystem::Echo{},
       {0, "physical ICMP binding unavailable and default route is not the selected interface"}},
      {"IPv6Literal",
       {ethernet(2, {192, 168, 1, 2})},
       "2001:db8::7",
       {2},
       FakeIcmpSystem::Echo{},
       {0, "incompatible address family"}},
      {"OnlyVirtualAdapters",
       {ethernet(4, {198, 18, 0, 1}, "HALVYN"), ethernet(5, {172, 17, 0, 1}, "docker0")},
       "203.0.113.7",
       {4},
       FakeIcmpSystem::Echo{},
       {0, "no direct IPv4 interface found"}},
  };
  for (const Case& c : cases) {
    auto icmp = std::make_shared<FakeIcmpSystem>();
    icmp->setRoutes(target, c.route);
    // With no echo set, the fake system lets the request time out.
    if (c.echo) icmp->setEcho(target, *c.echo);
    DirectLatencyEnvironment environment;
    // The resolvers are left unset: each host here is a literal, so the measurement never gets to
    // DNS.
    environment.interfaces = std::make_shared<ListedInterfaces>(c.interfaces);
    environment.icmp = icmp;
    LatencyOutcome outcome = runAwaitable(measure(environment, c.host));
    EXPECT_EQ(outcome.milliseconds, c.expected.milliseconds) << c.name;
    EXPECT_EQ(outcome.error, c.expected.error) << c.name;
  }
}

}  // namespace
}  // namespace halvyn::service
