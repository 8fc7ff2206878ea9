#include "services/runtime/runtime_config_writer.h"

#include <QFile>

#include "models/json_readers.h"
#include "models/runtime_errors.h"

namespace halvyn {

std::vector<std::string> icaclsRestrictArguments(const std::string& path,
                                                 const std::string& owner) {
  return {path, "/inheritance:r", "/grant:r", owner + ":F", "*S-1-5-18:F", "*S-1-5-32-544:F"};
}

QCoro::Task<void> IcaclsRuntimeConfigWriter::writeSecured(std::string path, std::string text) {
  QFile file(QString::fromStdString(path));
  if (!file.exists()) {
    // Empty, so nothing secret is in it while it still carries the inherited access.
    if (!file.open(QIODevice::WriteOnly)) {
      throw RuntimeFileError("Unable to write runtime config", path);
    }
    file.close();
  }

  std::string owner;
  try {
    const ProcessResult whoami = co_await _processes->run(
        windowsSystem32Executable("whoami.exe", _environment), {}, _processTimeout);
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
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
      file.write(text.data(), static_cast<qint64>(text.size())) !=
          static_cast<qint64>(text.size()) ||
      !file.flush()) {
    throw RuntimeFileError("Unable to write runtime config", path);
  }
  file.close();
}

}  // namespace halvyn
