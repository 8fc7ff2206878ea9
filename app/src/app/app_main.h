#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/async/shared.h"
#include "base/async/task_tracker.h"
#include "services/telemetry/client_activation_reporter.h"
#include "services/update/windows_update_readiness.h"

namespace halvyn {

// What the entry point decides from the arguments before the root starts.
struct AppLaunch {
  bool smokeTest = false;
  // Only for a start by the update script with a valid readiness argument; it already watches
  // the framework's errors.
  std::shared_ptr<WindowsUpdateReadiness> updateReadiness;
  // Completes once the start-up attribution was recorded, failed or took 2 s; the first-launch
  // milestone waits for it. None in a verification start.
  std::optional<Shared<void>> startupDownloadAttribution;
};

// A verification start ("--smoke-test" among the arguments) ignores every other argument.
AppLaunch prepareAppLaunch(const std::vector<std::string>& arguments);

// "halvyn-channel.txt" in the folder of the running program.
std::string channelFilePath(const std::string& executableDirectory);

// Records the download session and the distribution channel of this start without holding it
// up, then completes the launch's signal. Nothing in a verification start. The recording may go
// on after the 2 s limit; it only writes preferences.
void rememberStartupDownloadAttribution(const AppLaunch& launch, std::vector<std::string> arguments,
                                        std::string channelFile,
                                        ClientActivationReporter::Options reporterOptions,
                                        TaskTracker& tasks);

}  // namespace halvyn
