#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QMetaObject>
#include <string>

#include "base/async/event_loop_turns.h"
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

}  // namespace
}  // namespace halvyn
