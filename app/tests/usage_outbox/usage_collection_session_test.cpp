/*
 * Checks that a collection session turns a runtime's running byte totals into amounts waiting in
 * the outbox. Each collect fetches one sample from ScriptedCounters, adds its difference from the
 * last sample to the outbox and returns the scope's pending bytes; finish takes a last sample and
 * seals. The session and the tests share one outbox, so the tests read back what was stored by
 * sealing the same scope. After finish or cancelCollection, the tests call resumeCollection before
 * they expect new amounts.
 */
#include "services/usage/usage_collection_session.h"

#include <gtest/gtest.h>

#include <deque>
#include <variant>

#include "support/test_support.h"

namespace halvyn {
namespace {

using test::runTask;
using test::taskError;

RoutingTime at(std::int64_t seconds) { return RoutingTime(std::chrono::seconds(seconds)); }

// The runtime's counters as a test scripts them: each fetch takes the next answer; a held fetch
// waits until the test releases it.
struct ScriptedCounters {
  // Either the totals (up, down, epoch) or the text of a failure to throw. A test has to queue one
  // answer for each fetch that gets past the gate, as front() on an empty deque is undefined.
  std::deque<std::variant<RuntimeUsageCounters, std::string>> answers;
  std::optional<Shared<void>> gate;
  int fetches = 0;

  // The provider keeps a pointer to this object, which therefore has to stay in place for as long
  // as the session may fetch.
  RuntimeUsageCounterProvider provider() {
    return [this] { return fetch(this); };
  }
  static QCoro::Task<RuntimeUsageCounters> fetch(ScriptedCounters* self) {
    ++self->fetches;
    if (self->gate) {
      Shared<void> gate = *self->gate;
      co_await gate;
    }
    auto answer = self->answers.front();
    self->answers.pop_front();
    if (auto* failure = std::get_if<std::string>(&answer)) throw std::runtime_error(*failure);
    co_return std::get<RuntimeUsageCounters>(answer);
  }
};

class UsageCollectionSessionTest : public ::testing::Test {
 protected:
  UsageCollectionSessionTest() { scope.setValue(UsageReportScope{"https://api.test", "u", "d"}); }

  // The order of these members matters: the store is given files.get() and the session &outbox,
  // and destruction in reverse order ends the session first.
  test::TempDir dir;
  std::unique_ptr<FileSystem> files = createNativeFileSystem();
  UsageOutboxStore outbox{UsageOutboxFileStore(files.get(), dir.path().toStdString())};
  Shared<UsageReportScope> scope;
  ScriptedCounters counters;
  UsageCollectionSession session{scope, &outbox, counters.provider(), "token", 3, "Tokyo"};
};

TEST_F(UsageCollectionSessionTest, DeltasFollowTheCountersAcrossRuntimeRestarts) {
  // The totals are 150, 180, 30 in a new epoch, a failure, then 35. They add 150, 30, 30, nothing
  // and 5; the failed fetch leaves the baseline at 30.
  counters.answers = {RuntimeUsageCounters{100, 50, 1}, RuntimeUsageCounters{130, 50, 1},
                      RuntimeUsageCounters{20, 10, 2},
                      std::string("Runtime restarted during usage collection"),
                      RuntimeUsageCounters{25, 10, 2}};
  EXPECT_EQ(runTask(session.collect("", at(1))), 150);  // the first sample counts whole
  EXPECT_EQ(runTask(session.collect("Osaka", at(2))), 180);
  EXPECT_EQ(session.nodeName(), "Osaka");
  EXPECT_EQ(runTask(session.collect("", at(3))), 210);  // a new epoch counts whole again
  EXPECT_EQ(taskError(session.collect("", at(4))), "Runtime restarted during usage collection");
  EXPECT_EQ(runTask(session.collect("", at(5))), 215);

  const auto sealed = runTask(outbox.seal(UsageReportScope{"https://api.test", "u", "d"}));
  ASSERT_EQ(sealed.size(), 2u);
  EXPECT_EQ(sealed[0].nodeName, "Tokyo");
  EXPECT_EQ(sealed[0].totalBytes(), 150);
  EXPECT_EQ(sealed[1].nodeName, "Osaka");
  EXPECT_EQ(sealed[1].totalBytes(), 65);
  EXPECT_EQ(sealed[1].recordedAt, at(5));
}

TEST_F(UsageCollectionSessionTest, FinishSealsOnceAndLaterSamplesAreIgnored) {
  counters.answers = {RuntimeUsageCounters{10, 0, 1}};
  runTask(session.finish("", at(1)));
  runTask(session.finish("", at(2)));
  EXPECT_EQ(counters.fetches, 1);
  EXPECT_EQ(runTask(session.collect("", at(3))), 0);
  EXPECT_EQ(counters.fetches, 1);
  const auto sealed = runTask(outbox.seal(UsageReportScope{"https://api.test", "u", "d"}));
  ASSERT_EQ(sealed.size(), 1u);
  EXPECT_TRUE(sealed[0].sealed);

  // A failed last sample still seals what was there, and the failure reaches the caller.
  session.resumeCollection();
  counters.answers = {RuntimeUsageCounters{15, 0, 1},
                      std::string("Runtime usage collection paused")};
  // The 10 bytes already sealed still count as pending, and the baseline of 10 outlives finish: 10
  // + (15 - 10) = 15.
  EXPECT_EQ(runTask(session.collect("", at(4))), 15);
  EXPECT_EQ(taskError(session.finish("", at(5))), "Runtime usage collection paused");
}

TEST_F(UsageCollectionSessionTest, CancellingWhileTheCountersAreFetchedAddsNothing) {
  counters.answers = {RuntimeUsageCounters{10, 0, 1}, RuntimeUsageCounters{99, 0, 1}};
  counters.gate = Shared<void>();
  auto first = session.collect("", at(1));
  auto second = session.collect("", at(2));
  ASSERT_TRUE(test::spinUntil([&] { return counters.fetches == 1; }));
  session.cancelCollection();
  counters.gate->setValue();
  EXPECT_EQ(runTask(std::move(first)), 0);
  EXPECT_EQ(runTask(std::move(second)), 0);
  EXPECT_EQ(counters.fetches, 1);  // the queued one ended before fetching

  session.resumeCollection();
  counters.gate.reset();
  // The cancelled fetch used up the answer of 10 but set no baseline, so 99 counts whole and not
  // as 89.
  EXPECT_EQ(runTask(session.collect("", at(3))), 99);  // nothing was lost from the baseline
}

}  // namespace
}  // namespace halvyn
