/*
 * Runs the shell against the real tray adapter with a fake runner at the other end of the
 * messenger, so commands and tray states cross the channel in both directions. SetUp hands the
 * port to the shell before start(); commands enter through callApp, and outgoing states are read
 * back from the runner's record. A separate test checks that channel values survive the way to a
 * Qt value and back.
 */
#include "app/tray_channel.h"

#include "shell_fixture.h"
#include "support/fake_runner.h"

namespace halvyn::test {
namespace {

// The shell behind the real channel adapter, with the fake runner at the other end.
class TrayChannelRoadTest : public ShellTest {
 protected:
  void SetUp() override {
    // Set before start(), so the first published state already finds an answer.
    runner.answer(FakeRunner::kTray, "setTrayState");
    trayPort = &port;
  }

  ChannelReply callApp(const std::string& method, ChannelValue argument = {}) {
    return runTask(runner.callApp(FakeRunner::kTray, method, std::move(argument)));
  }

  FakeRunner runner;
  // Built from the runner's messenger, so it must stay declared after the runner; it is then also
  // destroyed before it.
  MessengerTrayChannel port{runner.appMessenger()};
};

TEST_F(TrayChannelRoadTest, RunnerCommandsReachTheShellAndAreAnswered) {
  start();
  EXPECT_EQ(callApp("setMode", "TUN "), ChannelReply::success());
  EXPECT_EQ(state()._mode, ProxyMode::tunnel);
  EXPECT_EQ(callApp("windowVisibilityChanged", false), ChannelReply::success());
  EXPECT_FALSE(state()._windowVisible);
  EXPECT_EQ(callApp("noSuchMethod", 3), ChannelReply::success());

  // The tunnel mode set above makes a wrong fallback to rule visible.
  const ChannelReply refused = callApp("setMode", 7);
  EXPECT_EQ(refused.kind, ChannelReply::Kind::Error);
  EXPECT_EQ(refused.code, "invalid-arguments");
  EXPECT_EQ(state()._mode, ProxyMode::tunnel);
  // Lets the port's own tasks finish before the fixture goes.
  runTask(port.tasks().idle());
}

TEST_F(TrayChannelRoadTest, TrayStateGoesOutAsATypedMap) {
  start();
  runTask(shell->_setStartOnBoot(shell.get(), true));
  settle();
  const auto calls = runner.callsTo("setTrayState");
  ASSERT_FALSE(calls.empty());
  const ChannelValue expected = ChannelMap{
      {"canConnect", true}, {"connected", false},   {"languageCode", "en"},
      {"mode", "rule"},     {"startOnBoot", true}};
  // The last call counts, since earlier ones may carry startOnBoot as false.
  EXPECT_EQ(calls.back().argument, expected);
}

TEST_F(TrayChannelRoadTest, DisposeRemovesTheHandler) {
  start();
  shell->dispose();
  // With the handler in place an unknown method gets success, so NotImplemented shows that the
  // handler is gone.
  EXPECT_EQ(callApp("toggleStartOnBoot").kind, ChannelReply::Kind::NotImplemented);
  EXPECT_TRUE(systemSettings->startOnBootCalls.empty());
}

TEST(ChannelValueConversion, RoundTripsTheTrayKinds) {
  // Keys in sorted order: a Qt map gives them back sorted.
  const ChannelValue value = ChannelMap{{"b", true},
                                        {"d", 0.5},
                                        {"i", ChannelValue::int32(-3)},
                                        {"l", ChannelValue::int64(1LL << 40)},
                                        {"list", ChannelList{1, "x"}},
                                        {"n", nullptr},
                                        {"s", "text"}};
  // 1 << 40 does not fit in 32 bits, so narrowing on the way would change it.
  EXPECT_EQ(toChannelValue(toQVariant(value)), value);
}

}  // namespace
}  // namespace halvyn::test
