#pragma once

#include <QCoro/QCoroTask>
#include <string>
#include <vector>

#include "base/async/clock.h"
#include "services/platform/process_result.h"

namespace halvyn {

// Runs a program to its end and collects its output. Programs are named by absolute path and get
// an argument list: never a shell, never the search path or the working folder.
class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Throws ProcessError when the program cannot be started and TimeoutError (after killing it)
  // when it has not ended within `timeout`.
  virtual QCoro::Task<ProcessResult> run(std::string program, std::vector<std::string> arguments,
                                         Millis timeout) = 0;
};

class QtProcessRunner final : public ProcessRunner {
 public:
  explicit QtProcessRunner(TimerService* timers) : _timers(timers) {}
  QCoro::Task<ProcessResult> run(std::string program, std::vector<std::string> arguments,
                                 Millis timeout) override;

 private:
  TimerService* _timers;
};

}  // namespace halvyn
