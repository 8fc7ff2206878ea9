#include "runner_entry.h"

#include <QApplication>
#include <cstdio>
#include <memory>

#include "activation_listener.h"
#include "app_library.h"
#include "dev_key_focus.h"
#include "engine_window.h"
#include "proxy_watchdog.h"
#include "runner_arguments.h"
#include "runner_console.h"
#include "services/platform/heap_release.h"
#include "single_instance.h"
#include "system_proxy.h"

namespace halvyn::runner {

int runRunner(int argc, char** argv) {
  const std::vector<std::string> arguments = runnerArguments(argc, argv);

  // The recovery child: no window, no instance mutex, nothing but the restore.
  if (std::optional<WatchdogHandles> handles = parseWatchdogArguments(arguments)) {
    return runProxyWatchdogChild(*handles, [] { return restoreSystemProxy(); });
  }
  if (!arguments.empty() && arguments.front() == kProxyWatchdogSwitch) return 1;

  const bool smokeTest = hasSmokeTestSwitch(arguments);
  attachDiagnosticsConsole();

  std::unique_ptr<InstanceMutex> instance;
  std::string failure;
  switch (InstanceMutex::create(instanceMutexName(smokeTest, QCoreApplication::applicationPid()),
                                instance, &failure)) {
    case InstanceMutex::Outcome::Acquired:
      break;
    case InstanceMutex::Outcome::HeldElsewhere:
      activateRunningInstance();
      return 0;
    case InstanceMutex::Outcome::Failed:
      std::fprintf(stderr, "HALVYN cannot start: the single-instance lock cannot be set up: %s\n",
                   failure.c_str());
      return 1;
  }
  std::shared_ptr<const InstanceHandle> launcherMutex = instance->duplicate();
  if (!launcherMutex) return 1;
  auto watchdog = std::make_shared<ProxyWatchdog>();

  int exitCode = 0;
  {
    shareHeapArenas();
    // The app's few short patterns run fast enough interpreted; compiling them to machine code
    // would keep the pattern compiler's code and its executable pages resident for good.
    if (!qEnvironmentVariableIsSet("QT_ENABLE_REGEXP_JIT")) qputenv("QT_ENABLE_REGEXP_JIT", "0");
    QApplication application(argc, argv);
    const QString folder = QCoreApplication::applicationDirPath();
    QStringList appArguments;
    for (const std::string& argument : arguments) appArguments << QString::fromStdString(argument);
    auto window = std::make_unique<EngineWindow>(
        EngineWindow::Options{AppLibrary::pathIn(folder), appArguments, smokeTest},
        EngineWindow::platformServices(folder, std::uint32_t(QCoreApplication::applicationPid()),
                                       makeWatchdogLauncher(watchdog, std::move(launcherMutex))));
    // A normal runner hides its window on close; a smoke-test runner ends.
    window->setCloseHides(!smokeTest);
    if (window->create()) {
      window->setQuitOnDestroy(true);
      followDevFocusKey(window.get());
      ActivationListener activation;
      QObject::connect(&activation, &ActivationListener::showRequested, window.get(),
                       [&window] { window->bringToFront(); });
      if (!smokeTest && !activation.listen()) {
        std::fprintf(stderr,
                     "HALVYN: a second start cannot show this window: the activation channel "
                     "cannot be set up: %s\n",
                     activation.failure().toLocal8Bit().constData());
      }
      exitCode = application.exec();
    } else {
      exitCode = 1;
    }
    // The window's teardown answers the queued requests and restores the proxy settings, when
    // the window was not destroyed already.
    window.reset();
  }

  watchdog->stop();
  instance.reset();
  return exitCode;
}

}  // namespace halvyn::runner
