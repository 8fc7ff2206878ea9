// The update helper's monitor: its output collected into the job's logs, and a failed status of
// the app's own when the helper ended before it was ready.
#include <QStringDecoder>
#include <nlohmann/json.hpp>

#include "base/platform/file_system.h"
#include "common/json_parse.h"
#include "services/update/update_handoff.h"
#include "services/update/update_handoff_files.h"
#include "services/update/update_helper_process.h"

namespace halvyn {

QCoro::Task<std::string> DefaultUpdateHandoff::_collectUpdateHelperError(
    std::shared_ptr<UpdateHelperProcess> process, int stream, std::string logPath) {
  QStringDecoder decoder(QStringDecoder::Utf8);
  QString collected;
  const auto limit = static_cast<qsizetype>(kLogLimit);
  while (true) {
    std::optional<std::string> piece = co_await process->read(stream);
    if (!piece) break;
    // Output past the limit is read and dropped, so the helper never blocks on a full pipe.
    const QString text = decoder.decode(QByteArrayView(piece->data(), piece->size()));
    const qsizetype room = limit - collected.size();
    if (room <= 0 || text.isEmpty()) continue;
    collected += text.left(room);
    try {
      handoff_files::writeFlushed(logPath, collected.toStdString());
    } catch (const FileError&) {
      // The log is for the diagnostics only.
    }
  }
  co_return collected.trimmed().toStdString();
}

QCoro::Task<void> DefaultUpdateHandoff::_monitorUpdateHelper(
    std::shared_ptr<UpdateHelperProcess> process, std::string planPath) {
  const std::string folder = handoff_files::folderOf(planPath);
  auto output =
      _collectUpdateHelperError(process, UpdateHelperProcess::kStandardOutput,
                                handoff_files::inFolder(folder, handoff_files::kStdoutLog));
  auto errors =
      _collectUpdateHelperError(process, UpdateHelperProcess::kStandardError,
                                handoff_files::inFolder(folder, handoff_files::kStderrLog));
  std::optional<int> exitCode;
  bool watched = true;
  try {
    exitCode = co_await process->exitCode();
  } catch (...) {
    watched = false;  // the app is going away; the helper is on its own
  }
  co_await std::move(output);
  const std::string errorText = co_await std::move(errors);
  if (!watched) co_return;

  try {
    if (handoff_files::fileExists(handoff_files::inFolder(folder, handoff_files::kReady)))
      co_return;
    const std::string statusPath = handoff_files::inFolder(folder, handoff_files::kStatus);
    if (const std::optional<std::string> text = handoff_files::readWhole(statusPath)) {
      const auto status = parseJson<nlohmann::json>(*text).value_or(nlohmann::json());
      if (status.is_object() && status.contains("state") && status["state"] == "failed") {
        co_return;
      }
    }
    const std::string launcherPath = statusPath + ".launcher";
    handoff_files::writeFlushed(launcherPath,
                                handoff_files::exitedBeforeReadinessStatus(exitCode, errorText));
    handoff_files::renameReplacing(launcherPath, statusPath);
  } catch (...) {
    // Nothing to report to: the hand-off then fails on its own time limit.
  }
}

}  // namespace halvyn
