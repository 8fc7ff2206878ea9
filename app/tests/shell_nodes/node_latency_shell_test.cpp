#include <QThreadPool>
#include <QTimer>

#include "models/runtime_errors.h"
#include "node_shell_fixture.h"
#include "services/local_stores/node_latency_cache.h"
#include "shell/node_list_rules.h"

namespace halvyn::test {
namespace {

// Servers that answer after a scripted delay of virtual time; a server without one never does
// (until the test ends).
class ScriptedProbe final : public NodeLatencyProbe {
 public:
  explicit ScriptedProbe(VirtualClock* clock) : _clock(clock) {}
  QCoro::Task<std::optional<std::int64_t>> measure(std::string host, std::int64_t,
                                                   Millis) override {
    measured.push_back(host);
    const auto delay = delays[host];
    if (!delay) {
      Shared<void> wait = hung;
      co_await wait;
      co_return std::nullopt;
    }
    co_await _clock->sleep(*delay);
    co_return delay->count();
  }

  std::map<std::string, std::optional<Millis>> delays;
  std::vector<std::string> measured;
  Shared<void> hung;

 private:
  VirtualClock* _clock;
};

class NodeLatencyShellTest : public NodeShellTest {
 protected:
  void SetUp() override {
    auto scripted = std::make_shared<ScriptedProbe>(&clock);
    scriptedProbe = scripted.get();
    probe = scripted;
    scriptedProbe->delays["a.example.net"] = Millis(120);
    scriptedProbe->delays["b.example.net"] = Millis(40);
    scriptedProbe->delays["c.example.net"] = std::nullopt;
    startNodes();
    writable()._nodes = {listed("a"), listed("b"), listed("c"), listed("off", 0, false)};
  }

  void TearDown() override {
    // The measurements that never answered end now, so that none outlives the test.
    scriptedProbe->hung.setValue();
    drainEvents();
    NodeShellTest::TearDown();
  }

  // Starts a test operation and lets virtual time run until it ends.
  void runTest(NodeLatencyRetestOptions options = {}) {
    bool done = false;
    auto run = [](DesktopShell* s, NodeLatencyRetestOptions o, bool* out) -> QCoro::Task<void> {
      co_await s->_retestNodeLatencySet(std::move(o));
      *out = true;
    }(shell.get(), std::move(options), &done);
    for (int i = 0; i < 200 && !done; ++i) clock.advance(Millis(100));
    ASSERT_TRUE(spinUntil([&] { return done; }));
  }
  // Starts a retest of the list without waiting for it: `retestEnded` turns true when it ends.
  QCoro::Task<void> startRetest() {
    return [](DesktopShell* s, bool* out) -> QCoro::Task<void> {
      co_await s->_retestNodeLatencies();
      *out = true;
    }(shell.get(), &retestEnded);
  }
  std::map<std::string, std::int64_t> latencies() const {
    std::map<std::string, std::int64_t> out;
    for (const auto& n : state()._nodes) out[n.id] = n.latencyMs;
    return out;
  }

  ScriptedProbe* scriptedProbe = nullptr;
  bool retestEnded = false;
};

TEST_F(NodeLatencyShellTest, ResultsReachTheListTheCacheAndTheSummaryLine) {
  runTest();
  EXPECT_EQ(latencies(),
            (std::map<std::string, std::int64_t>{{"a", 120}, {"b", 40}, {"c", -1}, {"off", 0}}));
  EXPECT_EQ(scriptedProbe->measured,
            (std::vector<std::string>{"a.example.net", "b.example.net", "c.example.net"}));
  EXPECT_EQ(nodeLogLines().front(),
            "Info Node latency test completed: total=3, concurrency=10, success=2, timeout=1, "
            "failed=0, cancelled=0, elapsed=4000ms failures=name-c: node latency timed out");
  EXPECT_FALSE(shell->_nodeLatencyTesting());
  EXPECT_EQ(state()._latencyTestDone, 3);
  // The nodes page says that one of the three failed.
  EXPECT_EQ(state()._latencyTestFailed, 1);
  EXPECT_EQ(state()._nodeLatencyTestLabel, "node-latency-1");

  const auto stored = runTask(NodeLatencyCacheStorage(prefs.get()).load("device-local"));
  ASSERT_EQ(stored.size(), 3u);
  for (const auto& entry : stored) {
    if (entry.nodeId == "c") {
      EXPECT_EQ(entry.errorMessage, "node latency timed out");
    }
    if (entry.nodeId == "b") {
      EXPECT_EQ(entry.latencyMs, 40);
    }
  }

  // Within 10 s every result is reused: no session, no new line.
  const auto lines = nodeLogLines().size();
  scriptedProbe->measured.clear();
  runTest();
  EXPECT_TRUE(scriptedProbe->measured.empty());
  EXPECT_EQ(nodeLogLines().size(), lines);
  EXPECT_EQ(latencies().at("c"), -1);
  // Unless fresh failures are to be tried again.
  NodeLatencyRetestOptions retry;
  retry.retryFailedCache = true;
  runTest(retry);
  EXPECT_EQ(scriptedProbe->measured, std::vector<std::string>{"c.example.net"});
}

TEST_F(NodeLatencyShellTest, TheCooldownCountsDownTenSecondsFromTheSessionStart) {
  auto run = startRetest();
  drainEvents();
  EXPECT_EQ(shell->_nodeLatencyCooldownSeconds(), 10);
  std::vector<int> seen;
  for (int i = 0; i < 10; ++i) {
    clock.advance(Millis(1000));
    seen.push_back(shell->_nodeLatencyCooldownSeconds());
  }
  EXPECT_EQ(seen, (std::vector<int>{9, 8, 7, 6, 5, 4, 3, 2, 1, 0}));
  EXPECT_FALSE(state()._latencyCooldownUntil.has_value());
  ASSERT_TRUE(spinUntil([&] { return retestEnded; }));
}

// A new run counts from nothing at once: while it prepares its targets (the cache, the
// endpoints) no state shows the last run's "3/3", and its count only goes up to its own total.
TEST_F(NodeLatencyShellTest, ANewRunShowsNoneOfTheLastRunsProgress) {
  runTest();
  ASSERT_EQ(state()._latencyTestDone, 3);
  clock.advance(Millis(11'000));              // past the reuse window: every node is measured again
  std::vector<std::pair<int, int>> progress;  // done and total of each update of the new run
  const auto watch = QObject::connect(shell.get(), &DesktopShell::changed, [&] {
    progress.emplace_back(state()._latencyTestDone, state()._latencyTestTotal);
  });
  runTest();
  QObject::disconnect(watch);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front(), std::make_pair(0, 0));
  for (std::size_t i = 1; i < progress.size(); ++i) {
    EXPECT_GE(progress[i].first, progress[i - 1].first) << i;
  }
  EXPECT_EQ(progress.back(), std::make_pair(3, 3));
}

TEST_F(NodeLatencyShellTest, ACancelMarksTheAwaitedNodesAndLaterResultsChangeNothing) {
  scriptedProbe->delays["a.example.net"] = Millis(3000);
  auto run = startRetest();
  clock.advance(Millis(100));  // b has answered
  ASSERT_EQ(state()._latencyTestingNodeIds, (std::set<std::string>{"a", "c"}));
  shell->_cancelNodeLatencyTest();

  EXPECT_EQ(latencies(),
            (std::map<std::string, std::int64_t>{{"a", -2}, {"b", 40}, {"c", -2}, {"off", 0}}));
  EXPECT_EQ(nodeLogLines().front(), "Info Node latency test cancelled");
  EXPECT_FALSE(shell->_nodeLatencyTesting());
  EXPECT_EQ(state()._latencyTestDone, state()._latencyTestTotal);
  clock.advance(Millis(4000));
  ASSERT_TRUE(spinUntil([&] { return retestEnded; }));
  EXPECT_EQ(latencies().at("a"), -2) << "the late answer of a is dropped";
  EXPECT_EQ(nodeLogLines().front(), "Info Node latency test cancelled");

  // Nothing runs now: a cancel changes nothing and says nothing.
  const auto lines = nodeLogLines().size();
  shell->_cancelNodeLatencyTest();
  EXPECT_EQ(nodeLogLines().size(), lines);
}

TEST_F(NodeLatencyShellTest, AResultOfANodeMovedDuringTheRunIsDropped) {
  scriptedProbe->delays["a.example.net"] = Millis(3000);
  auto run = startRetest();
  clock.advance(Millis(100));  // b has answered
  ASSERT_EQ(state()._latencyTestingNodeIds, (std::set<std::string>{"a", "c"}));
  for (auto& node : writable()._nodes.edit()) {
    if (node.id == "a") node.server = "a2.example.net";  // a new address from a reload
    if (node.id == "c") node.port = 8443;
  }
  clock.advance(Millis(4000));
  ASSERT_TRUE(spinUntil([&] { return retestEnded; }));
  EXPECT_EQ(latencies(),
            (std::map<std::string, std::int64_t>{{"a", 0}, {"b", 40}, {"c", 0}, {"off", 0}}));
}

TEST_F(NodeLatencyShellTest, WhileConnectedTheRunningServiceMeasures) {
  struct Case {
    const char* name;
    bool connecting;
    bool tun;
    std::function<QCoro::Task<std::optional<std::int64_t>>(std::string, Millis)> answer;
    std::string call;
    std::int64_t latency;
    std::string warning;  // "" for none
  };
  auto value = [](std::int64_t ms) {
    return [ms](std::string, Millis) -> QCoro::Task<std::optional<std::int64_t>> { co_return ms; };
  };
  auto failing = [](std::string text) {
    return [text](std::string, Millis) -> QCoro::Task<std::optional<std::int64_t>> {
      throw RuntimeStateError(text);
    };
  };
  const Case cases[] = {
      {"connected", false, false, value(33), "measure b.example.net", 33, ""},
      {"tunnel", false, true, value(33), "measure b.example.net required", 33, ""},
      {"connecting", true, false, value(33), "measure b.example.net required", 33, ""},
      {"not ready", false, false, value(0), "measure b.example.net", -1, ""},
      {"service gone", false, false, failing("HALVYNService is not running"),
       "measure b.example.net", -1,
       "Warning Node latency service test failed: Please connect before testing node latency"},
      {"other failure", false, false, failing("boom"), "measure b.example.net", -1,
       "Warning Node latency service test failed: boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writable()._connected = !c.connecting;
    writable()._connecting = c.connecting;
    writable()._settings.tunEnabled = c.tun;
    writable()._runtimeLogs.clear();
    nodeRuntime->calls.clear();
    nodeRuntime->measure = c.answer;
    scriptedProbe->measured.clear();
    clock.advance(Millis(11'000));  // past the reuse window of the previous case
    runTask(shell->_retestSingleNodeLatency("b"));
    EXPECT_EQ(nodeRuntime->calls, std::vector<std::string>{c.call});
    EXPECT_TRUE(scriptedProbe->measured.empty());
    EXPECT_EQ(latencies().at("b"), c.latency);
    const auto lines = nodeLogLines();
    const bool warned =
        !c.warning.empty() && std::find(lines.begin(), lines.end(), c.warning) != lines.end();
    EXPECT_EQ(warned, !c.warning.empty());
  }
  writable()._connected = false;
  writable()._connecting = false;
}

TEST_F(NodeLatencyShellTest, ARefusedRunLeavesTheNodesAsTheyWereAndNamesTheWaitOnce) {
  writable()._connected = true;
  writable()._nodes = {listed("a"), listed("b", 80), listed("c", -1), listed("off", 0, false)};
  nodeRuntime->measure = [](std::string, Millis) -> QCoro::Task<std::optional<std::int64_t>> {
    throw NodeLatencyRejectedException(Millis(6500));
  };
  runTest();
  // Nothing was measured: no node turns failed, none keeps showing a test, nothing is cached.
  EXPECT_EQ(latencies(),
            (std::map<std::string, std::int64_t>{{"a", 0}, {"b", 80}, {"c", -1}, {"off", 0}}));
  EXPECT_FALSE(shell->_nodeLatencyTesting());
  EXPECT_TRUE(runTask(NodeLatencyCacheStorage(prefs.get()).load("device-local")).empty());
  EXPECT_EQ(nodeLogLines().front(),
            "Info Node latency test completed: total=3, concurrency=10, success=0, timeout=0, "
            "failed=3, cancelled=0, elapsed=19650ms failures=3 nodes: Testing too frequently. "
            "Please try again in 7 seconds.");
  // So the next run measures them at once rather than reusing a failure.
  nodeRuntime->calls.clear();
  nodeRuntime->measure = [](std::string, Millis) -> QCoro::Task<std::optional<std::int64_t>> {
    co_return 25;
  };
  runTest();
  EXPECT_EQ(nodeRuntime->calls.size(), 3u);
  EXPECT_EQ(latencies().at("a"), 25);
  EXPECT_EQ(_nodeLatencyErrorMessage(
                "zh", std::make_exception_ptr(NodeLatencyRejectedException(Millis(6500)))),
            "测试过于频繁，请在 7 秒后重试。");
  writable()._connected = false;
}

TEST(NodeLatencyFailureListTest, AMessageSeveralNodesGaveIsSaidOnceWhereItFirstCame) {
  auto summaryOf = [](std::vector<std::pair<std::string, std::string>> failures) {
    NodeLatencyTestSummary summary;
    for (auto& [name, message] : failures) {
      summary.errors.push_back(name + ": " + message);
      summary.errorMessages.push_back(message);
    }
    return summary;
  };
  struct Case {
    const char* name;
    NodeLatencyTestSummary summary;
    std::string list;
  } cases[] = {
      {"each once", summaryOf({{"a", "node latency timed out"}, {"b", "boom"}}),
       "a: node latency timed out | b: boom"},
      {"repeated among others",
       summaryOf({{"a", "x"}, {"HK: 01", "node latency timed out"}, {"c", "x"}, {"d", "x"}}),
       "3 nodes: x | HK: 01: node latency timed out"},
      {"names that look alike stay apart", summaryOf({{"HK: 01", "x"}, {"JP: 01", "x: y"}}),
       "HK: 01: x | JP: 01: x: y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(_nodeLatencyFailureList(c.summary), c.list);
  }
}

TEST_F(NodeLatencyShellTest, TheOverviewTestWarnsWhenNothingCanBeTested) {
  writable()._nodes = {listed("off", 0, false)};
  QObject page;
  runTask(shell->_retestHomeNodeLatencies(CallerContext(&page)));
  ASSERT_FALSE(ui.toasts.empty());
  EXPECT_EQ(ui.toasts.back().tone, "warning");
  EXPECT_EQ(ui.toasts.back().key, "No testable nodes");
}

TEST_F(NodeLatencyShellTest, AfterASignedInLoadTheFastestNodeIsChosenOnce) {
  backend.on("GET", "*", "/api/v1/client/nodes",
             nodesPage(Json::array(
                 {node("a", "name-a", "a.example.net"), node("b", "name-b", "b.example.net")})));
  backend.on(
      "GET", "*", "/api/v1/client/manifest",
      FakeResponse::envelope(
          {{"defaults", {{"mixedPort", 1080}}},
           {"nodes",
            Json::array(
                {{{"id", "a"}, {"name", "name-a"}, {"server", "a.example.net"}, {"port", 443}}})},
           {"proxyGroups", Json::array({{{"name", "PROXY"}}})}}));
  signIn(user());
  loadNodes();
  ASSERT_EQ(state()._selectedNodeId, "a");
  ASSERT_TRUE(state()._awaitingInitialNodeChoice);
  ASSERT_TRUE(clock.activeTimers() > 0);
  ASSERT_TRUE(driveUntil([&] {
    const auto lines = nodeLogLines();
    return std::find(lines.begin(), lines.end(),
                     "Info Automatically selected fastest node: name-b (40ms)") != lines.end();
  }));
  settle();
  EXPECT_EQ(state()._selectedNodeId, "b");
  EXPECT_EQ(prefs->getString("halvyn.selected_node"), "b");
  EXPECT_FALSE(state()._awaitingInitialNodeChoice);
  EXPECT_TRUE(state()._initialLatencyRefreshConsumed);
}

TEST_F(NodeLatencyShellTest, AnInitialRefreshLeftByItsOwnerEndsAsACancelAndFreesTheNextTest) {
  scriptedProbe->delays["a.example.net"] = Millis(3000);
  backend.on("GET", "*", "/api/v1/client/nodes",
             nodesPage(Json::array({node("a", "name-a", "a.example.net"),
                                    node("b", "name-b", "b.example.net"),
                                    node("c", "name-c", "c.example.net")})));
  signIn(user());
  loadNodes();
  ASSERT_TRUE(driveUntil([&] { return state()._latencyTestingNodeIds.size() == 2; }));
  ASSERT_EQ(state()._latencyTestingNodeIds, (std::set<std::string>{"a", "c"}));

  // The user opens the nodes page: the refresh no longer owns its run.
  shell->_showPage(MonoPageId::nodes);
  ASSERT_TRUE(
      driveUntil([&] { return !shell->_nodeLatencyTesting(); }, Millis(100), Millis(10'000)))
      << "the run stays in progress for good";
  EXPECT_EQ(latencies(), (std::map<std::string, std::int64_t>{{"a", -2}, {"b", 40}, {"c", -2}}));
  EXPECT_EQ(state()._latencyTestDone, state()._latencyTestTotal);
  EXPECT_EQ(nodeLogLines().front(), "Info Node latency test cancelled");

  // The page's own test of all nodes runs to its end.
  auto retest = startRetest();
  ASSERT_TRUE(driveUntil([&] { return retestEnded; }));
  EXPECT_EQ(latencies().at("a"), 3000);
  EXPECT_EQ(nodeLogLines().front().rfind("Info Node latency test completed: total=2,", 0), 0u)
      << nodeLogLines().front();
}

// The set-up of a run over a long list gives the event loop turns (here after every node); a run
// stopped in the middle of it leaves its nodes with what they showed, not untested with no run to
// test them: after a cancel, and after the subscription turned blocked meanwhile.
class NodeLatencySetUpTest : public NodeLatencyShellTest {
 protected:
  NodeLatencySetUpTest() {
    adjustConfig = [this](DesktopShellConfig& c) {
      c.bulkWork = &pool;
      c.workSlice = Millis(0);
    };
  }
  void TearDown() override {
    NodeLatencyShellTest::TearDown();
    pool.waitForDone();
  }
  QThreadPool pool;
};

TEST_F(NodeLatencySetUpTest, ARunStoppedWhileItSetsUpLeavesTheNodesAsTheyWere) {
  constexpr int kNodes = 200;
  for (const bool cancel : {true, false}) {
    SCOPED_TRACE(cancel ? "cancelled" : "blocked");
    clock.advance(Millis(11'000));  // no result of the last round is reused
    signIn(user());
    std::vector<NodeInfo> nodes;
    for (int i = 0; i < kNodes; ++i) nodes.push_back(listed("n" + std::to_string(i), 90));
    writable()._nodes = std::move(nodes);
    scriptedProbe->measured.clear();
    retestEnded = false;

    // Stops the run once some of its nodes went untested and before it started measuring.
    bool stopped = false;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
      int untested = 0;
      for (const NodeInfo& node : state()._nodes) untested += node.latencyMs == 0 ? 1 : 0;
      if (stopped || untested == 0 || untested == kNodes ||
          !state()._latencyTestingNodeIds.empty()) {
        return;
      }
      stopped = true;
      if (cancel) {
        shell->_cancelNodeLatencyTest();
      } else {
        writable()._authState.user->subscription.kind = SubscriptionAccessKind::expired;
      }
    });
    watch.start(0);
    auto run = startRetest();
    ASSERT_TRUE(spinUntil([&] { return retestEnded; }));
    watch.stop();
    ASSERT_TRUE(stopped);
    EXPECT_TRUE(scriptedProbe->measured.empty());
    for (const NodeInfo& node : state()._nodes) ASSERT_EQ(node.latencyMs, 90) << node.id;
    EXPECT_TRUE(state()._latencyTestingNodeIds.empty());
    EXPECT_FALSE(shell->_nodeLatencyTesting());
  }
}

// A long list delivers results faster than the pages can be rebuilt for each: the first result
// after a quiet spell goes on at once, the others of its window together at the window's end (one
// update, so one new list for the pages), and the summary and a cancel put what waits on first.
class NodeLatencyResultWindowTest : public NodeLatencyShellTest {
 protected:
  // `count` nodes that answer after 40 ms, and `hung` more that never do; ten run at a time.
  void listNodes(int count, int hung = 0) {
    std::vector<NodeInfo> nodes;
    for (int i = 0; i < count + hung; ++i) {
      const std::string id = "n" + std::to_string(i);
      if (i < count) scriptedProbe->delays[id + ".example.net"] = Millis(40);
      nodes.push_back(listed(id));
    }
    writable()._nodes = std::move(nodes);
    QObject::connect(shell.get(), &DesktopShell::changed, [this] { ++updates; });
  }
  int measured() const {
    int n = 0;
    for (const auto& [id, latency] : latencies()) n += latency == 40 ? 1 : 0;
    return n;
  }
  int updates = 0;
};

TEST_F(NodeLatencyResultWindowTest, AWaveOfResultsIsOneUpdateAtTheWindowsEnd) {
  listNodes(30);
  auto run = startRetest();
  drainEvents();
  ASSERT_EQ(state()._latencyTestTotal, 30);
  const int before = updates;

  clock.advance(Millis(40));  // the first ten answer together
  EXPECT_EQ(measured(), 1) << "the first result goes on at once";
  EXPECT_EQ(state()._latencyTestDone, 1);
  EXPECT_EQ(state()._latencyTestingNodeIds.size(), 29u);
  EXPECT_EQ(updates - before, 1);

  clock.advance(Millis(16));  // the window ends
  EXPECT_EQ(measured(), 10);
  EXPECT_EQ(state()._latencyTestDone, 10);
  EXPECT_EQ(state()._latencyTestingNodeIds.size(), 20u);
  EXPECT_EQ(updates - before, 2) << "the other nine went on in one update";

  // The last wave answers at the same moment as the run's end: nothing is left waiting.
  clock.advance(Millis(24));
  clock.advance(Millis(40));
  ASSERT_TRUE(spinUntil([&] { return retestEnded; }));
  EXPECT_EQ(measured(), 30);
  EXPECT_EQ(state()._latencyTestDone, 30);
  EXPECT_TRUE(state()._latencyTestingNodeIds.empty());
  EXPECT_EQ(nodeLogLines().front().rfind("Info Node latency test completed: total=30,", 0), 0u);
  EXPECT_LT(updates - before, 30 / 2) << "not one update per result";
}

TEST_F(NodeLatencyResultWindowTest, ACancelKeepsTheResultsThatWaitedAndMarksTheRest) {
  listNodes(10, 2);
  auto run = startRetest();
  drainEvents();
  clock.advance(Millis(40));  // ten answer, nine of them wait for the window
  ASSERT_EQ(measured(), 1);
  shell->_cancelNodeLatencyTest();
  EXPECT_EQ(measured(), 10);
  EXPECT_EQ(latencies().at("n10"), -2);
  EXPECT_EQ(latencies().at("n11"), -2);
  EXPECT_EQ(state()._latencyTestDone, state()._latencyTestTotal);
  EXPECT_FALSE(shell->_nodeLatencyTesting());
  clock.advance(Millis(4000));
  ASSERT_TRUE(spinUntil([&] { return retestEnded; }));
  EXPECT_EQ(latencies().at("n10"), -2);
}

// A list loaded anew while results wait for the window's end: a node that points elsewhere now
// keeps its new server, port and latency; the others take their results.
TEST_F(NodeLatencyResultWindowTest, AResultWaitingWhileTheListReloadsSparesAMovedNode) {
  listNodes(10, 1);  // the one that never answers keeps the run going
  auto run = startRetest();
  drainEvents();
  clock.advance(Millis(40));  // ten answer, nine of them wait for the window
  ASSERT_EQ(measured(), 1);
  ASSERT_EQ(state()._latencyTestingNodeIds.count("n5"), 1u);
  std::vector<NodeInfo> reloaded;
  for (const NodeInfo& node : state()._nodes) reloaded.push_back(node);
  for (NodeInfo& node : reloaded) {
    if (node.id == "n5") {
      node.server = "moved.example.net";
      node.port = 8443;
      node.latencyMs = 77;
    }
  }
  writable()._nodes = std::move(reloaded);
  clock.advance(Millis(16));  // the window ends
  const NodeInfo* moved = state()._nodes.find("n5");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->server, "moved.example.net");
  EXPECT_EQ(moved->port, 8443);
  EXPECT_EQ(moved->latencyMs, 77);
  EXPECT_EQ(measured(), 9);
  clock.advance(Millis(4000));
  ASSERT_TRUE(spinUntil([&] { return retestEnded; }));
  EXPECT_EQ(state()._nodes.find("n5")->server, "moved.example.net");
}

TEST_F(NodeLatencyResultWindowTest, TheWindowGrowsWithTheListBeyondOneFrame) {
  const std::pair<std::size_t, std::int64_t> cases[] = {
      {4, 16}, {8'000, 16}, {20'000, 40}, {50'000, 100}};
  for (const auto& [count, windowMs] : cases) {
    writable()._nodes = std::vector<NodeInfo>(count, listed("x"));
    EXPECT_EQ(shell->_nodeLatencyResultWindow().count(), windowMs) << count << " nodes";
  }
}

}  // namespace
}  // namespace halvyn::test
