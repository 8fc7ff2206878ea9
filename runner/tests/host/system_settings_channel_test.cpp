/*
 * Calls the system settings handler through a harness that turns each answer into one line of
 * text: "value …", "error code | message | details" or "not implemented". Behind the handler sits
 * a fake proxy control that records the requests it is given. With its answer set, calls finish at
 * once; without one, the replies wait in its held queue until the test settles them. That split
 * lets the tests check argument handling on its own, then answers that arrive after the call was
 * made.
 */
#include "system_settings_channel.h"

#include <gtest/gtest.h>

#include "host/host_fakes.h"

namespace halvyn::runner {
namespace {

using test::ChannelHarness;
using test::FakeSystemProxy;

TEST(SystemSettingsChannel, RefusesEverythingInSmokeTestMode) {
  FakeSystemProxy proxy;
  SystemSettingsChannelHandler handler(true, proxy);
  ChannelHarness channel("halvyn/systemSettings", handler);
  const std::string refused =
      "error smoke-test-disabled | System settings are disabled during startup verification | "
      "null";
  EXPECT_EQ(channel.call("setSystemProxy", ChannelMap{{"enabled", true}, {"port", 8080}}), refused);
  // The refusal comes before the method name is looked at, so even an unknown method gets the
  // startup error and not "not implemented".
  EXPECT_EQ(channel.call("unknownMethod"), refused);
  EXPECT_TRUE(proxy.requests.empty());
}

TEST(SystemSettingsChannel, ChecksTheArguments) {
  FakeSystemProxy proxy;
  proxy.answer = true;
  SystemSettingsChannelHandler handler(false, proxy);
  ChannelHarness channel("halvyn/systemSettings", handler);
  const std::string invalid = "error invalid-arguments | Proxy settings are invalid | null";
  struct Case {
    ChannelValue argument;
    std::string outcome;
  };
  // An argument that is not a map counts as missing; a map with a bad or absent entry counts as
  // invalid. Ports run from 1 to 65535, and the range also holds when the proxy is being disabled.
  // 4294975488 is 2^32 + 8192, so cutting it to 32 bits before the range check would let it
  // through as port 8192. Kinds are not converted: "8080" and 8080.0 are refused, while a 64-bit
  // 8080 and an extra key are accepted.
  const Case cases[] = {
      {{}, "error invalid-arguments | Proxy settings are missing | null"},
      {ChannelList{true, 8080}, "error invalid-arguments | Proxy settings are missing | null"},
      {ChannelMap{{"enabled", true}, {"port", 0}}, invalid},
      {ChannelMap{{"enabled", true}, {"port", 65536}}, invalid},
      {ChannelMap{{"enabled", false}, {"port", -1}}, invalid},
      {ChannelMap{{"enabled", true}, {"port", ChannelValue::int64(4294975488LL)}}, invalid},
      {ChannelMap{{"enabled", "true"}, {"port", 8080}}, invalid},
      {ChannelMap{{"enabled", true}, {"port", "8080"}}, invalid},
      {ChannelMap{{"enabled", true}, {"port", 8080.0}}, invalid},
      {ChannelMap{{"port", 8080}}, invalid},
      {ChannelMap{{"enabled", true}}, invalid},
      {ChannelMap{{"enabled", true}, {"port", ChannelValue::int64(8080)}}, "value true"},
      {ChannelMap{{"enabled", false}, {"port", 65535}}, "value true"},
      {ChannelMap{{"enabled", true}, {"port", 1}, {"extra", "x"}}, "value true"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(channel.call("setSystemProxy", c.argument), c.outcome) << c.argument.debugText();
  }
  // The last three rows are the accepted ones; the refused rows must not have reached the proxy.
  ASSERT_EQ(proxy.requests.size(), 3u);
  EXPECT_TRUE(proxy.requests[0].enabled);
  EXPECT_EQ(proxy.requests[0].port, 8080);
  EXPECT_FALSE(proxy.requests[1].enabled);
  EXPECT_EQ(proxy.requests[1].port, 65535);
  EXPECT_EQ(channel.call("setSystemProxyX"), "not implemented");
}

TEST(SystemSettingsChannel, AnswersComeFromTheProxyControlEvenLater) {
  FakeSystemProxy proxy;
  SystemSettingsChannelHandler handler(false, proxy);
  ChannelHarness channel("halvyn/systemSettings", handler);
  auto enable = channel.start("setSystemProxy", ChannelMap{{"enabled", true}, {"port", 20260}});
  auto disable = channel.start("setSystemProxy", ChannelMap{{"enabled", false}, {"port", 20260}});
  // No answer was set on the fake, so both calls stay open until the test settles them.
  ASSERT_TRUE(halvyn::test::spinUntil([&] { return proxy.held.size() == 2; }));
  proxy.held.front().error("proxy-recovery-unavailable",
                           "Unable to start system proxy recovery. Restart HALVYN directly from "
                           "Windows.");
  proxy.held.pop_front();
  // Settles what is still queued, here the disable request, since the enable request was answered
  // and popped first.
  proxy.cancelQueued();
  EXPECT_EQ(test::outcome(std::move(enable)),
            "error proxy-recovery-unavailable | Unable to start system proxy recovery. Restart "
            "HALVYN directly from Windows. | null");
  EXPECT_EQ(test::outcome(std::move(disable)),
            "error application-closed | Proxy settings were cancelled | null");
}

}  // namespace
}  // namespace halvyn::runner
