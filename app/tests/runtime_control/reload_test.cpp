// Reloads of the running core and the TUN switch against the real HALVYNService and the fake
// core: what the core ends up running, what is left on disk, and the usage totals across a
// restart of the service.

#include <gtest/gtest.h>

#include <QFile>

#include "models/runtime_errors.h"
#include "models/runtime_exceptions.h"
#include "runtime_control/runtime_harness.h"
#include "support/forwarding_file_system.h"

namespace halvyn::test {
namespace {

// The system's files, with a hook before every rename.
class HookedFiles final : public ForwardingFileSystem {
 public:
  // The base is constructed before _native exists, so it starts with nullptr and gets the real
  // file system in the body. _native keeps that object alive for as long as the base forwards to
  // it.
  HookedFiles() : ForwardingFileSystem(nullptr), _native(createNativeFileSystem()) {
    _real = _native.get();
  }

  // Empty means a plain rename. A hook that throws stops the rename from happening, because it
  // runs before the call is forwarded; the failure tests rely on that.
  std::function<void(const std::string& from, const std::string& to)> beforeRename;

  void renameFile(const std::string& from, const std::string& to) override {
    if (beforeRename) beforeRename(from, to);
    ForwardingFileSystem::renameFile(from, to);
  }

 private:
  std::unique_ptr<FileSystem> _native;
};

// Another TUN holds the default route.
class CompetingTun final : public WindowsTunRouteInspector {
 public:
  QCoro::Task<WindowsTunRouteSnapshot> inspect() override {
    co_return WindowsTunRouteSnapshot{{{"Clash", "0.0.0.0/1", false}}};
  }
  // Ignores the interface name and answers at once with the same foreign route, so no test time
  // goes into waiting.
  QCoro::Task<WindowsTunRouteSnapshot> waitForCaptureRoute(std::string) override {
    return inspect();
  }
};

// A file that cannot be opened reads as a marker text, so its absence shows up in a failed
// comparison instead of ending the test.
std::string readText(const std::string& path) {
  QFile file(QString::fromStdString(path));
  if (!file.open(QIODevice::ReadOnly)) return "<missing>";
  return file.readAll().toStdString();
}

bool exists(const std::string& path) { return QFile::exists(QString::fromStdString(path)); }

// The revision is the same in each call, so two snapshots for one domain are alike and a second
// reload can differ in its LAN sharing alone.
AccountRoutingSnapshot directRule(const std::string& domain) {
  AccountRoutingSnapshot snapshot;
  snapshot.revision = 7;
  AccountDomainRule rule;
  rule.domain = domain;
  rule.displayDomain = domain;
  rule.action = RoutingAction::direct;
  snapshot.rules.push_back(rule);
  return snapshot;
}

class ReloadTest : public ::testing::Test {
 protected:
  // The script has to be in place before the service starts. active and servicePid are taken once
  // the start is done and are not updated later, so a test can compare a restarted or ended
  // service with the first one.
  void start(std::map<std::string, std::string> script = {}) {
    _script = std::make_unique<ScopedEnvironment>(std::move(script));
    // The controller gets the test's own files and worker pool, which lets a test step in at a
    // rename or hold back the rendering.
    harness = std::make_unique<RuntimeHarness>(&timers, [this](RuntimeControllerOptions& options) {
      options.files = files;
      options.bulkWork = &worker.pool;
    });
    runTask(harness->startRule());
    active = harness->controller->configFile();
    servicePid = harness->runtimePid();
  }
  void TearDown() override {
    // Some tests end with the runtime already stopped, by themselves or by the controller; then
    // there is nothing to stop here.
    if (harness && harness->controller->hasService()) runTask(harness->controller->stop());
  }
  // Hands out the controller's task without awaiting it, so a test can let something else happen
  // while the reload is under way. Manifest, port, node and scene are fixed; routing, LAN sharing
  // and mode are what a test varies.
  QCoro::Task<void> reload(AccountRoutingSnapshot routing, bool lanSharing = false,
                           ProxyMode mode = ProxyMode::rule) {
    return harness->controller->applyRoutingSnapshot(lanSharing, runtimeManifest(), 20260, mode,
                                                     tokyoNode(), std::move(routing),
                                                     ProtocolScene::automatic, false);
  }
  // How many configurations the core loaded since its start.
  std::size_t reloads() const {
    // A record without the "reloads" entry counts as zero loads.
    const auto record = harness->coreRecord();
    return record.contains("reloads") ? record["reloads"].size() : 0u;
  }
  // The mode the core runs, as its controller reports it.
  std::string coreMode() {
    // Asks the core over HTTP instead of asking the controller, so that a test can check the two
    // against each other after a rollback. The request needs the controller's secret as its bearer
    // token.
    HttpRequest request;
    request.method = "GET";
    request.url = QUrl(QStringLiteral("http://127.0.0.1:%1/configs").arg(harness->port()));
    request.headers = {{"Authorization", "Bearer " + harness->controller->controllerSecret()}};
    const HttpResponse response = runTask(harness->httpClient->send(request));
    return Json::parse(response.body).value("mode", "");
  }
  // Working files next to the active configuration must be gone after a change, whether it
  // succeeded, was refused or was rolled back.
  void expectNoSiblings() const {
    for (const char* suffix : {".candidate", ".previous", ".tun-candidate"}) {
      EXPECT_FALSE(exists(active + suffix)) << suffix;
    }
  }

  // The harness holds pointers to timers and worker.pool, so both are declared before it and
  // outlive it.
  QtTimerService timers;
  HeldWorkerPool worker;
  std::shared_ptr<HookedFiles> files = std::make_shared<HookedFiles>();
  std::unique_ptr<ScopedEnvironment> _script;
  std::unique_ptr<RuntimeHarness> harness;
  std::string active;
  std::int64_t servicePid = 0;
};

TEST_F(ReloadTest, NewRulesReachTheRunningCoreThroughTheCandidate) {
  start();
  const std::string before = readText(active);
  std::vector<std::string> renames;
  // Runs just before the swap: the file about to become active must already hold the new rule, so
  // the active path never shows a half-made configuration.
  files->beforeRename = [&](const std::string& from, const std::string& to) {
    EXPECT_NE(readText(from).find("example.org"), std::string::npos);
    renames.push_back(from + " -> " + to);
  };
  runTask(reload(directRule("example.org")));

  // A single rename means the active file is not moved aside first; it stays at its path until the
  // candidate replaces it.
  EXPECT_EQ(renames, (std::vector<std::string>{active + ".candidate -> " + active}));
  const std::string after = readText(active);
  EXPECT_NE(after, before);
  EXPECT_NE(after.find("DOMAIN-SUFFIX,example.org,DIRECT"), std::string::npos) << after;
  expectNoSiblings();
  const auto puts = harness->coreRequests("PUT", "/configs");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0]["query"], "force=true");
  EXPECT_EQ(reloads(), 1u);
  // Same service, same core; only rules changed, so open connections stay.
  EXPECT_EQ(harness->runtimePid(), servicePid);
  EXPECT_TRUE(harness->coreRequests("DELETE", "/connections").empty());
  // A reload is not a new start, so the generation stays at 1.
  EXPECT_EQ(harness->controller->runtimeGeneration(), 1);

  // A new LAN password closes what was opened under the old one.
  runTask(reload(directRule("example.org"), true));
  // The rename hook is still set and checks this second reload too, which is why it uses
  // example.org again. The first reload sent no DELETE, so the one counted here comes from the LAN
  // change.
  EXPECT_EQ(harness->coreRequests("DELETE", "/connections").size(), 1u);
  EXPECT_NE(readText(active).find("authentication:"), std::string::npos);
}

// A stop comes while the new configuration is rendered on its worker: the reload then has no
// runtime left to change, and touches no file and no core.
TEST_F(ReloadTest, AReloadWhoseRenderEndsAfterAStopChangesNothing) {
  start();
  const std::string before = readText(active);
  // The order matters: the worker is held before the reload begins, so its render cannot finish
  // before the stop has completed. Only then is the worker released and the reload awaited, which
  // must end without an error.
  worker.hold();
  auto reloading = reload(directRule("example.org"));
  runTask(harness->controller->stop());
  worker.release();
  runTask(std::move(reloading));

  EXPECT_EQ(readText(active), before);
  expectNoSiblings();
  EXPECT_TRUE(harness->coreRequests("PUT", "/configs").empty());
  EXPECT_FALSE(harness->controller->hasService());
  EXPECT_EQ(harness->controller->_renderActiveConfig(), std::nullopt);
}

TEST_F(ReloadTest, RefusedCandidateLeavesTheOldConfigurationRunning) {
  start({{"HALVYN_FAKE_CORE_FAIL", "PUT /configs=400"}});
  const std::string before = readText(active);
  EXPECT_EQ(taskError(reload(directRule("example.org"))),
            "HALVYNService rejected routing config (400)");
  EXPECT_EQ(readText(active), before);
  expectNoSiblings();
  // The refused PUT does not count as a load, so the core still runs what it started with.
  EXPECT_EQ(reloads(), 0u);
  EXPECT_EQ(harness->runtimePid(), servicePid);
  EXPECT_TRUE(runTask(harness->controller->_isControllerReady()));
  // Nothing of the refused change was taken for the running state.
  EXPECT_EQ(*harness->controller->_renderActiveConfig(), before);
}

TEST_F(ReloadTest, FailedRenameTakesTheCoreBackToThePreviousFile) {
  start();
  const std::string before = readText(active);
  // Fails the candidate's rename only; a rename made by the rollback itself would go through.
  files->beforeRename = [&](const std::string& from, const std::string&) {
    if (from == active + ".candidate") throw FileError("cannot rename: disk full");
  };
  // The mode changes to global so that the core's own answer tells the two configurations apart.
  // The core loads the candidate before the rename, so at the moment of failure it already runs in
  // global mode and has to be taken back.
  EXPECT_EQ(taskError(reload(directRule("example.org"), false, ProxyMode::global)),
            "cannot rename: disk full");
  EXPECT_EQ(readText(active), before);
  expectNoSiblings();
  // The global candidate, then the previous rule configuration again.
  EXPECT_EQ(reloads(), 2u);
  EXPECT_EQ(coreMode(), "rule");
  EXPECT_EQ(harness->controller->activeMode(), ProxyMode::rule);
  EXPECT_TRUE(harness->controller->hasService());
  EXPECT_EQ(harness->runtimePid(), servicePid);
}

TEST_F(ReloadTest, FailedRollbackStopsTheRuntime) {
  start();
  // By the time of this rename the core runs the candidate. With the previous file removed, the
  // rollback's reload is refused too, and core and disk can no longer be brought into agreement.
  files->beforeRename = [&](const std::string& from, const std::string&) {
    if (from != active + ".candidate") return;
    files->removeFile(active + ".previous");  // nothing left to go back to
    throw FileError("cannot rename: disk full");
  };
  bool unhealthy = false;
  try {
    runTask(reload(directRule("example.org")));
  } catch (const RoutingRuntimeUnhealthyException& e) {
    unhealthy = true;
    // Compares the start of the message only; the status code after the bracket is left open.
    EXPECT_EQ(std::string(e.what()).rfind(
                  "Routing rollback reload failed; runtime was stopped: HALVYNService rejected "
                  "routing config (",
                  0),
              0u)
        << e.what();
  }
  EXPECT_TRUE(unhealthy);
  EXPECT_FALSE(harness->controller->hasService());
  EXPECT_FALSE(harness->controller->runningElevated());
  // The controller may let go of the service before the process has ended, so its end is waited
  // for.
  EXPECT_TRUE(spinUntil([&] { return !processAlive(servicePid); }));
}

TEST_F(ReloadTest, LanChangeWhoseConnectionsStayOpenStopsTheRuntime) {
  // The routing stays empty and only LAN sharing changes, which requires closing the open
  // connections. As the core refuses that, connections made under the old credentials would live
  // on, so the whole runtime is stopped.
  start({{"HALVYN_FAKE_CORE_FAIL", "DELETE /connections=500"}});
  try {
    runTask(reload(AccountRoutingSnapshot::empty(), true));
    ADD_FAILURE() << "no failure";
  } catch (const RoutingRuntimeUnhealthyException& e) {
    EXPECT_STREQ(e.what(),
                 "LAN credential change could not close existing connections: HALVYNService "
                 "connections cleanup returned 500");
  }
  EXPECT_FALSE(harness->controller->hasService());
  EXPECT_TRUE(spinUntil([&] { return !processAlive(servicePid); }));
}

TEST_F(ReloadTest, NothingToReloadWithoutTheActiveFile) {
  start();
  files->removeFile(active);
  // Both the reload and the TUN switch start from the active file, and both fail before a PUT
  // reaches the core.
  EXPECT_EQ(taskError(reload(directRule("example.org"))), "HALVYNService active config is missing");
  EXPECT_EQ(taskError(harness->controller->applyTun(true, false)),
            "HALVYNService active config is missing");
  EXPECT_TRUE(harness->coreRequests("PUT", "/configs").empty());
}

class TunSwitchTest : public ReloadTest {
 protected:
  // The first service starts before elevation is routed through the runner, so it runs without
  // elevation and elevating.launches counts later launches only.
  void startElevating() {
    start();
    harness->elevateThrough(runner);
  }
  // Calling this changes the result of the next call, since each read moves the fake core's
  // counters on. The expected totals depend on the exact number of reads.
  RuntimeUsageCounters usage() { return runTask(harness->controller->fetchUsageCounters()); }

  FakeRunner runner;
  ElevatingRunner elevating{runner};
};

TEST_F(TunSwitchTest, RestartsWithTheElevationTheSwitchNeedsAndUsageGoesOn) {
  startElevating();
  auto& controller = *harness->controller;
  // Read n of a fresh core reports n*1000 up and n*2000 down.
  EXPECT_EQ(usage(), (RuntimeUsageCounters{1000, 2000, 1}));

  // The second argument says whether the user is an administrator. Here it is false, so a service
  // without elevation has to be replaced by an elevated one.
  runTask(controller.applyTun(true, false));
  EXPECT_TRUE(controller.runningElevated());
  EXPECT_TRUE(controller.activeTunEnabled());
  ASSERT_EQ(elevating.launches.size(), 1u);
  EXPECT_NE(readText(active).find("tun:\n  enable: true"), std::string::npos);
  expectNoSiblings();
  EXPECT_TRUE(spinUntil([&] { return !processAlive(servicePid); }));
  // The carried read (2000/4000) plus the new core's first read.
  EXPECT_EQ(usage(), (RuntimeUsageCounters{3000, 6000, 1}));
  // Already elevated: switching on again is a change in place.
  runTask(controller.applyTun(true, false));
  EXPECT_EQ(elevating.launches.size(), 1u);
  ASSERT_EQ(harness->coreRequests("PATCH", "/configs").size(), 1u);
  EXPECT_EQ(harness->coreRequests("PATCH", "/configs")[0]["body"], R"({"tun":{"enable":true}})");

  // Off again as a user who is not an administrator: the service drops its elevation.
  runTask(controller.applyTun(false, false));
  EXPECT_FALSE(controller.runningElevated());
  EXPECT_FALSE(controller.activeTunEnabled());
  // The service without elevation is not launched through the elevating runner, so the count stays
  // at 1.
  EXPECT_EQ(elevating.launches.size(), 1u);
  EXPECT_TRUE(spinUntil([&] { return elevating.service.state() == QProcess::NotRunning; }));
  // The second core's closing read gives 2000/4000, which brings the carried total to 3000 + 1000
  // = 4000 up and 8000 down. The third core's first read adds 1000/2000. The epoch stays 1,
  // because a switch's restart continues the same usage count.
  EXPECT_EQ(usage(), (RuntimeUsageCounters{5000, 10000, 1}));
  EXPECT_EQ(controller.startCount(), 1);
}

TEST_F(TunSwitchTest, AsAdministratorTheSwitchIsOneRequest) {
  startElevating();
  // For an administrator both directions are changes in place: the process stays the same and
  // nothing is launched.
  runTask(harness->controller->applyTun(true, true));
  runTask(harness->controller->applyTun(false, true));
  std::vector<std::string> bodies;
  for (const auto& request : harness->coreRequests("PATCH", "/configs")) {
    bodies.push_back(request["body"]);
  }
  EXPECT_EQ(bodies, (std::vector<std::string>{R"({"tun":{"enable":true}})",
                                              R"({"tun":{"enable":false}})"}));
  EXPECT_EQ(harness->runtimePid(), servicePid);
  EXPECT_TRUE(elevating.launches.empty());
}

TEST_F(TunSwitchTest, NewServiceThatExitsBringsThePreviousOneBack) {
  startElevating();
  const std::string before = readText(active);
  QProcessEnvironment failing = QProcessEnvironment::systemEnvironment();
  failing.insert("HALVYN_FAKE_CORE_EXIT_CODE", "3");
  // Only launches through the elevating runner get this environment, so the elevated service fails
  // while the previous one can be started again normally.
  elevating.launchEnvironment = failing;

  // The switch still reports its failure although the old state, without elevation and without
  // TUN, has been restored.
  const std::string failure = taskError(harness->controller->applyTun(true, false));
  EXPECT_EQ(failure.rfind("HALVYNService exited with exit code ", 0), 0u) << failure;
  EXPECT_EQ(elevating.launches.size(), 1u);
  EXPECT_TRUE(harness->controller->hasService());
  EXPECT_FALSE(harness->controller->runningElevated());
  EXPECT_FALSE(harness->controller->activeTunEnabled());
  EXPECT_EQ(readText(active), before);
  expectNoSiblings();
  EXPECT_TRUE(runTask(harness->controller->_isControllerReady()));
}

TEST_F(TunSwitchTest, AnotherTunOnTheDefaultRouteChangesNothing) {
  _script = std::make_unique<ScopedEnvironment>(std::map<std::string, std::string>{});
  // Builds its own harness because start() has no way to pass a route inspector. active and
  // servicePid therefore stay unset in this test.
  harness = std::make_unique<RuntimeHarness>(&timers, [](RuntimeControllerOptions& options) {
    options.routeInspector = std::make_shared<CompetingTun>();
  });
  runTask(harness->startRule());
  EXPECT_EQ(taskError(harness->controller->applyTun(true, false)),
            "Another TUN is using the system route (Clash). Close it and reconnect HALVYN.");
  // The route check comes before the elevated launch and before the request to the core, so a
  // refusal leaves nothing to undo.
  EXPECT_TRUE(elevating.launches.empty());
  EXPECT_FALSE(harness->controller->activeTunEnabled());
  EXPECT_TRUE(harness->coreRequests("PATCH", "/configs").empty());
}

}  // namespace
}  // namespace halvyn::test
