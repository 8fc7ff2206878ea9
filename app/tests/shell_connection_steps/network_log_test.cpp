// The connection tick and the network log of a running connection.
#include "shell/connection_log_rules.h"
#include "steps_fixture.h"

namespace halvyn::test {
namespace {

RuntimeConnectionInfo event(std::string id, std::string host,
                            std::vector<std::string> chain = {"Tokyo 01", "PROXY"}) {
  RuntimeConnectionInfo info;
  info.id = std::move(id);
  info.host = std::move(host);
  info.port = 443;
  info.chains = std::move(chain);
  info.rule = "Match";
  info.metadata = Json{{"runtimeLog", "line"}};
  return info;
}

class NetworkLogTest : public StepsTest {
 protected:
  std::vector<std::string> hosts() const {
    std::vector<std::string> out;
    for (const auto& row : state()._networkLogs) out.push_back(row.host);
    return out;
  }
};

TEST_F(NetworkLogTest, TheTickCountsTheDurationAndRefreshesTheOutboundEveryTenthSecond) {
  startQuiet();
  signIn();
  connect();
  advance(Millis(20'000));
  EXPECT_EQ(state()._connectedDurationNotifier, Millis(20'000));
  EXPECT_EQ(runtime->outboundRefreshes, 2);

  toggle();
  EXPECT_FALSE(state()._connected);
  EXPECT_EQ(state()._connectedDurationNotifier, Millis(0));
  EXPECT_FALSE(state()._connectedSince.has_value());
  EXPECT_FALSE(state()._sessionStartedAt.has_value());
  EXPECT_FALSE(state()._connectionTimer);
}

// A tick of a shown window moves the duration and the rates: the views hear of the figures alone,
// nothing asks for the whole screen to be composed again.
TEST_F(NetworkLogTest, ATickUpdatesOnlyTheRunningFigures) {
  startQuiet();
  signIn();
  connect();
  advance(Millis(2'000));
  settleAll();
  int updates = 0;
  int figures = 0;
  QObject::connect(shell.get(), &DesktopShell::changed, [&updates] { ++updates; });
  QObject::connect(shell.get(), &DesktopShell::figuresChanged, [&figures] { ++figures; });
  advance(Millis(5'000));
  EXPECT_EQ(updates, 0);
  EXPECT_GE(figures, 5);
  const OverviewFigures shown = shell->overviewFigures();
  EXPECT_EQ(shown.connectionDuration, Millis(7'000));
  EXPECT_EQ(shown.connectionDurationLabel, "00:00:07");
  EXPECT_EQ(shown.trafficPoints->size(), state()._trafficPoints.size());
}

// The own endpoints are parsed once for as long as the lists they come from stay the same, and
// follow a changed list at once.
TEST(ConnectionLogEndpointSetTest, FollowsTheListAndParsesItOncePerChange) {
  RuntimeConnectionInfo toOld;
  toOld.host = "Node-A.Example.org";
  RuntimeConnectionInfo toNew;
  toNew.ip = "203.0.113.9";
  ConnectionLogEndpointSet set;
  const std::vector<std::string> first = {"https://api.example.com/api/v1", "node-a.example.org"};
  set.update(first);
  set.update(first);
  EXPECT_EQ(set.builds(), 1);
  EXPECT_TRUE(set.isServerTarget(toOld));
  EXPECT_FALSE(set.isServerTarget(toNew));

  set.update({"https://api.example.com/api/v1", "203.0.113.9"});
  EXPECT_EQ(set.builds(), 2);
  EXPECT_FALSE(set.isServerTarget(toOld));
  EXPECT_TRUE(set.isServerTarget(toNew));
  // Texts are told apart where they end: "ab"+"c" is not "a"+"bc".
  set.update({"ab", "c"});
  set.update({"a", "bc"});
  EXPECT_EQ(set.builds(), 4);
  set.update({});
  EXPECT_FALSE(set.isServerTarget(toNew));
}

// With the node list apart, a batch of events while the list stays reads none of its nodes; a
// list changed in place (by its only holder, so no copy marks it) or another list is read again,
// and made again only when its servers differ.
TEST(ConnectionLogEndpointSetTest, ReadsTheNodeListOnlyWhenItChanged) {
  RuntimeConnectionInfo toNode;
  toNode.host = "node-a.example.org";
  RuntimeConnectionInfo toMoved;
  toMoved.host = "node-b.example.org";
  RuntimeConnectionInfo toApi;
  toApi.host = "api.example.com";
  NodeInfo node;
  node.id = "a";
  node.server = "node-a.example.org";
  NodeList nodes{node};
  const auto others = [](const EndpointVisitor& visit) { visit("https://api.example.com/api/v1"); };
  ConnectionLogEndpointSet set;
  set.updateFrom(nodes, others);
  set.updateFrom(nodes, others);
  EXPECT_EQ(set.nodeReads(), 1);
  EXPECT_EQ(set.builds(), 1);
  EXPECT_TRUE(set.isServerTarget(toNode));
  EXPECT_TRUE(set.isServerTarget(toApi));

  // Another list with the same servers: read, not made again.
  const NodeList same{node};
  set.updateFrom(same, others);
  EXPECT_EQ(set.nodeReads(), 2);
  EXPECT_EQ(set.builds(), 1);

  // Changed in place by its only holder.
  nodes.editNode("a", [](NodeInfo& n) { n.server = "node-b.example.org"; });
  set.updateFrom(nodes, others);
  EXPECT_EQ(set.nodeReads(), 3);
  EXPECT_EQ(set.builds(), 2);
  EXPECT_FALSE(set.isServerTarget(toNode));
  EXPECT_TRUE(set.isServerTarget(toMoved));
  nodes.edit().front().server = "node-a.example.org";
  set.updateFrom(nodes, others);
  EXPECT_TRUE(set.isServerTarget(toNode));

  // A list made after another is gone never passes for it, wherever it lies.
  NodeList::Stamp gone;
  {
    const NodeList temporary{node};
    gone = temporary.stamp();
  }
  const NodeList later{node};
  EXPECT_NE(later.stamp(), gone);
  EXPECT_EQ(NodeList().stamp(), NodeList::Stamp{});
}

TEST_F(NetworkLogTest, AHiddenWindowKeepsTheChecksCadencesAndShowsTheWholeDurationWhenShown) {
  startQuiet();
  signIn();
  connect();
  advance(Millis(3'000));
  ASSERT_EQ(state()._connectedDurationNotifier, Millis(3'000));
  ASSERT_EQ(state()._trafficElapsed, Millis(3'000));
  shell->didChangeAppLifecycleState(AppLifecycleState::hidden);
  settleAll();
  int updates = 0;
  QObject::connect(shell.get(), &DesktopShell::changed, [&updates] { ++updates; });

  // Hidden, the traffic clock goes on every 3 s (for the automatic scene's look and the usage
  // schedule) and the outbound check still runs at each tenth second, while the shown duration
  // waits and nothing is rebuilt.
  advance(Millis(6'000));
  EXPECT_EQ(state()._trafficElapsed, Millis(9'000));
  EXPECT_EQ(runtime->outboundRefreshes, 0);
  advance(Millis(1'000));
  EXPECT_EQ(runtime->outboundRefreshes, 1) << "at 10 s";
  advance(Millis(9'000));
  EXPECT_EQ(runtime->outboundRefreshes, 1);
  advance(Millis(11'000));
  EXPECT_EQ(runtime->outboundRefreshes, 3) << "at 20 s and 30 s";
  EXPECT_EQ(state()._trafficElapsed, Millis(30'000));
  EXPECT_EQ(state()._connectedDurationNotifier, Millis(3'000));
  EXPECT_EQ(updates, 0);

  // Shown again at 35 s, it shows the whole duration at once and ticks every second again.
  advance(Millis(5'000));
  shell->didChangeAppLifecycleState(AppLifecycleState::resumed);
  settleAll();
  EXPECT_EQ(state()._connectedDurationNotifier, Millis(35'000));
  advance(Millis(1'000));
  EXPECT_EQ(state()._connectedDurationNotifier, Millis(36'000));
  EXPECT_EQ(state()._trafficElapsed, Millis(36'000));
}

TEST_F(NetworkLogTest, EventsAreBatchedDeduplicatedAndTheClientsOwnConnectionsLeftOut) {
  candidateHosts = {"https://api-b.example.org/api/v1"};
  startQuiet();
  signIn();
  connect();
  ASSERT_TRUE(runtime->listening());
  int updates = 0;
  QObject::connect(shell.get(), &DesktopShell::changed, [&updates] { ++updates; });

  for (int i = 0; i < 20; ++i) runtime->emitEvent(event("c" + std::to_string(i), "site.test"));
  runtime->emitEvent(event("c3", "site.test"));           // already seen
  runtime->emitEvent(event("api", "API.A.TEST"));         // the backend's host
  runtime->emitEvent(event("alt", "api-b.example.org"));  // a host the resolver may pick
  auto byAddress = event("node", "");
  byAddress.ip = "203.0.113.7";  // the node's server
  runtime->emitEvent(byAddress);
  auto byRule = event("rule", "other.test");
  byRule.rulePayload = "jp.example.net";  // the manifest node's server
  runtime->emitEvent(byRule);
  drainEvents();
  EXPECT_TRUE(state()._networkLogs.empty());

  updates = 0;
  advance(Millis(750), Millis(750));
  EXPECT_EQ(updates, 1);
  ASSERT_EQ(state()._networkLogs.size(), 20u);
  const NetworkLogEntry& newest = state()._networkLogs.front();
  EXPECT_EQ(newest.id, "net-19");
  EXPECT_EQ(newest.node, "Tokyo 01");
  EXPECT_EQ(newest.outbound, "proxy");
  EXPECT_EQ(newest.status, "recorded");
  EXPECT_EQ(newest.mode, "rule");
}

TEST_F(NetworkLogTest, AHiddenWindowFlushesAfterFiveSecondsOrAtOnceWhenShown) {
  startQuiet();
  signIn();
  connect();
  shell->didChangeAppLifecycleState(AppLifecycleState::hidden);
  runtime->emitEvent(event("a", "one.test"));
  advance(Millis(4'000));
  EXPECT_TRUE(state()._networkLogs.empty());
  advance(Millis(1'000));
  EXPECT_EQ(hosts(), (std::vector<std::string>{"one.test"}));

  runtime->emitEvent(event("b", "two.test"));
  advance(Millis(1'000));
  shell->didChangeAppLifecycleState(AppLifecycleState::resumed);
  settleAll();
  EXPECT_EQ(hosts(), (std::vector<std::string>{"two.test", "one.test"}));
}

TEST_F(NetworkLogTest, EventsOutsideAConnectionAreDroppedAndTheLogOutlivesTheDisconnect) {
  startQuiet();
  signIn();
  connect();
  runtime->emitEvent(event("a", "one.test"));
  toggle();  // the pending event goes with the stop
  EXPECT_FALSE(runtime->listening());
  advance(Millis(1'000));
  EXPECT_TRUE(state()._networkLogs.empty());

  connect();
  runtime->emitEvent(event("b", "two.test"));
  advance(Millis(1'000));
  toggle();
  EXPECT_EQ(hosts(), (std::vector<std::string>{"two.test"}));
}

TEST(ConnectionLogRulesTest, RowsTellOutboundNodeAndStatus) {
  ClientManifest manifest = tokyoManifest();
  struct Case {
    std::vector<std::string> chain;
    std::string error;
    std::string outbound;
    std::optional<std::string> node;
  } cases[] = {
      {{"Tokyo 01", "HALVYN · auto"}, "", "proxy", "Tokyo 01"},
      {{"JP-1"}, "", "proxy", "Tokyo 01"},  // by id, any case
      {{"DIRECT"}, "", "direct", std::nullopt},
      {{"REJECT", "Tokyo 01"}, "", "block", std::nullopt},
      {{}, "", "unknown", std::nullopt},
      {{"elsewhere"}, "", "proxy", std::nullopt},
  };
  for (const auto& c : cases) {
    RuntimeConnectionInfo info;
    info.chains = c.chain;
    EXPECT_EQ(connectionOutbound(info), c.outbound);
    if (c.outbound == "proxy") {
      EXPECT_EQ(routingManifestNodeName(c.chain, &manifest), c.node);
    }
  }
  EXPECT_EQ(routingManifestNodeName({"Tokyo 01"}, nullptr), std::nullopt);
}

TEST(ConnectionLogRulesTest, EndpointsNormaliseToHostsAndAddresses) {
  const std::pair<std::string, std::string> cases[] = {
      {"  ", ""},
      {"https://API.Example.com:8443/api/v1", "api.example.com"},
      {"Example.COM.", "example.com"},
      {"2001:DB8::1", "2001:db8::1"},
      {"[2001:db8::1]", "2001:db8::1"},
      {"203.0.113.7", "203.0.113.7"},
      {"bücher.example", "xn--bcher-kva.example"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(normalizeConnectionLogEndpoint(text), expected) << text;
  }
  RuntimeConnectionInfo info;
  info.host = "api.example.com";
  EXPECT_TRUE(isConnectionLogServerTarget(info, {"https://api.example.com/api/v1"}));
  EXPECT_FALSE(isConnectionLogServerTarget(info, {"", " "}));
}

TEST(ConnectionLogRulesTest, CloseRepeatsWithoutTheLogLineMergeIntoOneRow) {
  NetworkLogEntry first;
  first.host = "site.test";
  first.outbound = "direct";
  first.status = "success";
  first.timestamp = 10'000;
  first.uploadBytes = 1;
  NetworkLogEntry repeat = first;
  repeat.timestamp = 12'000;
  repeat.uploadBytes = 5;
  auto rows = mergeNetworkLog({first}, repeat, 500);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].repeatCount, 2);
  EXPECT_EQ(rows[0].uploadBytes, 5);
  EXPECT_EQ(rows[0].timestamp, 12'000);

  NetworkLogEntry late = first;
  late.timestamp = 14'000;
  EXPECT_EQ(mergeNetworkLog({first}, late, 500).size(), 2u);
  EXPECT_EQ(mergeNetworkLog({first}, late, 1).size(), 1u);
}

}  // namespace
}  // namespace halvyn::test
