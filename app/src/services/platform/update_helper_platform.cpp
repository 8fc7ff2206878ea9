/*
 * Builds the command lines that run the update script with its plan on Windows and Linux. Both are
 * plain data from strings, so neither starts anything or touches the disk.
 */
#include "services/platform/update_helper_platform.h"

#include <string_view>

namespace halvyn {

namespace {

std::string trimmedRoot(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  // `last` is the index of a kept character, hence the + 1: " C:\W " has first 1 and last 4, so 4
  // characters remain.
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

}  // namespace

UpdateHelperCommand windowsUpdateHelperCommand(const std::string& scriptPath,
                                               const std::string& planPath,
                                               const EnvironmentLookup& environment) {
  // An empty or blank root would leave a path on whatever drive is current: take the default.
  std::string root = trimmedRoot(environment("SystemRoot").value_or(""));
  if (root.empty()) root = "C:\\Windows";
  while (root.size() > 3 && (root.back() == '\\' || root.back() == '/')) root.pop_back();
  // "-File" must be the last PowerShell option: what follows the script path goes to the script.
  return {root + "/System32/WindowsPowerShell/v1.0/powershell.exe",
          {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-WindowStyle", "Hidden",
           "-File", scriptPath, "-PlanPath", planPath}};
}

UpdateHelperCommand linuxUpdateHelperCommand(const std::string& scriptPath,
                                             const std::string& planPath) {
  return {"/bin/sh", {scriptPath, planPath}};
}

}  // namespace halvyn
