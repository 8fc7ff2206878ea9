/*
 * Hands a downloaded installer to a helper script and asks the runner to exit once the script is
 * waiting. The two sides talk through files in a job folder: the app writes the script, the plan
 * and, when needed, a cancel marker, and reads back the ready and status files. The steps run in a
 * fixed order with cancellation checks between them, sharing one Job. A step that fails makes the
 * app write the cancel marker before the error goes to the caller.
 */
#include "services/update/update_handoff.h"

#include <QFile>
#include <nlohmann/json.hpp>

#include "base/platform/file_system.h"
#include "common/json_parse.h"
#include "method_channel.h"
#include "services/update/update_handoff_files.h"
#include "services/update/update_helper_process.h"

namespace halvyn {

namespace {

constexpr Millis kHandoffReadinessPoll{100};

// An install without a cancellation object is allowed and simply cannot be cancelled.
void throwWhenCancelled(const std::shared_ptr<ReleaseInstallCancellation>& cancellation) {
  if (cancellation && cancellation->isCancelled()) throw ReleaseInstallCancelledException();
}

// The "cancel" marker tells a running script that the app stays.
void writeCancelMarker(const std::string& path) { handoff_files::writeFlushed(path, "cancel"); }

std::string readHelperScriptAsset(const std::string& asset) {
  QFile file(QString::fromStdString(asset));
  if (!file.open(QIODevice::ReadOnly)) {
    throw FileError("Cannot open file " + asset + ": " + file.errorString().toStdString());
  }
  return file.readAll().toStdString();
}

}  // namespace

// Held by shared pointer because several coroutines use it across their waits.
struct DefaultUpdateHandoff::Job {
  std::string installerPath;
  ReleaseUpdateInfo release;
  std::function<QCoro::Task<void>()> beforeExit;
  std::string failureMessage;
  std::string restartMessage;
  std::shared_ptr<ReleaseInstallCancellation> cancellation;
  std::string folder;
  // Has a value just while the cancel callback is registered, which makes removeCancelHandoff
  // harmless to repeat: _runSteps calls it before the exit request and _handoffUpdate calls it
  // again afterwards.
  std::optional<ReleaseInstallCancellation::CallbackId> cancelHandoff;

  std::string file(const char* name) const { return handoff_files::inFolder(folder, name); }
  void removeCancelHandoff() {
    if (cancellation && cancelHandoff) cancellation->remove(*cancelHandoff);
    cancelHandoff.reset();
  }
};

DefaultUpdateHandoff::DefaultUpdateHandoff(UpdateHandoffConfig config)
    : _config(std::move(config)) {}

// The destructor body runs before the members are destroyed, so the helpers are closed while
// `_helpers` still exists.
DefaultUpdateHandoff::~DefaultUpdateHandoff() { stopWatchingHelpers(); }

void DefaultUpdateHandoff::stopWatchingHelpers() {
  // The helpers run on; their monitors stop listening and end.
  for (const auto& weak : _helpers) {
    // The list does not own the helpers; one that is already gone yields null here and is skipped.
    if (auto helper = weak.lock()) helper->close();
  }
  _helpers.clear();
}

// Not a coroutine itself: the copies become by-value parameters of _handoffUpdate and live in that
// coroutine's frame.
QCoro::Task<void> DefaultUpdateHandoff::handoff(std::string installerPath,
                                                const ReleaseInstallRequest& request) {
  // The request is copied before the first wait, so the caller's copy may go at once.
  return _handoffUpdate(std::move(installerPath), request.release, request.beforeExit,
                        request.failureMessage, request.restartMessage, request.cancellation);
}

QCoro::Task<void> DefaultUpdateHandoff::_handoffUpdate(
    std::string installerPath, ReleaseUpdateInfo release,
    std::function<QCoro::Task<void>()> beforeExit, std::string failureMessage,
    std::string restartMessage, std::shared_ptr<ReleaseInstallCancellation> cancellation) {
  auto job = std::make_shared<Job>();
  job->installerPath = std::move(installerPath);
  job->release = std::move(release);
  job->beforeExit = std::move(beforeExit);
  job->failureMessage = std::move(failureMessage);
  job->restartMessage = std::move(restartMessage);
  job->cancellation = std::move(cancellation);

  // Checked before the job folder is made, so an install that was already cancelled leaves nothing
  // on disk.
  throwWhenCancelled(job->cancellation);
  job->folder = _config.platform->createJobFolder(handoff_files::folderOf(job->installerPath));
  const std::string cancelPath = job->file(handoff_files::kCancel);
  if (job->cancellation) {
    // Captures the path alone. Capturing `job` would form a cycle, since the job holds the
    // cancellation and the cancellation holds this callback.
    job->cancelHandoff = job->cancellation->add([cancelPath] {
      // cancel() runs its callbacks one after another, so an exception leaving this one would keep
      // the later ones from being called.
      try {
        writeCancelMarker(cancelPath);
      } catch (...) {
        // The script then waits in vain until the app ends; nothing else to be done here.
      }
    });
  }

  // The error is kept aside so that the callback is removed on success and on failure alike.
  std::exception_ptr failure;
  try {
    co_await _runSteps(job);
  } catch (...) {
    failure = std::current_exception();
  }
  job->removeCancelHandoff();
  if (!failure) co_return;

  // The marker is written after a cancellation too, even if the callback has already done so. If
  // writing fails with a FileError, that becomes a note in the report and does not replace the
  // original error.
  std::string markerNote;
  try {
    writeCancelMarker(cancelPath);
  } catch (const FileError& error) {
    markerNote = std::string("\nCancellation marker failed: ") + error.what();
  }
  try {
    std::rethrow_exception(failure);
  } catch (const ReleaseInstallCancelledException&) {
    // Passed on unwrapped, so that the caller can tell a cancellation from a failure.
    throw;
  } catch (const std::exception& error) {
    handoff_files::DiagnosticsInput input;
    input.identity = job->release.identity();
    input.executablePath = _config.platform->executablePath();
    input.installerPath = job->installerPath;
    input.jobFolder = job->folder;
    input.causeType = handoff_files::failureTypeName(error);
    input.causeText = error.what();
    // Whole seconds, rounded down: 1500 ms is reported as 1.
    input.readinessTimeoutSeconds =
        std::chrono::duration_cast<std::chrono::seconds>(_config.readinessTimeout).count();
    input.markerNote = markerNote;
    throw ReleaseInstallDiagnosticException(error.what(), handoff_files::diagnosticsText(input));
  }
}

// Script and plan must be on disk before the launch, because the helper is given their paths.
// After the launch a stop has to reach the helper through the cancel marker.
QCoro::Task<void> DefaultUpdateHandoff::_runSteps(std::shared_ptr<Job> job) {
  throwWhenCancelled(job->cancellation);
  const std::string scriptPath =
      handoff_files::inFolder(job->folder, _config.platform->scriptFileName());
  // An asset named in the configuration takes precedence over the platform's own.
  const std::string asset =
      _config.scriptAsset.empty() ? _config.platform->scriptAsset() : _config.scriptAsset;
  handoff_files::writeFlushed(scriptPath, readHelperScriptAsset(asset));

  handoff_files::UpdatePlan plan;
  plan.installerPath = job->installerPath;
  plan.executablePath = _config.platform->executablePath();
  // The id of this app's own process. The checksum below is the one the release states; it is not
  // computed afresh from the file here.
  plan.parentPid = _config.platform->processId();
  plan.identity = job->release.identity();
  plan.sha256 = job->release.sha256;
  plan.failureMessage = job->failureMessage;
  plan.restartMessage = job->restartMessage;
  const std::string planPath = job->file(handoff_files::kPlan);
  handoff_files::writeFlushed(planPath, handoff_files::planJson(plan));

  throwWhenCancelled(job->cancellation);
  co_await _launchUpdateHelper(scriptPath, planPath);

  co_await _awaitReadiness(job);

  throwWhenCancelled(job->cancellation);
  // This may take a while, and the helper can give up meanwhile; that is why its status is read
  // once more afterwards.
  if (job->beforeExit) co_await job->beforeExit();

  throwWhenCancelled(job->cancellation);
  const std::string statusPath = job->file(handoff_files::kStatus);
  const std::optional<std::string> status = handoff_files::readWhole(statusPath);
  if (!status) throw FileError("Cannot open file " + statusPath + ": No such file");
  // Stricter than the polling in _awaitReadiness: a missing status or broken JSON is an error
  // here, and any state but "waiting" stops the exit, so the app does not close for a helper that
  // no longer waits.
  const auto json = parseJsonOrThrow<nlohmann::json>(*status);
  if (!json.is_object() || !json.contains("state") || json["state"] != "waiting") {
    throw UpdateHandoffError("Windows update helper is no longer waiting for exit");
  }

  throwWhenCancelled(job->cancellation);
  // From here on a cancel no longer writes the marker. No wait lies between the check above and
  // this removal, so nothing on the event loop can cancel in between. If the exit request fails,
  // _handoffUpdate writes the marker itself.
  job->removeCancelHandoff();
  MethodChannel tray(*_config.runner, kTrayChannel);
  co_await tray.call("exitForUpdate");
}

QCoro::Task<void> DefaultUpdateHandoff::_launchUpdateHelper(std::string scriptPath,
                                                            std::string planPath) {
  UpdateHelperCommand command = _config.platform->command(scriptPath, planPath);
  std::shared_ptr<UpdateHelperProcess> process =
      co_await UpdateHelperProcess::start(_config.platform, std::move(command));
  // Entries of helpers that are gone are dropped at each launch, so the list does not keep
  // growing.
  std::erase_if(_helpers, [](const auto& weak) { return weak.expired(); });
  _helpers.push_back(process);
  // The monitor is given the shared pointer, while `_helpers` merely observes the process. It is
  // not awaited, so the hand-off continues while the helper runs.
  _monitors.start(_monitorUpdateHelper(process, planPath), "update helper monitor");
}

QCoro::Task<void> DefaultUpdateHandoff::_awaitReadiness(std::shared_ptr<Job> job) {
  const std::string readyPath = job->file(handoff_files::kReady);
  const std::string statusPath = job->file(handoff_files::kStatus);
  const std::int64_t startedMs = _config.timers->nowMs();
  // The ready file is looked for first, so it wins over a "failed" status present at the same
  // time. If it is there at once, the loop and its cancellation check are skipped; _runSteps
  // checks again right after.
  while (!handoff_files::fileExists(readyPath)) {
    throwWhenCancelled(job->cancellation);
    if (const std::optional<std::string> text = handoff_files::readWhole(statusPath)) {
      // A status in the middle of being written reads as broken JSON: look again next time.
      const auto status = parseJson<nlohmann::json>(*text).value_or(nlohmann::json());
      // A reported failure ends the wait early with the script's own text when it gives one. Other
      // states just lead to another look.
      if (status.is_object() && status.contains("state") && status["state"] == "failed") {
        const auto detail = status.find("detail");
        throw UpdateHandoffError(detail != status.end() && detail->is_string()
                                     ? detail->get<std::string>()
                                     : std::string("Windows update helper failed"));
      }
    }
    // Tested after the files, so they are looked at once even with a time-out of zero. With 250 ms
    // and instant passes the looks fall at 0, 100, 200 and 300 ms, and the last one fails.
    if (Millis(_config.timers->nowMs() - startedMs) >= _config.readinessTimeout) {
      throw UpdateHandoffError("Windows update helper did not become ready");
    }
    // Suspends instead of blocking, which lets the event loop deliver a cancel between two looks.
    co_await _config.timers->sleep(kHandoffReadinessPoll);
  }
}

}  // namespace halvyn
