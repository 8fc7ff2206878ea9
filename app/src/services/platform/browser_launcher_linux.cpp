#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>

#include "services/platform/browser_launcher.h"

namespace halvyn {

namespace {

// What an opener that failed said last, at most this much of it.
constexpr qint64 kReasonLimit = 4096;

QStringList argumentList(const LaunchCommand& command) {
  QStringList arguments;
  for (const auto& argument : command.arguments) arguments << QString::fromStdString(argument);
  return arguments;
}

// The opener's last line on its error output; its exit code when it said nothing.
std::string failureReason(const QByteArray& errors, const std::string& program, int code) {
  const QString said = QString::fromUtf8(errors);
  QStringList lines = said.split(u'\n', Qt::SkipEmptyParts);
  while (!lines.isEmpty() && lines.back().trimmed().isEmpty()) lines.pop_back();
  if (!lines.isEmpty()) return lines.back().trimmed().toStdString();
  return program + " ended with code " + std::to_string(code);
}

class LinuxBrowserLauncher final : public BrowserLauncher {
 public:
  explicit LinuxBrowserLauncher(BrowserCommand command) : _command(std::move(command)) {}

  void open(const std::string& address) override {
    const LaunchCommand command = _command(address);
    if (!QProcess::startDetached(QString::fromStdString(command.program), argumentList(command))) {
      throw BrowserLaunchError("cannot start " + command.program);
    }
  }

  void openWatched(const std::string& address, Failure failed) override {
    const LaunchCommand command = _command(address);
    // xdg-open hands the address to the desktop's opener and ends; with no browser known it ends
    // at once with an error ("no method available"). Its process goes when it ends; one still
    // running when the app ends is left to itself (it is not killed with the app).
    auto* process = new QProcess();
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardInputFile(QProcess::nullDevice());
    const std::string program = command.program;
    auto told = std::make_shared<bool>(false);
    // Read as it comes: a browser the opener runs in its place writes to the same pipe, and a
    // full pipe would stop it.
    auto errors = std::make_shared<QByteArray>();
    QObject::connect(process, &QProcess::readyReadStandardError, process, [process, errors] {
      *errors += process->readAllStandardError();
      if (errors->size() > kReasonLimit) *errors = errors->right(kReasonLimit);
    });
    const auto tell = [failed, told](const std::string& reason) {
      if (*told) return;
      *told = true;
      if (failed) failed(reason);
    };
    QObject::connect(process, &QProcess::errorOccurred, process,
                     [process, program, tell](QProcess::ProcessError error) {
                       if (error != QProcess::FailedToStart) return;
                       tell("cannot start " + program);
                       process->deleteLater();
                     });
    QObject::connect(process, &QProcess::finished, process,
                     [process, program, tell, errors](int code, QProcess::ExitStatus status) {
                       *errors += process->readAllStandardError();
                       if (status != QProcess::NormalExit) {
                         tell(program + " ended abnormally");
                       } else if (code != 0) {
                         tell(failureReason(errors->right(kReasonLimit), program, code));
                       }
                       process->deleteLater();
                     });
    process->start(QString::fromStdString(program), argumentList(command), QIODevice::ReadOnly);
  }

 private:
  BrowserCommand _command;
};

}  // namespace

std::unique_ptr<BrowserLauncher> createNativeBrowserLauncher() {
  return std::make_unique<LinuxBrowserLauncher>(linuxBrowserCommand);
}

std::unique_ptr<BrowserLauncher> createLinuxBrowserLauncher(BrowserCommand command) {
  return std::make_unique<LinuxBrowserLauncher>(std::move(command));
}

}  // namespace halvyn
