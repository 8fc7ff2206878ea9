#include "services/platform/process_runner.h"

#include <QDir>
#include <QProcess>
#include <memory>

#include "base/async/shared.h"
#include "base/async/with_timeout.h"

namespace halvyn {

namespace {
constexpr int kReapLimitMs = 5000;
}  // namespace

QCoro::Task<ProcessResult> QtProcessRunner::run(std::string program,
                                                std::vector<std::string> arguments,
                                                Millis timeout) {
  const QString path = QString::fromStdString(program);
  if (!QDir::isAbsolutePath(path)) {
    throw ProcessError("refusing to start a program without an absolute path: " + program);
  }
  QStringList args;
  for (const auto& argument : arguments) args << QString::fromStdString(argument);

  // A child still running when the last owner lets go (the wait timed out, or the task was
  // dropped) is killed and reaped here: a QProcess destroyed with a live child warns and blocks
  // on it from the event loop instead. A killed child ends at once; the limit only guards
  // against one stuck in the kernel.
  std::shared_ptr<QProcess> process(new QProcess(), [](QProcess* p) {
    p->disconnect();
    if (p->state() != QProcess::NotRunning) {
      p->kill();
      p->waitForFinished(kReapLimitMs);
    }
    p->deleteLater();
  });
  process->setProcessChannelMode(QProcess::SeparateChannels);
  process->setInputChannelMode(QProcess::ManagedInputChannel);
  Shared<void> ended;
  QObject::connect(process.get(), &QProcess::finished, process.get(),
                   [ended](int, QProcess::ExitStatus) mutable { ended.setValue(); });
  QObject::connect(
      process.get(), &QProcess::errorOccurred, process.get(),
      [ended, program](QProcess::ProcessError error) mutable {
        if (error == QProcess::FailedToStart) {
          ended.setError(std::make_exception_ptr(ProcessError("cannot start " + program)));
        }
      });
  process->start(path, args, QIODevice::ReadWrite);
  process->closeWriteChannel();
  const std::string late =
      program + " did not end within " + std::to_string(timeout.count()) + " ms";
  auto waiting = withTimeout(ended.task(), timeout, _timers, late);
  try {
    co_await waiting;
  } catch (const TimeoutError&) {
    // The wait for the end is abandoned: settle it, or it stays suspended for good.
    process->kill();
    ended.setValue();
    throw;
  }
  ProcessResult result;
  result.crashed = process->exitStatus() == QProcess::CrashExit;
  result.exitCode = process->exitCode();
  result.standardOutput = process->readAllStandardOutput().toStdString();
  result.standardError = process->readAllStandardError().toStdString();
  co_return result;
}

}  // namespace halvyn
