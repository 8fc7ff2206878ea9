/*
 * Reads the start-up arguments into an `AppLaunch` and later uses it to record the attribution of
 * the start in the background. `prepareAppLaunch` comes first: the signal it creates is what
 * `rememberStartupDownloadAttribution` completes, and a missing signal makes that call do nothing.
 */
#include "app/app_main.h"

#include <QDir>
#include <algorithm>

namespace halvyn {

namespace {

// Both parameters are taken by value because the coroutine outlives the call that starts it.
QCoro::Task<void> recordThenSignal(QCoro::Task<void> recording, Shared<void> signal) {
  try {
    co_await recording;
  } catch (...) {
    // Attribution is best effort: a failure changes nothing about the start.
  }
  // Reached after success and failure alike, so whoever waits for the signal is not left hanging
  // by a failed recording.
  signal.setValue();
}

}  // namespace

AppLaunch prepareAppLaunch(const std::vector<std::string>& arguments) {
  AppLaunch launch;
  // The whole argument must match: "--smoke-test=1" does not count.
  if (std::find(arguments.begin(), arguments.end(), "--smoke-test") != arguments.end()) {
    launch.smokeTest = true;
    return launch;
  }
  launch.startupDownloadAttribution = Shared<void>();
  launch.updateReadiness = WindowsUpdateReadiness::fromArguments(arguments);
  if (launch.updateReadiness) launch.updateReadiness->observeFrameworkErrors();
  return launch;
}

std::string channelFilePath(const std::string& executableDirectory) {
  // On Windows "C:/App" gives a path starting with "C:\App\"; elsewhere the slashes stay.
  return QDir::toNativeSeparators(QString::fromStdString(executableDirectory) + "/" +
                                  ClientActivationReporter::kChannelFileName)
      .toStdString();
}

void rememberStartupDownloadAttribution(const AppLaunch& launch, std::vector<std::string> arguments,
                                        std::string channelFile,
                                        ClientActivationReporter::Options reporterOptions,
                                        TaskTracker& tasks) {
  if (!launch.startupDownloadAttribution) return;
  // Bounded by 2 s inside; a store that answers later still gets the values.
  tasks.start(recordThenSignal(
                  ClientActivationReporter::rememberStartupAttribution(
                      std::move(arguments), std::move(channelFile), std::move(reporterOptions)),
                  *launch.startupDownloadAttribution),
              "start-up attribution");
}

}  // namespace halvyn
