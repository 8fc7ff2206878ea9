// The connect road end to end: the controller starts the real HALVYNService, which runs the fake
// core behind its front; every request goes over loopback with nothing faked in between.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include "base/async/clock.h"
#include "models/runtime_errors.h"
#include "runtime_control/runtime_harness.h"
#include "services/runtime/runner_runtime_channel.h"
#include "support/fake_runner.h"

namespace halvyn::test {
namespace {

class ControllerRoadTest : public ::testing::Test {
 protected:
  QtTimerService timers;
};

TEST_F(ControllerRoadTest, StartDriveAndStopLeaveNothingBehind) {
  ScopedEnvironment script(
      {{"HALVYN_FAKE_CORE_TRAFFIC_INTERVAL_MS", "100"},
       {"HALVYN_FAKE_CORE_LOG_LINES",
        "[TCP] 127.0.0.1:50000 --> example.com:443 match DomainSuffix(example.com) "
        "using PROXY[Tokyo 01]\nnot a connection line\n"
        "[UDP] 127.0.0.1:50001 --> 1.1.1.1:53 using DIRECT"}});
  RuntimeHarness harness(&timers);
  auto& controller = *harness.controller;

  runTask(harness.startRule());
  EXPECT_TRUE(controller.hasService());
  EXPECT_FALSE(controller.runtimeBusy());
  EXPECT_EQ(controller.startCount(), 1);
  const std::int64_t servicePid = harness.runtimePid();
  ASSERT_TRUE(processAlive(servicePid));
  const std::int64_t corePid = harness.coreRecord().value("pid", 0LL);
  ASSERT_TRUE(processAlive(corePid));

  // The configuration is the user's alone before and after the secret went in.
  struct stat info {};
  ASSERT_EQ(::stat(controller.configFile().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(harness.stateDirectory().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  // Mode change: the core's mode, the global selector, then the open connections.
  runTask(controller.setProxyMode(ProxyMode::global, false));
  EXPECT_EQ(controller.activeMode(), ProxyMode::global);
  auto patches = harness.coreRequests("PATCH", "/configs");
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_EQ(patches[0]["body"], R"({"mode":"global"})");
  auto selects = harness.coreRequests("PUT", "/proxies/GLOBAL");
  ASSERT_EQ(selects.size(), 1u);
  EXPECT_EQ(selects[0]["body"], R"({"name":"PROXY"})");
  EXPECT_EQ(harness.coreRequests("DELETE", "/connections").size(), 1u);

  // Proxied delay test through the node's scene group, encoded as one path segment.
  const std::string group =
      controller._proxySelectionNameForNode(" tokyo 01 ", ProtocolScene::automatic);
  EXPECT_EQ(group, "HALVYN · Tokyo 01 · 自动");
  const auto delay = runTask(controller.measureProxyNodeLatency(" " + group + " "));
  EXPECT_EQ(delay, 42);
  auto delays = harness.coreRequests(
      "GET", "/proxies/HALVYN%20%C2%B7%20Tokyo%2001%20%C2%B7%20%E8%87%AA%E5%8A%A8/delay");
  ASSERT_EQ(delays.size(), 1u);
  EXPECT_EQ(delays[0]["query"], "timeout=4000&url=http%3A%2F%2Fwww.gstatic.com%2Fgenerate_204");

  // Traffic lines arrive one by one on one stream: each new line counts one further.
  std::vector<std::int64_t> uploads;
  while (uploads.size() < 3) {
    const auto snapshot = runTask(controller.fetchTrafficSnapshot());
    ASSERT_TRUE(snapshot.has_value());
    EXPECT_EQ(snapshot->download, snapshot->upload * 2);
    if (uploads.empty() || uploads.back() != snapshot->upload) uploads.push_back(snapshot->upload);
  }
  EXPECT_LT(uploads[0], uploads[1]);
  EXPECT_LT(uploads[1], uploads[2]);
  EXPECT_EQ(harness.coreRequests("GET", "/traffic").size(), 1u);

  // Usage totals of this start.
  const RuntimeUsageCounters usage = runTask(controller.fetchUsageCounters());
  EXPECT_EQ(usage.epoch, 1);
  EXPECT_GT(usage.uploadTotal, 0);

  // Connection events from the core's log, read through the service front.
  std::vector<RuntimeConnectionInfo> events;
  auto stream = controller.watchConnectionEvents();
  stream->listen([&](RuntimeConnectionInfo event) { events.push_back(std::move(event)); });
  ASSERT_TRUE(spinUntil([&] { return events.size() >= 2; }));
  runTask(stream->cancel());
  EXPECT_TRUE(stream->closed());
  EXPECT_EQ(events[0].id.substr(events[0].id.rfind('-')), "-0");
  EXPECT_EQ(events[1].id.substr(events[1].id.rfind('-')), "-2");  // the plain line counted too
  EXPECT_EQ(events[0].host, "example.com");
  EXPECT_EQ(events[0].port, 443);
  EXPECT_EQ(events[0].chains, (std::vector<std::string>{"Tokyo 01", "PROXY"}));
  EXPECT_EQ(events[0].rule, "DomainSuffix");
  EXPECT_EQ(events[0].rulePayload, "example.com");
  EXPECT_EQ(events[1].ip, "1.1.1.1");
  EXPECT_EQ(events[1].chains, (std::vector<std::string>{"DIRECT"}));

  runTask(controller.stop());
  EXPECT_FALSE(controller.hasService());
  EXPECT_FALSE(controller.runtimeBusy());
  auto direct = harness.coreRequests("PATCH", "/configs");
  ASSERT_EQ(direct.size(), 2u);
  EXPECT_EQ(direct[1]["body"], R"({"mode":"direct","tun":{"enable":false}})");

  EXPECT_FALSE(QFile::exists(QString::fromStdString(harness.statePath("runtime.pid"))));
  const QStringList leftovers =
      QDir(QString::fromStdString(harness.stateDirectory()))
          .entryList({QStringLiteral(".halvyn-core-*")}, QDir::Files | QDir::Hidden);
  EXPECT_TRUE(leftovers.isEmpty()) << leftovers.join(' ').toStdString();
  EXPECT_FALSE(processAlive(servicePid));
  EXPECT_TRUE(spinUntil([&] { return !processAlive(corePid); }));
}

TEST_F(ControllerRoadTest, StartAfterStopSkipsTheStaleCleanupOnce) {
  RuntimeHarness harness(&timers);
  runTask(harness.startRule());
  runTask(harness.controller->stop());
  runTask(harness.startRule());
  EXPECT_EQ(harness.controller->startCount(), 2);
  EXPECT_TRUE(processAlive(harness.runtimePid()));
  runTask(harness.controller->stop());
}

// The configuration is rendered on a worker; a stop that comes before it is done wins, and the
// start leaves no file and no service behind.
TEST_F(ControllerRoadTest, AStartWhoseRenderEndsAfterAStopWritesAndStartsNothing) {
  HeldWorkerPool worker;
  RuntimeHarness harness(
      &timers, [&](RuntimeControllerOptions& options) { options.bulkWork = &worker.pool; });
  worker.hold();
  auto starting = harness.startRule();
  runTask(harness.controller->stop());
  worker.release();

  EXPECT_EQ(taskError(std::move(starting)), "HALVYNService start was superseded by a stop");
  EXPECT_FALSE(QFile::exists(QString::fromStdString(harness.controller->configFile())));
  EXPECT_FALSE(harness.controller->hasService());
  EXPECT_EQ(harness.controller->startCount(), 0);
  EXPECT_EQ(harness.runtimePid(), 0);
  EXPECT_EQ(harness.controller->_renderActiveConfig(), std::nullopt);

  // The next start is not held up by it.
  runTask(harness.startRule());
  EXPECT_TRUE(processAlive(harness.runtimePid()));
  runTask(harness.controller->stop());
}

TEST_F(ControllerRoadTest, TunWithoutAdministratorRightsStartsThroughTheRunner) {
  FakeRunner runner;
  ElevatingRunner elevating(runner);
  RuntimeHarness harness(&timers);
  harness.elevateThrough(runner);

  runTask(harness.controller->start(false, false, runtimeManifest(), 20260, ProxyMode::rule,
                                    tokyoNode(), AccountRoutingSnapshot::empty(),
                                    ProtocolScene::automatic, true));
  EXPECT_TRUE(harness.controller->runningElevated());
  EXPECT_TRUE(harness.controller->activeTunEnabled());
  ASSERT_EQ(elevating.launches.size(), 1u);
  EXPECT_EQ(
      elevating.launches[0],
      ChannelValue(ChannelMap{{"executable", std::string(HALVYN_TEST_BIN_DIR) + "/HALVYNService"},
                              {"config", harness.controller->configFile()},
                              {"monitorParent", true}}));
  EXPECT_EQ(harness.coreRecord()["pid"].is_number(), true);

  runTask(harness.controller->stop());
  // The termination request goes out without being awaited; let its answer arrive.
  ASSERT_TRUE(spinUntil([&] { return elevating.terminations == 1; }));
  drainEvents();
  drainEvents();
  EXPECT_FALSE(harness.controller->runningElevated());
  EXPECT_EQ(elevating.service.state(), QProcess::NotRunning);
  EXPECT_GE(elevating.exitQueries, 1);
  EXPECT_FALSE(QFile::exists(QString::fromStdString(harness.statePath("runtime.pid"))));
}

}  // namespace
}  // namespace halvyn::test
