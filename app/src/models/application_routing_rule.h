#pragma once

#include <QCoro/QCoroTask>
#include <string>
#include <string_view>
#include <vector>

#include "models/json.h"
#include "models/routing_action.h"
#include "services/store/preferences_store.h"

namespace halvyn {

// Sends all traffic of one Windows program through the proxy or directly. Local to the machine.
struct ApplicationRoutingRule {
  std::string displayName;
  std::string executablePath;  // normalised, "\" separators
  std::string processName;     // trimmed, letter case kept
  RoutingAction action = RoutingAction::proxy;

  // The trimmed, lower-cased process name: a list holds one rule per identity.
  std::string identity() const;

  // Throws std::runtime_error("invalid application routing rule").
  static ApplicationRoutingRule fromJson(const Json& value);
  Json toJson() const;

  // The rule for an entry of the runner's application list (anything with `displayName`,
  // `executablePath` and `processName` texts). No validity check: normalising drops a bad one.
  template <typename Application>
  static ApplicationRoutingRule fromApplication(const Application& app, RoutingAction action) {
    return fromApplicationFields(app.displayName, app.executablePath, app.processName, action);
  }
  static ApplicationRoutingRule fromApplicationFields(std::string_view displayName,
                                                      std::string_view executablePath,
                                                      std::string_view processName,
                                                      RoutingAction action);

  bool operator==(const ApplicationRoutingRule&) const = default;
};

// Whether a process name may carry a rule: it ends in ".exe", holds nothing that would break the
// process-name rule line of the core configuration, and is none of our own executables.
bool isValidWindowsProcessName(std::string_view name);
// The file-name part of a Windows path ("" for an empty path).
std::string windowsProcessNameFromPath(std::string_view path);
// Trimmed, with every "/" replaced by "\".
std::string normalizeWindowsApplicationPath(std::string_view path);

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

  explicit PreferencesApplicationRoutingRuleStore(PreferencesStore& preferences)
      : _preferences(&preferences) {}

  // Bad stored data gives the rules that read (or none); only the store's own failure throws.
  QCoro::Task<std::vector<ApplicationRoutingRule>> load() override;
  // Throws std::runtime_error("application routing preference write was rejected").
  QCoro::Task<void> save(std::vector<ApplicationRoutingRule> rules) override;

  // One rule per identity (a later one replaces an earlier), valid names only, the first 100
  // identities of the list, sorted by lower-cased display name and then identity.
  static std::vector<ApplicationRoutingRule> normalize(
      const std::vector<ApplicationRoutingRule>& rules);

 private:
  PreferencesStore* _preferences;
};

}  // namespace halvyn
