#include "services/platform/threaded_process_runner.h"

#include <QDir>
#include <QMetaObject>
#include <atomic>

#include "base/async/shared.h"
#include "base/async/with_timeout.h"
#include "services/platform/child_process.h"

namespace halvyn {

// One run, shared by the caller and its thread. `done` is completed on the caller's thread only;
// `child` is made before the thread starts and outlives it.
struct ProcessJob {
  std::string program;
  std::vector<std::string> arguments;
  Shared<ProcessResult> done;
  std::unique_ptr<ChildProcessRun> child = createChildProcessRun();
  std::atomic<bool> finished{false};  // the thread has handed over its result
};

namespace {

// Runs on the job's own thread; the answer goes to the caller's thread, which alone touches
// the job's `done`.
void runJob(QObject* receiver, const std::shared_ptr<ProcessJob>& job) {
  ProcessResult result;
  std::exception_ptr failure;
  try {
    result = job->child->runToEnd(job->program, job->arguments);
  } catch (...) {
    failure = std::current_exception();
  }
  QMetaObject::invokeMethod(
      receiver,
      [job, result = std::move(result), failure]() mutable {
        if (job->done.isDone()) return;
        if (failure) {
          job->done.setError(failure);
        } else {
          job->done.setValue(std::move(result));
        }
      },
      Qt::QueuedConnection);
  job->finished = true;
}

}  // namespace

ThreadedProcessRunner::ThreadedProcessRunner(TimerService* timers)
    : _timers(timers), _receiver(std::make_unique<QObject>()) {}

ThreadedProcessRunner::~ThreadedProcessRunner() {
  // The children still running are killed and reaped on their own threads before those end.
  for (Worker& worker : _workers) worker.job->child->stopSignal().stop();
  for (Worker& worker : _workers) {
    if (worker.thread.joinable()) worker.thread.join();
  }
  // Their answers were queued for a receiver that goes now: callers still waiting are told,
  // rather than left waiting for good.
  _receiver.reset();
  for (Worker& worker : _workers) {
    if (!worker.job->done.isDone()) {
      worker.job->done.setError(std::make_exception_ptr(ProcessError("process runner closed")));
    }
  }
}

void ThreadedProcessRunner::joinFinishedWorkers() {
  std::erase_if(_workers, [](Worker& worker) {
    if (!worker.job->finished) return false;
    worker.thread.join();
    return true;
  });
}

QCoro::Task<ProcessResult> ThreadedProcessRunner::run(std::string program,
                                                      std::vector<std::string> arguments,
                                                      Millis timeout) {
  if (!QDir::isAbsolutePath(QString::fromStdString(program))) {
    throw ProcessError("refusing to start a program without an absolute path: " + program);
  }
  joinFinishedWorkers();
  auto job = std::make_shared<ProcessJob>();
  job->program = program;
  job->arguments = std::move(arguments);
  _workers.push_back({job, std::thread(runJob, _receiver.get(), job)});

  const std::string late =
      program + " did not end within " + std::to_string(timeout.count()) + " ms";
  auto waiting = withTimeout(job->done.task(), timeout, _timers, late);
  try {
    co_return co_await std::move(waiting);
  } catch (const TimeoutError&) {
    // The child is killed on its thread, which then ends.
    job->child->stopSignal().stop();
    throw;
  }
}

}  // namespace halvyn
