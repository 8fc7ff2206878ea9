#include "services/latency/node_latency_tester.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTimer>

#include <map>

#include "services/runtime/node_latency_errors.h"
#include "support/test_support.h"
#include "support/virtual_clock.h"

namespace halvyn::test {
namespace {

// Nodes that answer after a scripted delay of virtual time (none: only when released), noting
// how many the tester has running at once: started and not yet reported.
struct ScriptedNodes {
  VirtualClock* clock;
  std::map<std::string, std::optional<Millis>> delays;
  std::map<std::string, std::int64_t> answers;
  const std::size_t* reported = nullptr;
  std::size_t peak = 0;
  std::vector<std::string> started;
  Shared<void> hung;

  ~ScriptedNodes() {
    // Lets the measurements that never answered end, so that none outlives the test.
    hung.setValue();
    drainEvents();
  }

  static QCoro::Task<std::optional<std::int64_t>> measure(ScriptedNodes* self,
                                                          NodeLatencyTestTarget target, Millis) {
    self->started.push_back(target.nodeId);
    if (self->reported) {
      self->peak = std::max(self->peak, self->started.size() - *self->reported);
    }
    const auto delay = self->delays[target.nodeId];
    if (!delay) {
      Shared<void> hung = self->hung;
      co_await hung;
      co_return std::nullopt;
    }
    co_await self->clock->sleep(*delay);
    if (self->answers.count(target.nodeId) != 0) co_return self->answers[target.nodeId];
    co_return delay->count() + 1;
  }
  NodeLatencyTester tester() {
    return NodeLatencyTester(
        [this](NodeLatencyTestTarget target, Millis budget) {
          return measure(this, std::move(target), budget);
        },
        clock);
  }
};

std::vector<NodeLatencyTestTarget> targets(int count) {
  std::vector<NodeLatencyTestTarget> list;
  for (int i = 0; i < count; ++i) {
    const std::string id = "n" + std::to_string(i);
    list.push_back({id, "Node " + std::to_string(i), " " + id + ".example.net ", 443});
  }
  return list;
}

struct BatchRun {
  std::optional<NodeLatencyTestSummary> summary;
  std::vector<NodeLatencyTestResult> results;
  std::shared_ptr<NodeLatencyTestSession> session;
  std::size_t reportedCount = 0;

  void start(NodeLatencyTester tester, std::vector<NodeLatencyTestTarget> list) {
    session = tester.start([this](const NodeLatencyTestSummary& s) { summary = s; },
                           [this](const NodeLatencyTestResult& r) {
                             results.push_back(r);
                             reportedCount = results.size();
                           },
                           std::move(list), "node-latency-1");
  }
};

void advanceUntil(VirtualClock& clock, const std::function<bool()>& done) {
  for (int i = 0; i < 1000 && !done(); ++i) clock.advance(Millis(100));
  drainEvents();
}

TEST(NodeLatencyTesterTest, FiftyNodesRunTenAtATimeAndFinishWithinFiveBudgets) {
  VirtualClock clock;
  ScriptedNodes nodes{&clock};
  for (int i = 0; i < 50; ++i) {
    // Every seventh node never answers; the others take up to 3.9 s.
    const std::string id = "n" + std::to_string(i);
    if (i % 7 == 3) {
      nodes.delays[id] = std::nullopt;
    } else {
      nodes.delays[id] = Millis(100 + (i * 613) % 3800);
    }
  }
  BatchRun run;
  nodes.reported = &run.reportedCount;
  run.start(nodes.tester(), targets(50));
  EXPECT_EQ(nodes.started.size(), 10u) << "ten start at once";
  advanceUntil(clock, [&] { return run.summary.has_value(); });

  ASSERT_TRUE(run.summary);
  const auto& summary = *run.summary;
  EXPECT_EQ(nodes.peak, 10u);
  EXPECT_EQ(summary.total, 50);
  EXPECT_EQ(summary.concurrency, 10);
  EXPECT_EQ(summary.timedOut, 7);
  EXPECT_EQ(summary.succeeded, 43);
  EXPECT_EQ(summary.failed + summary.notRun, 0);
  EXPECT_LE(summary.elapsed, Millis(5 * 4000));
  EXPECT_EQ(run.results.size(), 50u);
  // Targets start in list order; the trimmed host travels with each result.
  EXPECT_EQ(nodes.started.front(), "n0");
  EXPECT_EQ(nodes.started.back(), "n49");
  for (const auto& r : run.results) {
    EXPECT_EQ(r.server, r.nodeId + ".example.net");
    if (r.status == NodeLatencyTestStatus::timeout) {
      EXPECT_EQ(r.errorMessage, "node latency timed out");
      EXPECT_FALSE(r.latencyMs);
    }
  }
  ASSERT_EQ(summary.errors.size(), 7u);
  EXPECT_EQ(summary.errors[0], "Node 3: node latency timed out");
}

TEST(NodeLatencyTesterTest, NodesThatNeverAnswerTakeExactlyOneBudgetPerRound) {
  VirtualClock clock;
  ScriptedNodes nodes{&clock};
  for (int i = 0; i < 50; ++i) nodes.delays["n" + std::to_string(i)] = std::nullopt;
  BatchRun run;
  run.start(nodes.tester(), targets(50));
  advanceUntil(clock, [&] { return run.summary.has_value(); });
  ASSERT_TRUE(run.summary);
  EXPECT_EQ(run.summary->elapsed, Millis(20'000));
  EXPECT_EQ(run.summary->timedOut, 50);
}

TEST(NodeLatencyTesterTest, ACancelStartsNothingMoreAndDropsLateResults) {
  VirtualClock clock;
  ScriptedNodes nodes{&clock};
  for (int i = 0; i < 25; ++i) nodes.delays["n" + std::to_string(i)] = Millis(1000 + i * 100);
  BatchRun run;
  run.start(nodes.tester(), targets(25));
  clock.advance(Millis(1250));  // n0, n1 and n2 have answered, n3 to n12 run
  drainEvents();
  ASSERT_EQ(run.results.size(), 3u);
  run.session->cancel();
  run.session->cancel();  // a second cancel changes nothing
  EXPECT_FALSE(run.summary) << "the summary waits for the running measurements";
  advanceUntil(clock, [&] { return run.summary.has_value(); });

  ASSERT_TRUE(run.summary);
  EXPECT_EQ(nodes.started.size(), 13u);
  EXPECT_EQ(run.results.size(), 3u);
  EXPECT_EQ(run.summary->succeeded, 3);
  EXPECT_EQ(run.summary->notRun, 22);
  run.session->cancel();
  EXPECT_EQ(run.summary->notRun, 22);
}

TEST(NodeLatencyTesterTest, BadEndpointsFailuresAndEmptyAnswersBecomeFailedResults) {
  VirtualClock clock;
  ScriptedNodes nodes{&clock};
  auto list = targets(3);
  list[0].port = 0;
  list[1].host = "  ";
  nodes.delays["n2"] = Millis(10);
  nodes.answers["n2"] = 0;
  BatchRun run;
  run.start(nodes.tester(), list);
  advanceUntil(clock, [&] { return run.summary.has_value(); });
  ASSERT_EQ(run.results.size(), 3u);
  EXPECT_EQ(run.results[0].errorMessage, "node endpoint invalid");
  EXPECT_EQ(run.results[1].errorMessage, "node endpoint invalid");
  EXPECT_EQ(run.results[2].errorMessage, "node latency unavailable");
  EXPECT_EQ(nodes.started, std::vector<std::string>{"n2"}) << "bad endpoints are not measured";
  EXPECT_EQ(run.summary->failed, 3);

  NodeLatencyTester throwing(
      [](NodeLatencyTestTarget, Millis) -> QCoro::Task<std::optional<std::int64_t>> {
        throw std::runtime_error("Exception: probe exploded");
      },
      &clock);
  BatchRun failed;
  failed.start(throwing, targets(1));
  advanceUntil(clock, [&] { return failed.summary.has_value(); });
  ASSERT_EQ(failed.results.size(), 1u);
  EXPECT_EQ(failed.results[0].errorMessage, "probe exploded");

  // A server the service keeps refusing is waited out three times, then fails as refused, with
  // how long to wait in whole seconds rounded up.
  std::map<std::string, int> attempts;
  NodeLatencyTester refusing(
      [&attempts](NodeLatencyTestTarget target,
                  Millis) -> QCoro::Task<std::optional<std::int64_t>> {
        ++attempts[target.nodeId];
        throw NodeLatencyRejectedException(Millis(6500));
      },
      &clock);
  BatchRun refused;
  const std::int64_t refusedFrom = clock.nowMs();
  refused.start(refusing, targets(2));
  advanceUntil(clock, [&] { return refused.summary.has_value(); });
  EXPECT_EQ(attempts, (std::map<std::string, int>{{"n0", 4}, {"n1", 4}}));
  EXPECT_GE(clock.nowMs() - refusedFrom, 3 * 6500);
  ASSERT_EQ(refused.results.size(), 2u);
  EXPECT_EQ(refused.results[0].errorMessage,
            "Testing too frequently. Please try again in 7 seconds.");
  EXPECT_TRUE(refused.results[0].refused);
  EXPECT_FALSE(failed.results[0].refused);
  EXPECT_EQ(
      refused.summary->errors,
      (std::vector<std::string>{"Node 0: Testing too frequently. Please try again in 7 seconds.",
                                "Node 1: Testing too frequently. Please try again in 7 seconds."}));
  EXPECT_EQ(refused.summary->errorMessages,
            std::vector<std::string>(2, "Testing too frequently. Please try again in 7 seconds."));
}

// The service's limit as it stands: one test of a host and port in 10 s; a test within the
// window is refused with the time left.
struct RateLimitedService {
  VirtualClock* clock;
  std::map<std::string, std::int64_t> lastAllowed;
  std::vector<std::string> measured;
  int refusals = 0;

  static QCoro::Task<std::optional<std::int64_t>> measure(RateLimitedService* self,
                                                          NodeLatencyTestTarget target, Millis) {
    const std::string key = target.host + ":" + std::to_string(target.port);
    const std::int64_t now = self->clock->nowMs();
    auto last = self->lastAllowed.find(key);
    if (last != self->lastAllowed.end() && now - last->second < 10'000) {
      ++self->refusals;
      throw NodeLatencyRejectedException(Millis(10'000 - (now - last->second)));
    }
    self->lastAllowed[key] = now;
    self->measured.push_back(key);
    co_await self->clock->sleep(Millis(20));
    co_return 7 + target.port % 40;
  }
};

TEST(NodeLatencyTesterTest, EveryNodeIsMeasuredThroughTheServicesLimitInOneRun) {
  // A thousand nodes on forty servers (as a region's nodes share one), tested 4 s after a run
  // that measured every server: the first try of each is refused, waited out, and then each
  // server is measured once for all of its nodes.
  VirtualClock clock;
  RateLimitedService service{&clock};
  std::vector<NodeLatencyTestTarget> list;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = "n" + std::to_string(i);
    list.push_back(
        {id, "Node " + std::to_string(i), i % 2 ? "127.0.0.1" : " 127.0.0.1 ", 30'000 + i % 40});
    service.lastAllowed["127.0.0.1:" + std::to_string(30'000 + i % 40)] = clock.nowMs() - 4'000;
  }
  NodeLatencyTester tester(
      [&service](NodeLatencyTestTarget target, Millis budget) {
        return RateLimitedService::measure(&service, std::move(target), budget);
      },
      &clock);
  BatchRun run;
  run.start(tester, list);
  advanceUntil(clock, [&] { return run.summary.has_value(); });

  ASSERT_TRUE(run.summary);
  EXPECT_EQ(run.summary->total, 1000);
  EXPECT_EQ(run.summary->succeeded, 1000);
  EXPECT_EQ(run.summary->failed + run.summary->timedOut + run.summary->notRun, 0);
  EXPECT_EQ(service.refusals, 40);
  ASSERT_EQ(service.measured.size(), 40u) << "one measurement a server";
  EXPECT_EQ(service.measured.front(), "127.0.0.1:30000") << "servers go in list order";
  EXPECT_EQ(service.measured.back(), "127.0.0.1:30039");
  // The wait the service named (6 s), and four rounds of ten measurements.
  EXPECT_GE(run.summary->elapsed, Millis(6'000));
  EXPECT_LE(run.summary->elapsed, Millis(6'000 + 4 * 100 + 200));
  ASSERT_EQ(run.results.size(), 1000u);
  for (const auto& result : run.results) {
    const std::int64_t port = 30'000 + std::stoi(result.nodeId.substr(1)) % 40;
    EXPECT_EQ(result.port, port);
    EXPECT_EQ(result.server, "127.0.0.1");
    EXPECT_EQ(result.latencyMs, 7 + port % 40) << result.nodeId;
    EXPECT_FALSE(result.refused);
  }
}

TEST(NodeLatencyTesterTest, ACancelEndsTheWaitOfARefusedServer) {
  VirtualClock clock;
  RateLimitedService service{&clock};
  service.lastAllowed["n0.example.net:443"] = clock.nowMs();
  NodeLatencyTester tester(
      [&service](NodeLatencyTestTarget target, Millis budget) {
        return RateLimitedService::measure(&service, std::move(target), budget);
      },
      &clock);
  BatchRun run;
  run.start(tester, targets(1));
  drainEvents();
  EXPECT_EQ(service.refusals, 1);
  EXPECT_FALSE(run.summary) << "the refused server waits";
  run.session->cancel();
  drainEvents();
  ASSERT_TRUE(run.summary) << "nothing runs any more";
  EXPECT_EQ(run.summary->notRun, 1);
  clock.advance(Millis(20'000));
  drainEvents();
  EXPECT_TRUE(service.measured.empty());
  EXPECT_TRUE(run.results.empty());
}

TEST(NodeLatencyTesterTest, AnEmptyListIsSummedUpBeforeStartReturns) {
  VirtualClock clock;
  ScriptedNodes nodes{&clock};
  BatchRun run;
  run.start(nodes.tester(), {});
  ASSERT_TRUE(run.summary);
  EXPECT_EQ(run.summary->total, 0);
  EXPECT_EQ(run.summary->notRun, 0);
  EXPECT_TRUE(run.session->isComplete());
}


// Thousands of nodes on one server share its single answer. With turns the results of such a
// server are handed on in slices with the event loop's turns between them (a window stays live),
// and the run still counts every result once and sums up after the last one; a cancel in a turn
// drops the rest of the server's results.
TEST(NodeLatencyTesterTest, AServersManyResultsAreHandedOnInSlicesWithTurnsBetween) {
  constexpr int kNodes = 3'000;
  std::vector<NodeLatencyTestTarget> shared;
  for (int i = 0; i < kNodes; ++i) {
    shared.push_back({"n" + std::to_string(i), "Node", "one.example.net", 443});
  }
  for (const bool cancelInATurn : {false, true}) {
    SCOPED_TRACE(cancelInATurn ? "cancelled in a turn" : "run to its end");
    QtTimerService timers;
    NodeLatencyTester tester(
        [](NodeLatencyTestTarget, Millis) -> QCoro::Task<std::optional<std::int64_t>> {
          co_return 42;
        },
        &timers, NodeLatencyTester::kConcurrency, NodeLatencyTester::kBudget,
        /*giveTurns=*/true);
    std::optional<NodeLatencyTestSummary> summary;
    std::vector<int> turnsSeenAt;  // the results handed on when a turn of the loop ran
    std::size_t results = 0;
    std::shared_ptr<NodeLatencyTestSession> session;
    // A turn of the loop notes how far the delivery had come and asks for the next one.
    std::function<void()> watchTurns = [&] {
      turnsSeenAt.push_back(static_cast<int>(results));
      if (cancelInATurn && results > 0 && session) session->cancel();
      if (!summary) QTimer::singleShot(0, watchTurns);
    };
    QTimer::singleShot(0, watchTurns);
    session = tester.start([&](const NodeLatencyTestSummary& s) { summary = s; },
                           [&](const NodeLatencyTestResult&) {
                             ++results;
                             // Each result takes a while, so the group outlasts several slices.
                             QElapsedTimer spent;
                             spent.start();
                             while (spent.nsecsElapsed() < 20'000) {
                             }
                           },
                           shared, "node-latency-1");
    ASSERT_TRUE(spinUntil([&] { return summary.has_value(); }));
    const bool midGroup = std::any_of(turnsSeenAt.begin(), turnsSeenAt.end(),
                                      [&](int seen) { return seen > 0 && seen < kNodes; });
    EXPECT_TRUE(midGroup) << "the event loop ran while the server's results were handed on";
    if (cancelInATurn) {
      EXPECT_GT(results, 0u);
      EXPECT_LT(results, static_cast<std::size_t>(kNodes));
      EXPECT_EQ(summary->succeeded, static_cast<int>(results));
      EXPECT_EQ(summary->notRun, kNodes - static_cast<int>(results));
    } else {
      EXPECT_EQ(results, static_cast<std::size_t>(kNodes));
      EXPECT_EQ(summary->succeeded, kNodes);
      EXPECT_EQ(summary->notRun, 0);
    }
  }
}

}  // namespace
}  // namespace halvyn::test
