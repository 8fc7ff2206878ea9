/*
 * Reads the process environment and builds paths of tools in the Windows system folder.
 */
#include "services/platform/system_paths.h"

#include <cstdlib>

#include "models/json_readers.h"

namespace halvyn {

std::optional<std::string> processEnvironment(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

std::string windowsSystem32Executable(const std::string& fileName,
                                      const EnvironmentLookup& environment) {
  auto root = environment("SystemRoot");
  // Tried only when the first name is absent; a blank value goes on to the default instead.
  if (!root) root = environment("SYSTEMROOT");
  std::string base = trimText(root.value_or(""));
  if (base.empty()) base = "C:\\Windows";
  if (!base.empty() && base.back() == '\\') base.pop_back();
  return base + "\\System32\\" + fileName;
}

}  // namespace halvyn
