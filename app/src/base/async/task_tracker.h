#pragma once

#include <QString>
#include <memory>
#include <string>
#include <vector>

#include "base/async/shared.h"

namespace halvyn {

// Keeps work that nobody awaits alive, logs an exception that escapes it, and tells how much is
// still running.
class TaskTracker {
  struct State {
    int running = 0;
    // Labels and messages of the latest failures, newest last. The log has them all; this keeps a
    // few for a look afterwards, not one per failure for the life of the app.
    std::vector<std::string> escaped;
    std::vector<Shared<void>> idleWaiters;
  };

 public:
  static constexpr std::size_t kKeptFailures = 32;

  TaskTracker() : _state(std::make_shared<State>()) {}

  void start(QCoro::Task<void> task, std::string label);

  int running() const { return _state->running; }
  // The latest kKeptFailures escaped failures.
  const std::vector<std::string>& escapedFailures() const { return _state->escaped; }

  // Completes once nothing is running.
  QCoro::Task<void> idle();

 private:
  static void keepFailure(State& state, std::string failure);
  static QCoro::Task<void> drive(std::shared_ptr<State> state, QCoro::Task<void> task,
                                 std::string label);

  std::shared_ptr<State> _state;
};

}  // namespace halvyn
