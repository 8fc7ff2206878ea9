#include "services/platform/threaded_process_runner.h"

#include <QDir>
#include <QMetaObject>
#include <QProcess>
#include <atomic>

#include "services/async/shared.h"
#include "services/async/with_timeout.h"

namespace halvyn {

namespace {
constexpr int kChildReapLimitMs = 5000;
}  // namespace

// One run, shared by the caller and the launching thread. `process` is touched only on that
// thread; `abandoned` tells it that the caller stopped waiting (its time ran out).
struct ProcessJob {
  QString program;
  QStringList arguments;
  Shared<ProcessResult> done;  // completed on the caller's thread only
  QProcess* process = nullptr;
  std::atomic<bool> abandoned{false};
};

namespace {

// Hands a result to the caller's thread, which alone touches the job's `done`.
void deliver(QObject* receiver, const std::shared_ptr<ProcessJob>& job, ProcessResult result,
             std::exception_ptr failure) {
  QMetaObject::invokeMethod(
      receiver,
      [job, result = std::move(result), failure]() mutable {
        if (failure) {
          job->done.setError(failure);
        } else {
          job->done.setValue(std::move(result));
        }
      },
      Qt::QueuedConnection);
}

// Runs on the launching thread.
void launch(QObject* worker, QObject* receiver, const std::shared_ptr<ProcessJob>& job) {
  if (job->abandoned) {
    deliver(receiver, job, {}, std::make_exception_ptr(ProcessError("run abandoned")));
    return;
  }
  auto* process = new QProcess(worker);
  job->process = process;
  process->setProcessChannelMode(QProcess::SeparateChannels);
  process->setInputChannelMode(QProcess::ManagedInputChannel);
  QObject::connect(process, &QProcess::finished, process,
                   [process, job, receiver](int exitCode, QProcess::ExitStatus status) {
                     ProcessResult result;
                     result.crashed = status == QProcess::CrashExit;
                     result.exitCode = exitCode;
                     result.standardOutput = process->readAllStandardOutput().toStdString();
                     result.standardError = process->readAllStandardError().toStdString();
                     job->process = nullptr;
                     process->deleteLater();
                     deliver(receiver, job, std::move(result), nullptr);
                   });
  QObject::connect(process, &QProcess::errorOccurred, process,
                   [process, job, receiver](QProcess::ProcessError error) {
                     if (error != QProcess::FailedToStart) return;
                     job->process = nullptr;
                     process->deleteLater();
                     deliver(receiver, job, {},
                             std::make_exception_ptr(
                                 ProcessError("cannot start " + job->program.toStdString())));
                   });
  process->start(job->program, job->arguments, QIODevice::ReadWrite);
  if (job->process) process->closeWriteChannel();
}

}  // namespace

ThreadedProcessRunner::ThreadedProcessRunner(TimerService* timers)
    : _timers(timers), _receiver(std::make_unique<QObject>()) {}

ThreadedProcessRunner::~ThreadedProcessRunner() {
  if (!_thread) return;
  // The children still running are killed and reaped on their own thread before it ends.
  QMetaObject::invokeMethod(
      _worker,
      [worker = _worker] {
        for (QProcess* process : worker->findChildren<QProcess*>(Qt::FindDirectChildrenOnly)) {
          process->disconnect();
          if (process->state() != QProcess::NotRunning) {
            process->kill();
            process->waitForFinished(kChildReapLimitMs);
          }
          delete process;
        }
        worker->deleteLater();  // goes as the thread ends
      },
      Qt::BlockingQueuedConnection);
  _thread->quit();
  _thread->wait();
  // Callers still waiting are told, rather than left waiting for good.
  for (const auto& weak : _jobs) {
    if (auto job = weak.lock()) {
      job->done.setError(std::make_exception_ptr(ProcessError("process runner closed")));
    }
  }
}

void ThreadedProcessRunner::ensureThread() {
  if (_thread) return;
  _thread = std::make_unique<QThread>();
  _thread->setObjectName(QStringLiteral("process launcher"));
  _worker = new QObject();
  _worker->moveToThread(_thread.get());
  _thread->start();
}

QCoro::Task<ProcessResult> ThreadedProcessRunner::run(std::string program,
                                                      std::vector<std::string> arguments,
                                                      Millis timeout) {
  const QString path = QString::fromStdString(program);
  if (!QDir::isAbsolutePath(path)) {
    throw ProcessError("refusing to start a program without an absolute path: " + program);
  }
  ensureThread();
  auto job = std::make_shared<ProcessJob>();
  std::erase_if(_jobs, [](const std::weak_ptr<ProcessJob>& weak) {
    auto held = weak.lock();
    return !held || held->done.isDone();
  });
  _jobs.push_back(job);
  job->program = path;
  for (const auto& argument : arguments) job->arguments << QString::fromStdString(argument);
  QMetaObject::invokeMethod(
      _worker,
      [worker = _worker, receiver = _receiver.get(), job] { launch(worker, receiver, job); },
      Qt::QueuedConnection);

  const std::string late =
      program + " did not end within " + std::to_string(timeout.count()) + " ms";
  auto waiting = withTimeout(job->done.task(), timeout, _timers, late);
  try {
    co_return co_await std::move(waiting);
  } catch (const TimeoutError&) {
    // The child is killed on its thread; its end then settles the abandoned wait.
    job->abandoned = true;
    QMetaObject::invokeMethod(
        _worker,
        [job] {
          if (job->process) job->process->kill();
        },
        Qt::QueuedConnection);
    throw;
  }
}

}  // namespace halvyn
