// What the controller decides before anything runs: the competing TUN, the elevated start, and
// the configuration of its active settings.

#include <gtest/gtest.h>

#include <QFile>

#include "models/runtime_exceptions.h"
#include "runtime_control/runtime_harness.h"
#include "services/runtime/runner_runtime_channel.h"
#include "support/fake_runner.h"

namespace halvyn::test {
namespace {

// The outbound interface is fixed to Wi-Fi, so a test sets up a conflict only through the routes
// it passes in.
ChannelValue routeState(ChannelList routes) {
  return ChannelMap{{"outboundInterfaceName", "Wi-Fi"}, {"routes", std::move(routes)}};
}

ChannelValue route(const char* alias, const char* prefix, bool hardware) {
  return ChannelMap{
      {"InterfaceAlias", alias}, {"DestinationPrefix", prefix}, {"HardwareInterface", hardware}};
}

// Tests that call useRunner work against scripted routes and elevation answers; a test that skips
// it keeps the controller the harness built.
class ControllerSettingsTest : public ::testing::Test {
 protected:
  // A controller that sees the runner's routes and starts elevated services through it.
  void useRunner() {
    // Route inspection and elevated launches both go through the same fake runner's messenger, so
    // one object scripts and records both.
    auto channel = std::make_shared<MethodChannel>(runner.appMessenger(), kRuntimeChannelName);
    ServiceSupervisorOptions supervisor;
    supervisor.timers = &timers;
    supervisor.environment = harness.environment();
    supervisor.executableDirectory = HALVYN_TEST_BIN_DIR;
    supervisor.releaseWaiter =
        std::make_shared<NativeRuntimeReleaseWaiter>(&timers, createNativeRuntimeSystemView());
    supervisor.elevatedChannel =
        std::make_shared<RunnerElevatedServiceChannel>(runner.appMessenger());
    RuntimeControllerOptions options;
    options.timers = &timers;
    options.httpClient = harness.httpClient;
    options.supervisor = std::make_shared<DefaultHALVYNServiceSupervisor>(supervisor);
    options.configWriter = createNativeRuntimeConfigWriter();
    options.lanCredentials = &harness.lanCredentials;
    options.environment = harness.environment();
    options.controllerBaseUrl = QUrl(QStringLiteral("http://127.0.0.1:%1").arg(harness.port()));
    // The inspector gets a process runner with no scripted answers and a lookup that finds no
    // variable, so the routes come from the runner's reply.
    options.routeInspector = std::make_shared<DefaultWindowsTunRouteInspector>(
        runnerRouteStateReader(channel), &processes, &timers,
        [](const std::string&) { return std::nullopt; });
    // This replaces the harness's controller, so it must happen before start, which uses whichever
    // controller the harness holds at that moment.
    harness.controller = std::make_unique<HALVYNRuntimeController>(options);
  }

  QCoro::Task<void> start(bool administrator, ProxyMode mode, bool tun) {
    return harness.controller->start(administrator, false, runtimeManifest(), 20260, mode,
                                     tokyoNode(), AccountRoutingSnapshot::empty(),
                                     ProtocolScene::automatic, tun);
  }

  // Members are destroyed in reverse order. The harness stays last so that its controller, which
  // was given pointers to the timers and the process runner, goes before them.
  QtTimerService timers;
  FakeRunner runner;
  ScriptedProcessRunner processes;
  RuntimeHarness harness{&timers};
};

TEST_F(ControllerSettingsTest, CompetingTunRefusesTheStartBeforeAnythingIsWritten) {
  useRunner();
  runner.answer(
      FakeRunner::kRuntime, "inspectNetworkRoutes",
      routeState({route("Wi-Fi", "0.0.0.0/0", true), route("Clash", "0.0.0.0/1", false)}));
  // The exception is caught by its type because the test needs the alias it carries, not only its
  // text. Another exception type would leave the test body and fail it.
  try {
    runTask(start(true, ProxyMode::rule, true));
    ADD_FAILURE() << "started";
  } catch (const TunRouteConflictException& e) {
    EXPECT_EQ(e.interfaceAlias(), "Clash");
  }
  EXPECT_FALSE(QFile::exists(QString::fromStdString(harness.controller->configFile())));
  EXPECT_TRUE(runner.callsTo("launchElevated").empty());
  // A refused start must not be counted as one.
  EXPECT_EQ(harness.controller->startCount(), 0);
}

TEST_F(ControllerSettingsTest, TunnelModeWithoutTunSettingStillStartsElevated) {
  useRunner();
  // An empty route list gives the inspection nothing to object to, so the start gets as far as the
  // elevation.
  runner.answer(FakeRunner::kRuntime, "inspectNetworkRoutes", routeState({}));
  // The scripted refusal ends the start at the launch, so no elevated service is needed to see
  // that one was requested.
  runner.fail(FakeRunner::kRuntime, "launchElevated", "elevation-cancelled",
              "The user declined the elevation");
  // Administrator rights and the TUN setting are both false, which leaves tunnel mode as the only
  // reason to elevate. The runner's message must arrive unchanged.
  EXPECT_EQ(taskError(start(false, ProxyMode::tunnel, false)), "The user declined the elevation");
  ASSERT_EQ(runner.callsTo("launchElevated").size(), 1u);
  // The failed start leaves the active settings as they were.
  EXPECT_FALSE(harness.controller->activeTunEnabled());
  EXPECT_EQ(harness.controller->_renderActiveConfig(), std::nullopt);
}

TEST_F(ControllerSettingsTest, ActiveConfigurationFollowsTheRunningSettings) {
  // Without useRunner this starts through the harness's own controller. Passing true for
  // administrator means tunnel mode needs no elevation here.
  runTask(start(true, ProxyMode::tunnel, false));
  auto& controller = *harness.controller;
  const auto config = controller._renderActiveConfig();
  ASSERT_TRUE(config.has_value());
  // 20260 is the mixed port fixed in the start helper, so finding it shows that the text is built
  // from the settings of this start.
  EXPECT_NE(config->find("mixed-port: 20260"), std::string::npos);
  EXPECT_NE(config->find("secret: " + controller.controllerSecret()), std::string::npos);
  EXPECT_NE(config->find("external-controller: 127.0.0.1:" + std::to_string(harness.port())),
            std::string::npos);
  // Tunnel mode without TUN renders the core's global mode.
  EXPECT_NE(controller._renderActiveConfig(std::nullopt, false)->find("mode: global"),
            std::string::npos);
  // The name eth7 appears in none of the start settings, so it can only reach the text through
  // this argument.
  EXPECT_NE(controller._renderActiveConfig("eth7")->find("eth7"), std::string::npos);
  runTask(controller.stop());
  // Once stopped there are no active settings to render, so the result is empty rather than the
  // last configuration.
  EXPECT_EQ(controller._renderActiveConfig(), std::nullopt);
}

}  // namespace
}  // namespace halvyn::test
