#pragma once

#include <QCoro/QCoroTask>
#include <string>
#include <string_view>
#include <vector>

#include "base/store/preferences_store.h"
#include "models/json.h"
#include "models/routing_action.h"

namespace halvyn {

// How a platform names its programs: "chrome.exe" with a Windows path, or a plain "firefox" with a
// POSIX path. Rules and the runner's application list follow the platform the app runs on.
enum class ExecutableNaming { windows, posix };

#ifdef _WIN32
inline constexpr ExecutableNaming kHostExecutableNaming = ExecutableNaming::windows;
#else
inline constexpr ExecutableNaming kHostExecutableNaming = ExecutableNaming::posix;
#endif

// Sends all traffic of one Windows program through the proxy or directly. Local to the machine.
struct ApplicationRoutingRule {
  std::string displayName;
  std::string executablePath;  // normalised, "\" separators
  std::string processName;     // trimmed, letter case kept
  RoutingAction action = RoutingAction::proxy;

  // The trimmed, lower-cased process name: a list holds one rule per identity.
  std::string identity() const;

  // Throws std::runtime_error("invalid application routing rule").
  static ApplicationRoutingRule fromJson(const Json& value,
                                         ExecutableNaming naming = kHostExecutableNaming);
  Json toJson() const;

  // The rule for an entry of the runner's application list (anything with `displayName`,
  // `executablePath` and `processName` texts). No validity check: normalising drops a bad one.
  template <typename Application>
  static ApplicationRoutingRule fromApplication(const Application& app, RoutingAction action,
                                                ExecutableNaming naming = kHostExecutableNaming) {
    return fromApplicationFields(app.displayName, app.executablePath, app.processName, action,
                                 naming);
  }
  static ApplicationRoutingRule fromApplicationFields(
      std::string_view displayName, std::string_view executablePath, std::string_view processName,
      RoutingAction action, ExecutableNaming naming = kHostExecutableNaming);

  bool operator==(const ApplicationRoutingRule&) const = default;
};

// Whether a process name may carry a rule: a program name of the platform (Windows: ending in
// ".exe"; POSIX: a file name without "/" or "\\"), holding nothing that would break the
// process-name rule line of the core configuration, and none of our own executables.
bool isValidProcessName(std::string_view name, ExecutableNaming naming = kHostExecutableNaming);
inline bool isValidWindowsProcessName(std::string_view name) {
  return isValidProcessName(name, ExecutableNaming::windows);
}
// The file-name part of a path ("" for an empty path).
std::string processNameFromPath(std::string_view path,
                                ExecutableNaming naming = kHostExecutableNaming);
inline std::string windowsProcessNameFromPath(std::string_view path) {
  return processNameFromPath(path, ExecutableNaming::windows);
}
// Trimmed; on Windows with every "/" replaced by "\\".
std::string normalizeApplicationPath(std::string_view path,
                                     ExecutableNaming naming = kHostExecutableNaming);
inline std::string normalizeWindowsApplicationPath(std::string_view path) {
  return normalizeApplicationPath(path, ExecutableNaming::windows);
}
// The name a program is shown by when nothing names it: the process name without ".exe".
std::string applicationNameFromProcessName(std::string_view processName);

class ApplicationRoutingRuleStore {
 public:
  virtual ~ApplicationRoutingRuleStore() = default;
  virtual QCoro::Task<std::vector<ApplicationRoutingRule>> load() = 0;
  virtual QCoro::Task<void> save(std::vector<ApplicationRoutingRule> rules) = 0;
};

// Keeps the list as a JSON array under "halvyn.application_routing_rules.v1".
class PreferencesApplicationRoutingRuleStore final : public ApplicationRoutingRuleStore {
 public:
  static constexpr std::string_view kKey = "halvyn.application_routing_rules.v1";
  static constexpr std::size_t kMaxRules = 100;

  explicit PreferencesApplicationRoutingRuleStore(PreferencesStore& preferences,
                                                  ExecutableNaming naming = kHostExecutableNaming)
      : _preferences(&preferences), _naming(naming) {}

  // Bad stored data gives the rules that read (or none); only the store's own failure throws.
  QCoro::Task<std::vector<ApplicationRoutingRule>> load() override;
  // Throws std::runtime_error("application routing preference write was rejected").
  QCoro::Task<void> save(std::vector<ApplicationRoutingRule> rules) override;

  // One rule per identity (a later one replaces an earlier), valid names only, the first 100
  // identities of the list, sorted by lower-cased display name and then identity.
  static std::vector<ApplicationRoutingRule> normalize(
      const std::vector<ApplicationRoutingRule>& rules,
      ExecutableNaming naming = kHostExecutableNaming);

 private:
  PreferencesStore* _preferences;
  ExecutableNaming _naming;
};

}  // namespace halvyn
