/*
 * Checks the HTTP front and the service's argument handling, mostly through tables of inputs and
 * expected results. Two of the rate-limit tests hand the limiter a clock they move themselves, so
 * ten-second windows pass without sleeping. The connection tests run a real ControllerServer on a
 * loopback port: its coroutines live on an io_context driven by a second thread, while the test
 * thread sends requests and reads the answers. Both wait until the port listens before the first
 * request, and end by running the server's shutdown on that context before joining the thread.
 */
#include "controller_front.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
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

// Uniform, so a copy one character shorter or longer agrees with it at each shared position; a
// comparison that ignored the length would take them for equal.
const std::string kSecret(64, 'a');

TEST(FrontAuthorization, AcceptsOnlyTheExactBearer) {
  struct Case {
    std::string header;
    std::string secret;
    bool authorized;
  };
  // Spaces and tabs around the whole header are trimmed, but inside it the match is exact: the
  // letter case of the scheme counts, and a second space before the secret is enough to refuse.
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

// allow() returns nothing when a measurement may go ahead and the time left when it may not, so
// EXPECT_FALSE on it means "permitted".
TEST(FrontRateLimit, OneTestPerTargetEveryTenSeconds) {
  LatencyRateLimiter::Clock::time_point now{};
  // The clock reads "now" by reference, so each later "now +=" moves the limiter's time.
  LatencyRateLimiter limiter([&] { return now; });
  EXPECT_FALSE(limiter.allow("Node.Example", 443));
  now += 3s;
  auto wait = limiter.allow("node.example", 443);  // letter case does not make a new target
  ASSERT_TRUE(wait);
  // The measurement at 0 s blocks the target until 10 s; asked at 3 s, 7 s are left.
  EXPECT_EQ(*wait, 7s);
  // The port is part of the target, so the same host on 8443 has a window of its own.
  EXPECT_FALSE(limiter.allow("node.example", 8443));
  now += 6s;  // 9 s after the first: refused, and the window does not move
  EXPECT_TRUE(limiter.allow("NODE.example", 443));
  now += 1s;
  // At exactly 10 s the window is over. This permitted call opens the next one at once, which is
  // why the same call right after it is refused.
  EXPECT_FALSE(limiter.allow("node.example", 443));
  EXPECT_TRUE(limiter.allow("node.example", 443));
}

TEST(FrontRateLimit, OneAddressOneTargetHoweverItIsSpelt) {
  struct Case {
    std::string host;
    std::string key;
  };
  // The key is the normalised host, a colon and the port, without brackets even for IPv6. An
  // IPv4-mapped address becomes the dotted one: c000:201 holds the bytes c0, 00, 02 and 01, which
  // is 192.0.2.1. Names lose their letter case and trailing dots.
  const std::vector<Case> cases = {
      {"192.0.2.1", "192.0.2.1:443"},          {"::ffff:192.0.2.1", "192.0.2.1:443"},
      {"::ffff:c000:201", "192.0.2.1:443"},    {"0:0:0:0:0:FFFF:C000:0201", "192.0.2.1:443"},
      {"[::ffff:192.0.2.1]", "192.0.2.1:443"}, {"2001:DB8:0:0::1", "2001:db8::1:443"},
      {"[2001:db8::1]", "2001:db8::1:443"},    {"Node.Example", "node.example:443"},
      {"node.example.", "node.example:443"},   {"node.example..", "node.example:443"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(latencyTargetKey(c.host, 443), c.key) << c.host;
    // Measured in one spelling, the target is refused in the others within the window.
    LatencyRateLimiter limiter;
    // Cutting the four characters ":443" off the key leaves the host in its normal form. The rows
    // share keys, so each needs a new limiter or it would be refused because of an earlier row.
    EXPECT_FALSE(limiter.allow(c.key.substr(0, c.key.size() - 4), 443)) << c.host;
    EXPECT_TRUE(limiter.allow(c.host, 443)) << c.host;
  }
}

TEST(FrontRateLimit, TargetsAreForgottenOnceTheirWindowIsOver) {
  LatencyRateLimiter::Clock::time_point now{};
  LatencyRateLimiter limiter([&] { return now; });
  for (int i = 0; i < 1000; ++i) EXPECT_FALSE(limiter.allow("n" + std::to_string(i), 443));
  now += 5s;
  // The first thousand windows run from 0 s to 10 s, this one from 5 s to 15 s.
  EXPECT_FALSE(limiter.allow("late.example", 443));
  EXPECT_EQ(limiter.trackedTargets(), 1001u);
  now += 5s;  // the first thousand are over
  // Nothing but the clock has moved since the last count, so expired targets must drop out of it
  // without another allow() call.
  EXPECT_EQ(limiter.trackedTargets(), 1u);
  EXPECT_TRUE(limiter.allow("late.example", 443));
  // Permitted at 10 s, "n0" now holds a new window until 20 s.
  EXPECT_FALSE(limiter.allow("n0", 443));
  now += 5s;  // "late.example" again, "n0" still within its own window
  EXPECT_FALSE(limiter.allow("late.example", 443));
  EXPECT_TRUE(limiter.allow("n0", 443));
  EXPECT_EQ(limiter.trackedTargets(), 2u);
}

TEST(FrontRateLimit, AnswerCarriesTheWholeMillisecondsLeft) {
  // 9999999 us are 9999.999 ms, and the fraction is cut, not rounded up. The whole text is
  // compared, so the order of the members and the closing line break are fixed as well.
  EXPECT_EQ(encodeLatencyResponse(rateLimitedResponse(9999999us)),
            "{\"latencyMs\":0,\"error\":\"RATE_LIMITED\",\"code\":\"RATE_LIMITED\",\"message\":\""
            "\xE6\xB5\x8B\xE9\x80\x9F\xE8\xBF\x87\xE4\xBA\x8E\xE9\xA2\x91\xE7\xB9\x81\xEF\xBC\x8C"
            "\xE8\xAF\xB7\xE7\xA8\x8D\xE5\x90\x8E\xE5\x86\x8D\xE8\xAF\x95\",\"retryAfterMs\":9999}"
            "\n");
  // Less than a millisecond left: no "retryAfterMs" at all.
  EXPECT_EQ(encodeLatencyResponse(rateLimitedResponse(999us)).find("retryAfterMs"),
            std::string::npos);
}

// The brackets balance, so a refusal cannot come from a syntax error.
std::string deep(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(FrontLatencyRequest, ReadsAndNormalisesTheBody) {
  struct Case {
    std::string body;
    std::string expected;  // "host port timeout", or the error
  };
  // A timeout of 0 or none at all becomes 3000 ms, 50 is raised to 100 and 60000 lowered to 10000.
  // Member names match in any letter case and unknown members are skipped. A number counts as an
  // integer by its value, so 443.0 passes, while 1e300 must be refused before it is converted to
  // int.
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
  // A body cut off in the middle must throw, but the wording of that error is left open.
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
  // An empty folder lifts the restriction. Otherwise "." and ".." are resolved before the parent
  // is compared, so "State/../x.yaml" counts as lying outside, and the folder itself is not a file
  // in it.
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
  // The test starts nothing at this address; the 405 expected below has to come without it.
  settings.internalAddress = "127.0.0.1:1";
  settings.secret = kSecret;
  settings.idleLimit = 100ms;
  ControllerServer server(context, settings);
  std::string address = reserveLoopbackAddress();
  // This only queues the coroutine; it starts once the other thread runs the context, hence the
  // wait for the port below.
  boost::asio::co_spawn(context, server.serve(address), boost::asio::detached);
  std::thread loop([&] { context.run(); });
  auto port = static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
  ASSERT_TRUE(test::waitUntil([&] { return test::portListening(port); }));

  // Answered and kept (HTTP/1.1), then left idle: the front ends the connection by itself.
  test::RawExchange exchange = test::rawExchange(
      port, "GET /runtime/shutdown HTTP/1.1\r\nAuthorization: Bearer " + kSecret + "\r\n\r\n");
  // rfind with position 0 looks at the start alone, so this is a prefix test.
  EXPECT_EQ(exchange.received.rfind("HTTP/1.1 405 ", 0), 0u) << exchange.received;
  EXPECT_TRUE(exchange.closed);

  // run() returns when the context has no work left, so the join also shows that the shutdown ends
  // the serving coroutine.
  boost::asio::co_spawn(context, server.shutdown(), boost::asio::detached);
  loop.join();
}

// A measurement that lasts until the gate opens.
boost::asio::awaitable<LatencyOutcome> heldMeasurement(boost::asio::steady_timer* gate,
                                                       std::atomic<int>* measuring) {
  // Counted before the wait, so the test can see how many measurements are being held.
  ++*measuring;
  boost::system::error_code released;
  // Moving the timer's expiry cancels pending waits with an error. Redirected into a variable,
  // that error is a normal release; without this it would be thrown and the measurement would
  // fail.
  co_await gate->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, released));
  co_return LatencyOutcome{7, ""};
}

TEST(FrontConnections, MeasurementsPastTheLimitAtOnceAreRefused) {
  boost::asio::io_context context;
  // With the latest possible expiry the gate stays shut until the test moves it. It does so
  // through a post to the context, as a timer must not be used from two threads at once.
  boost::asio::steady_timer gate(context, boost::asio::steady_timer::time_point::max());
  std::atomic<int> measuring{0};
  FrontSettings settings;
  settings.internalAddress = "127.0.0.1:1";
  settings.secret = kSecret;
  settings.measure = [&](std::string, int, std::chrono::milliseconds) {
    return heldMeasurement(&gate, &measuring);
  };
  ControllerServer server(context, settings);
  std::string address = reserveLoopbackAddress();
  boost::asio::co_spawn(context, server.serve(address), boost::asio::detached);
  std::thread loop([&] { context.run(); });
  auto port = static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
  ASSERT_TRUE(test::waitUntil([&] { return test::portListening(port); }));

  // Each number gives a host of its own, so the window per target cannot be what refuses a request
  // here.
  auto measure = [&](int node) {
    return test::httpCall(port, "POST", "/latency/test", "Bearer " + kSecret,
                          "{\"host\":\"n" + std::to_string(node) + ".example\",\"port\":443}");
  };
  std::vector<std::future<test::HttpAnswer>> held;
  for (std::size_t i = 0; i < kMeasurementsAtOnce; ++i) {
    // A call blocks until its answer arrives, and these answers wait for the gate, so each needs
    // its own thread.
    held.push_back(std::async(std::launch::async, measure, static_cast<int>(i)));
  }
  // Kept for later instead of asserted here: leaving now would destroy the futures, whose
  // destructors wait for calls that the closed gate still holds.
  bool full = test::waitUntil([&] { return measuring == static_cast<int>(kMeasurementsAtOnce); });
  auto extra = std::async(std::launch::async, measure, 99);
  // Refused, or (were there no limit) held like the others.
  test::waitUntil([&] {
    // The gate may open only after the extra request has been decided; otherwise it could find a
    // free place and never meet the limit.
    return extra.wait_for(0s) == std::future_status::ready ||
           measuring > static_cast<int>(kMeasurementsAtOnce);
  });
  // Opened for good: later measurements pass at once.
  boost::asio::post(context,
                    [&] { gate.expires_at(boost::asio::steady_timer::time_point::min()); });
  for (auto& answer : held) {
    test::HttpAnswer measured = answer.get();
    EXPECT_EQ(measured.status, 200) << measured.error;
    EXPECT_EQ(measured.body, "{\"latencyMs\":7}\n");
  }
  ASSERT_TRUE(full);
  test::HttpAnswer refused = extra.get();
  // Both limits have to be told apart by the wait: this one asks for a flat second, not for the
  // rest of a ten-second window.
  EXPECT_EQ(refused.status, 429);
  EXPECT_NE(refused.body.find("\"retryAfterMs\":1000"), std::string::npos) << refused.body;
  // The refused target's own window was not taken: it is measured now.
  EXPECT_EQ(measure(99).status, 200);

  boost::asio::co_spawn(context, server.shutdown(), boost::asio::detached);
  loop.join();
}

TEST(ServiceArguments, ParentPidAndValidationAreFound) {
  struct Case {
    std::vector<std::string> args;
    std::string expected;  // "pid | core args", or the error
  };
  // The option and its value are removed wherever they stand, and the other arguments keep their
  // order. A pid of 0 in the result means that none was given, which is why 0 is refused as a
  // value; the accepted range is 1 to 2147483647.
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
      // Each core argument brings its own leading space, so a row without any ends in "|".
      got = std::to_string(split.parentPid) + " |";
      for (const std::string& arg : split.coreArgs) got += " " + arg;
    } catch (const std::exception& error) {
      got = error.what();
    }
    EXPECT_EQ(got, c.expected) << testing::PrintToString(c.args);
  }
  // The word may stand at any position but must be a whole argument: "testing.yaml" and "--tests"
  // do not count.
  EXPECT_TRUE(isConfigValidation({"-f", "c.yaml", "test"}));
  EXPECT_TRUE(isConfigValidation({"--test"}));
  EXPECT_FALSE(isConfigValidation({"-f", "testing.yaml", "--tests"}));
}

}  // namespace
}  // namespace halvyn::service
