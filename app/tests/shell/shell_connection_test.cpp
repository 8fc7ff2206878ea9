// Connect and disconnect, the stops, health checks, reconnection and traffic of the shell, with
// the runtime and the system settings scripted at their ports.
#include "services/local_stores/connection_review_prompt.h"
#include "services/network_test/network_diagnostics.h"
#include "shell/connecting_shell_test.h"
#include "shell_nodes/node_shell_fixture.h"

namespace halvyn::test {
namespace {

constexpr int kPort = ClientSettings::kDefaultMixedPort;

ClientManifest tokyoManifest() {
  ClientManifest manifest;
  manifest.nodes.push_back(tokyoManifestNode());
  ManifestProxyGroup group;
  group.name = "PROXY";
  manifest.proxyGroups.push_back(group);
  return manifest;
}

NodeInfo tokyo() {
  NodeInfo node;
  node.id = "jp-1";
  node.name = "Tokyo 01";
  return node;
}

// The backend client is the real one on the fake backend, which serves the manifest.
class ConnectionTest : public ConnectingShellTest<NodeShellTest> {
 protected:
  void startSignedIn(ProxyMode mode = ProxyMode::rule) {
    backend.on("GET", "*", "/api/v1/client/manifest",
               FakeResponse::envelope(tokyoManifest().toJson()));
    // The backend client keeps real time, so moving the virtual clock never times out a request
    // that is still out.
    if (!api) makeApi(realTime());
    startNodes();
    // A start without a stored session or a guest grant stops whatever ran before; the tests
    // begin after that.
    runtime->steps.clear();
    runtime->stops = 0;
    systemSettings->proxyCalls.clear();
    ui.toasts.clear();
    auto& s = edit();
    s._runtimeLogs.clear();
    s._authState.signedIn = true;
    s._authState.accessToken = "access";
    s._manifest = std::make_shared<const ClientManifest>(tokyoManifest());
    s._nodes = {tokyo()};
    s._selectedNodeId = "jp-1";
    s._mode = mode;
  }

  // Starts a toggle without waiting for it.
  void toggleAsync() {
    pending.push_back(shell->_toggleConnection(CallerContext(shell.get())));
    drainEvents();
  }
  void toggle() {
    toggleAsync();
    finish();
  }
  // The runtime steps apart from the traffic reads.
  std::vector<std::string> runtimeSteps() const {
    std::vector<std::string> steps;
    for (const auto& step : runtime->steps) {
      if (step != "traffic") steps.push_back(step);
    }
    return steps;
  }
  void connect() {
    toggle();
    ASSERT_TRUE(state()._connected);
  }

  std::vector<std::string> toastMessages() const {
    std::vector<std::string> messages;
    for (const auto& toast : ui.toasts) messages.push_back(toast.message);
    return messages;
  }

  // Outlives the client, which the base closes after this class is gone.
  static TimerService* realTime() {
    static QtTimerService timers;
    return &timers;
  }
};

TEST_F(ConnectionTest, RuleModeConnectsThroughTheMixedPortAndDisconnectsAgain) {
  startSignedIn();
  connect();

  ASSERT_EQ(runtime->starts.size(), 1u);
  const RuntimeStartRequest& request = runtime->starts[0];
  EXPECT_EQ(request.mode, ProxyMode::rule);
  EXPECT_EQ(request.mixedPort, kPort);
  EXPECT_FALSE(request.tunEnabled);
  EXPECT_EQ(request.node.server, "jp.example.net");  // completed from the manifest
  EXPECT_EQ(request.node.port, 443);
  EXPECT_EQ(runtimeSteps(), (std::vector<std::string>{"start", "verify"}));
  EXPECT_EQ(runtime->verified, (std::vector<std::string>{"Tokyo 01"}));
  EXPECT_EQ(systemSettings->proxyCalls, (std::vector<std::pair<bool, int>>{{true, kPort}}));
  EXPECT_FALSE(state()._connecting);
  EXPECT_TRUE(state()._connectedSince.has_value());
  ASSERT_TRUE(state()._runtimeManifest);
  EXPECT_EQ(*state()._runtimeManifest, tokyoManifest());
  EXPECT_EQ(logLines().front(), "Connection Proxy is running");
  EXPECT_EQ(tray.publishedStates().back(), "true|rule|en|false");
  EXPECT_TRUE(state()._healthCheckTimer);
  EXPECT_TRUE(state()._trafficPollTimer);

  toggle();
  EXPECT_FALSE(state()._connected);
  EXPECT_FALSE(state()._connecting);
  EXPECT_FALSE(state()._stopping);
  EXPECT_EQ(runtime->stops, 1);
  EXPECT_EQ(systemSettings->proxyCalls.back(), std::make_pair(false, kPort));
  EXPECT_EQ(logLines().front(), "Connection Proxy is stopped");
  EXPECT_EQ(tray.publishedStates().back(), "false|rule|en|false");
  EXPECT_FALSE(state()._healthCheckTimer);
  EXPECT_FALSE(state()._trafficPollTimer);
  EXPECT_TRUE(ui.toasts.empty());
}

TEST_F(ConnectionTest, TheTrayCommandConnectsAndDisconnects) {
  startSignedIn();
  EXPECT_EQ(tray.call("toggleConnection"), "");
  EXPECT_TRUE(state()._connected);
  EXPECT_EQ(tray.call("toggleConnection"), "");
  EXPECT_FALSE(state()._connected);
  EXPECT_EQ(runtime->stops, 1);
}

TEST_F(ConnectionTest, TunnelModeTurnsTheSystemProxyOffAndWaitsForTheRoutes) {
  startSignedIn(ProxyMode::tunnel);
  connect();
  EXPECT_TRUE(runtime->starts[0].tunEnabled);
  EXPECT_EQ(runtimeSteps(), (std::vector<std::string>{"start", "routes"}));
  EXPECT_EQ(systemSettings->proxyCalls, (std::vector<std::pair<bool, int>>{{false, kPort}}));
}

TEST_F(ConnectionTest, AdmissionRefusalsEndTheAttemptWithTheirOwnToast) {
  struct Case {
    const char* name;
    std::function<void(DesktopShellState&)> setUp;
    std::string toast;
  };
  const std::vector<Case> cases = {
      {"signed out", [](DesktopShellState& s) { s._authState = AuthState{}; },
       "Please sign in to use proxy acceleration"},
      {"no node",
       [](DesktopShellState& s) {
         s._nodes.clear();
         s._selectedNodeId.reset();
       },
       "No available nodes"},
      {"node under maintenance", [](DesktopShellState& s) { s._nodes.edit()[0].available = false; },
       "Node is unavailable"},
      {"imported node without the plan",
       [](DesktopShellState& s) { s._nodes.edit()[0].isImported = true; },
       "Your current plan does not allow using imported nodes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ui.toasts.clear();
    startSignedIn();
    c.setUp(edit());
    toggle();
    EXPECT_FALSE(state()._connected);
    EXPECT_FALSE(state()._connecting);
    EXPECT_TRUE(runtime->starts.empty());
    ASSERT_EQ(toastMessages(), std::vector<std::string>{c.toast});
    EXPECT_EQ(ui.toasts[0].tone, "warning");
    pending.clear();
    shell.reset();
  }
}

TEST_F(ConnectionTest, AFailureAfterTheStartStopsTheRuntimeAndTurnsTheProxyOff) {
  struct Case {
    std::string step;  // the failing runtime step, or "proxy" for a refused proxy-on
    bool started;      // whether the runtime had been started
  };
  for (const Case& c : {Case{"start", false}, Case{"proxy", true}, Case{"verify", true}}) {
    SCOPED_TRACE(c.step);
    runtime = std::make_shared<FakeRuntime>();
    systemSettings = std::make_shared<FakeSystemSettings>();
    ui.toasts.clear();
    startSignedIn();
    if (c.step == "proxy") {
      systemSettings->refuseProxyOn = true;
    } else {
      runtime->failures[c.step] = "core refused";
    }
    toggle();

    EXPECT_FALSE(state()._connected);
    EXPECT_FALSE(state()._connecting);
    EXPECT_EQ(runtime->stops, c.started ? 1 : 0);
    if (c.started) {
      EXPECT_EQ(systemSettings->proxyCalls.back(), std::make_pair(false, kPort));
    } else {
      EXPECT_TRUE(systemSettings->proxyCalls.empty());
    }
    const std::string reason =
        c.step == "proxy" ? "System proxy protection failed" : "core refused";
    EXPECT_EQ(toastMessages().back(), "Connection failed: " + reason);
    EXPECT_EQ(ui.toasts.back().tone, "error");
    EXPECT_EQ(logLines().front(), "Error Connection failed: " + reason);
    EXPECT_FALSE(state()._healthCheckTimer);
    EXPECT_FALSE(state()._systemProxyCleanupIncomplete);
    pending.clear();
    shell.reset();
  }
}

TEST_F(ConnectionTest, ARefusedProxyOffAfterAFailedConnectIsLoggedAndRetriedByTheNextToggle) {
  startSignedIn();
  runtime->failures["verify"] = "core refused";
  systemSettings->refuseProxyOff = true;
  toggle();
  EXPECT_TRUE(hasLog("Error System proxy cleanup after connection failure was rejected"));
  EXPECT_TRUE(state()._systemProxyCleanupIncomplete);

  // The next tap only turns the system proxy off; it starts nothing.
  systemSettings->refuseProxyOff = false;
  toggle();
  EXPECT_EQ(runtime->starts.size(), 1u);
  EXPECT_EQ(systemSettings->proxyCalls.back(), std::make_pair(false, kPort));
  EXPECT_FALSE(state()._systemProxyCleanupIncomplete);
  EXPECT_FALSE(state()._connecting);

  runtime->failures.clear();
  connect();
}

TEST_F(ConnectionTest, ADisconnectWhoseRuntimeDoesNotStopStaysConnected) {
  startSignedIn();
  connect();
  runtime->failures["stop"] = "The previous HALVYN TUN adapter did not shut down in time";
  toggle();
  EXPECT_TRUE(state()._connected);
  EXPECT_FALSE(state()._connecting);
  EXPECT_FALSE(state()._stopping);
  EXPECT_EQ(toastMessages().back(),
            "Disconnect failed: The previous HALVYN TUN adapter did not shut down in time");
  EXPECT_EQ(systemSettings->proxyCalls.size(), 1u);  // the proxy stays on
  EXPECT_TRUE(state()._healthCheckTimer);
  EXPECT_TRUE(state()._trafficPollTimer);
}

TEST_F(ConnectionTest, ARefusedProxyOffAfterADisconnectEndsTheSessionWithoutRecovery) {
  startSignedIn();
  connect();
  systemSettings->refuseProxyOff = true;
  toggle();

  EXPECT_FALSE(state()._connected);
  EXPECT_FALSE(state()._connecting);
  EXPECT_TRUE(state()._systemProxyCleanupIncomplete);
  EXPECT_FALSE(state()._recoveryWanted);
  EXPECT_FALSE(state()._recoveryTimer);
  EXPECT_FALSE(state()._healthCheckTimer);
  EXPECT_EQ(toastMessages(), std::vector<std::string>{"System proxy protection failed"});
  EXPECT_TRUE(hasLog("Error Proxy is stopped, but the system proxy could not be turned off"));
  EXPECT_EQ(tray.publishedStates().back(), "false|rule|en|false");

  // Nothing probes or reconnects later.
  clock.advance(Millis(180'000));
  EXPECT_TRUE(runtime->healthProbes.empty());
  EXPECT_EQ(runtime->starts.size(), 1u);
}

// A stop that must not wait arrives while the connect waits at one of its steps: the attempt
// gives up at its next test, cleans up what it started, and shows no failure.
TEST_F(ConnectionTest, AStopArrivingAtEachWaitOfTheConnectCleansUpOnce) {
  enum class Stop { signOut, blockedAccess, exit };
  struct Case {
    std::string waitAt;  // "start", "proxy", "verify" or "routes"
    Stop stop;
  };
  std::vector<Case> cases;
  for (const char* waitAt : {"start", "proxy", "verify", "routes"}) {
    for (Stop stop : {Stop::signOut, Stop::blockedAccess, Stop::exit})
      cases.push_back({waitAt, stop});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.waitAt + " / " + std::to_string(static_cast<int>(c.stop)));
    runtime = std::make_shared<FakeRuntime>();
    systemSettings = std::make_shared<FakeSystemSettings>();
    ui.toasts.clear();
    startSignedIn(c.waitAt == "routes" ? ProxyMode::tunnel : ProxyMode::rule);
    Shared<void> proxyGate;
    if (c.waitAt == "proxy") {
      systemSettings->holdProxy = proxyGate;
    } else {
      runtime->hold(c.waitAt);
    }
    toggleAsync();
    ASSERT_TRUE(spinUntil([&] {
      return c.waitAt == "proxy" ? !systemSettings->proxyCalls.empty() : runtime->waiting(c.waitAt);
    }));
    EXPECT_TRUE(state()._connecting);

    std::optional<QCoro::Task<bool>> blockedStop;
    switch (c.stop) {
      case Stop::signOut:
        pending.push_back(shell->_stopRuntimeAfterSignOut());
        break;
      case Stop::blockedAccess:
        blockedStop.emplace(shell->_stopRuntimeForSubscriptionBlock());
        break;
      case Stop::exit:
        shell->dispose();
        break;
    }
    systemSettings->holdProxy.reset();
    proxyGate.setValue();
    runtime->release(c.waitAt);
    finish();
    if (blockedStop) {
      EXPECT_TRUE(runTask(std::move(*blockedStop)));
    }

    // The attempt stopped the runtime once; the stop, which waited for it, once more.
    EXPECT_EQ(runtime->stops, c.stop == Stop::exit ? 1 : 2);
    EXPECT_FALSE(state()._connected);
    EXPECT_FALSE(state()._stopping);
    if (c.stop != Stop::exit) {
      EXPECT_FALSE(state()._connecting);
    }
    EXPECT_EQ(systemSettings->proxyCalls.back(), std::make_pair(false, kPort));
    EXPECT_TRUE(runtime->verified.empty() || c.waitAt == "verify");
    for (const auto& toast : ui.toasts) EXPECT_NE(toast.tone, "error") << toast.message;
    EXPECT_FALSE(state()._healthCheckTimer);
    pending.clear();
    shell.reset();
  }
}

TEST_F(ConnectionTest, ABlockedStopWhoseProxyOffIsRefusedIsRetriedByTheNextToggle) {
  startSignedIn();
  connect();
  systemSettings->refuseProxyOff = true;
  EXPECT_FALSE(runTask(shell->_stopRuntimeForSubscriptionBlock()));
  EXPECT_TRUE(state()._blockedStopIncomplete);
  EXPECT_TRUE(state()._connected);
  EXPECT_EQ(toastMessages().back(),
            "Proxy cleanup is incomplete. Click the power button to retry disconnecting.");
  EXPECT_TRUE(
      hasLog("Error Subscription blocked, but proxy cleanup is incomplete; "
             "runtimeStopped=true, systemProxyDisabled=false"));

  systemSettings->refuseProxyOff = false;
  toggle();
  EXPECT_FALSE(state()._blockedStopIncomplete);
  EXPECT_FALSE(state()._connected);
  EXPECT_EQ(runtime->starts.size(), 1u);
  EXPECT_EQ(logLines().front(), "Warning Proxy stopped because subscription access is blocked");
}

TEST_F(ConnectionTest, SignOutStopClearsTheSessionAndLogsWhatFailed) {
  startSignedIn();
  connect();
  runtime->failures["stop"] = "stuck";
  runTask(shell->_stopRuntimeAfterSignOut());
  EXPECT_FALSE(state()._connected);
  EXPECT_FALSE(state()._connecting);
  EXPECT_FALSE(state()._stopping);
  EXPECT_EQ(systemSettings->proxyCalls.back(), std::make_pair(false, kPort));
  EXPECT_TRUE(hasLog("Error Runtime stop on sign out failed: stuck"));
  EXPECT_FALSE(state()._trafficPollTimer);

  // A stop whose owner changed meanwhile is skipped.
  const int stops = runtime->stops;
  runTask(shell->_stopRuntimeAfterSignOut([] { return false; }));
  EXPECT_EQ(runtime->stops, stops);
}

// The exit's stop waits behind a blocked-access stop that was queued first: that stop's end does
// not clear the exit's "stopping", and the exit's own end does.
TEST_F(ConnectionTest, TheExitKeepsItsStoppingFlagUntilItsOwnStopEnds) {
  startSignedIn();
  connect();
  runtime->hold("stop");
  auto blocked = shell->_stopRuntimeForSubscriptionBlock();
  ASSERT_TRUE(spinUntil([&] { return runtime->waiting("stop"); }));
  shell->didChangeAppLifecycleState(AppLifecycleState::detached);
  EXPECT_TRUE(state()._stopping);

  runtime->release("stop");
  runtime->hold("stop");  // the exit's stop waits in its turn
  EXPECT_TRUE(runTask(std::move(blocked)));
  ASSERT_TRUE(spinUntil([&] { return runtime->waiting("stop"); }));
  EXPECT_TRUE(state()._stopping);

  runtime->release("stop");
  runTask(shell->exitStop());
  EXPECT_FALSE(state()._stopping);
  EXPECT_EQ(runtime->stops, 2);
}

TEST_F(ConnectionTest, TwoFailedProbesLoseTheConnectionAndReconnectWithBackOff) {
  startSignedIn();
  connect();
  runtime->healthFailures = {"probe one failed", "probe two failed"};

  clock.advance(Millis(60'000));
  EXPECT_TRUE(state()._connected);
  EXPECT_EQ(toastMessages().back(), "Connection health check failed: probe one failed");
  EXPECT_EQ(logLines().front(),
            "Warning Connection health check failed; retrying in 10 seconds: probe one failed");
  clock.advance(Millis(10'000));
  EXPECT_FALSE(state()._connected);
  EXPECT_FALSE(state()._connecting);
  EXPECT_EQ(toastMessages().back(),
            "Connection lost. Reconnecting automatically: probe two failed");
  EXPECT_TRUE(hasLog("Error Connection lost: probe two failed"));
  EXPECT_EQ(runtime->stops, 1);
  EXPECT_EQ(systemSettings->proxyCalls.back(), std::make_pair(false, kPort));
  EXPECT_TRUE(state()._recoveryWanted);

  // Every reconnection fails: the next one follows 3, 6, 12, 24, 48, 60, 60 s later.
  runtime->failures["start"] = "still down";
  std::vector<std::int64_t> delays;
  std::int64_t last = clock.nowMs();
  while (delays.size() < 7) {
    const std::size_t starts = runtime->starts.size();
    // Each attempt fetches the manifest over loopback: let it finish before the clock moves on.
    for (int i = 0; i < 70 && runtime->starts.size() == starts; ++i) {
      clock.advance(Millis(1000));
      settle();
    }
    ASSERT_GT(runtime->starts.size(), starts);
    delays.push_back((clock.nowMs() - last) / 1000);
    last = clock.nowMs();
  }
  EXPECT_EQ(delays, (std::vector<std::int64_t>{3, 6, 12, 24, 48, 60, 60}));

  // Back in the foreground, the waiting reconnection runs at once and succeeds.
  runtime->failures.clear();
  shell->didChangeAppLifecycleState(AppLifecycleState::resumed);
  clock.advance(Millis(0));
  settle();
  EXPECT_TRUE(state()._connected);
  EXPECT_FALSE(state()._recoveryWanted);
  EXPECT_EQ(state()._recoveryAttempts, 0);
}

TEST_F(ConnectionTest, ASuccessfulProbeResetsTheFailureCount) {
  startSignedIn();
  connect();
  runtime->healthFailures = {"flaky", "", "flaky again"};
  clock.advance(Millis(60'000));
  EXPECT_EQ(state()._healthCheckFailures, 1);
  clock.advance(Millis(10'000));
  EXPECT_EQ(state()._healthCheckFailures, 0);
  clock.advance(Millis(60'000));
  EXPECT_EQ(state()._healthCheckFailures, 1);
  EXPECT_TRUE(state()._connected);
  EXPECT_EQ(runtime->healthProbes.size(), 3u);
  EXPECT_EQ(runtime->healthProbes[0], ClientSettings::kDefaultHealthProbeUrl);
}

TEST_F(ConnectionTest, AManualToggleDisarmsAWaitingReconnection) {
  startSignedIn();
  connect();
  runtime->healthFailures = {"down", "down"};
  clock.advance(Millis(70'000));
  ASSERT_TRUE(state()._recoveryWanted);
  ASSERT_TRUE(state()._recoveryTimer);
  runtime->failures["start"] = "still down";
  toggle();  // the user's own try: it fails, and nothing retries on its own afterwards
  EXPECT_FALSE(state()._recoveryWanted);
  const std::size_t starts = runtime->starts.size();
  clock.advance(Millis(120'000));
  EXPECT_EQ(runtime->starts.size(), starts);
}

TEST_F(ConnectionTest, TrafficTicksShowTheRatesAndCountAStalledLoop) {
  startSignedIn();
  runtime->traffic = TrafficSnapshot{100, 50};
  connect();
  clock.advance(Millis(1000));
  ASSERT_TRUE(state()._trafficSnapshot.has_value());
  EXPECT_EQ(state()._trafficSnapshot->download, 100);
  EXPECT_EQ(state()._peakUploadRate, 50);
  EXPECT_FALSE(state()._trafficPoints.empty());
  EXPECT_EQ(state()._trafficElapsed, Millis(1000));

  // The loop stalls for 3 s: the next tick counts all of them.
  clock.setNowMs(clock.nowMs() + 3000);
  clock.advance(Millis(0));
  EXPECT_EQ(state()._trafficElapsed, Millis(4000));

  // With the window hidden no rates are read for the chart.
  shell->_setWindowVisible(false);
  const auto reads = std::count(runtime->steps.begin(), runtime->steps.end(), "traffic");
  clock.advance(Millis(3000));
  EXPECT_EQ(std::count(runtime->steps.begin(), runtime->steps.end(), "traffic"), reads);
  shell->_setWindowVisible(true);

  // After the disconnect the overview shows no rates and an empty chart.
  toggle();
  EXPECT_FALSE(state()._trafficSnapshot.has_value());
  EXPECT_TRUE(state()._trafficPoints.empty());
  EXPECT_EQ(state()._peakDownloadRate, 0);
}

// Shown, the ticks follow the core's rates as they come: each rate is read by a tick at once,
// the timers stay quiet while the rates keep coming and take over when they stop, and no second
// is counted twice.
TEST_F(ConnectionTest, TicksFollowTheCoresRatesWhileTheyCome) {
  startSignedIn();
  runtime->traffic = TrafficSnapshot{100, 50};
  connect();
  const std::int64_t polling = clock.nowMs();  // the ticks count from here
  const auto at = [&](std::int64_t ms) { clock.advance(Millis(polling + ms - clock.nowMs())); };
  const auto reads = [this] {
    return std::count(runtime->steps.begin(), runtime->steps.end(), "traffic");
  };
  at(1000);
  ASSERT_TRUE(runtime->sampleListener);
  const auto startReads = reads();
  const auto startPoints = state()._trafficPoints.size();
  const Millis startDuration = state()._connectedDurationNotifier;
  EXPECT_EQ(state()._trafficElapsed, Millis(1000));

  // Too soon after the last tick: no tick, but the timers move behind the next rate (the tick
  // due at 2 s waits until 2.28 s, then every second again).
  at(1200);
  runtime->sendTrafficSample();
  EXPECT_EQ(reads(), startReads);
  at(2200);
  EXPECT_EQ(reads(), startReads);
  at(2300);
  EXPECT_EQ(reads(), startReads + 1);
  at(3300);
  EXPECT_EQ(reads(), startReads + 2);

  // From 3.9 s on, a rate every second: each one is a tick, and no timer fires in between.
  at(3900);
  for (int second = 0; second < 5; ++second) {
    runtime->sendTrafficSample();
    EXPECT_EQ(reads(), startReads + 3 + second);
    EXPECT_EQ(state()._trafficPoints.size(), startPoints + 3 + second);
    at(4900 + second * 1000);
    EXPECT_EQ(reads(), startReads + 3 + second) << "a timer ticked between two rates";
  }
  // The last rate came 7.9 s after the polling started: eight seconds, none counted twice.
  EXPECT_EQ(state()._trafficElapsed, Millis(8000));
  EXPECT_EQ(state()._connectedDurationNotifier, startDuration + Millis(7000));

  // The rates stop: the timers tick again, every second.
  at(9000);
  EXPECT_EQ(reads(), startReads + 8);
  at(10000);
  EXPECT_EQ(reads(), startReads + 9);
  EXPECT_EQ(state()._trafficElapsed, Millis(10000));

  // Hidden, a rate is no tick.
  shell->_setWindowVisible(false);
  const auto hiddenReads = reads();
  runtime->sendTrafficSample();
  EXPECT_EQ(reads(), hiddenReads);
  shell->_setWindowVisible(true);

  // After the disconnect nobody listens.
  toggle();
  EXPECT_FALSE(runtime->sampleListener);
}

TEST(TrafficCombination, AddsTheAccountRatesToTheLocalOnes) {
  using S = std::optional<TrafficSnapshot>;
  struct Case {
    S local, account, shown;
  };
  const std::vector<Case> cases = {
      {TrafficSnapshot{100, 50}, TrafficSnapshot{0, 0}, TrafficSnapshot{100, 50}},
      {TrafficSnapshot{100, 50}, TrafficSnapshot{30, 0}, TrafficSnapshot{130, 50}},
      {std::nullopt, TrafficSnapshot{30, 0}, TrafficSnapshot{30, 0}},
      {std::nullopt, TrafficSnapshot{0, 0}, std::nullopt},
      {TrafficSnapshot{1, 2}, std::nullopt, TrafficSnapshot{1, 2}},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const S shown = DesktopShell::_combineTrafficSnapshots(c.local, c.account);
    ASSERT_EQ(shown.has_value(), c.shown.has_value());
    if (shown) {
      EXPECT_EQ(shown->download, c.shown->download);
      EXPECT_EQ(shown->upload, c.shown->upload);
    }
  }
}

// The checks of the network test page, recorded; each fails with the next scripted text.
class RecordingDiagnostics final : public NetworkDiagnostics {
 public:
  std::vector<std::string> calls;
  std::vector<std::string> failures;

  QCoro::Task<std::string> checkHttpViaProxy(std::string input, std::int64_t port,
                                             bool fallback) override {
    return answer("proxy " + input + " " + std::to_string(port) + (fallback ? " fallback" : ""));
  }
  QCoro::Task<std::string> checkHttpViaTun(std::string input, bool fallback) override {
    return answer("tun " + input + (fallback ? " fallback" : ""));
  }
  QCoro::Task<std::string> checkRouteTable() override { return answer("route"); }
  QCoro::Task<std::string> checkDns(std::string host) override { return answer("dns " + host); }

 private:
  QCoro::Task<std::string> answer(std::string call) {
    calls.push_back(call);
    std::string failure;
    if (!failures.empty()) {
      failure = failures.front();
      failures.erase(failures.begin());
    }
    if (!failure.empty()) throw NetworkDiagnosticsError(failure);
    co_return "HTTP 204";
  }
};

TEST_F(ConnectionTest, HealthChecksRunTheDiagnosticsOfTheMode) {
  auto checks = std::make_shared<RecordingDiagnostics>();
  diagnostics = checks;
  startSignedIn();
  EXPECT_EQ(shell->screen(CallerContext()).test.diagnostics, checks);
  connect();
  checks->failures = {"HTTP probes failed: a.test: HTTP probe curl.exe exit 7"};
  clock.advance(Millis(60'000));
  EXPECT_EQ(
      toastMessages().back(),
      "Connection health check failed: HTTP probes failed: a.test: HTTP probe curl.exe exit 7");
  clock.advance(Millis(10'000));
  const std::string url = ClientSettings::kDefaultHealthProbeUrl;
  EXPECT_EQ(checks->calls,
            (std::vector<std::string>{"proxy " + url + " " + std::to_string(kPort) + " fallback",
                                      "proxy " + url + " " + std::to_string(kPort) + " fallback"}));
  EXPECT_TRUE(runtime->healthProbes.empty());
  EXPECT_TRUE(state()._connected);

  toggle();
  edit()._mode = ProxyMode::tunnel;
  checks->calls.clear();
  connect();
  clock.advance(Millis(60'000));
  EXPECT_EQ(checks->calls, (std::vector<std::string>{"tun " + url + " fallback"}));
}

// The disconnect hands the ended session to the review; its length counts from the connect,
// and a failed stop hands nothing.
TEST_F(ConnectionTest, ANormalDisconnectHandsTheEndedSessionToTheReview) {
  prefs->seed(ConnectionReviewPromptController::kSessionCountKey, 2);
  startSignedIn(ProxyMode::global);
  connect();
  edit()._sessionStartedAt = QDateTime::fromMSecsSinceEpoch(clock.nowMs() - 12 * 60'000);
  toggle();
  settle();
  ASSERT_EQ(ui.reviews.size(), 1u);
  EXPECT_EQ(ui.reviews[0], (ConnectionReviewSession{"Tokyo 01", Millis(12 * 60'000),
                                                    ProxyMode::global, ProtocolScene::automatic}));

  // Past the 30 days in which the question is not asked again.
  clock.setNowMs(clock.nowMs() + 31LL * 24 * 3'600'000);
  connect();
  edit()._sessionStartedAt = QDateTime::fromMSecsSinceEpoch(clock.nowMs() - 12 * 60'000);
  runtime->failuresOnce["stop"] = "runtime stop refused";
  toggle();
  settle();
  EXPECT_EQ(ui.reviews.size(), 1u);
}

}  // namespace
}  // namespace halvyn::test
