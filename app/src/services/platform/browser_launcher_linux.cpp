#include <QProcess>
#include <QString>
#include <QStringList>

#include "services/platform/browser_launcher.h"

namespace halvyn {

namespace {

class LinuxBrowserLauncher final : public BrowserLauncher {
 public:
  void open(const std::string& address) override {
    const LaunchCommand command = linuxBrowserCommand(address);
    QStringList arguments;
    for (const auto& argument : command.arguments) arguments << QString::fromStdString(argument);
    if (!QProcess::startDetached(QString::fromStdString(command.program), arguments)) {
      throw BrowserLaunchError("cannot start " + command.program);
    }
  }
};

}  // namespace

std::unique_ptr<BrowserLauncher> createNativeBrowserLauncher() {
  return std::make_unique<LinuxBrowserLauncher>();
}

}  // namespace halvyn
