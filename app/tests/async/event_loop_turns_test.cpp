#include "base/async/event_loop_turns.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QMetaObject>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "support/test_support.h"

namespace halvyn {
namespace {

// A walk that takes its turns lets the events waiting meanwhile run between its slices; one
// without turns (no event loop of its own, as on the virtual clock) runs in one go.
QCoro::Task<void> walk(EventLoopTurns& turns, std::string* trace, int steps) {
  for (int i = 0; i < steps; ++i) {
    if (turns.due()) co_await turns.take();
    *trace += std::to_string(i);
    // Something else wants the loop while the walk runs.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [trace] { *trace += "e"; }, Qt::QueuedConnection);
  }
}

TEST(EventLoopTurnsTest, AWalkLetsWaitingEventsInBetweenItsSlices) {
  struct Case {
    bool enabled;
    std::string trace;
    int taken;
  };
  // A slice of nothing: every step is due.
  for (const Case& c : {Case{true, "0e1e2e", 3}, Case{false, "012eee", 0}}) {
    EventLoopTurns turns(c.enabled, Millis(0));
    std::string trace;
    test::runTask(walk(turns, &trace, 3));
    test::drainEvents();
    EXPECT_EQ(trace, c.trace) << "enabled " << c.enabled;
    EXPECT_EQ(turns.taken(), c.taken);
  }
}

// Loops that wait for their turns together go on one slice per pass of the event loop, each after
// the events the slice before it posted: resumed in the same pass, their slices would run back to
// back and hold the window up for all of them.
TEST(EventLoopTurnsTest, LoopsWaitingTogetherGoOnOneSlicePerPass) {
  std::string trace;
  const auto loop = [&trace](EventLoopTurns& turns, char name) -> QCoro::Task<void> {
    for (int i = 0; i < 3; ++i) {
      if (turns.due()) co_await turns.take();
      trace += std::string(1, name) + std::to_string(i) + " ";
      QMetaObject::invokeMethod(
          QCoreApplication::instance(), [&trace] { trace += "e "; }, Qt::QueuedConnection);
    }
  };
  EventLoopTurns first(true, Millis(0));
  EventLoopTurns second(true, Millis(0));
  auto a = loop(first, 'a');
  auto b = loop(second, 'b');
  test::runTask(std::move(a));
  test::runTask(std::move(b));
  test::drainEvents();
  EXPECT_EQ(trace, "a0 e b0 e a1 e b1 e a2 e b2 e ");
}

// Loops started one after another in the same pass share its slice: the second finds it spent by
// the first and lets the waiting events go before it starts, instead of running a slice of its own
// straight after.
TEST(EventLoopTurnsTest, ALoopStartedInASpentPassWaitsForTheNext) {
  std::string trace;
  // Each loop makes its own turns as it starts, as a server's delivery of its results does.
  const auto loop = [&trace](char name, std::chrono::milliseconds work) -> QCoro::Task<void> {
    EventLoopTurns turns(true, Millis(20));
    if (turns.due()) co_await turns.take();
    std::this_thread::sleep_for(work);
    trace += std::string(1, name) + std::to_string(turns.taken()) + " ";
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [&trace] { trace += "e "; }, Qt::QueuedConnection);
  };
  std::optional<QCoro::Task<void>> a;
  std::optional<QCoro::Task<void>> b;
  // Both start in one pass (one posted event), the first running past the slice.
  QMetaObject::invokeMethod(
      QCoreApplication::instance(),
      [&] {
        a.emplace(loop('a', std::chrono::milliseconds(25)));
        b.emplace(loop('b', std::chrono::milliseconds(0)));
      },
      Qt::QueuedConnection);
  ASSERT_TRUE(test::spinUntil([&] { return trace.size() >= 10; }));
  test::drainEvents();
  EXPECT_EQ(trace, "a0 e b1 e ");
}

}  // namespace
}  // namespace halvyn
