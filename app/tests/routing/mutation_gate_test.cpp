/*
 * Checks a gate that runs asynchronous actions one at a time in call order, and the leases that
 * let a nested action run inside the one holding the gate. runExclusive only queues an outside
 * action; the event loop starts it, and the test ends it by completing a signal. The helper
 * coroutines append their steps to a shared log, and the tests compare that log with the expected
 * sequence. The log and the signals must therefore outlive the actions that use them.
 */
#include "base/async/mutation_gate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace halvyn {
namespace {

using Lease = MutationGate::Lease;

// Actions whose end the test decides: each records its start and waits for its own signal.
struct Script {
  std::vector<std::string> log;
  std::vector<Shared<void>> releases;

  // Creates signals on demand: release(1) on an empty list makes entries 0 and 1. The reference is
  // good until a later call grows the vector, so callers use or copy it at once.
  Shared<void>& release(std::size_t i) {
    while (releases.size() <= i) releases.emplace_back();
    return releases[i];
  }
};

// The signal is passed by value, yet completing the one in the script wakes this coroutine,
// because copies share their state. Name and script are parameters for the same reason: the body
// resumes long after the call.
QCoro::Task<int> held(Script* script, std::string name, Shared<void> release, int value) {
  script->log.push_back("start " + name);
  co_await release;
  script->log.push_back("end " + name);
  co_return value;
}

QCoro::Task<int> failing(Script* script, std::string name) {
  script->log.push_back("start " + name);
  throw std::runtime_error(name + " failed");
  // Not reached, but the co_return makes this function a coroutine, so the exception is stored in
  // the task and thrown at whoever awaits it, not out of the call itself.
  co_return 0;
}

// Turns the outcome into a log line, so results can be ordered against starts and ends. A value
// gives "a -> 1"; an action "b" that throws "b failed" gives "b !b failed".
QCoro::Task<void> record(QCoro::Task<int> task, Script* script, std::string name) {
  try {
    const int value = co_await task;
    script->log.push_back(name + " -> " + std::to_string(value));
  } catch (const std::exception& e) {
    script->log.push_back(name + " !" + e.what());
  }
}

// An outer action that enters the gate again, with or without its lease.
QCoro::Task<int> reentering(MutationGate* gate, Script* script, Lease lease, bool passLease) {
  script->log.push_back("outer start");
  std::optional<Lease> inner;
  if (passLease) inner = lease;
  // The outer action waits here while it still holds the gate. That can finish only because the
  // lease lets the inner action start now; queued behind the outer one, it would wait for an
  // action that is waiting for it.
  const int value = co_await gate->runExclusive(
      [script](Lease) {
        script->log.push_back("inner");
        return held(
            script, "inner-body",
            [] {
              // A signal that is already complete, so the inner body runs through without help
              // from the test.
              Shared<void> done;
              done.setValue();
              return done;
            }(),
            2);
      },
      inner);
  script->log.push_back("outer end");
  co_return value;
}

TEST(MutationGateTest, ActionsRunOneAtATimeInCallOrderEvenAfterAFailure) {
  MutationGate gate;
  Script s;
  auto a =
      record(gate.runExclusive([&s](Lease) { return held(&s, "a", s.release(0), 1); }), &s, "a");
  auto b = record(gate.runExclusive([&s](Lease) { return failing(&s, "b"); }), &s, "b");
  auto c =
      record(gate.runExclusive([&s](Lease) { return held(&s, "c", s.release(1), 3); }), &s, "c");
  EXPECT_TRUE(s.log.empty()) << "queued actions start from the event loop";
  // The count covers actions that are waiting as well as a running one.
  EXPECT_EQ(gate.pending(), 3);
  test::drainEvents();
  EXPECT_EQ(s.log, (std::vector<std::string>{"start a"}));
  s.release(0).setValue();
  // Six entries are three from "a", two from the failing "b" and the start of "c", which then
  // stops at its own signal. The failure of "b" has not blocked the queue.
  ASSERT_TRUE(test::spinUntil([&] { return s.log.size() == 6; }));
  EXPECT_EQ(s.log, (std::vector<std::string>{"start a", "end a", "a -> 1", "start b", "b !b failed",
                                             "start c"}));
  s.release(1).setValue();
  ASSERT_TRUE(test::spinUntil([&] { return gate.pending() == 0 && s.log.size() == 8; }));
  EXPECT_EQ(s.log.back(), "c -> 3");
}

TEST(MutationGateTest, ALeaseHolderRunsAtOnceOthersWait) {
  MutationGate gate;
  Script s;
  auto outer = record(
      gate.runExclusive([&gate, &s](Lease lease) { return reentering(&gate, &s, lease, true); }),
      &s, "outer");
  ASSERT_TRUE(test::spinUntil([&] { return gate.pending() == 0; }));
  EXPECT_EQ(s.log, (std::vector<std::string>{"outer start", "inner", "start inner-body",
                                             "end inner-body", "outer end", "outer -> 2"}));

  // Without the lease the inner call queues behind the outer action, which waits for it:
  // the inner action starts only once the outer one has been let go by the test.
  Script t;
  Shared<void> outerDone;
  auto blocked = record(gate.runExclusive([&gate, &t, outerDone](Lease lease) {
    t.log.push_back("outer start");
    // Queue an inner call without the lease, then finish the outer action.
    auto inner = record(gate.runExclusive([&t](Lease) {
      t.log.push_back("inner");
      return held(
          &t, "inner-body",
          [] {
            Shared<void> done;
            done.setValue();
            return done;
          }(),
          2);
    }),
                        &t, "inner");
    (void)lease;
    return held(&t, "outer-body", outerDone, 1);
  }),
                        &t, "outer");
  test::drainEvents();
  // The inner action is queued but absent from the log, since the outer body still holds the gate.
  EXPECT_EQ(t.log, (std::vector<std::string>{"outer start", "start outer-body"}));
  outerDone.setValue();
  ASSERT_TRUE(test::spinUntil([&] { return gate.pending() == 0 && t.log.size() == 8; }));
  EXPECT_EQ(t.log, (std::vector<std::string>{"outer start", "start outer-body", "end outer-body",
                                             "outer -> 1", "inner", "start inner-body",
                                             "end inner-body", "inner -> 2"}));
}

TEST(MutationGateTest, ForeignOrEndedLeasesDoNotSkipTheQueue) {
  MutationGate gate;
  MutationGate other;
  Script s;
  std::optional<Lease> kept;
  std::optional<Lease> foreign;
  test::runTask(gate.runExclusive([&kept](Lease lease) -> QCoro::Task<int> {
    kept = lease;
    return [](void) -> QCoro::Task<int> { co_return 0; }();
  }));
  test::runTask(other.runExclusive([&foreign](Lease lease) -> QCoro::Task<int> {
    foreign = lease;
    return []() -> QCoro::Task<int> { co_return 0; }();
  }));
  ASSERT_TRUE(kept && foreign);
  // The copy outlives its action but no longer counts as active, so holding on to a lease does not
  // extend it.
  EXPECT_FALSE(kept->active());

  auto busy = record(gate.runExclusive([&s](Lease) { return held(&s, "busy", s.release(0), 1); }),
                     &s, "busy");
  test::drainEvents();
  std::optional<Lease> liveForeign;
  // Keeps the second gate occupied so that its lease is active. The refusal below then rests on
  // the lease belonging to another gate, not on its having ended.
  auto otherBusy = record(other.runExclusive([&s, &liveForeign](Lease lease) {
    liveForeign = lease;
    return held(&s, "other", s.release(1), 9);
  }),
                          &s, "other");
  test::drainEvents();
  ASSERT_TRUE(liveForeign && liveForeign->active());
  for (const auto& lease : {*kept, *liveForeign}) {
    auto late =
        record(gate.runExclusive([&s](Lease) { return failing(&s, "late"); }, lease), &s, "late");
    test::drainEvents();
    // With "busy" still holding the gate, a lease that was honoured would have logged "start late"
    // by now.
    EXPECT_EQ(std::count(s.log.begin(), s.log.end(), "start late"), 0);
  }
  s.release(0).setValue();
  s.release(1).setValue();
  ASSERT_TRUE(test::spinUntil([&] { return gate.pending() == 0 && other.pending() == 0; }));
  EXPECT_EQ(std::count(s.log.begin(), s.log.end(), "start late"), 2);
}

TEST(MutationGateTest, AFailureBeforeTheFirstWaitOfANestedActionReachesItsCaller) {
  MutationGate gate;
  // The nested action throws while it is being called, before it has made a task at all.
  const auto message = test::taskError(gate.runExclusive([&gate](Lease lease) {
    return gate.runExclusive(
        [](Lease) -> QCoro::Task<int> { throw std::runtime_error("nested failed"); }, lease);
  }));
  EXPECT_EQ(message, "nested failed");
  EXPECT_EQ(test::taskError(gate.runExclusive(
                [](Lease) -> QCoro::Task<int> { throw std::runtime_error("queued failed"); })),
            "queued failed");
  // Both failed actions have given up their place; a leftover count would mean the gate still
  // considers itself occupied.
  EXPECT_EQ(gate.pending(), 0);
}

}  // namespace
}  // namespace halvyn
