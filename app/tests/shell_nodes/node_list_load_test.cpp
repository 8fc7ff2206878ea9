/*
 * These tests load the shell's node list against a fake backend and check which nodes end up in
 * the state, which one is selected, and what reaches the preferences and the log. Most tests
 * prepare the backend or the secret store, start the shell, sign a user in, run a load and then
 * read the state. The sources covered are the service's answer, the offline cache and the user's
 * own imported nodes. Failure, sign-out during the fetch and an empty token differ in what they
 * leave behind: the list, the selection, both or neither.
 */
#include <QThreadPool>
#include <future>

#include "node_shell_fixture.h"
#include "services/own_nodes/own_node_store.h"

namespace halvyn::test {
namespace {

using NodeListLoadTest = NodeShellTest;

// Marks unavailable nodes with "(off)", so one vector comparison checks membership, order and
// availability together: an available m1 and a locked m2 give {"m1", "m2(off)"}.
std::vector<std::string> idsOf(const std::vector<NodeInfo>& nodes) {
  std::vector<std::string> ids;
  for (const auto& n : nodes) ids.push_back(n.id + (n.available ? "" : "(off)"));
  return ids;
}

TEST_F(NodeListLoadTest, SignedInLoadSelectsTheFirstAvailableNodeAndAwaitsAMeasuredChoice) {
  backend.on("GET", "*", "/api/v1/client/nodes",
             nodesPage(Json::array(
                 {node("n1", "Tokyo", "t.example.net"), node("n2", "Osaka", "o.example.net")})));
  startNodes();
  EXPECT_FALSE(state()._nodesLoading) << "a start without a session ends with an empty list";
  signIn(user());
  // The node "gone" is not in the backend's answer, so its usage entry must be dropped by the load
  // even though its count is the higher one; only n2 may remain, in the state and in the stored
  // preferences.
  writable()._recentNodeUsages = {{"gone", clock.nowUtc(), 3}, {"n2", clock.nowUtc(), 1}};
  loadNodes();

  EXPECT_EQ(idsOf(state()._nodes), (std::vector<std::string>{"n1", "n2"}));
  EXPECT_EQ(state()._selectedNodeId, "n1");
  // The selection of n1 is provisional: no latency is known yet, so the flag stays set beside it
  // until a choice can rest on a measurement.
  EXPECT_TRUE(state()._awaitingInitialNodeChoice);
  EXPECT_FALSE(state()._manifest);
  EXPECT_EQ(prefs->getString("halvyn.selected_node"), "n1");
  ASSERT_EQ(state()._recentNodeUsages.size(), 1u);
  EXPECT_EQ(state()._recentNodeUsages[0].nodeId, "n2");
  EXPECT_NE(prefs->getString("halvyn.recent_nodes").value_or("").find("n2"), std::string::npos);
  // The node list is cached for the offline fallback only once a manifest was cached.
  EXPECT_FALSE(runTask(SecureClientManifestCacheStore(nodeSecrets.get(), &clock).load("u-1")));
}

// For tens of thousands of nodes, making the loaded list ready (the cached latencies, the choice,
// the recent nodes, the copy for the cache) would hold the window up: it runs on the bulk-work
// pool, and the shell only takes the finished list. While the pool is held the load waits there
// with the list as it was; once the pool is free the list arrives.
TEST_F(NodeListLoadTest, TheLoadedListIsMadeReadyOnTheBulkWorkPool) {
  backend.on("GET", "*", "/api/v1/client/nodes",
             nodesPage(Json::array(
                 {node("n1", "Tokyo", "t.example.net"), node("n2", "Osaka", "o.example.net")})));
  QThreadPool pool;
  // With a single thread, the one blocked task below occupies the whole pool, so work the shell
  // queues there cannot start until the promise is fulfilled.
  pool.setMaxThreadCount(1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  pool.start([released] { released.wait(); });
  // The shell is assembled by hand here because its bulk-work pool has to be the local one that
  // the test can block.
  DesktopShellConfig c = config();
  c.api = makeApi();
  c.secrets = nodeSecrets;
  c.latencyProbe = probe;
  c.nodeRuntime = nodeRuntime;
  c.bulkWork = &pool;
  shell = std::make_unique<DesktopShell>(std::move(c));
  shell->initState();
  settle();
  signIn(user());

  auto loading = shell->_loadNodes();
  // This is a check that something does not happen, so a passing run spends the whole three
  // seconds here. The load must still be pending although the backend has its answer ready.
  EXPECT_FALSE(spinUntil([&] { return loading.isReady(); }, std::chrono::seconds(3)));
  EXPECT_TRUE(state()._nodes.empty());
  release.set_value();
  runTask(std::move(loading));
  EXPECT_EQ(idsOf(state()._nodes), (std::vector<std::string>{"n1", "n2"}));
  EXPECT_EQ(state()._selectedNodeId, "n1");
  pool.waitForDone();
}

TEST_F(NodeListLoadTest, TheOfflineCacheServesWithinTheGracePeriodOnly) {
  struct Case {
    int hoursLater;
    std::vector<std::string> nodes;
    const char* log;
  };
  // The two cases sit one hour on either side of the 24-hour limit. At 23 hours the cached nodes
  // are served with a warning; at 25 hours the same cache yields an empty list and an error.
  const Case cases[] = {
      {23,
       {"c1", "c2"},
       "Warning Control plane unavailable; using cached nodes within the 24-hour offline grace "
       "period"},
      {25, {}, "Error Load nodes failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hoursLater);
    const std::int64_t savedAt = clock.nowMs();
    // Each case gets its own store, so the cache entries of the first case cannot reach the
    // second.
    nodeSecrets = std::make_shared<MemorySecretStore>();
    SecureClientManifestCacheStore cache(nodeSecrets.get(), &clock);
    ClientManifest manifest;
    // This node never appears in the expected lists: when a node list is cached as well, it is
    // used in preference to the manifest's own nodes.
    manifest.nodes = {manifestNode("m1", "Cached manifest node", "m.example.net")};
    runTask(cache.saveManifest("u-1", manifest));
    NodeInfo c1{.id = "c1", .name = "Cached 1", .server = "c1.example.net", .port = 443};
    NodeInfo c2{.id = "c2", .name = "Cached 2", .server = "c2.example.net", .port = 443};
    // Saved between c1 and c2 to show that an imported node does not come back from the cache,
    // while the order of the others is kept.
    NodeInfo imported{.id = "own", .name = "Own", .server = "own.example.net", .port = 1};
    imported.isImported = true;
    runTask(cache.saveNodes("u-1", {c1, imported, c2}));

    // The age of the cache comes from moving the fake clock, not from waiting: 23 hours adds
    // 82,800,000 ms and 25 hours adds 90,000,000 ms to the time of saving.
    clock.setNowMs(savedAt + c.hoursLater * 3'600'000LL);
    // Every built-in host has to refuse, since one that still answered could supply a list and the
    // cache would not be needed.
    for (const auto& host : builtInApiHosts())
      backend.setBehaviour(host, FakeHostBehaviour::refuse);
    startNodes();
    signIn(user());
    bool done = false;
    // The shell and the flag are passed as parameters, not captured. The lambda object is a
    // temporary that is gone after this statement, while the coroutine may still be suspended;
    // parameters are copied into the coroutine's frame and stay valid.
    auto load = [](DesktopShell* s, bool* out) -> QCoro::Task<void> {
      co_await s->_loadNodes();
      *out = true;
    }(shell.get(), &done);
    ASSERT_TRUE(driveUntil([&] { return done; }));

    std::vector<std::string> ids;
    for (const auto& n : state()._nodes) ids.push_back(n.id);
    EXPECT_EQ(ids, c.nodes);
    ASSERT_FALSE(logLines().empty());
    // Searching backwards from position 0 makes this a prefix test. The error case needs that,
    // because the reason after "Load nodes failed: " is left open.
    EXPECT_EQ(logLines().front().rfind(c.log, 0), 0u) << logLines().front();
    EXPECT_FALSE(state()._nodesLoading);
    // The shell goes first, then the clock and the hosts are put back, so the next case starts
    // from the same time with a serving backend and no shell of the earlier case running.
    shell.reset();
    clock.setNowMs(savedAt);
    for (const auto& host : builtInApiHosts()) backend.setBehaviour(host, FakeHostBehaviour::serve);
  }
}

// Only a manifest is saved here, so the offline load has to build the list from the manifest's
// nodes. A locked node is kept in the list but is unavailable.
TEST_F(NodeListLoadTest, ACachedManifestWithoutANodeListGivesItsNodes) {
  SecureClientManifestCacheStore cache(nodeSecrets.get(), &clock);
  ClientManifest manifest;
  ManifestNode locked = manifestNode("m2", "Locked", "l.example.net");
  locked.locked = true;
  manifest.nodes = {manifestNode("m1", "Tokyo", "t.example.net"), locked};
  runTask(cache.saveManifest("u-1", manifest));
  for (const auto& host : builtInApiHosts()) backend.setBehaviour(host, FakeHostBehaviour::refuse);
  startNodes();
  signIn(user());
  bool done = false;
  auto load = [](DesktopShell* s, bool* out) -> QCoro::Task<void> {
    co_await s->_loadNodes();
    *out = true;
  }(shell.get(), &done);
  ASSERT_TRUE(driveUntil([&] { return done; }));

  EXPECT_EQ(idsOf(state()._nodes), (std::vector<std::string>{"m1", "m2(off)"}));
  // Entries made from a manifest begin with latency 0 and load -1. A latency of 0 does not count
  // as a measurement when the fastest node is chosen.
  EXPECT_EQ(state()._nodes[0].latencyMs, 0);
  EXPECT_EQ(state()._nodes[0].loadPercent, -1);
}

// Of four nodes on offer, the service node n1, the ended private node and the import disappear.
// The expiry "soon" cannot be read as a date, which is not treated as ended, so that node stays
// listed. Both remaining nodes are unavailable, which is why nothing is selected and no first
// choice is awaited.
TEST_F(NodeListLoadTest, ABlockedUserKeepsOnlyUnexpiredPrivateNodesWithoutOwnNodes) {
  const Json privateNodes = Json::array({
      {{"id", "p-live"},
       {"name", "Mine"},
       {"server", "p1.example.net"},
       {"port", 443},
       {"nodeType", "private_node"},
       {"expiresAt", "2026-03-01T00:00:00Z"}},
      {{"id", "p-ended"},
       {"name", "Ended"},
       {"server", "p2.example.net"},
       {"port", 443},
       {"nodeType", "private_node"},
       {"expiresAt", "2025-12-01T00:00:00Z"}},
      {{"id", "p-unknown"},
       {"name", "Unknown end"},
       {"server", "p3.example.net"},
       {"port", 443},
       {"nodeType", "private_node"},
       {"expiresAt", "soon"}},
  });
  backend.on("GET", "*", "/api/v1/client/nodes",
             nodesPage(Json::array({node("n1", "Tokyo", "t.example.net")}), privateNodes));
  // An import the plan allows, which a blocked account still must not see.
  SecureOwnNodeStore ownStore(nodeSecrets.get());
  OwnNodeImportState imported;
  imported.source = "vless://x";
  imported.nodes = {manifestNode("own-1", "Own", "own.example.net")};
  runTask(ownStore.save("u-1", imported));

  startNodes();
  UserInfo blocked = user();
  blocked.allowImportOwnNodes = true;
  blocked.subscription.kind = SubscriptionAccessKind::expired;
  signIn(blocked);
  loadNodes();

  EXPECT_EQ(idsOf(state()._nodes), (std::vector<std::string>{"p-live(off)", "p-unknown(off)"}));
  EXPECT_FALSE(state()._selectedNodeId.has_value());
  EXPECT_FALSE(state()._awaitingInitialNodeChoice);
}

TEST_F(NodeListLoadTest, OwnNodesFollowTheServiceNodesWhenThePlanAllowsThem) {
  backend.on("GET", "*", "/api/v1/client/nodes",
             nodesPage(Json::array({node("n1", "Tokyo", "t.example.net")})));
  SecureOwnNodeStore ownStore(nodeSecrets.get());
  OwnNodeImportState imported;
  imported.source = "vless://x";
  imported.nodes = {manifestNode("own-1", "Own", "own.example.net")};
  runTask(ownStore.save("u-1", imported));
  startNodes();
  UserInfo allowed = user();
  allowed.allowImportOwnNodes = true;
  signIn(allowed);
  loadNodes();

  ASSERT_EQ(idsOf(state()._nodes), (std::vector<std::string>{"n1", "own-1"}));
  // The stored import is an ordinary manifest node without this mark, so the load has to set it;
  // selecting a node later depends on it to apply the plan's rule for imports.
  EXPECT_TRUE(state()._nodes[1].isImported);
}

TEST_F(NodeListLoadTest, AFailedLoadEmptiesTheListUnlessTheCallerKeepsIt) {
  backend.on("GET", "*", "/api/v1/client/nodes",
             nodesPage(Json::array({node("n1", "Tokyo", "t.example.net")})));
  startNodes();
  signIn(user());
  loadNodes();
  // The failures below need a list to lose, so this must hold before the backend's answer is
  // changed.
  ASSERT_EQ(state()._nodes.size(), 1u);

  backend.on("GET", "*", "/api/v1/client/nodes",
             FakeResponse::apiError(403, "SUBSCRIPTION_REQUIRED", "No plan"));
  // With these options the error reaches the caller, and both the list and the selection survive.
  // The plain load further down meets the same 403 but returns normally, clears both and leaves
  // the reason in the log.
  NodeLoadOptions keep;
  keep.preserveExistingOnError = true;
  keep.throwOnError = true;
  keep.scheduleAutoConnect = false;
  EXPECT_EQ(taskError(shell->_loadNodes(keep)), "No plan");
  EXPECT_EQ(state()._nodes.size(), 1u);
  EXPECT_EQ(state()._selectedNodeId, "n1");

  loadNodes();
  EXPECT_TRUE(state()._nodes.empty());
  EXPECT_FALSE(state()._selectedNodeId.has_value());
  EXPECT_EQ(logLines().front(), "Error Load nodes failed: No plan");
}

TEST_F(NodeListLoadTest, ASignOutWhileTheFetchWaitsChangesNothing) {
  FakeResponse held = nodesPage(Json::array({node("n1", "Tokyo", "t.example.net")}));
  held.hold = true;
  backend.on("GET", "*", "/api/v1/client/nodes", held);
  startNodes();
  signIn(user());
  // A marker value: a late result that was still applied would replace it with n1 and write the
  // preference too.
  writable()._selectedNodeId = "before";
  bool done = false;
  auto load = [](DesktopShell* s, bool* out) -> QCoro::Task<void> {
    co_await s->_loadNodes();
    *out = true;
  }(shell.get(), &done);
  // Waits until the request is really parked at the backend. Signing out earlier would test a load
  // that had not yet begun its fetch.
  ASSERT_TRUE(spinUntil([&] { return backend.heldCount() == 1; }));
  // The session is ended by hand in both places, the generation counter and the auth state, before
  // the answer is let go. The resumed load must then discard its result.
  ++writable()._authGeneration;
  writable()._authState = AuthState{};
  backend.releaseHeld();
  ASSERT_TRUE(spinUntil([&] { return done; }));

  EXPECT_TRUE(state()._nodes.empty());
  EXPECT_EQ(state()._selectedNodeId, "before");
  EXPECT_FALSE(prefs->get("halvyn.selected_node").has_value());
}

TEST_F(NodeListLoadTest, WithoutAnAccessTokenTheListEmptiesAndTheSelectionStays) {
  startNodes();
  // The fields are written directly to get a state of being signed in with an empty token. Unlike
  // a failed load, which clears the selection too, this path empties the list and leaves the
  // selection as it was.
  writable()._nodes = {NodeInfo{.id = "x", .name = "X"}};
  writable()._selectedNodeId = "x";
  writable()._authState.signedIn = true;
  writable()._authState.accessToken = "";
  loadNodes();
  EXPECT_TRUE(state()._nodes.empty());
  EXPECT_EQ(state()._selectedNodeId, "x");
  EXPECT_FALSE(state()._nodesLoading);
}

}  // namespace
}  // namespace halvyn::test
