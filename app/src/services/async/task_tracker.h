#pragma once

#include <QString>
#include <memory>
#include <string>
#include <vector>

#include "services/async/shared.h"

namespace halvyn {

// Keeps work that nobody awaits alive, logs an exception that escapes it, and tells how much is
// still running.
class TaskTracker {
  struct State {
    int running = 0;
    std::vector<std::string> escaped;  // labels and messages of failures, newest last
    std::vector<Shared<void>> idleWaiters;
  };

 public:
  TaskTracker() : _state(std::make_shared<State>()) {}

  void start(QCoro::Task<void> task, std::string label);

  int running() const { return _state->running; }
  const std::vector<std::string>& escapedFailures() const { return _state->escaped; }

  // Completes once nothing is running.
  QCoro::Task<void> idle();

 private:
  static QCoro::Task<void> drive(std::shared_ptr<State> state, QCoro::Task<void> task,
                                 std::string label);

  std::shared_ptr<State> _state;
};

}  // namespace halvyn
