#pragma once

#include <QCoro/QCoroTask>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/async/clock.h"
#include "base/async/task_tracker.h"
#include "channel_messenger.h"
#include "services/platform/update_helper_platform.h"
#include "services/update/release_install_types.h"

namespace halvyn {

class UpdateHelperProcess;

// A step of the hand-off went wrong in a way of its own (not a file or channel failure).
class UpdateHandoffError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct UpdateHandoffConfig {
  UpdateHelperPlatform* platform = nullptr;  // the script, its command line, the job folder
  TimerService* timers = nullptr;            // the readiness poll and its time limit
  Messenger* runner = nullptr;               // "exitForUpdate" goes to the runner's tray channel
  Millis readinessTimeout{120'000};
  // The script copied into the job folder: a resource or file path; empty for the platform's.
  std::string scriptAsset;
};

// Gives a verified installer to the update script and, once the script is ready to take over
// and the shell has prepared, asks the runner to end the process. The job folder it makes beside
// the installer is shared with the script: the app writes the script, "plan.json", "cancel" and
// the helper's logs; the script writes "ready" and "status.json".
class DefaultUpdateHandoff final : public UpdateHandoff {
 public:
  static constexpr const char* kTrayChannel = "halvyn/tray";
  static constexpr std::size_t kLogLimit = 16'384;

  explicit DefaultUpdateHandoff(UpdateHandoffConfig config);
  ~DefaultUpdateHandoff() override;
  DefaultUpdateHandoff(const DefaultUpdateHandoff&) = delete;
  DefaultUpdateHandoff& operator=(const DefaultUpdateHandoff&) = delete;

  QCoro::Task<void> handoff(std::string installerPath,
                            const ReleaseInstallRequest& request) override;

  // The helpers' monitors still running; they end with their helper (or with this object).
  TaskTracker monitors() const { return _monitors; }

  // The app is ending: the helpers run on, and their monitors stop listening and end on the
  // event loop's next turns (await monitors() to see them gone).
  void stopWatchingHelpers();

  // Collects one output stream of the helper into `logPath`: at most kLogLimit characters of its
  // UTF-8 text, the log rewritten after each piece that added text. Gives the text, trimmed.
  static QCoro::Task<std::string> _collectUpdateHelperError(
      std::shared_ptr<UpdateHelperProcess> process, int stream, std::string logPath);

  // Watches a started helper to its end. When it ended before it was ready and without a failed
  // status of its own, writes the failed status for it, so the hand-off does not wait in vain.
  static QCoro::Task<void> _monitorUpdateHelper(std::shared_ptr<UpdateHelperProcess> process,
                                                std::string planPath);

 private:
  struct Job;

  QCoro::Task<void> _handoffUpdate(std::string installerPath, ReleaseUpdateInfo release,
                                   std::function<QCoro::Task<void>()> beforeExit,
                                   std::string failureMessage, std::string restartMessage,
                                   std::shared_ptr<ReleaseInstallCancellation> cancellation);
  QCoro::Task<void> _runSteps(std::shared_ptr<Job> job);
  QCoro::Task<void> _launchUpdateHelper(std::string scriptPath, std::string planPath);
  QCoro::Task<void> _awaitReadiness(std::shared_ptr<Job> job);

  UpdateHandoffConfig _config;
  TaskTracker _monitors;
  std::vector<std::weak_ptr<UpdateHelperProcess>> _helpers;
};

}  // namespace halvyn
