#pragma once

#include <QCoro/QCoroTask>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/async/serial_queue.h"
#include "base/async/shared.h"
#include "models/runtime_usage_counters.h"
#include "services/usage/usage_outbox.h"

namespace halvyn {

// The running proxy's cumulative byte counters (the runtime controller's fetchUsageCounters).
using RuntimeUsageCounterProvider = std::function<QCoro::Task<RuntimeUsageCounters>()>;

// The usage of one connection: turns the runtime's cumulative counters into deltas and adds them
// to the scope's outbox, one sample after another. The outbox outlives the session.
class UsageCollectionSession {
 public:
  UsageCollectionSession(Shared<UsageReportScope> scope, UsageOutboxStore* outbox,
                         RuntimeUsageCounterProvider counters, std::string accessToken,
                         std::int64_t authGeneration, std::string nodeName);

  const std::string& accessToken() const { return _state->accessToken; }
  std::int64_t authGeneration() const { return _state->authGeneration; }
  const std::string& nodeName() const { return _state->nodeName; }
  const Shared<UsageReportScope>& scope() const { return _state->scope; }
  // finish() was called and no resumeCollection() since.
  bool finishing() const { return _state->finishing.has_value(); }

  // Queues one sample; gives the bytes pending in the outbox, or 0 once finishing or when the
  // sample was cancelled. A non-empty node name becomes the session's.
  QCoro::Task<std::int64_t> collect(std::string nodeName, RoutingTime sampleTime);
  // A last sample behind every earlier one, then the outbox is sealed for delivery (also when
  // the sample failed, whose failure is then passed on). Every call gets the same result.
  QCoro::Task<void> finish(std::string nodeName, RoutingTime sampleTime);
  // Samples queued and not yet past their checks end with 0 and add nothing.
  void cancelCollection();
  // Collecting again after a stop that failed: a later finish starts anew.
  void resumeCollection();

 private:
  struct State {
    Shared<UsageReportScope> scope;
    UsageOutboxStore* outbox;
    RuntimeUsageCounterProvider counters;
    std::string accessToken;
    std::int64_t authGeneration;
    std::string nodeName;
    RuntimeUsageCounters lastCounters;
    SerialQueue queue;
    std::optional<Shared<void>> finishing;
    bool cancelled = false;
    std::uint64_t generation = 0;
  };

  static QCoro::Task<std::int64_t> _enqueue(std::shared_ptr<State> state, std::string nodeName,
                                            RoutingTime sampleTime);
  static QCoro::Task<std::int64_t> _sample(std::shared_ptr<State> state, std::string nodeName,
                                           RoutingTime sampleTime, std::uint64_t generation);
  static QCoro::Task<void> _finish(std::shared_ptr<State> state, std::string nodeName,
                                   RoutingTime sampleTime);

  std::shared_ptr<State> _state;
};

}  // namespace halvyn
