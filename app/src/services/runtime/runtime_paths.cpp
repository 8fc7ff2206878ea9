/*
 * Builds native paths and the service's state folder from the environment.
 */
#include "services/runtime/runtime_paths.h"

#include <QDir>

#include "models/json_readers.h"

namespace halvyn {

std::string joinNativePath(const std::string& directory, const std::string& name) {
  const QChar separator = QDir::separator();
  std::string joined = directory;
  // No second separator is added, and an empty directory gives the bare name.
  if (!joined.empty() && joined.back() != separator.toLatin1()) joined += separator.toLatin1();
  return joined + name;
}

std::string runtimeStateDirectory(const EnvironmentLookup& environment) {
  std::string base = trimText(environment("APPDATA").value_or(""));
  // A blank APPDATA counts as unset; each fallback is tried only when the one before gave nothing.
  if (base.empty()) base = userConfigurationFallback(environment);
  if (base.empty()) base = QDir::toNativeSeparators(QDir::tempPath()).toStdString();
  return joinNativePath(joinNativePath(base, "HALVYN"), "HALVYNService");
}

}  // namespace halvyn
