#include "services/latency/node_latency_tester.h"

#include <algorithm>
#include <set>
#include <unordered_map>

#include "base/async/event_loop_turns.h"
#include "l10n/runtime_error_text.h"
#include "models/json_readers.h"
#include "services/runtime/node_latency_errors.h"

namespace halvyn {

namespace {

// The service limits tests per host (any letter case) and port.
std::string serverKey(const std::string& host, std::int64_t port) {
  std::string key;
  key.reserve(host.size() + 8);
  for (const char c : host) key.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
  return key + ":" + std::to_string(port);
}

}  // namespace

struct NodeLatencyTester::Batch {
  // One server to measure and the targets (indexes into `targets`, in list order) that share it.
  struct Group {
    std::vector<std::size_t> members;
    int refusals = 0;
    bool valid = true;
  };

  Measure measure;
  TimerService* timers = nullptr;
  int concurrency = 0;
  Millis budget{0};
  std::shared_ptr<NodeLatencyTestSession> session;
  SummaryCallback onSummary;
  ResultCallback onResult;
  std::vector<NodeLatencyTestTarget> targets;
  std::vector<Group> groups;
  // Groups to start. A group's number is the list place of its first target, so the smallest goes
  // first, a refused one back in its place after its wait.
  std::set<std::size_t> ready;
  std::set<std::size_t> waiting;                    // refused groups, until they may retry
  std::vector<std::unique_ptr<Timer>> retryTimers;  // kept until the run ends
  std::int64_t startedAtMs = 0;
  int running = 0;
  int counted = 0;
  int succeeded = 0;
  int timedOut = 0;
  int failed = 0;
  std::vector<std::string> errors;
  std::vector<std::string> errorMessages;
  bool giveTurns = false;
  bool scheduling = false;  // a schedule loop is on the stack
  bool rescheduled = false;
  bool finished = false;

  void group() {
    std::unordered_map<std::string, std::size_t> byServer;
    for (std::size_t i = 0; i < targets.size(); ++i) {
      const std::string host = trimText(targets[i].host);
      if (host.empty() || targets[i].port <= 0) {
        groups.push_back({{i}, 0, false});
        ready.insert(groups.size() - 1);
        continue;
      }
      auto [found, added] = byServer.try_emplace(serverKey(host, targets[i].port), groups.size());
      if (added) {
        groups.push_back({{i}, 0, true});
        ready.insert(found->second);
      } else {
        groups[found->second].members.push_back(i);
      }
    }
  }

  NodeLatencyTestResult result(const NodeLatencyTestTarget& target, NodeLatencyTestStatus status,
                               std::optional<std::int64_t> latency, std::string error) const {
    NodeLatencyTestResult r;
    r.nodeId = target.nodeId;
    r.nodeName = target.nodeName;
    r.status = status;
    if (status == NodeLatencyTestStatus::success) r.latencyMs = latency;
    r.errorMessage = std::move(error);
    r.testedAt = QDateTime::fromMSecsSinceEpoch(timers->nowMs(), Qt::UTC);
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
  batch->giveTurns = _giveTurns;
  batch->session = session;
  batch->onSummary = std::move(onSummary);
  batch->onResult = std::move(onResult);
  batch->targets = std::move(targets);
  batch->group();
  batch->startedAtMs = _timers->nowMs();
  std::weak_ptr<Batch> weak = batch;
  session->_cancelHook = [weak] {
    if (auto alive = weak.lock()) {
      // A refused server waits no longer.
      alive->waiting.clear();
      for (const auto& timer : alive->retryTimers) timer->stop();
      finishCheck(alive);
    }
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
           !batch->ready.empty()) {
      ++batch->running;
      const std::size_t group = *batch->ready.begin();
      batch->ready.erase(batch->ready.begin());
      testOne(batch, group);
    }
  } while (batch->rescheduled);
  batch->scheduling = false;
  finishCheck(batch);
}

void NodeLatencyTester::finishCheck(const std::shared_ptr<Batch>& batch) {
  if (batch->finished || batch->running > 0 || batch->scheduling) return;
  if (!batch->session->cancelled() && (!batch->ready.empty() || !batch->waiting.empty())) return;
  batch->finished = true;
  const auto spentTimers = std::move(batch->retryTimers);
  batch->retryTimers.clear();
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

// A server shared by thousands of nodes gives as many results: with turns, the loop that hands
// them on gives the event loop a turn after each slice. The group keeps its slot until every result
// is out, so the run cannot end halfway through it.
QCoro::Task<void> NodeLatencyTester::complete(std::shared_ptr<Batch> batch, std::size_t group,
                                              NodeLatencyTestStatus status,
                                              std::optional<std::int64_t> latency,
                                              std::string error, bool refused) {
  if (batch->session->cancelled()) {
    --batch->running;
    finishCheck(batch);
    co_return;
  }
  EventLoopTurns turns(batch->giveTurns);
  for (const std::size_t index : batch->groups[group].members) {
    if (turns.due()) {
      co_await turns.take();
      if (batch->session->cancelled()) break;
    }
    NodeLatencyTestResult result = batch->result(batch->targets[index], status, latency, error);
    result.refused = refused;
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
    // A callback may cancel the run: the rest of the group then goes uncounted.
    if (batch->session->cancelled()) break;
  }
  --batch->running;
  schedule(batch);
}

void NodeLatencyTester::retryLater(const std::shared_ptr<Batch>& batch, std::size_t group,
                                   Millis wait) {
  --batch->running;
  ++batch->groups[group].refusals;
  // The slot goes to the next server meanwhile. The wait holds the batch (nothing else may while
  // every server waits); the run's end lets the timers go.
  batch->waiting.insert(group);
  batch->retryTimers.push_back(
      batch->timers->start(std::max(wait, Millis(0)) + kRefusalMargin, [batch, group] {
        const std::shared_ptr<Batch> alive = batch;
        if (alive->waiting.erase(group) == 0) return;
        alive->ready.insert(group);
        schedule(alive);
      }));
  schedule(batch);
}

QCoro::Task<void> NodeLatencyTester::testOne(std::shared_ptr<Batch> batch, std::size_t group) {
  if (!batch->groups[group].valid) {
    co_await complete(batch, group, NodeLatencyTestStatus::failed, std::nullopt,
                      "node endpoint invalid", false);
    co_return;
  }
  NodeLatencyTestTarget trimmed = batch->targets[batch->groups[group].members.front()];
  trimmed.host = trimText(trimmed.host);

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
  NodeLatencyTestStatus status = NodeLatencyTestStatus::failed;
  std::optional<std::int64_t> latency;
  std::string error;
  bool refused = false;
  try {
    latency = co_await outcome;
    if (*overBudget) {
      status = NodeLatencyTestStatus::timeout;
      error = "node latency timed out";
    } else if (latency && *latency > 0) {
      status = NodeLatencyTestStatus::success;
    } else {
      error = "node latency unavailable";
    }
  } catch (const NodeLatencyRejectedException& rejected) {
    if (batch->groups[group].refusals < kRefusalRetries && !batch->session->cancelled()) {
      timer.reset();
      retryLater(batch, group, rejected.retryAfter());
      co_return;
    }
    // The refusal's own text leaves the wait open for the screens; a stored result says it.
    error = rejected.text();
    refused = true;
  } catch (...) {
    error = formatRuntimeError(std::current_exception());
  }
  timer.reset();
  co_await complete(batch, group, status, latency, std::move(error), refused);
}

}  // namespace halvyn
