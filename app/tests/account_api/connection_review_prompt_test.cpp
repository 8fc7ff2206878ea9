/*
 * Checks when a finished session asks for a connection review: the third session of ten minutes or
 * more does, and after that at most one per 30 days. The session count and last prompt time live
 * in a memory store, and the tests move a virtual clock instead of waiting.
 */
#include "services/local_stores/connection_review_prompt.h"

#include <gtest/gtest.h>

#include "support/fake_stores.h"
#include "support/test_support.h"
#include "support/virtual_clock.h"

namespace halvyn {
namespace {

using test::runTask;
using Controller = ConnectionReviewPromptController;

constexpr Millis kDay{86'400'000};

class ConnectionReviewPromptTest : public ::testing::Test {
 protected:
  bool record(Millis duration) { return runTask(controller.recordCompletedSession(duration)); }
  std::int64_t count() const { return prefs.getInt(Controller::kSessionCountKey).value_or(0); }

  test::VirtualClock clock;
  test::MemoryPreferencesStore prefs;
  // Gets pointers to the clock and store, so it is declared after them and destroyed before them.
  Controller controller{&prefs, &clock};
};

TEST_F(ConnectionReviewPromptTest, ThirdMeaningfulSessionPromptsThenOnceIn30Days) {
  EXPECT_FALSE(record(Millis(599'999)));
  EXPECT_TRUE(prefs.log.empty());
  EXPECT_FALSE(record(Millis(600'000)));
  EXPECT_FALSE(record(Millis(700'000)));
  EXPECT_EQ(count(), 2);
  EXPECT_FALSE(prefs.get(Controller::kLastPromptKey).has_value());

  EXPECT_TRUE(record(Millis(600'000)));
  EXPECT_EQ(prefs.getString(Controller::kLastPromptKey),
            clock.nowUtc().toString(Qt::ISODateWithMs).toStdString());

  // 29 days and 23 hours is too early, yet the session still counts; one more hour makes exactly
  // 30 days, which is enough.
  clock.advance(kDay * 29 + Millis(23 * 3'600'000));
  EXPECT_FALSE(record(Millis(600'000)));
  EXPECT_EQ(count(), 4);
  clock.advance(Millis(3'600'000));
  EXPECT_TRUE(record(Millis(600'000)));
  EXPECT_EQ(count(), 5);
}

TEST_F(ConnectionReviewPromptTest, StoredPromptTimeInTheFutureOrUnreadable) {
  prefs.seed(Controller::kSessionCountKey, 7);
  prefs.seed(Controller::kLastPromptKey,
             clock.nowUtc().addDays(10).toString(Qt::ISODateWithMs).toStdString());
  EXPECT_FALSE(record(Millis(600'000)));
  // The stored time is 10 days ahead, so after 39 days it is 29 days old, and one day more makes
  // 30.
  clock.advance(kDay * 39);
  EXPECT_FALSE(record(Millis(600'000)));
  clock.advance(kDay);
  EXPECT_TRUE(record(Millis(600'000)));

  // Unreadable text does not hold the prompt back.
  prefs.seed(Controller::kLastPromptKey, "last tuesday");
  EXPECT_TRUE(record(Millis(600'000)));
}

TEST_F(ConnectionReviewPromptTest, AFailedCountWriteIsReported) {
  prefs.failWrites("disk full");
  EXPECT_EQ(test::taskError(controller.recordCompletedSession(Millis(600'000))), "disk full");
  EXPECT_EQ(count(), 0);
}

}  // namespace
}  // namespace halvyn
