#include "controller_front.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <string>
#include <thread>
#include <vector>

#include "controller_server.h"
#include "core_command.h"
#include "service_run.h"
#include "support/http_client.h"
#include "support/service_test_support.h"

namespace halvyn::service {
namespace {

using namespace std::chrono_literals;

const std::string kSecret(64, 'a');

TEST(FrontAuthorization, AcceptsOnlyTheExactBearer) {
  struct Case {
    std::string header;
    std::string secret;
    bool authorized;
  };
  const std::vector<Case> cases = {
      {"Bearer " + kSecret, kSecret, true},
      {"  Bearer " + kSecret + " \t", kSecret, true},
      {"bearer " + kSecret, kSecret, false},
      {"Bearer  " + kSecret, kSecret, false},
      {"Bearer " + kSecret.substr(1), kSecret, false},
      {"Bearer " + kSecret + "b", kSecret, false},
      {"", kSecret, false},
      // The service never runs without a secret; an empty one authorises nothing.
      {"", "", false},
      {"Bearer ", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(authorized(c.header, c.secret), c.authorized) << "'" << c.header << "'";
  }
}

TEST(FrontRateLimit, OneTestPerTargetEveryTenSeconds) {
  LatencyRateLimiter::Clock::time_point now{};
  LatencyRateLimiter limiter([&] { return now; });
  EXPECT_FALSE(limiter.allow("Node.Example", 443));
  now += 3s;
  auto wait = limiter.allow("node.example", 443);  // letter case does not make a new target
  ASSERT_TRUE(wait);
  EXPECT_EQ(*wait, 7s);
  EXPECT_FALSE(limiter.allow("node.example", 8443));
  now += 6s;  // 9 s after the first: refused, and the window does not move
  EXPECT_TRUE(limiter.allow("NODE.example", 443));
  now += 1s;
  EXPECT_FALSE(limiter.allow("node.example", 443));
  EXPECT_TRUE(limiter.allow("node.example", 443));
}

TEST(FrontRateLimit, AnswerCarriesTheWholeMillisecondsLeft) {
  EXPECT_EQ(encodeLatencyResponse(rateLimitedResponse(9999999us)),
            "{\"latencyMs\":0,\"error\":\"RATE_LIMITED\",\"code\":\"RATE_LIMITED\",\"message\":\""
            "\xE6\xB5\x8B\xE9\x80\x9F\xE8\xBF\x87\xE4\xBA\x8E\xE9\xA2\x91\xE7\xB9\x81\xEF\xBC\x8C"
            "\xE8\xAF\xB7\xE7\xA8\x8D\xE5\x90\x8E\xE5\x86\x8D\xE8\xAF\x95\",\"retryAfterMs\":9999}"
            "\n");
  // Less than a millisecond left: no "retryAfterMs" at all.
  EXPECT_EQ(encodeLatencyResponse(rateLimitedResponse(999us)).find("retryAfterMs"),
            std::string::npos);
}

std::string deep(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(FrontLatencyRequest, ReadsAndNormalisesTheBody) {
  struct Case {
    std::string body;
    std::string expected;  // "host port timeout", or the error
  };
  const std::vector<Case> cases = {
      {R"({"host":"node.example","port":443,"timeoutMs":0})", "node.example 443 3000"},
      {R"({"HOST":"https://node.example","Port":443,"timeoutms":50,"extra":[1]})",
       "node.example 443 100"},
      {R"({"host":"node.example","port":443,"timeoutMs":60000})", "node.example 443 10000"},
      {R"({"host":"node.example/x","port":443})", "host must not include a path"},
      {R"({"host":"node.example","port":0})", "port must be between 1 and 65535"},
      {R"({"port":443})", "host is required"},
      {R"(null)", "host is required"},
      {R"({"host":"node.example","port":"443"})",
       "json: cannot unmarshal string into field port of type int"},
      {R"({"host":7,"port":443})", "json: cannot unmarshal number into field host of type string"},
      {R"({"host":"node.example","port":443.0})", "node.example 443 3000"},
      {R"({"host":"node.example","port":1e300})",
       "json: cannot unmarshal number into field port of type int"},
      {R"([])", "json: cannot unmarshal array into a latency request"},
      // Nesting past the shared limit is refused before any member is read.
      {R"({"host":"node.example","port":443,"extra":)" + deep(65) + "}",
       "JSON nests deeper than 64 levels"},
      {deep(100000), "JSON nests deeper than 64 levels"},
  };
  for (const Case& c : cases) {
    std::string got;
    try {
      LatencyTarget target = parseLatencyRequest(c.body);
      got = target.host + " " + std::to_string(target.port) + " " +
            std::to_string(target.timeout.count());
    } catch (const std::exception& error) {
      got = error.what();
    }
    EXPECT_EQ(got, c.expected) << c.body;
  }
  EXPECT_THROW(parseLatencyRequest("{\"host\":"), std::exception);
}

TEST(FrontReloadPath, OnlyFilesDirectlyInTheStateFolder) {
  test::TempDirectory dir;
  std::string state = dir.file("State");
  struct Case {
    std::string file;
    std::string allowed;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"/anywhere/at/all.yaml", "", true},
      {state + "/halvynservice.yaml.candidate", state, true},
      {dir.file("state") + "/halvynservice.yaml", state, true},  // letter case ignored
      {state + "/./x.yaml", state + "/", true},
      {state + "/sub/x.yaml", state, false},
      {state + "/../x.yaml", state, false},
      {dir.file("other/x.yaml"), state, false},
      {state, state, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(configReloadPathAllowed(c.file, c.allowed), c.accepted) << c.file;
  }
}

TEST(FrontConnections, AnIdleKeepAliveConnectionIsClosedAfterTheLimit) {
  boost::asio::io_context context;
  FrontSettings settings;
  settings.internalAddress = "127.0.0.1:1";
  settings.secret = kSecret;
  settings.idleLimit = 100ms;
  ControllerServer server(context, settings);
  std::string address = reserveLoopbackAddress();
  boost::asio::co_spawn(context, server.serve(address), boost::asio::detached);
  std::thread loop([&] { context.run(); });
  auto port = static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
  ASSERT_TRUE(test::waitUntil([&] { return test::portListening(port); }));

  // Answered and kept (HTTP/1.1), then left idle: the front ends the connection by itself.
  test::RawExchange exchange = test::rawExchange(
      port, "GET /runtime/shutdown HTTP/1.1\r\nAuthorization: Bearer " + kSecret + "\r\n\r\n");
  EXPECT_EQ(exchange.received.rfind("HTTP/1.1 405 ", 0), 0u) << exchange.received;
  EXPECT_TRUE(exchange.closed);

  boost::asio::co_spawn(context, server.shutdown(), boost::asio::detached);
  loop.join();
}

TEST(ServiceArguments, ParentPidAndValidationAreFound) {
  struct Case {
    std::vector<std::string> args;
    std::string expected;  // "pid | core args", or the error
  };
  const std::vector<Case> cases = {
      {{"-f", "c.yaml", "--halvyn-parent-pid", "42"}, "42 | -f c.yaml"},
      {{"--halvyn-parent-pid", "1", "-d", "x", "--halvyn-parent-pid", "7"}, "7 | -d x"},
      {{"-f", "c.yaml", "--icmp-latency"}, "0 | -f c.yaml --icmp-latency"},
      {{"--halvyn-parent-pid"}, "--halvyn-parent-pid requires a process ID"},
      {{"--halvyn-parent-pid", "0"}, "invalid HALVYN parent process ID"},
      {{"--halvyn-parent-pid", "-3"}, "invalid HALVYN parent process ID"},
      {{"--halvyn-parent-pid", "12a"}, "invalid HALVYN parent process ID"},
      {{"--halvyn-parent-pid", "99999999999999999999"}, "invalid HALVYN parent process ID"},
      // Larger than any process id: it must not wrap around to another process (2^32 + 1 is 1).
      {{"--halvyn-parent-pid", "4294967297"}, "invalid HALVYN parent process ID"},
      {{"--halvyn-parent-pid", "2147483648"}, "invalid HALVYN parent process ID"},
      {{"--halvyn-parent-pid", "2147483647"}, "2147483647 |"},
  };
  for (const Case& c : cases) {
    std::string got;
    try {
      RuntimeArgs split = splitRuntimeArgs(c.args);
      got = std::to_string(split.parentPid) + " |";
      for (const std::string& arg : split.coreArgs) got += " " + arg;
    } catch (const std::exception& error) {
      got = error.what();
    }
    EXPECT_EQ(got, c.expected) << testing::PrintToString(c.args);
  }
  EXPECT_TRUE(isConfigValidation({"-f", "c.yaml", "test"}));
  EXPECT_TRUE(isConfigValidation({"--test"}));
  EXPECT_FALSE(isConfigValidation({"-f", "testing.yaml", "--tests"}));
}

}  // namespace
}  // namespace halvyn::service
