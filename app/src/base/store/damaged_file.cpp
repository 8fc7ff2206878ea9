/*
 * Moves a damaged store file to a new name, then logs and announces the outcome. A store takes the
 * time first, passes it to the move and builds the report from the path returned. File errors end
 * in an empty result, not an exception, so the store can still open empty.
 */
#include "base/store/damaged_file.h"

#include <QDateTime>
#include <QLoggingCategory>
#include <chrono>

namespace halvyn {

Q_LOGGING_CATEGORY(lcStore, "halvyn.store")

namespace {
constexpr int kNameAttempts = 100;
}  // namespace

std::optional<std::string> setDamagedFileAside(FileSystem* files, const std::string& path,
                                               std::int64_t nowMs) {
  const std::string stamp = QDateTime::fromMSecsSinceEpoch(nowMs, Qt::UTC)
                                .toString(QStringLiteral("yyyyMMdd-HHmmss"))
                                .toStdString();
  const std::string base = path + ".damaged-" + stamp;
  for (int attempt = 1; attempt <= kNameAttempts; ++attempt) {
    // With nowMs 0, "a.json" is tried as "a.json.damaged-19700101-000000", then with "-2" up to
    // "-100"; if all are taken, the file stays put.
    const std::string name = attempt == 1 ? base : base + "-" + std::to_string(attempt);
    try {
      // The name is taken first, so the rename below replaces only this empty placeholder.
      if (!files->createFileExclusive(name, std::string(), /*ownerOnly=*/true)) continue;
    } catch (const FileError&) {
      return std::nullopt;
    }
    try {
      files->renameFile(path, name);
      return name;
    } catch (const FileError&) {
      // Without this, a failed move would leave an empty file that looks like a kept copy.
      try {
        files->removeFile(name);
      } catch (const FileError&) {
      }
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::int64_t recoveryTimeMs(const DamagedFileRecovery& recovery) {
  if (recovery.clock) return recovery.clock->nowMs();
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void reportDamagedFile(const DamagedFileRecovery& recovery, const DamagedFileReport& report) {
  const std::string kept = report.keptAs.empty() ? "it could not be moved and stays in place"
                                                 : "kept as " + report.keptAs;
  qCWarning(lcStore).noquote() << QString::fromStdString(
      report.path + " could not be read (" + report.reason + "); starting without it, " + kept);
  // Runs within this call, so an exception from the observer reaches the store's caller.
  if (recovery.onSetAside) recovery.onSetAside(report);
}

}  // namespace halvyn
