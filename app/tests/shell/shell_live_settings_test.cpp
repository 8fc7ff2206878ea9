// The changes of a running proxy that the overview, the tray and the settings page ask for: the
// mode and scene switches, the mixed port and LAN sharing, with the runtime scripted at its ports.
#include "shell/connecting_shell_test.h"
#include "shell_nodes/node_shell_fixture.h"

namespace halvyn::test {
namespace {

// The port expected at the runtime and the system proxy unless a test changes it. A recorded proxy
// call is a pair of on/off and port, such as {true, kLivePort}.
constexpr int kLivePort = ClientSettings::kDefaultMixedPort;

// Tokyo 01 offers both protocols, so the automatic scene is watched on it.
ClientManifest liveDualManifest() {
  ManifestNode node = tokyoManifestNode();
  node.protocols.push_back({.id = "jp-1-vless",
                            .type = "vless",
                            .server = "jp.example.net",
                            .port = 443,
                            .tls = true,
                            .sceneEligible = true});
  // The game scene depends on this entry: the tests see it accepted with this manifest and refused
  // with liveVlessManifest.
  node.protocols.push_back({.id = "jp-1-hysteria2",
                            .type = "hysteria2",
                            .server = "jp.example.net",
                            .port = 8443,
                            .tls = true,
                            .sceneEligible = true});
  ClientManifest manifest;
  manifest.nodes.push_back(node);
  ManifestProxyGroup group;
  group.name = "PROXY";
  manifest.proxyGroups.push_back(group);
  return manifest;
}

// Tokyo 01 as a VLESS-only node: the game scene is refused on it.
ClientManifest liveVlessManifest() {
  ClientManifest manifest;
  manifest.nodes.push_back(tokyoManifestNode());
  ManifestProxyGroup group;
  group.name = "PROXY";
  manifest.proxyGroups.push_back(group);
  return manifest;
}

// The id has to equal the _selectedNodeId that startSignedIn sets, and the name is what the
// selector calls record, as in "select Tokyo 01".
NodeInfo liveTokyo() {
  NodeInfo node;
  node.id = "jp-1";
  node.name = "Tokyo 01";
  return node;
}

// Fixture for changes to a live proxy. A test calls startSignedIn, usually connect, and then
// passes one shell task to run. Both helpers empty the records they cover on the way out, so the
// assertions see the change under test and not the start or the connection before it.
class LiveSettingsTest : public ConnectingShellTest<NodeShellTest> {
 protected:
  // Signs in by writing the state directly, with no login request. The mode is also set only in
  // the state, not in the store, which is why tests can read an empty "halvyn.connection_mode" as
  // proof that nothing was saved. The same manifest is served by the backend and placed in the
  // state, so a refetch brings no different nodes.
  void startSignedIn(ProxyMode mode = ProxyMode::rule,
                     const ClientManifest& manifest = liveDualManifest()) {
    backend.on("GET", "*", "/api/v1/client/manifest", FakeResponse::envelope(manifest.toJson()));
    // An api that a test has already made is kept.
    if (!api) makeApi(realTime());
    startNodes();
    // The start stops whatever ran before; the tests begin after that.
    runtime->stops = 0;
    runtime->steps.clear();
    systemSettings->proxyCalls.clear();
    auto& s = edit();
    s._runtimeLogs.clear();
    s._authState.signedIn = true;
    s._authState.accessToken = "access";
    s._manifest = std::make_shared<const ClientManifest>(manifest);
    s._nodes = {liveTokyo()};
    s._selectedNodeId = "jp-1";
    s._mode = mode;
  }

  // Toggles the connection on and drives it to its end. Reloads are not cleared here, so tests
  // that count them take the size beforehand and compare. The assertion ends only this helper when
  // it fails: the calling test goes on, with the records uncleared.
  void connect() {
    pending.push_back(shell->_toggleConnection(CallerContext(shell.get())));
    finish();
    ASSERT_TRUE(state()._connected);
    // What follows is the change under test.
    runtime->steps.clear();
    runtime->verified.clear();
    systemSettings->proxyCalls.clear();
    nodeRuntime->calls.clear();
    ui.toasts.clear();
    edit()._runtimeLogs.clear();
  }

  // Runs a shell task to its end and hands back its result. T must be default-constructible, since
  // T{} is the answer when the task did not finish. That answer can look like a real one (false,
  // or nullopt for a port change), so the expectation on done is what tells the two apart.
  template <typename T>
  T run(QCoro::Task<T> task) {
    std::optional<T> result;
    bool done = false;
    // Task and pointers are passed as parameters, which are kept in the coroutine's own frame. The
    // pointers lead to locals of run, so the driver has to complete before run returns.
    auto driver = [](QCoro::Task<T> t, std::optional<T>* out, bool* finished) -> QCoro::Task<void> {
      // For a port change T is itself an optional. emplace stores even its nullopt as a present
      // result, so "no error" is not confused with "no result yet".
      out->emplace(co_await std::move(t));
      *finished = true;
    };
    pending.push_back(driver(std::move(task), &result, &done));
    finish();
    EXPECT_TRUE(done);
    return result.value_or(T{});
  }

  // Overload resolution prefers this one for tasks without a result; the template could not serve
  // them, as there is no optional of void.
  void run(QCoro::Task<void> task) {
    pending.push_back(std::move(task));
    finish();
  }

  std::vector<std::string> toastMessages() const {
    std::vector<std::string> messages;
    for (const auto& toast : ui.toasts) messages.push_back(toast.message);
    return messages;
  }

  // One static service outlives each shell and api that a test builds. It goes only to makeApi;
  // the timers that the tests step through run on the hand-moved clock.
  static TimerService* realTime() {
    static QtTimerService timers;
    return &timers;
  }
};

const char* liveModeLabel(ProxyMode mode) {
  return mode == ProxyMode::global ? "Global" : mode == ProxyMode::tunnel ? "Tunnel" : "Rule";
}

// Three modes give nine pairs, and skipping the equal ones leaves six switches. Each runs on a new
// shell with new fakes, so the calls of one pair cannot count for the next.
TEST_F(LiveSettingsTest, EveryModeChangeWhileConnectedChangesTheRunningProxyBeforeItIsReported) {
  const ProxyMode modes[] = {ProxyMode::rule, ProxyMode::global, ProxyMode::tunnel};
  for (const ProxyMode from : modes) {
    for (const ProxyMode to : modes) {
      if (from == to) continue;
      SCOPED_TRACE(std::string(liveModeLabel(from)) + " -> " + liveModeLabel(to));
      // Ends the previous round's shell before its fakes are replaced. The first round calls it
      // with nothing started, and the framework calls it once more at the end, so TearDown has to
      // bear both.
      TearDown();
      runtime = std::make_shared<FakeRuntime>();
      systemSettings = std::make_shared<FakeSystemSettings>();
      prefs = std::make_shared<MemoryPreferencesStore>();
      startSignedIn(from);
      connect();
      // Connecting may already have reloaded the routing, so only the growth from here counts.
      const std::size_t reloadsBefore = runtime->reloads.size();

      EXPECT_TRUE(run(shell->_saveConnectionMode(to)));

      EXPECT_EQ(state()._mode, to);
      EXPECT_EQ(prefs->getString("halvyn.connection_mode"), std::string(nameOf(to)));
      // The TUN changes only when the tunnel comes or goes; it is the first step.
      const bool tunChange = from == ProxyMode::tunnel || to == ProxyMode::tunnel;
      // Rule to Tunnel expects {true}, Tunnel to Global expects {false}, and Rule to Global
      // expects no call.
      EXPECT_EQ(runtime->tunCalls,
                tunChange ? std::vector<bool>{to == ProxyMode::tunnel} : std::vector<bool>{});
      // Global without application rules needs no routing reload.
      EXPECT_EQ(runtime->reloads.size() - reloadsBefore, to == ProxyMode::global ? 0u : 1u);
      if (to != ProxyMode::global) EXPECT_EQ(runtime->reloads.back().mode, to);
      // The core is given just two modes. Tunnel runs as "rule" there, and what sets it apart is
      // the TUN together with the system proxy being off.
      EXPECT_EQ(runtime->coreMode, to == ProxyMode::global ? "global" : "rule");
      // One call is expected for each switch, even from Rule to Global, where the proxy was
      // already on at the same port.
      EXPECT_EQ(systemSettings->proxyCalls,
                (std::vector<std::pair<bool, int>>{{to != ProxyMode::tunnel, kLivePort}}));
      // The check of the new mode is the last runtime step, before anything is reported.
      ASSERT_FALSE(runtime->steps.empty());
      EXPECT_EQ(runtime->steps.back(), "verify");
      EXPECT_EQ(logLines().front(), std::string("Connection Mode: ") + liveModeLabel(to));
      EXPECT_EQ(state()._connectedDurationNotifier, Millis(0));
      EXPECT_TRUE(state()._connected);
      EXPECT_TRUE(ui.toasts.empty());
    }
  }
}

// The configuration of a mode change is still being made when a sign-out stops the proxy: what
// comes back afterwards belongs to a runtime that is gone and changes nothing.
TEST_F(LiveSettingsTest, AReloadThatEndsAfterAStopChangesNothing) {
  // The switch has to go from Global to Rule: a switch to Global needs no reload, so there would
  // be nothing to hold.
  startSignedIn(ProxyMode::global);
  connect();
  const SharedClientManifest running = state()._runtimeManifest;
  ASSERT_TRUE(running);
  runtime->hold("reload");
  // Wraps the switch in a task without a result, because pending takes those. The shell comes in
  // as a parameter and not as a capture, so the coroutine does not depend on the lambda object.
  const auto switchToRule = [](DesktopShell* target) -> QCoro::Task<void> {
    co_await target->_saveConnectionMode(ProxyMode::rule);
  };
  pending.push_back(switchToRule(shell.get()));
  // The sign-out must not begin until the switch is really waiting inside the reload; otherwise
  // the test could pass without the overlap it is about.
  ASSERT_TRUE(spinUntil([&] { return runtime->waiting("reload"); }));

  // The stop is queued before the reload is released, and finish then drives both tasks to their
  // end.
  pending.push_back(shell->_stopRuntimeAfterSignOut());
  runtime->release("reload");
  finish();

  EXPECT_FALSE(state()._connected);
  // Compares the pointer, not the content: the manifest rendered for the abandoned switch must not
  // take the place of the one that ran.
  EXPECT_EQ(state()._runtimeManifest, running);
  EXPECT_EQ(state()._mode, ProxyMode::global);
  EXPECT_TRUE(runtime->modeCalls.empty());
  EXPECT_TRUE(runtime->verified.empty());
  for (const auto& line : logLines()) EXPECT_EQ(line.find("Mode: "), std::string::npos) << line;
  EXPECT_TRUE(ui.toasts.empty());
}

TEST_F(LiveSettingsTest, AFailedTunStartPutsThePreviousModeBackAndSaysWhy) {
  startSignedIn(ProxyMode::rule);
  connect();
  // failuresOnce is used up by the first TUN call. Turning the TUN off during the restore
  // therefore succeeds, and the connection survives.
  runtime->failuresOnce["tun"] = "The TUN adapter did not start";

  EXPECT_FALSE(run(shell->_saveConnectionMode(ProxyMode::tunnel)));

  EXPECT_EQ(state()._mode, ProxyMode::rule);
  EXPECT_FALSE(prefs->getString("halvyn.connection_mode").has_value());
  EXPECT_TRUE(state()._connected);
  // Tried on, then the previous mode in full: TUN off, routing, the core's mode, the proxy.
  EXPECT_EQ(runtime->tunCalls, (std::vector<bool>{true, false}));
  EXPECT_EQ(runtime->reloads.back().mode, ProxyMode::rule);
  EXPECT_EQ(runtime->coreMode, "rule");
  // The switch failed at its first step, before it came to the system proxy, so this single call
  // belongs to the restore.
  EXPECT_EQ(systemSettings->proxyCalls, (std::vector<std::pair<bool, int>>{{true, kLivePort}}));
  EXPECT_EQ(toastMessages(),
            (std::vector<std::string>{"Mode switch failed: The TUN adapter did not start"}));
  EXPECT_EQ(logLines().front(), "Error Mode switch failed: The TUN adapter did not start");
  // The proxy goes on running, so its health check has to be armed as well.
  EXPECT_TRUE(state()._healthCheckTimer);
}

// A switch from Rule to Global does not touch the TUN, so it gets as far as the check, which fails
// once. Restoring Rule does set the TUN, and that failure is permanent. With neither mode
// confirmed, the runtime is stopped and the system proxy turned off.
TEST_F(LiveSettingsTest, AFailedCheckAndAFailedRestoreStopTheRuntime) {
  startSignedIn(ProxyMode::rule);
  connect();
  runtime->failuresOnce["verify"] = "Node failed, unable to connect";
  runtime->failures["tun"] = "The TUN adapter did not start";

  EXPECT_FALSE(run(shell->_saveConnectionMode(ProxyMode::global)));

  EXPECT_FALSE(state()._connected);
  EXPECT_EQ(state()._mode, ProxyMode::rule);
  EXPECT_EQ(runtime->stops, 1);
  EXPECT_EQ(systemSettings->proxyCalls.back(), std::make_pair(false, kLivePort));
  const auto lines = logLines();
  EXPECT_TRUE(
      hasLog("Error Mode restore after switch failure failed: The TUN adapter did not "
             "start"));
  EXPECT_TRUE(
      hasLog("Error Routing runtime stopped: Mode rollback failed: The TUN adapter did "
             "not start"));
  // The newest line comes first, so the reason for the switch failure is logged last, after the
  // failed restore and the stop.
  EXPECT_EQ(lines.front(), "Error Mode switch failed: Node failed, unable to connect");
}

TEST_F(LiveSettingsTest, WhileDisconnectedAModeIsOnlyStoredAndTheSameModeIsNotStoredAgain) {
  startSignedIn(ProxyMode::rule);
  EXPECT_TRUE(run(shell->_saveConnectionMode(ProxyMode::rule)));
  // The state already holds Rule, so the call succeeds without a write.
  EXPECT_FALSE(prefs->getString("halvyn.connection_mode").has_value());

  EXPECT_TRUE(run(shell->_saveConnectionMode(ProxyMode::tunnel)));
  EXPECT_EQ(prefs->getString("halvyn.connection_mode"), "tunnel");
  EXPECT_EQ(state()._mode, ProxyMode::tunnel);
  EXPECT_TRUE(runtime->tunCalls.empty());
  EXPECT_TRUE(runtime->modeCalls.empty());
  EXPECT_TRUE(systemSettings->proxyCalls.empty());
  EXPECT_EQ(logLines().front(), "Connection Mode: Tunnel");
}

// A sign-out (or another sign-in) while the routing rules are brought up to date ends the switch:
// the running proxy is not switched for an account that has gone.
TEST_F(LiveSettingsTest, ASignOutDuringTheRoutingSyncEndsTheSwitch) {
  startSignedIn(ProxyMode::rule);
  connect();
  UserInfo user;
  user.id = "u-1";
  edit()._authState.user = user;
  // Any starting value would do; what counts is that the handler moves it while the switch is
  // waiting.
  edit()._authGeneration = 5;
  int syncs = 0;
  backend.onHandler("GET", "*", "/api/v1/me/routing-rules/revision",
                    [this, &syncs](const RecordedRequest&, std::shared_ptr<FakeExchange> exchange) {
                      ++syncs;
                      // The account changes before the answer is sent, so the switch finds a
                      // different generation as soon as it resumes.
                      ++edit()._authGeneration;
                      exchange->respond(FakeResponse::apiError(500, "busy", "busy"));
                    });

  EXPECT_FALSE(run(shell->_saveConnectionMode(ProxyMode::tunnel)));

  // Shows that the switch got as far as the sync and was ended there, not refused earlier.
  EXPECT_EQ(syncs, 1);
  EXPECT_EQ(state()._mode, ProxyMode::rule);
  EXPECT_TRUE(runtime->tunCalls.empty());
  EXPECT_TRUE(systemSettings->proxyCalls.empty());
}

TEST_F(LiveSettingsTest, TheTraysSetModeTakesTheSameRoad) {
  startSignedIn(ProxyMode::rule);
  connect();
  // The tray gets its empty answer at once and the switch runs on as shell work, so its effects
  // are checked after settle.
  EXPECT_EQ(tray.call("setMode", QString("global")), "");
  settle();
  EXPECT_EQ(runtime->coreMode, "global");
  EXPECT_EQ(state()._mode, ProxyMode::global);
  // The first three fields are the connection, the mode and the language.
  EXPECT_EQ(tray.publishedStates().back(), "true|global|en|false");
}

TEST_F(LiveSettingsTest, ASceneChangeWhileConnectedSwitchesTheCoreThenStoresAndSaysSo) {
  // The default manifest offers both protocols, so the node can serve Game and the automatic scene
  // is being watched before the change.
  startSignedIn();
  connect();

  EXPECT_TRUE(run(shell->_saveProtocolScene(ProtocolScene::game)));

  EXPECT_EQ(state()._protocolScene, ProtocolScene::game);
  EXPECT_EQ(prefs->getString("halvyn.protocol_scene"), "game");
  ASSERT_FALSE(nodeRuntime->calls.empty());
  EXPECT_EQ(nodeRuntime->calls.back(), "select Tokyo 01");
  EXPECT_EQ(logLines().front(), "Connection Scene: Automatic → Game; core switch succeeded.");
  EXPECT_EQ(toastMessages(), (std::vector<std::string>{"Switched to the Game scene."}));
  // The game scene is not watched.
  EXPECT_FALSE(state()._automaticProtocolMonitoringActive);
}

TEST_F(LiveSettingsTest, AFailedSceneSwitchRollsBackAndAFailedRollbackStopsTheProxy) {
  startSignedIn();
  connect();
  // One entry is used for each select call, in order, and an empty one lets the call through: the
  // switch is rejected and the way back works.
  nodeRuntime->failSelects = {"Selector update rejected", ""};

  EXPECT_FALSE(run(shell->_saveProtocolScene(ProtocolScene::dedicated)));
  EXPECT_EQ(state()._protocolScene, ProtocolScene::automatic);
  EXPECT_FALSE(prefs->getString("halvyn.protocol_scene").has_value());
  // The switch and the way back.
  EXPECT_EQ(std::count(nodeRuntime->calls.begin(), nodeRuntime->calls.end(), "select Tokyo 01"), 2);
  EXPECT_TRUE(state()._connected);
  EXPECT_EQ(toastMessages(),
            (std::vector<std::string>{"Scene switch failed: Selector update rejected"}));
  EXPECT_EQ(logLines().front(),
            "Error Scene switch failed; continuing with Automatic: Selector update rejected");

  // Now the way back fails too: the proxy is stopped and the system proxy turned off.
  nodeRuntime->failSelects = {"Selector update rejected", "Controller gone"};
  // The toasts are cleared so that the second half can show that a failed rollback gives one
  // message, not a second one for the switch.
  ui.toasts.clear();
  EXPECT_FALSE(run(shell->_saveProtocolScene(ProtocolScene::dedicated)));
  EXPECT_FALSE(state()._connected);
  EXPECT_FALSE(state()._stopping);
  EXPECT_EQ(runtime->stops, 1);
  EXPECT_EQ(systemSettings->proxyCalls.back(), std::make_pair(false, kLivePort));
  EXPECT_EQ(state()._protocolScene, ProtocolScene::automatic);
  ASSERT_EQ(ui.toasts.size(), 1u);
  // rfind with position 0 matches only at the beginning, so this checks the opening words and
  // leaves the reason after them open.
  EXPECT_EQ(ui.toasts[0].message.rfind("Scene rollback failed: ", 0), 0u) << ui.toasts[0].message;
  EXPECT_EQ(logLines().front().rfind("Error Scene rollback failed; proxy was stopped because the "
                                     "active selector could not be confirmed: ",
                                     0),
            0u)
      << logLines().front();
  EXPECT_EQ(tray.publishedStates().back(), "false|rule|en|false");
}

TEST_F(LiveSettingsTest, ASceneTheNodeCannotServeIsRefusedAndADisconnectedChoiceIsOnlyStored) {
  // With this manifest the refusal comes before the selector is asked, so no select call is
  // recorded and nothing has to be rolled back.
  startSignedIn(ProxyMode::rule, liveVlessManifest());
  connect();
  EXPECT_FALSE(run(shell->_saveProtocolScene(ProtocolScene::game)));
  EXPECT_EQ(state()._protocolScene, ProtocolScene::automatic);
  EXPECT_TRUE(nodeRuntime->calls.empty());
  EXPECT_EQ(logLines().front(),
            "Error Scene switch failed; continuing with Automatic: The current node does not "
            "support the selected scene protocol.");

  // The same toggle that connected now disconnects; from here a scene is stored for the next
  // connection and the selector stays untouched.
  pending.push_back(shell->_toggleConnection(CallerContext(shell.get())));
  finish();
  ASSERT_FALSE(state()._connected);
  EXPECT_TRUE(run(shell->_saveProtocolScene(ProtocolScene::dedicated)));
  EXPECT_EQ(prefs->getString("halvyn.protocol_scene"), "dedicated");
  EXPECT_TRUE(nodeRuntime->calls.empty());
  EXPECT_EQ(logLines().front(),
            "Info Selected the Dedicated scene; it will be applied on the next connection.");
}

// The times run from the connection: looks at 1 s, 4 s and 7 s while shown, then 10 s to 43 s
// while hidden, then 46 s. Hiding or showing the window must not restart the rhythm or add a look
// of its own.
TEST_F(LiveSettingsTest, TheAutomaticGroupIsLookedAtEveryThreeSecondsAndAChangeIsLogged) {
  startSignedIn();
  connect();
  ASSERT_TRUE(state()._automaticProtocolMonitoringActive);
  runtime->selection = "Tokyo 01 · Hysteria2";

  // Moves the clock, lets the query that came due finish, and returns the total so far, not the
  // number of new queries.
  const auto queriesAfter = [&](int seconds) {
    clock.advance(Millis(1'000) * seconds);
    settle();
    return runtime->selectionQueries.size();
  };
  // The first look is due within a second of connecting. The next two seconds add none and the
  // fourth brings the second look.
  EXPECT_EQ(queriesAfter(1), 1u);
  EXPECT_EQ(runtime->selectionQueries[0],
            ProtocolScenePolicy::groupName("Tokyo 01", ProtocolScene::automatic));
  EXPECT_EQ(queriesAfter(1), 1u);
  EXPECT_EQ(queriesAfter(1), 1u);
  EXPECT_EQ(queriesAfter(1), 2u);
  // This refers to an entry inside the log itself, so it is read before the clock moves on.
  const auto& newest = state()._runtimeLogs.front();
  EXPECT_EQ(newest.level, "Warning");
  EXPECT_EQ(newest.message,
            "Automatic scene: VLESS/REALITY/TCP is unavailable; switched seamlessly to "
            "Hysteria2/QUIC/UDP.");
  // Seen again: no second entry.
  queriesAfter(3);
  // The third look, at 7 s, finds the same selection as before, and only a changed selection is
  // worth an entry.
  EXPECT_EQ(runtime->selectionQueries.size(), 3u);
  EXPECT_EQ(std::count_if(state()._runtimeLogs.begin(), state()._runtimeLogs.end(),
                          [](const auto& entry) { return entry.level == "Warning"; }),
            1);

  // Hidden, still every 3 s (the last look was at 7 s: at 10 s, 13 s, ... 43 s); shown again,
  // every 3 s from the last look.
  shell->_setWindowVisible(false);
  settle();
  const std::size_t hidden = runtime->selectionQueries.size();
  EXPECT_EQ(queriesAfter(2), hidden);
  EXPECT_EQ(queriesAfter(1), hidden + 1);
  EXPECT_EQ(queriesAfter(2), hidden + 1);
  EXPECT_EQ(queriesAfter(1), hidden + 2);
  // A single step of 30 s, from 13 s to 43 s, holds ten looks, which takes the hidden count from 2
  // to 12.
  EXPECT_EQ(queriesAfter(30), hidden + 12);
  shell->_setWindowVisible(true);
  settle();
  // 45 s is only 2 s after the last look, so becoming visible brings none forward; the next one
  // comes at 46 s.
  EXPECT_EQ(queriesAfter(2), hidden + 12);
  EXPECT_EQ(queriesAfter(1), hidden + 13);
}

// _saveMixedPort returns nullopt when the port was taken and an error text otherwise. The core is
// moved, the system proxy follows it and the connection is checked; the store and the settings
// then hold the new port.
TEST_F(LiveSettingsTest, APortChangeWhileConnectedMovesTheCoreAndTheProxyThenStoresIt) {
  startSignedIn(ProxyMode::rule);
  connect();
  EXPECT_EQ(run(shell->_saveMixedPort(7891)), std::nullopt);
  EXPECT_EQ(runtime->portCalls, (std::vector<std::int64_t>{7891}));
  EXPECT_EQ(systemSettings->proxyCalls, (std::vector<std::pair<bool, int>>{{true, 7891}}));
  EXPECT_EQ(runtime->steps.back(), "verify");
  EXPECT_EQ(prefs->getInt("halvyn.mixed_port"), 7891);
  EXPECT_EQ(state()._settings.mixedPort, 7891);
  EXPECT_EQ(logLines().front(), "Info Mixed port: 7891");
}

TEST_F(LiveSettingsTest, ARefusedPortChangesNothing) {
  startSignedIn(ProxyMode::rule);
  connect();
  // Only the first port call fails, so the call that puts the old port back goes through. Both are
  // recorded: 7891, then kLivePort.
  runtime->failuresOnce["port"] = "address already in use";
  EXPECT_EQ(run(shell->_saveMixedPort(7891)), std::optional<std::string>("Port save failed"));
  // The core and the proxy are put back on the previous port; nothing is stored.
  EXPECT_EQ(runtime->portCalls, (std::vector<std::int64_t>{7891, kLivePort}));
  // The core refused before the proxy was moved, so the one call here comes from putting things
  // back.
  EXPECT_EQ(systemSettings->proxyCalls, (std::vector<std::pair<bool, int>>{{true, kLivePort}}));
  EXPECT_FALSE(prefs->get("halvyn.mixed_port").has_value());
  EXPECT_EQ(state()._settings.mixedPort, kLivePort);
  EXPECT_EQ(logLines().front(), "Error Port save failed: address already in use");
  EXPECT_TRUE(state()._connected);

  // A port that the core says another program holds is said so (the page names the port).
  runtime->failuresOnce["port"] =
      "HALVYNService controller returned 500: mixed port 7891 is in use";
  // The text comes back with {port} unfilled, because the page puts the number in.
  EXPECT_EQ(run(shell->_saveMixedPort(7891)),
            std::optional<std::string>("Port {port} is already in use by another program"));
  EXPECT_EQ(state()._settings.mixedPort, kLivePort);
}

TEST_F(LiveSettingsTest, APortChangeInTunnelModeOrWhileDisconnectedLeavesTheSystemProxyAlone) {
  startSignedIn(ProxyMode::tunnel);
  // Nothing is running yet, so the port goes to the store without a call to the runtime.
  EXPECT_EQ(run(shell->_saveMixedPort(7000)), std::nullopt);
  EXPECT_TRUE(runtime->portCalls.empty());
  EXPECT_EQ(prefs->getInt("halvyn.mixed_port"), 7000);
  connect();
  EXPECT_EQ(run(shell->_saveMixedPort(7001)), std::nullopt);
  EXPECT_EQ(runtime->portCalls, (std::vector<std::int64_t>{7001}));
  // connect emptied this list, so it covers the live change to 7001: in tunnel mode the system
  // proxy is off and must not be turned on by a new port.
  EXPECT_TRUE(systemSettings->proxyCalls.empty());
}

TEST_F(LiveSettingsTest, LanSharingReachesTheCoreFirstAndAFailureLeavesTheStoreAsItWas) {
  startSignedIn(ProxyMode::rule);
  connect();
  // Unlike failuresOnce, this stays in force until it is set back to nullptr, so each reload
  // before that fails.
  runtime->reloadFailure = std::make_exception_ptr(std::runtime_error("config rejected"));
  run(shell->_setLanSharing(true));
  EXPECT_FALSE(state()._settings.lanSharing);
  EXPECT_FALSE(prefs->get("halvyn.lan_sharing").has_value());
  EXPECT_EQ(toastMessages(), (std::vector<std::string>{"LAN sharing failed: config rejected"}));
  EXPECT_EQ(logLines().front(), "Error LAN sharing failed: config rejected");

  runtime->reloadFailure = nullptr;
  // The failed try left the setting off, so this is again a real change from off to on and goes
  // through a reload.
  run(shell->_setLanSharing(true));
  EXPECT_TRUE(runtime->reloads.back().lanSharing);
  EXPECT_TRUE(state()._settings.lanSharing);
  EXPECT_EQ(prefs->getBool("halvyn.lan_sharing"), true);
  EXPECT_EQ(logLines().front(), "Info LAN sharing: On");

  run(shell->_setLanSharing(false));
  EXPECT_FALSE(runtime->reloads.back().lanSharing);
  EXPECT_EQ(prefs->getBool("halvyn.lan_sharing"), false);
  EXPECT_EQ(logLines().front(), "Info LAN sharing: Off");
}

TEST_F(LiveSettingsTest, ARotatedPasswordReachesTheCoreAndNoPasswordIsEverLoggedOrShown) {
  startSignedIn(ProxyMode::rule);
  connect();
  // Sharing has to be on and live first, so that a rotation has a running core to bring the new
  // password to.
  run(shell->_setLanSharing(true));
  const std::string first = lan->current();
  ASSERT_TRUE(LanSharingCredentials::isValid(first));
  const std::size_t reloads = runtime->reloads.size();

  run(shell->_rotateLanSharingPassword());
  const std::string second = lan->current();
  EXPECT_NE(second, first);
  EXPECT_EQ(runtime->reloads.size(), reloads + 1);

  // A rotation the core refuses keeps the previous password.
  runtime->reloadFailure = std::make_exception_ptr(std::runtime_error("config rejected"));
  run(shell->_rotateLanSharingPassword());
  // The new password must not stay current when the core refused it, or the one shown would differ
  // from the one the core accepts.
  EXPECT_EQ(lan->current(), second);
  EXPECT_EQ(toastMessages().back(), "LAN sharing failed: config rejected");

  // Searched after the refused rotation, so its error line and toast are covered along with those
  // of the successful changes.
  for (const auto& line : logLines()) {
    EXPECT_EQ(line.find(first), std::string::npos) << line;
    EXPECT_EQ(line.find(second), std::string::npos) << line;
  }
  for (const auto& toast : ui.toasts) {
    EXPECT_EQ(toast.message.find(second), std::string::npos) << toast.message;
  }
}

// With no node to render for, a change meant for the running proxy never reaches the core: it is
// reported as not applied and nothing is kept as if it had been. A mode switch keeps the proxy
// running as it was.
TEST_F(LiveSettingsTest, AChangeWithNoNodeForTheCoreIsReportedAsNotApplied) {
  startSignedIn(ProxyMode::rule);
  connect();
  // The nodes go only after connecting, which leaves a proxy that runs while the shell has no node
  // to make a new configuration for.
  edit()._nodes.clear();
  const std::size_t reloads = runtime->reloads.size();

  run(shell->_setLanSharing(true));
  EXPECT_FALSE(state()._settings.lanSharing);
  EXPECT_FALSE(prefs->get("halvyn.lan_sharing").has_value());
  EXPECT_EQ(toastMessages(), (std::vector<std::string>{"LAN sharing failed: No available nodes"}));

  run(shell->_replaceApplicationRoutingRules({ApplicationRoutingRule::fromApplicationFields(
      "firefox", "/usr/bin/firefox", "firefox", RoutingAction::direct)}));
  EXPECT_TRUE(state()._applicationRoutingRules.empty());
  EXPECT_EQ(toastMessages().back(), "Application rule update failed");
  EXPECT_TRUE(hasLog("Error Application routing update failed: No available nodes"));

  // Global would need no routing reload, yet the missing node ends this switch too. The mode stays
  // Rule and the failure does not stop the runtime.
  EXPECT_FALSE(run(shell->_saveConnectionMode(ProxyMode::global)));
  EXPECT_EQ(toastMessages().back(), "Mode switch failed: No available nodes");
  EXPECT_EQ(state()._mode, ProxyMode::rule);
  EXPECT_TRUE(state()._connected);
  EXPECT_EQ(runtime->stops, 0);
  // Three changes were tried and none of them got as far as a reload.
  EXPECT_EQ(runtime->reloads.size(), reloads);
}

}  // namespace
}  // namespace halvyn::test
