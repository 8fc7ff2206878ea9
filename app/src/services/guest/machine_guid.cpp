/*
 * Obtains the raw machine GUID from reg.exe or from a file and normalises it into the prefixed
 * machine id. Both sources end in the same length check.
 */
#include "services/guest/machine_guid.h"

#include <QRegularExpression>
#include <stdexcept>

#include "models/json_readers.h"

namespace halvyn {

std::string machineGuidFromRegOutput(const std::string& output) {
  // The capture stops before the carriage return that ends a line of Windows output.
  static const QRegularExpression line(QStringLiteral("MachineGuid\\s+REG_SZ\\s+([^\\r\\n]+)"),
                                       QRegularExpression::CaseInsensitiveOption);
  const auto match = line.match(QString::fromStdString(output));
  // An empty result has fewer than 8 characters, so machineIdFromGuid throws on it.
  return match.hasMatch() ? match.captured(1).toStdString() : std::string();
}

std::string machineIdFromGuid(const std::string& rawGuid) {
  std::string value = trimText(rawGuid);
  // tolower needs a value in the unsigned char range; passing a negative char would be undefined
  // behaviour.
  for (auto& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (value.size() < 8 || value.size() > 256) {
    throw std::runtime_error("Windows MachineGuid is invalid");
  }
  return "windows:" + value;
}

QCoro::Task<std::string> RegistryMachineGuidSource::machineId() {
  auto running = _processes->run(
      _regExePath,
      {"query", "HKLM\\SOFTWARE\\Microsoft\\Cryptography", "/v", "MachineGuid", "/reg:64"},
      Millis(2000));
  const ProcessResult result = co_await running;
  if (result.crashed || result.exitCode != 0) {
    throw std::runtime_error("Windows MachineGuid is unavailable");
  }
  co_return machineIdFromGuid(machineGuidFromRegOutput(result.standardOutput));
}

QCoro::Task<std::string> MachineIdFileSource::machineId() {
  const auto content = _files->readFile(_path);
  if (!content) throw std::runtime_error("Windows MachineGuid is unavailable");
  co_return machineIdFromGuid(*content);
}

}  // namespace halvyn
