/*
 * Checks the pacing of refreshes that follow node failures, and which errors count as such
 * failures. A refresh is begun with tryBegin(), which gives a token or nothing, and is ended by
 * passing that token to complete(). The next one must then wait for a pause that grows with the
 * number of refreshes and is measured from the start of the last one. Clock and random source are
 * handed in, so the tests can move time by hand and work out each pause to the millisecond.
 */
#include "services/node_failure_backoff.h"

#include <gtest/gtest.h>

#include <climits>
#include <random>
#include <stdexcept>

#include "base/async/with_timeout.h"
#include "support/virtual_clock.h"

namespace halvyn {
namespace {

using std::chrono::seconds;

// The delay is 30 s doubled n - 1 times and capped at 1800 s: n = 6 gives 30 * 32 = 960, while n =
// 7 would give 1920 and is cut to 1800. Zero and negative counts give no delay, and huge counts
// must stay at the cap instead of overflowing.
TEST(NodeFailureBackoff, BaseDelaysDoubleUpToHalfAnHour) {
  const std::pair<int, std::int64_t> cases[] = {{INT_MIN, 0}, {0, 0},     {1, 30},
                                                {2, 60},      {3, 120},   {6, 960},
                                                {7, 1800},    {31, 1800}, {INT_MAX, 1800}};
  for (const auto& [n, secondsExpected] : cases) {
    EXPECT_EQ(NodeFailureRefreshBackoff::baseDelayAfterRefresh(n), seconds(secondsExpected)) << n;
  }
}

class BackoffTest : public ::testing::Test {
 protected:
  test::VirtualClock clock;

  // Begins and completes one refresh; gives its token.
  static std::int64_t refreshOnce(NodeFailureRefreshBackoff& backoff) {
    // ASSERT macros need a function returning void, so this one uses EXPECT and then leaves early
    // rather than read an empty optional. Real tokens are above zero, so 0 cannot be mistaken for
    // one.
    auto token = backoff.tryBegin();
    EXPECT_TRUE(token.has_value());
    if (!token) return 0;
    backoff.complete(*token);
    return *token;
  }
};

TEST_F(BackoffTest, OneRefreshAtATimeAndAPauseAfterEach) {
  // A random value of 0.0 adds no jitter, so the first pause is exactly 30 s.
  NodeFailureRefreshBackoff backoff(&clock, [] { return 0.0; });
  auto first = backoff.tryBegin();
  ASSERT_TRUE(first.has_value());
  EXPECT_GT(*first, 0);
  EXPECT_FALSE(backoff.tryBegin().has_value());  // still running

  // 40 s is longer than the first pause of 30 s, so the refusal below can only come from the
  // refresh still running. It is also why the second refresh may begin as soon as the first
  // completes.
  clock.advance(seconds(40));
  EXPECT_FALSE(backoff.tryBegin().has_value());  // still running, whatever the time
  backoff.complete(*first + 1);                  // not its token
  EXPECT_FALSE(backoff.tryBegin().has_value());
  backoff.complete(*first);
  auto second = backoff.tryBegin();  // the pause ran from the first one's start
  ASSERT_TRUE(second.has_value());
  EXPECT_GT(*second, *first);
}

TEST_F(BackoffTest, PausesFollowTheSequenceWithinTheirJitter) {
  // Smallest and largest jitter: the pause is exactly base, and just under base * 1.2.
  for (double random : {0.0, 0.999999}) {
    SCOPED_TRACE(random);
    NodeFailureRefreshBackoff backoff(&clock, [random] { return random; });
    for (int n = 1; n <= 9; ++n) {
      // The delay's count is taken as microseconds, and the pause is rounded up to whole
      // milliseconds because the clock is moved in those. For n = 1 and random 0.999999 the pause
      // is 30,000,000 + 5,999,994 us, which rounds up to 36,000 ms, so 35,999 ms must still be
      // refused.
      const std::int64_t baseUs = NodeFailureRefreshBackoff::baseDelayAfterRefresh(n).count();
      const std::int64_t pauseUs = baseUs + std::llround(baseUs * 0.2 * random);
      const std::int64_t pauseMs = (pauseUs + 999) / 1000;
      // Besides counting as refresh n, this call checks that the previous pause has ended:
      // refreshOnce fails if it gets no token.
      refreshOnce(backoff);
      clock.advance(Millis(pauseMs - 1));
      EXPECT_FALSE(backoff.tryBegin().has_value()) << n;
      clock.advance(Millis(1));
    }
  }
}

TEST_F(BackoffTest, SeededJitterStaysWithinTwentyPercent) {
  // The fixed seed lets a failing run be repeated. The two limits checked below hold for whatever
  // values are drawn.
  std::mt19937_64 engine(20260101);
  NodeFailureRefreshBackoff backoff(
      &clock, [&engine] { return std::uniform_real_distribution<double>(0.0, 1.0)(engine); });
  auto token = backoff.tryBegin();
  ASSERT_TRUE(token.has_value());
  for (int n = 1; n <= 12; ++n) {
    backoff.complete(*token);
    const auto base =
        std::chrono::duration_cast<Millis>(NodeFailureRefreshBackoff::baseDelayAfterRefresh(n));
    // Jitter only lengthens a pause, so 1 ms before the base delay is too early. For n = 1 the
    // clock moves 29,999 ms and then 6,001 ms, which makes 36,000 ms, the longest pause possible.
    clock.advance(base - Millis(1));
    EXPECT_FALSE(backoff.tryBegin().has_value()) << n;
    clock.advance(base / 5 + Millis(1));  // base * 1.2 after the refresh began
    // This token is completed at the top of the next round, before the clock moves again.
    token = backoff.tryBegin();
    ASSERT_TRUE(token.has_value()) << n;
  }
}

TEST_F(BackoffTest, ResetStartsOverAndOldTokensChangeNothing) {
  NodeFailureRefreshBackoff backoff(&clock, [] { return 0.5; });
  refreshOnce(backoff);
  clock.advance(seconds(33));  // 30 s plus half the jitter
  auto old = backoff.tryBegin();
  ASSERT_TRUE(old.has_value());

  backoff.reset();
  auto current = backoff.tryBegin();  // at once, although a refresh was running before
  ASSERT_TRUE(current.has_value());
  EXPECT_NE(*current, *old);

  clock.advance(seconds(33));
  // A refresh from before the reset may still finish late. Its token must not end the current
  // refresh, or two could run at once.
  backoff.complete(*old);
  EXPECT_FALSE(backoff.tryBegin().has_value());  // the current one is still running

  // Attempts started over: 33 s after the current refresh began is enough again (a third
  // attempt would wait 132 s).
  backoff.complete(*current);
  EXPECT_TRUE(backoff.tryBegin().has_value());
}

TEST(NodeConnectivityFailure, OnlyTheTwoNodeFailuresCount) {
  // The text must match exactly once outer spaces and a leading "Bad state: " or "Exception: " are
  // removed. A trailing full stop or a lower-case first letter is enough to make it an ordinary
  // failure.
  const std::pair<const char*, bool> cases[] = {
      {"Node failed, unable to connect", true},
      {"Bad state: Node failed, unable to connect", true},
      {"  Exception: Selected node is missing from manifest ", true},
      {"Node failed, unable to connect.", false},
      {"node failed, unable to connect", false},
      {"Connection failed", false},
      {"", false},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(isNodeConnectivityFailure(text), expected) << text;
  }
  EXPECT_TRUE(isNodeConnectivityFailure(
      std::make_exception_ptr(std::runtime_error("Node failed, unable to connect"))));
  // The type outweighs the text: a timeout is not counted, even with a message that would match.
  EXPECT_FALSE(isNodeConnectivityFailure(TimeoutError("Node failed, unable to connect")));
}

}  // namespace
}  // namespace halvyn
