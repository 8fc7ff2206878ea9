// Requests and readers of a running runtime: mode, port and scene changes, selections, delay
// tests, the outbound interface, the traffic stream, usage totals and the log socket.

#include <gtest/gtest.h>

#include "models/runtime_errors.h"
#include "runtime_control/runtime_harness.h"
#include "support/virtual_clock.h"

namespace halvyn::test {
namespace {

// The virtual clock, counting the idle timers the controller arms: one is armed once the traffic
// stream's head has arrived, which the core's request record alone does not tell.
class StreamWatchClock final : public TimerService {
 public:
  std::int64_t nowMs() const override { return clock.nowMs(); }
  std::unique_ptr<Timer> start(Millis delay, std::function<void()> onFire,
                               bool repeating = false) override {
    if (delay == HALVYNRuntimeController::kTrafficIdle) ++idleTimers;
    return clock.start(delay, std::move(onFire), repeating);
  }

  VirtualClock clock;
  int idleTimers = 0;
};

class LiveChangesTest : public ::testing::Test {
 protected:
  void start(std::map<std::string, std::string> script = {}) {
    _script = std::make_unique<ScopedEnvironment>(std::move(script));
    harness = std::make_unique<RuntimeHarness>(&clock);
    runTask(harness->startRule());
  }
  void TearDown() override {
    clock.useReal();
    if (harness && harness->controller->hasService()) runTask(harness->controller->stop());
    // A released service handle tells a wait for its exit that outlived the release grace (a
    // slow machine) through a queued call; it has to run before the test's frames are checked.
    drainEvents();
  }
  std::vector<std::string> bodies(const std::string& method, const std::string& path) {
    std::vector<std::string> found;
    for (const auto& request : harness->coreRequests(method, path))
      found.push_back(request["body"]);
    return found;
  }

  SwitchableClock clock;
  std::unique_ptr<ScopedEnvironment> _script;
  std::unique_ptr<RuntimeHarness> harness;
};

using Texts = std::vector<std::string>;

TEST_F(LiveChangesTest, ModesSendTheCoreModeAndTheGlobalSelector) {
  start();
  auto& controller = *harness->controller;
  runTask(controller.setProxyMode(ProxyMode::rule, false));
  runTask(controller.setProxyMode(ProxyMode::tunnel, false));
  runTask(controller.setProxyMode(ProxyMode::global, true));
  EXPECT_EQ(bodies("PATCH", "/configs"),
            (Texts{R"({"mode":"rule"})", R"({"mode":"rule"})", R"({"mode":"rule"})"}));
  EXPECT_EQ(bodies("PUT", "/proxies/GLOBAL"),
            (Texts{R"({"name":"PROXY"})", R"({"name":"PROXY"})"}));
  EXPECT_EQ(harness->coreRequests("DELETE", "/connections").size(), 3u);
  EXPECT_EQ(controller.activeMode(), ProxyMode::global);

  runTask(controller.applyMixedPort(7891));
  EXPECT_EQ(bodies("PATCH", "/configs").back(), R"({"mixed-port":7891})");
  EXPECT_EQ(controller.activeMixedPort(), 7891);

  runTask(controller.switchProtocolScene(ProtocolScene::dedicated, "Tokyo 01"));
  EXPECT_EQ(bodies("PUT", "/proxies/PROXY"), (Texts{R"({"name":"HALVYN · Tokyo 01 · 专线"})"}));
  EXPECT_EQ(controller.activeScene(), ProtocolScene::dedicated);
  EXPECT_EQ(runTask(controller.selectedProxyName("PROXY")), "HALVYN · Tokyo 01 · 专线");
  EXPECT_EQ(runTask(controller.selectedProxyName("No such group")), std::nullopt);
}

TEST_F(LiveChangesTest, ChangesRefusedByTheCore) {
  start({{"HALVYN_FAKE_CORE_FAIL",
          "PATCH /configs=409;PUT /proxies/PROXY=400;DELETE "
          "/connections=500"}});
  auto& controller = *harness->controller;
  EXPECT_EQ(taskError(controller.applyMixedPort(1)),
            "HALVYNService controller returned 409: scripted failure");
  EXPECT_EQ(controller.activeMixedPort(), 20260);
  EXPECT_EQ(taskError(controller.switchProtocolScene(ProtocolScene::automatic, "Tokyo 01")),
            "HALVYNService proxy selector returned 400");
}

TEST_F(LiveChangesTest, DelayTestTriesTheSecondPageAfterTheFirstFails) {
  start({{"HALVYN_FAKE_CORE_DELAY", "timeout,120,error,error"}});
  auto& controller = *harness->controller;
  EXPECT_EQ(runTask(controller.measureProxyNodeLatency("  ")), std::nullopt);
  EXPECT_EQ(runTask(controller.measureProxyNodeLatency("Tokyo 01 · VLESS")), 120);
  const auto requests = harness->coreRequests("GET", "/proxies/Tokyo%2001%20%C2%B7%20VLESS/delay");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1]["query"], "timeout=4000&url=http%3A%2F%2Fcp.cloudflare.com%2Fgenerate_204");
  EXPECT_EQ(taskError(controller.measureProxyNodeLatency("Tokyo 01 · VLESS")),
            "HALVYNService node delay endpoint returned 503");
}

TEST_F(LiveChangesTest, OutboundInterfaceChangesOnlyWhenItDiffers) {
  std::optional<Shared<std::optional<std::string>>> pending;
  int resolutions = 0;
  _script = std::make_unique<ScopedEnvironment>(std::map<std::string, std::string>{});
  harness = std::make_unique<RuntimeHarness>(&clock);
  // A controller of its own whose resolver the test answers.
  RuntimeControllerOptions options;
  options.timers = &clock;
  options.httpClient = harness->httpClient;
  options.supervisor = harness->supervisor;
  options.configWriter = createNativeRuntimeConfigWriter();
  options.lanCredentials = &harness->lanCredentials;
  options.environment = harness->environment();
  options.controllerBaseUrl = QUrl(QStringLiteral("http://127.0.0.1:%1").arg(harness->port()));
  options.resolveOutboundInterface = [&]() -> QCoro::Task<std::optional<std::string>> {
    ++resolutions;
    if (!pending) co_return std::optional<std::string>(" eth0 ");
    Shared<std::optional<std::string>> answer = *pending;
    co_return co_await answer;
  };
  harness->controller = std::make_unique<HALVYNRuntimeController>(options);
  auto& controller = *harness->controller;
  runTask(harness->startRule());
  EXPECT_EQ(controller.outboundInterfaceName(), "eth0");

  runTask(controller.refreshOutboundInterface());  // unchanged: nothing sent
  EXPECT_TRUE(harness->coreRequests("PATCH", "/configs").empty());

  pending = Shared<std::optional<std::string>>();
  auto first = controller.refreshOutboundInterface();
  auto second = controller.refreshOutboundInterface();  // joins nothing: returns at once
  runTask(std::move(second));
  pending->setValue(std::optional<std::string>("wlan0"));
  runTask(std::move(first));
  EXPECT_EQ(resolutions, 3);
  EXPECT_EQ(bodies("PATCH", "/configs"), (Texts{R"({"interface-name":"wlan0"})"}));
  EXPECT_EQ(controller.outboundInterfaceName(), "wlan0");
}

TEST_F(LiveChangesTest, UsageTotalsFoldAcrossACoreRestart) {
  start({{"HALVYN_FAKE_CORE_TOTALS", "100:200,30:50,40:70"}});
  auto& controller = *harness->controller;
  EXPECT_EQ(runTask(controller.fetchUsageCounters()), (RuntimeUsageCounters{100, 200, 1}));
  EXPECT_EQ(runTask(controller.fetchUsageCounters()), (RuntimeUsageCounters{130, 250, 1}));
  EXPECT_EQ(runTask(controller.fetchUsageCounters()), (RuntimeUsageCounters{140, 270, 1}));

  // A new start begins a new epoch at zero.
  runTask(controller.stop());
  EXPECT_EQ(taskError(controller.fetchUsageCounters()), "HALVYNService controller is not ready");
  runTask(harness->startRule());
  EXPECT_EQ(runTask(controller.fetchUsageCounters()).epoch, 2);
}

TEST_F(LiveChangesTest, TrafficStreamReuseIdleAndStop) {
  start({{"HALVYN_FAKE_CORE_TRAFFIC_INTERVAL_MS", "100"}});
  auto& controller = *harness->controller;
  VirtualClock virtualClock;
  clock.useVirtual(&virtualClock);

  const auto first = runTask(controller.fetchTrafficSnapshot());
  ASSERT_TRUE(first.has_value());
  // The lines nobody waits for are told to the listener.
  int told = 0;
  controller.setTrafficSampleListener([&] { ++told; });
  ASSERT_TRUE(spinUntil([&] { return told >= 2; }));
  controller.setTrafficSampleListener({});
  EXPECT_EQ(harness->coreRequests("GET", "/traffic").size(), 1u);
  // Polls within 1.5 s of the last line are served from it.
  virtualClock.advance(Millis(1000));
  ASSERT_TRUE(runTask(controller.fetchTrafficSnapshot()).has_value());
  EXPECT_EQ(harness->coreRequests("GET", "/traffic").size(), 1u);
  // Nobody asks for 5 s: the stream closes, the next poll opens another.
  virtualClock.advance(Millis(5000));
  ASSERT_TRUE(runTask(controller.fetchTrafficSnapshot()).has_value());
  EXPECT_EQ(harness->coreRequests("GET", "/traffic").size(), 2u);
  clock.useReal();
}

TEST_F(LiveChangesTest, TrafficWaitEndsWithTheStopOrItsTimeLimit) {
  start({{"HALVYN_FAKE_CORE_TRAFFIC_INTERVAL_MS", "600000"}});
  auto& controller = *harness->controller;
  StreamWatchClock watch;
  VirtualClock& virtualClock = watch.clock;
  clock.useVirtual(&watch);
  std::string error;
  bool done = false;
  auto poll = [](HALVYNRuntimeController* c, std::string* e, bool* d) -> QCoro::Task<void> {
    try {
      co_await c->fetchTrafficSnapshot();
      *e = "<no exception>";
    } catch (const std::exception& x) {
      *e = x.what();
    }
    *d = true;
  }(&controller, &error, &done);
  // Once the stream is open, no line comes within 3 s. (Until its head has arrived, the 3 s
  // connection limit of the request runs beside the wait and would end it first.)
  ASSERT_TRUE(spinUntil([&] { return watch.idleTimers == 1; }));
  virtualClock.advance(Millis(3000));
  ASSERT_TRUE(spinUntil([&] { return done; }));
  EXPECT_EQ(error, "HALVYNService request timed out");
  clock.useReal();

  std::optional<std::optional<TrafficSnapshot>> result;
  auto waiting = [](HALVYNRuntimeController* c,
                    std::optional<std::optional<TrafficSnapshot>>* out) -> QCoro::Task<void> {
    out->emplace(co_await c->fetchTrafficSnapshot());
  }(&controller, &result);
  ASSERT_TRUE(spinUntil([&] { return harness->coreRequests("GET", "/traffic").size() == 2; }));
  runTask(controller.stop());
  ASSERT_TRUE(spinUntil([&] { return result.has_value(); }));
  EXPECT_EQ(*result, std::nullopt);
  // Nothing answers now: no stream is opened.
  EXPECT_EQ(runTask(controller.fetchTrafficSnapshot()), std::nullopt);
  EXPECT_EQ(harness->coreRequests("GET", "/traffic").size(), 2u);
}

TEST_F(LiveChangesTest, AStopWhileTheTrafficStreamOpensEndsTheWaitWithNothing) {
  start({{"HALVYN_FAKE_CORE_TRAFFIC_HEAD_DELAY_MS", "60000"}});
  auto& controller = *harness->controller;
  // The poll's own time limits never fall due: only the stop can end it.
  VirtualClock virtualClock;
  clock.useVirtual(&virtualClock);
  std::optional<std::optional<TrafficSnapshot>> result;
  std::string error;
  auto poll = [](HALVYNRuntimeController* c, std::optional<std::optional<TrafficSnapshot>>* out,
                 std::string* e) -> QCoro::Task<void> {
    try {
      out->emplace(co_await c->fetchTrafficSnapshot());
    } catch (const std::exception& x) {
      *e = x.what();
    }
  }(&controller, &result, &error);
  ASSERT_TRUE(spinUntil([&] { return harness->coreRequests("GET", "/traffic").size() == 1; }));
  clock.useReal();
  runTask(controller.stop());
  ASSERT_TRUE(spinUntil([&] { return result.has_value() || !error.empty(); }));
  EXPECT_EQ(error, "");
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, std::nullopt);
}

TEST_F(LiveChangesTest, LogSocketIsReopenedAfterABadMessage) {
  start({{"HALVYN_FAKE_CORE_LOG_LINES",
          "[TCP] a --> x.test:443 using DIRECT\nraw:{\"message\":\"[UDP] a --> 9.9.9.9:53 using "
          "P\"}\nraw:[1,2]\nraw:not json"}});
  std::vector<RuntimeConnectionInfo> events;
  auto stream = harness->controller->watchConnectionEvents();
  stream->listen([&](RuntimeConnectionInfo event) { events.push_back(std::move(event)); });
  ASSERT_TRUE(spinUntil([&] { return events.size() >= 4; }));
  runTask(stream->cancel());
  EXPECT_GE(stream->connections(), 2);
  EXPECT_EQ(events[0].host, "x.test");
  EXPECT_EQ(events[1].ip, "9.9.9.9");  // read from "message"
  // One sequence across sockets: the list is skipped unnumbered, the text that is not JSON
  // drops the socket.
  const auto sequence = [](const RuntimeConnectionInfo& e) {
    return e.id.substr(e.id.rfind('-') + 1);
  };
  EXPECT_EQ(sequence(events[0]), "0");
  EXPECT_EQ(sequence(events[1]), "1");
  EXPECT_EQ(sequence(events[2]), "2");
  EXPECT_EQ(sequence(events[3]), "3");
}

}  // namespace
}  // namespace halvyn::test
