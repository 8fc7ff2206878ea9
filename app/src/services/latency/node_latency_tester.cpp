#include "services/latency/node_latency_tester.h"

#include "l10n/runtime_error_text.h"
#include "models/json_readers.h"
#include "services/runtime/node_latency_errors.h"

namespace halvyn {

struct NodeLatencyTester::Batch {
  Measure measure;
  TimerService* timers = nullptr;
  int concurrency = 0;
  Millis budget{0};
  std::shared_ptr<NodeLatencyTestSession> session;
  SummaryCallback onSummary;
  ResultCallback onResult;
  std::vector<NodeLatencyTestTarget> targets;
  std::int64_t startedAtMs = 0;
  std::size_t next = 0;
  int running = 0;
  int counted = 0;
  int succeeded = 0;
  int timedOut = 0;
  int failed = 0;
  std::vector<std::string> errors;
  std::vector<std::string> errorMessages;
  bool scheduling = false;  // a schedule loop is on the stack
  bool rescheduled = false;
  bool finished = false;

  NodeLatencyTestResult result(const NodeLatencyTestTarget& target, NodeLatencyTestStatus status,
                               std::optional<std::int64_t> latency, std::string error) const {
    NodeLatencyTestResult r;
    r.nodeId = target.nodeId;
    r.nodeName = target.nodeName;
    r.status = status;
    if (status == NodeLatencyTestStatus::success) r.latencyMs = latency;
    r.errorMessage = std::move(error);
    r.testedAt = QDateTime::fromMSecsSinceEpoch(timers->nowMs()).toLocalTime();
    r.label = session->label();
    r.server = trimText(target.host);
    r.port = target.port;
    return r;
  }
};

void NodeLatencyTestSession::cancel() {
  if (_cancelled) return;
  _cancelled = true;
  if (_cancelHook) {
    auto hook = _cancelHook;
    hook();
  }
}

std::shared_ptr<NodeLatencyTestSession> NodeLatencyTester::start(
    SummaryCallback onSummary, ResultCallback onResult, std::vector<NodeLatencyTestTarget> targets,
    std::string label) {
  auto session = std::make_shared<NodeLatencyTestSession>(std::move(label));
  auto batch = std::make_shared<Batch>();
  batch->measure = _measure;
  batch->timers = _timers;
  batch->concurrency = _concurrency;
  batch->budget = _budget;
  batch->session = session;
  batch->onSummary = std::move(onSummary);
  batch->onResult = std::move(onResult);
  batch->targets = std::move(targets);
  batch->startedAtMs = _timers->nowMs();
  std::weak_ptr<Batch> weak = batch;
  session->_cancelHook = [weak] {
    if (auto alive = weak.lock()) finishCheck(alive);
  };
  schedule(batch);
  return session;
}

void NodeLatencyTester::schedule(const std::shared_ptr<Batch>& batch) {
  // A measurement that ends at once completes inside this loop; it asks for another round
  // instead of nesting one, so a long list of bad endpoints does not deepen the stack.
  if (batch->scheduling) {
    batch->rescheduled = true;
    return;
  }
  batch->scheduling = true;
  do {
    batch->rescheduled = false;
    while (!batch->session->cancelled() && batch->running < batch->concurrency &&
           batch->next < batch->targets.size()) {
      ++batch->running;
      const std::size_t index = batch->next++;
      testOne(batch, index);
    }
  } while (batch->rescheduled);
  batch->scheduling = false;
  finishCheck(batch);
}

void NodeLatencyTester::finishCheck(const std::shared_ptr<Batch>& batch) {
  if (batch->finished || batch->running > 0 || batch->scheduling) return;
  if (!batch->session->cancelled() && batch->next < batch->targets.size()) return;
  batch->finished = true;
  NodeLatencyTestSummary summary;
  summary.label = batch->session->label();
  summary.total = static_cast<int>(batch->targets.size());
  summary.concurrency = batch->concurrency;
  summary.succeeded = batch->succeeded;
  summary.timedOut = batch->timedOut;
  summary.failed = batch->failed;
  summary.notRun = summary.total - batch->counted;
  summary.elapsed = Millis(batch->timers->nowMs() - batch->startedAtMs);
  summary.errors = batch->errors;
  summary.errorMessages = batch->errorMessages;
  batch->session->_cancelHook = nullptr;
  batch->session->_summary.setValue(summary);
  if (batch->onSummary) batch->onSummary(summary);
}

void NodeLatencyTester::complete(const std::shared_ptr<Batch>& batch,
                                 NodeLatencyTestResult result) {
  --batch->running;
  if (!batch->session->cancelled()) {
    ++batch->counted;
    switch (result.status) {
      case NodeLatencyTestStatus::success:
        ++batch->succeeded;
        break;
      case NodeLatencyTestStatus::timeout:
        ++batch->timedOut;
        batch->errors.push_back(result.nodeName + ": " + result.errorMessage);
        batch->errorMessages.push_back(result.errorMessage);
        break;
      default:
        ++batch->failed;
        batch->errors.push_back(result.nodeName + ": " + result.errorMessage);
        batch->errorMessages.push_back(result.errorMessage);
        break;
    }
    if (batch->onResult) batch->onResult(result);
    schedule(batch);
    return;
  }
  finishCheck(batch);
}

QCoro::Task<void> NodeLatencyTester::testOne(std::shared_ptr<Batch> batch, std::size_t index) {
  const NodeLatencyTestTarget target = batch->targets[index];
  const std::string host = trimText(target.host);
  if (host.empty() || target.port <= 0) {
    complete(batch, batch->result(target, NodeLatencyTestStatus::failed, std::nullopt,
                                  "node endpoint invalid"));
    co_return;
  }
  NodeLatencyTestTarget trimmed = target;
  trimmed.host = host;

  // The measurement races the budget; one that runs over it is left to end on its own.
  Shared<std::optional<std::int64_t>> outcome;
  auto overBudget = std::make_shared<bool>(false);
  try {
    completeShared(batch->measure(trimmed, batch->budget), outcome);
  } catch (...) {
    outcome.setError(std::current_exception());
  }
  std::unique_ptr<Timer> timer;
  if (!outcome.isDone()) {
    timer = batch->timers->start(batch->budget, [outcome, overBudget]() mutable {
      *overBudget = true;
      outcome.setValue(std::nullopt);
    });
  }
  NodeLatencyTestResult result;
  try {
    const std::optional<std::int64_t> latency = co_await outcome;
    if (*overBudget) {
      result = batch->result(target, NodeLatencyTestStatus::timeout, std::nullopt,
                             "node latency timed out");
    } else if (latency && *latency > 0) {
      result = batch->result(target, NodeLatencyTestStatus::success, latency, "");
    } else {
      result = batch->result(target, NodeLatencyTestStatus::failed, std::nullopt,
                             "node latency unavailable");
    }
  } catch (const NodeLatencyRejectedException& rejected) {
    // The refusal's own text leaves the wait open for the screens; a stored result says it.
    result = batch->result(target, NodeLatencyTestStatus::failed, std::nullopt, rejected.text());
    result.refused = true;
  } catch (...) {
    result = batch->result(target, NodeLatencyTestStatus::failed, std::nullopt,
                           formatRuntimeError(std::current_exception()));
  }
  timer.reset();
  complete(batch, std::move(result));
}

}  // namespace halvyn
