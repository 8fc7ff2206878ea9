// Routing of a signed-in account on the connect road: the cached rules, the synchronisation with
// the backend and the hot application of new rules to a running proxy; and the protocol scene a
// node can serve.
#include "models/runtime_errors.h"
#include "services/local_stores/routing_rules_cache.h"
#include "steps_fixture.h"

namespace halvyn::test {
namespace {

// Serves as the full rules path and, with "/revision" appended, as the path of the lighter probe,
// so both stay in step.
constexpr const char* kRulesPath = "/api/v1/me/routing-rules";

AccountRoutingSnapshot rules(std::int64_t revision, RoutingAction defaultAction) {
  AccountRoutingSnapshot snapshot;
  snapshot.revision = revision;
  snapshot.defaultAction = defaultAction;
  return snapshot;
}

// Scripts both routing endpoints of the fake backend and counts the requests to each, so a test
// can tell a cheap revision probe from a full download of the rules.
class RoutingTest : public StepsTest {
 protected:
  // Sets the rules and their revision together, so probe and fetch agree. Calling it again
  // mid-test puts a new answer in place. `changed` stays false unless asked for, even when the
  // revision rises, so the tests that go from 5 to 6 rest on the number and not on the flag.
  void serveRules(const AccountRoutingSnapshot& snapshot, bool changed = false) {
    backend.on("GET", "*", kRulesPath, FakeResponse::envelope(snapshot.toJson()));
    backend.on("GET", "*", std::string(kRulesPath) + "/revision",
               FakeResponse::envelope({{"revision", snapshot.revision}, {"changed", changed}}));
  }
  // Compares the whole path: a probe's path begins with the rules path, and a prefix match would
  // count it as a fetch too.
  std::size_t count(const std::string& path) const {
    std::size_t n = 0;
    for (const auto& request : backend.requests()) n += request.path == path ? 1 : 0;
    return n;
  }
  std::size_t fetches() const { return count(kRulesPath); }
  std::size_t probes() const { return count(std::string(kRulesPath) + "/revision"); }
};

TEST_F(RoutingTest, ARuleConnectActivatesTheAccountsRoutingAndStartsWithIt) {
  serveRules(rules(5, RoutingAction::direct));
  startQuiet();
  signIn();
  connect();
  ASSERT_EQ(runtime->starts.size(), 1u);
  EXPECT_EQ(runtime->starts[0].routingSnapshot.revision, 5);
  EXPECT_EQ(runtime->starts[0].routingSnapshot.defaultAction, RoutingAction::direct);
  EXPECT_EQ(state()._routingSyncStatus, "synced");
  EXPECT_EQ(fetches(), 1u);
  // Cached for the account.
  RoutingRulesCache cache(prefs.get());
  EXPECT_EQ(runTask(cache.load("ADA@example.com ")), rules(5, RoutingAction::direct));
}

TEST_F(RoutingTest, AGlobalConnectDoesNotSynchroniseAndAFailedSyncDoesNotStopAConnect) {
  startQuiet();
  signIn(ProxyMode::global);
  connect();
  EXPECT_EQ(fetches() + probes(), 0u);
  // Disconnects, so that the connect below is a fresh one and not a switch-off.
  toggle();

  backend.on("GET", "*", kRulesPath, FakeResponse::apiError(503, "UNAVAILABLE", "down"));
  backend.on("GET", "*", std::string(kRulesPath) + "/revision",
             FakeResponse::apiError(503, "UNAVAILABLE", "down"));
  edit()._mode = ProxyMode::rule;
  // connect() itself asserts the connected state, which is what proves that the 503 answers did
  // not stop it.
  connect();
  EXPECT_EQ(state()._routingSyncStatus, "offline-cache");
  EXPECT_TRUE(hasLog("Warning Routing rules sync failed: down"));
}

TEST_F(RoutingTest, ThePeriodicSyncProbesTheRevisionAndReloadsTheRunningProxy) {
  serveRules(rules(5, RoutingAction::proxy));
  startQuiet();
  signIn();
  connect();

  // Nothing new: the probe alone.
  advance(Millis(300'000), Millis(10'000));
  // The 300 s pass in 30 steps of 10 s, with the shell's work settled after each. The one fetch is
  // still that of the connect.
  EXPECT_EQ(fetches(), 1u);
  EXPECT_GE(probes(), 1u);
  EXPECT_TRUE(runtime->reloads.empty());

  serveRules(rules(6, RoutingAction::direct));
  advance(Millis(300'000), Millis(10'000));
  ASSERT_EQ(runtime->reloads.size(), 1u);
  EXPECT_EQ(runtime->reloads[0].routingSnapshot.revision, 6);
  EXPECT_EQ(state()._routingSnapshot.revision, 6);
  EXPECT_EQ(state()._routingSyncStatus, "synced");

  // An older revision than the one accepted is refused.
  serveRules(rules(4, RoutingAction::proxy));
  advance(Millis(300'000), Millis(10'000));
  // Still the single reload made for revision 6; revision 4 reached neither the proxy nor the
  // state.
  EXPECT_EQ(runtime->reloads.size(), 1u);
  EXPECT_EQ(state()._routingSnapshot.revision, 6);
}

TEST_F(RoutingTest, ARefusedReloadKeepsTheOldRulesAndAStoppedRuntimeEndsTheSession) {
  serveRules(rules(5, RoutingAction::proxy));
  startQuiet();
  signIn();
  connect();
  runtime->failures["reload"] = "reload refused";
  serveRules(rules(6, RoutingAction::direct));
  advance(Millis(300'000), Millis(10'000));
  EXPECT_TRUE(state()._connected);  // a refused reload keeps the old rules running
  // Revision 6 was saved but is not the active one. As the state stays at 5, the next periodic
  // sync tries to apply 6 again, which the second half of this test relies on without serving new
  // rules.
  EXPECT_EQ(state()._routingSnapshot.revision, 5);
  EXPECT_EQ(state()._routingSyncStatus, "saved-local-apply-failed");
  EXPECT_TRUE(hasLog("Error Routing rules saved but local apply failed: reload refused"));
  runtime->failures.clear();
  // The fake records an attempt even when it fails, so this is the refused reload.
  ASSERT_EQ(runtime->reloads.size(), 1u);

  // The runtime could not be brought back: proxy off, disconnected, no reconnection.
  runtime->reloadFailure =
      std::make_exception_ptr(RoutingRuntimeUnhealthyException("runtime was stopped"));
  // Drops the calls made by the connect, so the exact comparison below sees just what the shutdown
  // does.
  systemSettings->proxyCalls.clear();
  advance(Millis(300'000), Millis(10'000));
  EXPECT_FALSE(state()._connected);
  EXPECT_FALSE(state()._recoveryWanted);
  EXPECT_EQ(systemSettings->proxyCalls,
            (std::vector<std::pair<bool, int>>{{false, ClientSettings::kDefaultMixedPort}}));
  EXPECT_TRUE(hasLog("Error Routing runtime stopped: runtime was stopped"));
  EXPECT_EQ(tray.publishedStates().back().substr(0, 5), "false");
}

// An automatic scene is resolved from the node's type: vless gives dedicated, hysteria2 gives game
// and trojan stays automatic. A scene chosen by hand that does not fit the type is refused before
// the runtime starts.
TEST_F(RoutingTest, ASceneTheNodeCannotServeFailsTheConnect) {
  struct Case {
    std::string type;
    ProtocolScene scene;
    std::optional<ProtocolScene> started;  // none: refused
  } cases[] = {
      {"vless", ProtocolScene::automatic, ProtocolScene::dedicated},
      {"vless", ProtocolScene::game, std::nullopt},
      {"hysteria2", ProtocolScene::automatic, ProtocolScene::game},
      {"hysteria2", ProtocolScene::dedicated, std::nullopt},
      {"trojan", ProtocolScene::automatic, ProtocolScene::automatic},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    ClientManifest manifest = tokyoManifest();
    // signIn() stores a manifest without this type, so the type can reach the connect only through
    // the manifest the backend serves.
    manifest.nodes[0].type = c.type;
    ManifestProxyGroup group;
    group.name = "Streaming";
    group.options = {"Tokyo 01"};
    manifest.proxyGroups.push_back(group);
    backend.on("GET", "*", "/api/v1/client/manifest", FakeResponse::envelope(manifest.toJson()));
    // A new runtime for each round keeps `starts` free of earlier rounds; it is set before
    // startQuiet() builds the shell.
    runtime = std::make_shared<FakeRuntime>();
    startQuiet();
    signIn(ProxyMode::global);
    edit()._protocolScene = c.scene;
    // toggle() and not connect(), whose assertion would fail in the refused cases.
    toggle();
    if (c.started) {
      ASSERT_EQ(runtime->starts.size(), 1u);
      EXPECT_EQ(runtime->starts[0].scene, *c.started);
    } else {
      EXPECT_TRUE(runtime->starts.empty());
      EXPECT_TRUE(ui.toasts.back().message.starts_with(
          "Connection failed: The current node does not support the selected scene protocol"));
    }
    // Ends this round's shell before the next is built. GoogleTest calls TearDown once more after
    // the test, so it must bear a repeated call.
    TearDown();
  }
}

}  // namespace
}  // namespace halvyn::test

namespace halvyn::test {
namespace {

TEST_F(RoutingTest, BlockedAccessRefusesTheConnectAndToastsOnlyWhatAPurchaseLifts) {
  // The flag tells whether a toast is expected; the connect is refused in all three cases.
  const std::pair<SubscriptionAccessKind, bool> cases[] = {
      {SubscriptionAccessKind::expired, true},
      {SubscriptionAccessKind::quotaExceeded, true},
      {SubscriptionAccessKind::serverBlocked, false},
  };
  for (const auto& [kind, toasted] : cases) {
    SCOPED_TRACE(std::string(nameOf(kind)));
    startQuiet();
    signIn(ProxyMode::global);
    // Must follow signIn(), which replaces the whole user and would wipe the kind set here.
    edit()._authState.user->subscription.kind = kind;
    // The sync before the connect learns nothing new (the profile cannot be had just now), so
    // the access the shell holds decides.
    backend.on("GET", "*", "/api/v1/me/profile",
               FakeResponse::apiError(400, "PROFILE_UNAVAILABLE", "maintenance"));
    ui.toasts.clear();
    toggle();
    // The runtime is shared by all rounds here, so a start in any of them would also fail the
    // later ones.
    EXPECT_TRUE(runtime->starts.empty());
    ASSERT_EQ(ui.toasts.size(), toasted ? 1u : 0u);
    if (toasted) {
      EXPECT_EQ(ui.toasts[0].key, "subscription-access-" + std::string(nameOf(kind)) + "::");
      EXPECT_EQ(ui.toasts[0].tone, "warning");
    }
    TearDown();
  }
}

}  // namespace
}  // namespace halvyn::test
