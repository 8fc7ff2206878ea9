/*
 * Turns cumulative byte counters into deltas and adds them to an outbox, one sample after another.
 * collect and finish both go through _enqueue, which puts _sample on the state's serial queue, so
 * each sample subtracts the baseline its predecessor left. The coroutines are static and hold the
 * State by shared_ptr, so queued work does not depend on the session object still being there.
 */
#include "services/usage/usage_collection_session.h"

namespace halvyn {

UsageCollectionSession::UsageCollectionSession(Shared<UsageReportScope> scope,
                                               UsageOutboxStore* outbox,
                                               RuntimeUsageCounterProvider counters,
                                               std::string accessToken, std::int64_t authGeneration,
                                               std::string nodeName)
    : _state(std::make_shared<State>(State{std::move(scope), outbox, std::move(counters),
                                           std::move(accessToken), authGeneration,
                                           std::move(nodeName)})) {}

QCoro::Task<std::int64_t> UsageCollectionSession::collect(std::string nodeName,
                                                          RoutingTime sampleTime) {
  if (_state->finishing) {
    return [](std::int64_t none) -> QCoro::Task<std::int64_t> { co_return none; }(0);
  }
  if (!nodeName.empty()) _state->nodeName = nodeName;
  return _enqueue(_state, _state->nodeName, sampleTime);
}

QCoro::Task<std::int64_t> UsageCollectionSession::_enqueue(std::shared_ptr<State> state,
                                                           std::string nodeName,
                                                           RoutingTime sampleTime) {
  // Taken when the sample is queued, not when it runs, so a cancelCollection in between still
  // stops it even if resumeCollection has cleared the cancelled flag by then.
  const std::uint64_t generation = state->generation;
  auto queued = state->queue.run([state, nodeName, sampleTime, generation] {
    return _sample(state, nodeName, sampleTime, generation);
  });
  co_return co_await std::move(queued);
}

QCoro::Task<std::int64_t> UsageCollectionSession::_sample(std::shared_ptr<State> state,
                                                          std::string nodeName,
                                                          RoutingTime sampleTime,
                                                          std::uint64_t generation) {
  const auto stopped = [&] { return state->cancelled || state->generation != generation; };
  if (stopped()) co_return 0;
  auto fetching = state->counters();
  const RuntimeUsageCounters counters = co_await std::move(fetching);
  // A cancel can arrive while the counters are being fetched. Past this check it comes too late:
  // the bytes are added and the baseline moves.
  if (stopped()) co_return 0;
  const UsageReportScope scope = co_await state->scope;
  const RuntimeUsageCounters delta = counters.since(state->lastCounters);
  auto adding = state->outbox->accumulate({delta.uploadTotal, delta.downloadTotal},
                                          std::move(nodeName), sampleTime, scope);
  const std::int64_t pending = co_await std::move(adding);
  // Only a sample that reached the outbox moves the baseline, so a failed one is carried by the
  // next.
  state->lastCounters = counters;
  co_return pending;
}

QCoro::Task<void> UsageCollectionSession::finish(std::string nodeName, RoutingTime sampleTime) {
  // The shared result is stored before _finish starts, so a repeated call or a collect sees it at
  // once. A repeated call waits for the first one's result and its own arguments are ignored.
  if (!_state->finishing) {
    Shared<void> finishing;
    _state->finishing = finishing;
    completeShared(_finish(_state, std::move(nodeName), sampleTime), finishing);
  }
  return _state->finishing->task();
}

QCoro::Task<void> UsageCollectionSession::_finish(std::shared_ptr<State> state,
                                                  std::string nodeName, RoutingTime sampleTime) {
  // The sample's failure is held back so that the bytes of earlier samples are still sealed. If
  // sealing itself throws, that error is reported instead.
  std::exception_ptr failure;
  try {
    auto last = _enqueue(state, std::move(nodeName), sampleTime);
    co_await std::move(last);
  } catch (...) {
    failure = std::current_exception();
  }
  const UsageReportScope scope = co_await state->scope;
  auto sealing = state->outbox->seal(scope);
  co_await std::move(sealing);
  if (failure) std::rethrow_exception(failure);
}

void UsageCollectionSession::cancelCollection() {
  // The flag stops later samples until resumeCollection; the raised generation stops those already
  // queued for good.
  _state->cancelled = true;
  ++_state->generation;
}

void UsageCollectionSession::resumeCollection() {
  _state->finishing.reset();
  _state->cancelled = false;
}

}  // namespace halvyn
