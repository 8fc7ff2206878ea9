/*
 * Runs detached tasks to their end, recording failures and letting callers wait until none is
 * left. The shared state is held by each driving coroutine, so a task may outlive the tracker.
 */
#include "base/async/task_tracker.h"

#include <QLoggingCategory>
#include <exception>

namespace halvyn {

Q_LOGGING_CATEGORY(lcTasks, "halvyn.tasks")

void TaskTracker::start(QCoro::Task<void> task, std::string label) {
  // Counted first, since drive() finishes within this call when the task is already done.
  ++_state->running;
  drive(_state, std::move(task), std::move(label));
}

QCoro::Task<void> TaskTracker::idle() {
  auto state = _state;
  if (state->running == 0) co_return;
  Shared<void> waiter;
  state->idleWaiters.push_back(waiter);
  co_await waiter;
}

void TaskTracker::keepFailure(State& state, std::string failure) {
  // With 32 kept, 32 - 32 + 1 = 1 entry goes, the oldest, and the push makes 32 again.
  if (state.escaped.size() >= kKeptFailures) {
    state.escaped.erase(state.escaped.begin(),
                        state.escaped.begin() + (state.escaped.size() - kKeptFailures + 1));
  }
  state.escaped.push_back(std::move(failure));
}

QCoro::Task<void> TaskTracker::drive(std::shared_ptr<State> state, QCoro::Task<void> task,
                                     std::string label) {
  try {
    co_await task;
  } catch (const std::exception& e) {
    qCWarning(lcTasks).noquote() << QString::fromStdString(label) << "failed:" << e.what();
    keepFailure(*state, label + ": " + e.what());
  } catch (...) {
    qCWarning(lcTasks).noquote() << QString::fromStdString(label) << "failed";
    keepFailure(*state, label + ": unknown failure");
  }
  // Both catch blocks fall through to here, so a failed task is counted down too.
  if (--state->running == 0) {
    auto waiters = std::move(state->idleWaiters);
    state->idleWaiters.clear();
    for (auto& waiter : waiters) waiter.setValue();
  }
}

}  // namespace halvyn
