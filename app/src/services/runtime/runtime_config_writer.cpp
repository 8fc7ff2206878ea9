/*
 * Writes the runtime configuration on Windows in three steps whose order matters: make sure the
 * file exists, narrow its access list, then write the text. A failure in a step throws
 * RuntimeFileError, and before the last step none of the new text has reached the file.
 */
#include "services/runtime/runtime_config_writer.h"

#include <QFile>

#include "base/async/off_thread.h"
#include "models/json_readers.h"
#include "models/runtime_errors.h"

namespace halvyn {

std::vector<std::string> icaclsRestrictArguments(const std::string& path,
                                                 const std::string& owner) {
  // /inheritance:r removes the inherited entries and /grant:r replaces earlier grants to the same
  // account. SYSTEM and Administrators are named by SID, which works whatever language Windows
  // uses; F is full access.
  return {path, "/inheritance:r", "/grant:r", owner + ":F", "*S-1-5-18:F", "*S-1-5-32-544:F"};
}

QCoro::Task<void> IcaclsRuntimeConfigWriter::writeSecured(std::string path, std::string text) {
  // Built outside the co_await: GCC 12 mishandles temporaries inside one.
  auto creating = runOffThread(_bulkWork, [path] {
    QFile file(QString::fromStdString(path));
    if (file.exists()) return;
    // Empty, so nothing secret is in it while it still carries the inherited access.
    if (!file.open(QIODevice::WriteOnly)) {
      throw RuntimeFileError("Unable to write runtime config", path);
    }
  });
  co_await std::move(creating);

  std::string owner;
  try {
    const ProcessResult whoami = co_await _processes->run(
        windowsSystem32Executable("whoami.exe", _environment), {}, _processTimeout);
    // A crash, a non-zero exit and a caught exception all leave the owner empty, so one check
    // covers them.
    if (!whoami.crashed && whoami.exitCode == 0) owner = trimText(whoami.standardOutput);
  } catch (const std::exception&) {
  }
  if (owner.empty()) throw RuntimeFileError("Unable to resolve runtime config owner", path);

  bool secured = false;
  try {
    const ProcessResult icacls =
        co_await _processes->run(windowsSystem32Executable("icacls.exe", _environment),
                                 icaclsRestrictArguments(path, owner), _processTimeout);
    secured = !icacls.crashed && icacls.exitCode == 0;
  } catch (const std::exception&) {
  }
  if (!secured) throw RuntimeFileError("Unable to secure runtime config", path);

  // Written in place: the restricted access list stays on the file.
  auto held = std::make_shared<const std::string>(std::move(text));
  auto writing = runOffThread(_bulkWork, [path, held] {
    QFile file(QString::fromStdString(path));
    const auto size = static_cast<qint64>(held->size());
    // Truncating drops the tail of a longer old text; flush() brings out a write error that
    // buffering would hide.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        file.write(held->data(), size) != size || !file.flush()) {
      throw RuntimeFileError("Unable to write runtime config", path);
    }
  });
  co_await std::move(writing);
}

}  // namespace halvyn
