#pragma once

#include <QObject>
#include <QThread>
#include <memory>
#include <vector>

#include "services/platform/process_runner.h"

namespace halvyn {

struct ProcessJob;

// A process runner whose children are started, watched and reaped on a thread of its own, so
// that starting many short-lived programs (a latency test starts one per node) never holds up
// the event loop. Results, failures and time limits reach the caller on the caller's thread, as
// with QtProcessRunner. The thread starts with the first run and ends with the runner, which kills
// the children still running.
class ThreadedProcessRunner final : public ProcessRunner {
 public:
  explicit ThreadedProcessRunner(TimerService* timers);
  ~ThreadedProcessRunner() override;
  ThreadedProcessRunner(const ThreadedProcessRunner&) = delete;
  ThreadedProcessRunner& operator=(const ThreadedProcessRunner&) = delete;

  QCoro::Task<ProcessResult> run(std::string program, std::vector<std::string> arguments,
                                 Millis timeout) override;

 private:
  void ensureThread();

  TimerService* _timers;
  std::unique_ptr<QObject> _receiver;  // on the caller's thread: gets the results
  std::unique_ptr<QThread> _thread;
  QObject* _worker = nullptr;                    // on `_thread`: parent of the running children
  std::vector<std::weak_ptr<ProcessJob>> _jobs;  // the runs asked for, until they are answered
};

}  // namespace halvyn
