#include "models/runtime_errors.h"
#include "node_shell_fixture.h"
#include "services/local_stores/node_latency_cache.h"

namespace halvyn::test {
namespace {

// Answers each host at once with its scripted figure (none: no answer); `onMeasure` runs first.
class InstantProbe final : public NodeLatencyProbe {
 public:
  QCoro::Task<std::optional<std::int64_t>> measure(std::string host, std::int64_t,
                                                   Millis) override {
    measured.push_back(host);
    if (onMeasure) onMeasure(host);
    co_return answers[host];
  }
  std::map<std::string, std::optional<std::int64_t>> answers;
  std::vector<std::string> measured;
  std::function<void(const std::string&)> onMeasure;
};

TEST(NodeRuntimeFields, VlessAndVmessNodesNeedTheirUuid) {
  struct Case {
    const char* type;
    const char* uuid;
    bool passes;
  };
  const Case cases[] = {{"vless", "", false}, {" VMess ", "  ", false}, {"vless", "u-1", true},
                        {"trojan", "", true}, {"hysteria2", "", true},  {"", "", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + "/" + c.uuid);
    ManifestNode node;
    node.type = c.type;
    node.uuid = c.uuid;
    EXPECT_EQ(DesktopShell::_manifestNodeHasRequiredRuntimeFields(node), c.passes);
  }
}

class NodeFailureTest : public NodeShellTest {
 protected:
  void SetUp() override {
    auto instant = std::make_shared<InstantProbe>();
    instantProbe = instant.get();
    probe = instant;
    startNodes();
  }

  // The check before connecting against `manifest`: "" when it passed, else its failure.
  std::string check(const std::string& id, const ClientManifest& manifest) {
    NodeInfo node;
    for (const auto& n : state()._nodes) {
      if (n.id == id) node = n;
    }
    const std::string error = taskError(
        shell->_checkNodeBeforeConnection(node, std::make_shared<const ClientManifest>(manifest)));
    return error == "<no exception>" ? "" : error;
  }
  std::map<std::string, std::int64_t> latencies() const {
    std::map<std::string, std::int64_t> out;
    for (const auto& n : state()._nodes) out[n.id] = n.latencyMs;
    return out;
  }
  std::map<std::string, NodeLatencyCacheEntry> cached() {
    // The cache writer gathers results for 250 ms before it writes them.
    clock.advance(Millis(300));
    settle();
    std::map<std::string, NodeLatencyCacheEntry> out;
    for (auto& entry : runTask(NodeLatencyCacheStorage(prefs.get()).load("device-local"))) {
      out[entry.nodeId] = entry;
    }
    return out;
  }

  InstantProbe* instantProbe = nullptr;
};

TEST_F(NodeFailureTest, TheCheckBeforeConnectingMarksFailedAndFreshlyMeasuredNodes) {
  writable()._nodes = {listed("ok", -1),   listed("silent", -1), listed("no-uuid", 80),
                       listed("gone", 60), listed("fine", 50),   listed("other", 70),
                       listed("moved", -1)};
  ClientManifest manifest;
  for (const char* id : {"ok", "silent", "no-uuid", "fine", "other", "moved"}) {
    manifest.nodes.push_back(
        manifestNode(id, std::string("name-") + id, std::string(id) + ".example.net"));
  }
  manifest.nodes[2].type = "vless";
  manifest.nodes[2].uuid = " ";
  instantProbe->answers = {
      {"ok.example.net", 35}, {"silent.example.net", std::nullopt}, {"moved.example.net", 20}};
  // The sign-in changes while "moved" is measured: the check is superseded, not failed.
  instantProbe->onMeasure = [this](const std::string& host) {
    if (host == "moved.example.net") ++writable()._authGeneration;
  };

  const std::string failed = "Node failed, unable to connect";
  EXPECT_EQ(check("moved", manifest), "Node connection was superseded");
  EXPECT_EQ(check("ok", manifest), "");
  EXPECT_EQ(check("silent", manifest), failed);
  EXPECT_EQ(check("no-uuid", manifest), failed);
  EXPECT_EQ(check("gone", manifest), failed);
  EXPECT_EQ(check("fine", manifest), "");
  // Only nodes whose last test failed were measured again.
  EXPECT_EQ(instantProbe->measured, (std::vector<std::string>{"moved.example.net", "ok.example.net",
                                                              "silent.example.net"}));

  EXPECT_EQ(latencies(), (std::map<std::string, std::int64_t>{{"ok", 35},
                                                              {"silent", -1},
                                                              {"no-uuid", -1},
                                                              {"gone", -1},
                                                              {"fine", 50},
                                                              {"other", 70},
                                                              {"moved", -1}}));
  const auto entries = cached();
  std::vector<std::string> ids;
  for (const auto& [id, entry] : entries) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<std::string>{"gone", "no-uuid", "ok", "silent"}));
  const auto& ok = entries.at("ok");
  EXPECT_EQ(ok.status, NodeLatencyTestStatus::success);
  EXPECT_EQ(ok.latencyMs, 35);
  EXPECT_EQ(ok.errorMessage, "");
  EXPECT_EQ(ok.server, "ok.example.net");
  EXPECT_EQ(ok.port, 443);
  EXPECT_EQ(ok.testedAt.toMSecsSinceEpoch(), clock.nowMs() - 300);
  const auto& gone = entries.at("gone");
  EXPECT_EQ(gone.status, NodeLatencyTestStatus::failed);
  EXPECT_EQ(gone.latencyMs, -1);
  EXPECT_EQ(gone.errorMessage, failed);
  EXPECT_EQ(gone.nodeName, "name-gone");
}

// A signed-in user whose node fails: the user record and the node list are fetched again in the
// background, paced by the back-off.
class NodeFailureRefreshTest : public NodeFailureTest {
 protected:
  void SetUp() override {
    NodeFailureTest::SetUp();
    backend.on("GET", "*", "/api/v1/me/profile",
               FakeResponse::envelope({{"id", "u-1"}, {"email", "ada@example.com"}}));
    backend.on("GET", "*", "/api/v1/me/subscription",
               FakeResponse::envelope({{"status", "active"},
                                       {"planName", "Pro"},
                                       {"trafficMode", "unlimited"},
                                       {"remainingBytes", 1024},
                                       {"usedBytes", 0},
                                       {"trafficLimitBytes", nullptr}}));
    backend.on("GET", "*", "/api/v1/client/nodes",
               nodesPage(Json::array({node("fresh", "Fresh", "fresh.example.net")})));
    signIn(user());
    // The first latency test after a list load would send requests of its own while the clock
    // moves; these tests count the refresh's requests only.
    writable()._initialLatencyRefreshConsumed = true;
    writable()._nodes = {listed("stale", -1)};
    writable()._nodesLoading = false;
  }

  // The refresh's requests are answered in real time while the back-off counts on the virtual
  // clock: the clock stands still until the refresh has ended (not only its list load), however
  // long the answers take.
  void fail(const std::string& text = "Node failed, unable to connect") {
    shell->_maybeRefreshNodesAfterNodeFailure(std::make_exception_ptr(RuntimeStateError(text)));
    ASSERT_TRUE(spinUntil(
        [this] {
          return !state()._nodesLoading && !state()._nodeFailureRefreshBackoff.refreshing();
        },
        Millis(120'000)));
    settle();
  }
  std::size_t profileFetches() const {
    std::size_t count = 0;
    for (const auto& request : backend.requests()) count += request.path == "/api/v1/me/profile";
    return count;
  }
  std::size_t nodeFetches() const {
    std::size_t count = 0;
    for (const auto& request : backend.requests()) count += request.path == "/api/v1/client/nodes";
    return count;
  }
  std::size_t refreshes() const {
    const auto lines = logLines();
    return static_cast<std::size_t>(std::count(
        lines.begin(), lines.end(), "Info Node failed; refreshing subscription and node list"));
  }
  std::vector<std::string> ids() const {
    std::vector<std::string> out;
    for (const auto& n : state()._nodes) out.push_back(n.id);
    return out;
  }
};

TEST_F(NodeFailureRefreshTest, TheFirstFailureRefreshesAtOnceAndLaterOnesWaitForTheBackOff) {
  fail();
  EXPECT_EQ(profileFetches(), 1u);
  EXPECT_EQ(nodeFetches(), 1u);
  EXPECT_EQ(ids(), std::vector<std::string>{"fresh"});
  EXPECT_EQ(refreshes(), 1u);

  // The next refresh comes 30 s after the first began at the earliest, 36 s at the latest. Moving
  // the clock also runs the shell's own timed account checks, which fetch the user too: the
  // refreshes are counted by their log line.
  fail();
  EXPECT_EQ(refreshes(), 1u);
  clock.advance(Millis(37'000));
  fail();
  EXPECT_EQ(refreshes(), 2u);
  // Then 60 to 72 s.
  clock.advance(Millis(40'000));
  fail();
  EXPECT_EQ(refreshes(), 2u);
  clock.advance(Millis(35'000));
  fail();
  EXPECT_EQ(refreshes(), 3u);
  // A successful connect or switch starts over: the next failure refreshes at once.
  writable()._nodeFailureRefreshBackoff.reset();
  fail();
  EXPECT_EQ(refreshes(), 4u);
}

TEST_F(NodeFailureRefreshTest, OnlyANodeFailureOfASignedInUserWithAccessStartsOne) {
  struct Case {
    const char* name;
    std::function<void(DesktopShellState&)> setUp;
    const char* failure;
  };
  const Case cases[] = {
      {"other failure", [](DesktopShellState&) {}, "Node connection was superseded"},
      {"time-out", [](DesktopShellState&) {}, "Proxy probe timed out"},
      {"guest", [](DesktopShellState& s) { s._authState = AuthState{}; },
       "Node failed, unable to connect"},
      {"blocked",
       [](DesktopShellState& s) {
         s._authState.user->subscription.kind = SubscriptionAccessKind::expired;
       },
       "Node failed, unable to connect"},
      // A list load in flight: no refresh, and no back-off attempt is counted.
      {"loading", [](DesktopShellState& s) { s._nodesLoading = true; },
       "Selected node is missing from manifest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const UserInfo signedInUser = user();
    writable()._authState = AuthState{true, "token-1", std::nullopt, signedInUser};
    writable()._nodesLoading = false;
    c.setUp(writable());
    shell->_maybeRefreshNodesAfterNodeFailure(
        std::make_exception_ptr(RuntimeStateError(c.failure)));
    settle();
    EXPECT_EQ(profileFetches(), 0u);
  }
  writable()._authState = AuthState{true, "token-1", std::nullopt, user()};
  writable()._nodesLoading = false;
  fail("Selected node is missing from manifest");
  EXPECT_EQ(profileFetches(), 1u);
}

TEST_F(NodeFailureRefreshTest, AFailedUserRefreshLeavesTheListAndStillCountsAnAttempt) {
  backend.on("GET", "*", "/api/v1/me/profile",
             FakeResponse::apiError(400, "PROFILE_UNAVAILABLE", "maintenance"));
  fail();
  EXPECT_EQ(profileFetches(), 1u);
  EXPECT_EQ(nodeFetches(), 0u);
  EXPECT_EQ(ids(), std::vector<std::string>{"stale"});
  EXPECT_FALSE(state()._nodesLoading);
  EXPECT_EQ(logLines().front().rfind(
                "Warning Automatic subscription refresh after node failure failed: ", 0),
            0u)
      << logLines().front();
  fail();
  EXPECT_EQ(profileFetches(), 1u);
}

TEST_F(NodeFailureRefreshTest, AFailedListLoadKeepsTheListAndTheSelection) {
  backend.on("GET", "*", "/api/v1/client/nodes",
             FakeResponse::apiError(400, "NODES_UNAVAILABLE", "list unavailable"));
  writable()._selectedNodeId = "stale";
  fail();
  EXPECT_EQ(nodeFetches(), 1u);
  EXPECT_EQ(ids(), std::vector<std::string>{"stale"});
  EXPECT_EQ(state()._selectedNodeId, "stale");
  EXPECT_FALSE(state()._nodesLoading);
  const auto lines = logLines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.rfind("Warning Automatic node list refresh after node failure failed: ", 0) == 0;
  })) << lines.front();
}

}  // namespace
}  // namespace halvyn::test
