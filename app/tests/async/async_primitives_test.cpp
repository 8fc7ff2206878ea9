/*
 * Exercises the coroutine building blocks: shared results, single flights, a serial queue,
 * timeouts, a task tracker and cancellation. Tests hold work open with a Step, start the code
 * under test, then complete the Step and let the event loop run, so the order of events is fixed
 * by the test and not by real time. Code resumed by a Shared result runs from the event loop, so
 * checks on its effects come after drainEvents() or runTask(). Timeouts and sleeps use a virtual
 * clock that moves only when advanced.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/async/cancellation.h"
#include "base/async/serial_queue.h"
#include "base/async/shared.h"
#include "base/async/single_flight.h"
#include "base/async/task_tracker.h"
#include "base/async/with_timeout.h"
#include "support/test_support.h"
#include "support/virtual_clock.h"

namespace halvyn {
namespace {

using test::runTask;
using test::taskError;
using test::VirtualClock;

// A hand-completed step: the coroutine that awaits it stays suspended until the test says.
struct Step {
  Shared<int> result;
  // A Step may be completed before or after wait() is called; the result is kept either way.
  QCoro::Task<int> wait() { return result.task(); }
};

// Arguments are taken by value because callers drop the returned task and the coroutine goes on
// without them. Only out is a pointer, and its vector must outlive the coroutine.
QCoro::Task<void> recordValue(Shared<int> shared, std::vector<std::string>* out, std::string name) {
  try {
    int value = co_await shared;
    out->push_back(name + "=" + std::to_string(value));
  } catch (const std::exception& e) {
    out->push_back(name + "!" + e.what());
  }
}

TEST(SharedTest, ManyAwaitersOfOneFailureAllSeeItInOrder) {
  Shared<int> shared;
  std::vector<std::string> seen;
  for (auto name : {"a", "b", "c"}) recordValue(shared, &seen, name);
  EXPECT_TRUE(seen.empty());
  shared.setError(std::make_exception_ptr(std::runtime_error("boom")));
  EXPECT_TRUE(seen.empty()) << "waiters resume from the event loop, not inside setError";
  test::drainEvents();
  EXPECT_EQ(seen, (std::vector<std::string>{"a!boom", "b!boom", "c!boom"}));
  // A late awaiter gets the same failure at once; the first result stays.
  shared.setValue(7);
  // No drainEvents() here: with the result already set, the coroutine runs to its end inside the
  // call.
  recordValue(shared, &seen, "late");
  EXPECT_EQ(seen.back(), "late!boom");
}

// take() hands a large value on without a copy: the waiter gets the very buffer that was set.
TEST(SharedTest, TakeMovesTheValueToItsOneAwaiter) {
  Shared<std::string> shared;
  std::string got;
  // The lambda captures nothing and takes parameters instead, since captures live in the lambda
  // object and not in the coroutine's frame.
  const auto waiter = [](Shared<std::string> result, std::string* out) -> QCoro::Task<void> {
    *out = co_await result.take();
  };
  waiter(shared, &got);
  // 1 MiB is far beyond any small-string storage, so moving the string hands over its heap buffer
  // and the address can be compared.
  std::string body(1 << 20, 'x');
  const char* storage = body.data();
  shared.setValue(std::move(body));
  test::drainEvents();
  EXPECT_EQ(got.size(), std::size_t(1) << 20);
  EXPECT_EQ(got.data(), storage);

  Shared<std::string> failed;
  std::string error;
  // This lambda object is gone once the statement ends, while its coroutine is still suspended. A
  // capture would dangle; the parameters are kept in the frame.
  [](Shared<std::string> result, std::string* out) -> QCoro::Task<void> {
    try {
      co_await result.take();
    } catch (const std::exception& e) {
      *out = e.what();
    }
  }(failed, &error);
  failed.setError(std::make_exception_ptr(std::runtime_error("boom")));
  test::drainEvents();
  EXPECT_EQ(error, "boom");
}

TEST(SingleFlightTest, SecondCallerJoinsTheFlightInTheAir) {
  SingleFlight<int> flight;
  int calls = 0;
  auto step = std::make_shared<Step>();
  auto op = [&calls, step] {
    ++calls;
    return step->wait();
  };
  auto first = flight.run(op);
  // The operation is not called again; this task waits for the result of the first call.
  auto second = flight.run(op);
  EXPECT_TRUE(flight.inFlight());
  step->result.setValue(42);
  EXPECT_EQ(runTask(std::move(first)), 42);
  EXPECT_EQ(runTask(std::move(second)), 42);
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(flight.inFlight());
  // After it landed a new call starts a new flight.
  auto again = std::make_shared<Step>();
  // Completed in advance, so the new flight can finish at once. Getting 5 and not 42 shows that
  // the old result is not reused.
  again->result.setValue(5);
  EXPECT_EQ(runTask(flight.run([again] { return again->wait(); })), 5);
}

TEST(SingleFlightTest, FailureReachesEveryJoinerAndClearsTheSlot) {
  SingleFlight<int> flight;
  auto step = std::make_shared<Step>();
  auto a = flight.run([step] { return step->wait(); });
  auto b = flight.run([step] { return step->wait(); });
  step->result.setError(std::make_exception_ptr(std::runtime_error("offline")));
  EXPECT_EQ(taskError(std::move(a)), "offline");
  EXPECT_EQ(taskError(std::move(b)), "offline");
  EXPECT_FALSE(flight.inFlight());
}

TEST(SingleFlightTest, SlotIsClearedOnlyByTheFlightThatSetIt) {
  SingleFlight<int> flight;
  auto oldStep = std::make_shared<Step>();
  auto newStep = std::make_shared<Step>();
  auto old = flight.run([oldStep] { return oldStep->wait(); });
  // Frees the slot without ending the old flight, whose own caller still receives 1 below.
  flight.reset();
  auto fresh = flight.run([newStep] { return newStep->wait(); });
  oldStep->result.setValue(1);
  EXPECT_EQ(runTask(std::move(old)), 1);
  EXPECT_TRUE(flight.inFlight()) << "the old flight must not clear the new one's slot";
  int joinedCalls = 0;
  auto joiner = flight.run([&joinedCalls] {
    ++joinedCalls;
    // An empty task is enough because this operation must not be called; the joiner gets its 2
    // from the fresh flight.
    return QCoro::Task<int>();
  });
  newStep->result.setValue(2);
  EXPECT_EQ(runTask(std::move(fresh)), 2);
  EXPECT_EQ(runTask(std::move(joiner)), 2);
  EXPECT_EQ(joinedCalls, 0);
}

TEST(KeyedSingleFlightTest, KeysFlyApart) {
  KeyedSingleFlight<std::string, int> flights;
  auto a = std::make_shared<Step>();
  auto b = std::make_shared<Step>();
  int calls = 0;
  auto ta1 = flights.run("a", [&calls, a] {
    ++calls;
    return a->wait();
  });
  auto ta2 = flights.run("a", [&calls, a] {
    ++calls;
    return a->wait();
  });
  auto tb = flights.run("b", [&calls, b] {
    ++calls;
    return b->wait();
  });
  // Two operations for three callers, already counted before any event runs: run() calls the
  // operation straight away, and the second "a" joins the first.
  EXPECT_EQ(calls, 2);
  // Finishing "b" first shows that landing one key leaves the other's slot alone.
  b->result.setValue(2);
  EXPECT_EQ(runTask(std::move(tb)), 2);
  EXPECT_TRUE(flights.inFlight("a"));
  EXPECT_FALSE(flights.inFlight("b"));
  a->result.setValue(1);
  EXPECT_EQ(runTask(std::move(ta1)), 1);
  EXPECT_EQ(runTask(std::move(ta2)), 1);
}

QCoro::Task<int> logged(std::vector<std::string>* log, std::string name,
                        std::shared_ptr<Step> step) {
  log->push_back(name + " start");
  // A failed step throws here, so the "end" entry is not written. That is why the queue test
  // expects "1 start" without "1 end".
  int value = co_await step->wait();
  log->push_back(name + " end");
  co_return value;
}

TEST(SerialQueueTest, RunsInOrderAndMovesOnAfterAFailure) {
  SerialQueue queue;
  std::vector<std::string> log;
  auto s1 = std::make_shared<Step>();
  auto s2 = std::make_shared<Step>();
  auto s3 = std::make_shared<Step>();
  auto t1 = queue.run([&log, s1] { return logged(&log, "1", s1); });
  auto t2 = queue.run([&log, s2] { return logged(&log, "2", s2); });
  auto t3 = queue.run([&log, s3] { return logged(&log, "3", s3); });
  EXPECT_EQ(queue.pending(), 3);
  // The later steps are completed first, in reverse, so only the queue can be holding their
  // actions back.
  s3->result.setValue(3);
  s2->result.setValue(2);
  test::drainEvents();
  EXPECT_EQ(log, (std::vector<std::string>{"1 start"})) << "later actions wait for the first";
  s1->result.setError(std::make_exception_ptr(std::runtime_error("first failed")));
  EXPECT_EQ(taskError(std::move(t1)), "first failed");
  EXPECT_EQ(runTask(std::move(t2)), 2);
  EXPECT_EQ(runTask(std::move(t3)), 3);
  EXPECT_EQ(log, (std::vector<std::string>{"1 start", "2 start", "2 end", "3 start", "3 end"}));
  EXPECT_EQ(queue.pending(), 0);
}

TEST(WithTimeoutTest, TimeOutFirstThenTheLoserFinishesAlone) {
  VirtualClock clock;
  auto step = std::make_shared<Step>();
  auto finished = std::make_shared<bool>(false);
  // The step and the flag are shared pointers because this coroutine goes on after the race is
  // lost and must keep both alive.
  auto slow = [](std::shared_ptr<Step> s, std::shared_ptr<bool> done) -> QCoro::Task<int> {
    int v = co_await s->wait();
    *done = true;
    co_return v;
  };
  auto raced = withTimeout(slow(step, finished), Millis(3000), &clock, "Request timed out");
  clock.advance(Millis(2999));
  // At 2999 ms the timer is still waiting; the next millisecond reaches the 3000 limit.
  EXPECT_EQ(clock.activeTimers(), 1);
  clock.advance(Millis(1));
  EXPECT_EQ(taskError(std::move(raced)), "Request timed out");
  step->result.setValue(9);  // the loser completes later; nobody is hurt
  test::drainEvents();
  EXPECT_TRUE(*finished);
}

TEST(WithTimeoutTest, ResultBeforeTheLimitStopsTheTimer) {
  VirtualClock clock;
  auto step = std::make_shared<Step>();
  auto raced = withTimeout(step->wait(), Millis(3000), &clock);
  clock.advance(Millis(100));
  step->result.setValue(4);
  EXPECT_EQ(runTask(std::move(raced)), 4);
  // A timer left running would keep firing into a finished race.
  EXPECT_EQ(clock.activeTimers(), 0);
}

TEST(VirtualClockTest, SleepsWakeInTimeOrderAndRepeatingTimersRepeat) {
  VirtualClock clock;
  std::vector<std::string> log;
  auto sleeper = [](VirtualClock* c, std::vector<std::string>* out, int ms,
                    std::string name) -> QCoro::Task<void> {
    co_await c->sleep(Millis(ms));
    // Subtracts the clock's starting time, so entries show milliseconds since the start, such as
    // "a@100".
    out->push_back(name + "@" + std::to_string(c->nowMs() - 1'767'225'600'000));
  };
  sleeper(&clock, &log, 300, "b");
  sleeper(&clock, &log, 100, "a");
  int ticks = 0;
  auto repeating = clock.start(
      Millis(60), [&ticks] { ++ticks; }, true);
  clock.advance(Millis(250));
  EXPECT_EQ(log, (std::vector<std::string>{"a@100"}));
  // The 60 ms timer fires at 60, 120, 180 and 240 within the first 250 ms.
  EXPECT_EQ(ticks, 4);
  // Reaches 300 ms, where both sleeper "b" and the fifth tick are due. After stop(), another 600
  // ms adds none.
  clock.advance(Millis(50));
  EXPECT_EQ(log, (std::vector<std::string>{"a@100", "b@300"}));
  repeating->stop();
  clock.advance(Millis(600));
  EXPECT_EQ(ticks, 5);
}

TEST(TaskTrackerTest, KeepsUnawaitedWorkAliveAndRecordsEscapes) {
  TaskTracker tracker;
  auto ok = std::make_shared<Step>();
  auto bad = std::make_shared<Step>();
  auto body = [](std::shared_ptr<Step> s) -> QCoro::Task<void> { co_await s->wait(); };
  tracker.start(body(ok), "ok");
  tracker.start(body(bad), "bad");
  EXPECT_EQ(tracker.running(), 2);
  bool idle = false;
  auto waitIdle = [](TaskTracker* t, bool* flag) -> QCoro::Task<void> {
    co_await t->idle();
    *flag = true;
  };
  // Starts waiting while both tasks run, so the flag may change only after the second one ends.
  waitIdle(&tracker, &idle);
  ok->result.setValue(1);
  test::drainEvents();
  EXPECT_FALSE(idle);
  // A failure ends a task just as success does: it lets idle() complete, and its text is kept
  // under the task's name.
  bad->result.setError(std::make_exception_ptr(std::runtime_error("lost")));
  test::drainEvents();
  EXPECT_TRUE(idle);
  EXPECT_EQ(tracker.running(), 0);
  EXPECT_EQ(tracker.escapedFailures(), (std::vector<std::string>{"bad: lost"}));
}

// A long-running app with work that keeps failing holds only the latest failure texts.
TEST(TaskTrackerTest, KeepsOnlyTheLatestFailures) {
  TaskTracker tracker;
  auto failing = [](int n) -> QCoro::Task<void> {
    throw std::runtime_error("failure " + std::to_string(n));
    // Never reached, but it makes the lambda a coroutine, so the exception is stored in the task
    // and not thrown out of the call to failing().
    co_return;
  };
  // Goes past the limit several times and stops off a multiple of it. With a limit of 10, 35 tasks
  // would fail and numbers 25 to 34 would be kept.
  const int total = static_cast<int>(TaskTracker::kKeptFailures) * 3 + 5;
  for (int n = 0; n < total; ++n) tracker.start(failing(n), "sync");
  test::drainEvents();
  EXPECT_EQ(tracker.running(), 0);
  const auto& kept = tracker.escapedFailures();
  ASSERT_EQ(kept.size(), TaskTracker::kKeptFailures);
  EXPECT_EQ(kept.front(), "sync: failure " + std::to_string(total - TaskTracker::kKeptFailures));
  EXPECT_EQ(kept.back(), "sync: failure " + std::to_string(total - 1));
}

TEST(CancellationTokenTest, CallbacksRunOnceAndLateOnesAtOnce) {
  CancellationToken token;
  // A copy refers to the same cancellation state, so cancelling it also cancels the original.
  CancellationToken copy = token;
  int calls = 0;
  token.onCancel([&calls] { ++calls; });
  copy.cancel();
  copy.cancel();
  EXPECT_TRUE(token.isCancelled());
  EXPECT_EQ(calls, 1);
  // Registered after cancellation, so it runs inside this call: 1 + 10 = 11.
  token.onCancel([&calls] { calls += 10; });
  EXPECT_EQ(calls, 11);
  EXPECT_THROW(token.throwIfCancelled(), CancelledError);
}

}  // namespace
}  // namespace halvyn
