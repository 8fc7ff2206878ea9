#pragma once

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/clock.h"
#include "base/async/shared.h"
#include "services/local_stores/node_latency_cache.h"

namespace halvyn {

// One node to measure: its id and name, and the address of its server.
struct NodeLatencyTestTarget {
  std::string nodeId;
  std::string nodeName;
  std::string host;
  std::int64_t port = 0;
};

// The outcome of one measurement: success, timeout or failed.
struct NodeLatencyTestResult {
  std::string nodeId;
  std::string nodeName;
  NodeLatencyTestStatus status = NodeLatencyTestStatus::failed;
  std::optional<std::int64_t> latencyMs;  // only for a success
  std::string errorMessage;               // empty for a success
  // UTC: a conversion to local time per result reads the zone files, which a run of tens of
  // thousands of results felt.
  QDateTime testedAt;
  std::string label;
  std::string server;  // the target's host, trimmed
  std::int64_t port = 0;
  // The service refused to measure (tested too often): the node itself was never tried.
  bool refused = false;
};

struct NodeLatencyTestSummary {
  std::string label;
  int total = 0;
  int concurrency = 0;
  int succeeded = 0;
  int timedOut = 0;
  int failed = 0;
  int notRun = 0;  // targets without a counted result: never started, or cancelled
  Millis elapsed{0};
  std::vector<std::string> errors;  // "name: message" per timeout or failure, completion order
  std::vector<std::string> errorMessages;  // the message alone of each of the errors
};

// One batch of measurements. Cancelling starts no further target and drops the results of those
// still running; the summary comes once none runs any more.
class NodeLatencyTestSession {
 public:
  explicit NodeLatencyTestSession(std::string label) : _label(std::move(label)) {}

  const std::string& label() const { return _label; }
  bool cancelled() const { return _cancelled; }
  bool isComplete() const { return _summary.isDone(); }
  void cancel();
  // Completes with the batch's summary.
  QCoro::Task<NodeLatencyTestSummary> done() const { return _summary.task(); }

 private:
  friend class NodeLatencyTester;
  std::string _label;
  Shared<NodeLatencyTestSummary> _summary;
  std::function<void()> _cancelHook;
  bool _cancelled = false;
};

// Measures many nodes, at most `concurrency` at a time and each within its budget, reporting every
// result as it arrives and a summary at the end. It never fails: every problem of a measurement
// becomes a failed or timed-out result.
//
// Nodes that share a server (the same host and port) are measured once and all get that answer:
// the measurement is of the server, and the service refuses a second test of one server within
// its window. A refusal is waited out (the time the service names) and the server measured then,
// up to kRefusalRetries times; only a server still refused after that fails as refused.
class NodeLatencyTester {
 public:
  static constexpr int kConcurrency = 10;
  static constexpr Millis kBudget{4000};
  static constexpr int kRefusalRetries = 3;
  // Past the wait the service names: its count of milliseconds drops the fraction.
  static constexpr Millis kRefusalMargin{50};

  // Milliseconds, or nothing when the node could not be measured.
  using Measure =
      std::function<QCoro::Task<std::optional<std::int64_t>>(NodeLatencyTestTarget, Millis)>;
  using ResultCallback = std::function<void(const NodeLatencyTestResult&)>;
  using SummaryCallback = std::function<void(const NodeLatencyTestSummary&)>;

  // `giveTurns`: a server's results are handed on in slices that let the event loop run between
  // them (see EventLoopTurns); off where there is no event loop of its own (the virtual clock).
  NodeLatencyTester(Measure measure, TimerService* timers, int concurrency = kConcurrency,
                    Millis budget = kBudget, bool giveTurns = false)
      : _measure(std::move(measure)),
        _timers(timers),
        _concurrency(concurrency),
        _budget(budget),
        _giveTurns(giveTurns) {}

  // Starts the batch; both callbacks may run before this returns (an empty list ends at once).
  std::shared_ptr<NodeLatencyTestSession> start(SummaryCallback onSummary, ResultCallback onResult,
                                                std::vector<NodeLatencyTestTarget> targets,
                                                std::string label);

 private:
  struct Batch;
  static void schedule(const std::shared_ptr<Batch>& batch);
  static void finishCheck(const std::shared_ptr<Batch>& batch);
  static QCoro::Task<void> complete(std::shared_ptr<Batch> batch, std::size_t group,
                                    NodeLatencyTestStatus status,
                                    std::optional<std::int64_t> latency, std::string error,
                                    bool refused);
  static void retryLater(const std::shared_ptr<Batch>& batch, std::size_t group, Millis wait);
  static QCoro::Task<void> testOne(std::shared_ptr<Batch> batch, std::size_t group);

  Measure _measure;
  TimerService* _timers;
  int _concurrency;
  Millis _budget;
  bool _giveTurns;
};

}  // namespace halvyn
