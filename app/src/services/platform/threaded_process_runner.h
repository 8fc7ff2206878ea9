#pragma once

#include <QObject>
#include <memory>
#include <thread>
#include <vector>

#include "services/platform/process_runner.h"

namespace halvyn {

struct ProcessJob;

// A process runner whose children are started, watched and reaped on threads of their own (one
// per running child), so that starting many short-lived programs (a latency test starts one per
// node) never holds up the event loop and one slow start does not hold up the others. Results,
// failures and time limits reach the caller on the caller's thread, as with QtProcessRunner.
// Ending the runner kills the children still running.
class ThreadedProcessRunner final : public ProcessRunner {
 public:
  explicit ThreadedProcessRunner(TimerService* timers);
  ~ThreadedProcessRunner() override;
  ThreadedProcessRunner(const ThreadedProcessRunner&) = delete;
  ThreadedProcessRunner& operator=(const ThreadedProcessRunner&) = delete;

  QCoro::Task<ProcessResult> run(std::string program, std::vector<std::string> arguments,
                                 Millis timeout) override;

 private:
  struct Worker {
    std::shared_ptr<ProcessJob> job;
    std::thread thread;
  };
  void joinFinishedWorkers();

  TimerService* _timers;
  std::unique_ptr<QObject> _receiver;  // on the caller's thread: gets the results
  std::vector<Worker> _workers;        // the runs asked for, until their thread is joined
};

}  // namespace halvyn
