#include "models/application_routing_rule.h"

#include <algorithm>
#include <map>
#include <stdexcept>

#include "common/json_parse.h"
#include "models/json_readers.h"
#include "models/routing_rules.h"

namespace halvyn {
namespace {

// The text form of the first of two keys that is present, "" when both are absent.
std::string textOf(const Json& object, const char* key, const char* fallbackKey) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) it = object.find(fallbackKey);
  if (it == object.end() || it->is_null()) return {};
  return jsonTextForm(*it);
}

}  // namespace

std::string ApplicationRoutingRule::identity() const { return lowerText(trimText(processName)); }

ApplicationRoutingRule ApplicationRoutingRule::fromJson(const Json& value) {
  if (!value.is_object()) throw std::runtime_error("invalid application routing rule");
  ApplicationRoutingRule rule;
  rule.executablePath =
      normalizeWindowsApplicationPath(textOf(value, "executablePath", "executable_path"));
  rule.processName = trimText(textOf(value, "processName", "process_name"));
  if (rule.processName.empty()) rule.processName = windowsProcessNameFromPath(rule.executablePath);
  if (rule.executablePath.empty() || !isValidWindowsProcessName(rule.processName)) {
    throw std::runtime_error("invalid application routing rule");
  }
  rule.displayName = trimText(textOf(value, "displayName", "display_name"));
  if (rule.displayName.empty()) {
    rule.displayName = rule.processName.substr(0, rule.processName.size() - 4);
  }
  auto action = value.find("action");
  rule.action = parseRoutingAction(action == value.end() ? Json() : *action);
  return rule;
}

Json ApplicationRoutingRule::toJson() const {
  Json out = Json::object();
  out["displayName"] = displayName;
  out["executablePath"] = executablePath;
  out["processName"] = processName;
  out["action"] = std::string(apiValue(action));
  return out;
}

ApplicationRoutingRule ApplicationRoutingRule::fromApplicationFields(
    std::string_view displayName, std::string_view executablePath, std::string_view processName,
    RoutingAction action) {
  return ApplicationRoutingRule{std::string(displayName),
                                normalizeWindowsApplicationPath(executablePath),
                                trimText(processName), action};
}

bool isValidWindowsProcessName(std::string_view name) {
  const std::string text = lowerText(trimText(name));
  if (!text.ends_with(".exe")) return false;
  if (text.find_first_of(",\n\r") != std::string::npos) return false;
  return text != "halvyn.exe" && text != "halvyncore.exe" && text != "halvynservice.exe";
}

std::string windowsProcessNameFromPath(std::string_view path) {
  const std::string normalized = normalizeWindowsApplicationPath(path);
  if (normalized.empty()) return {};
  const std::size_t slash = normalized.rfind('\\');
  return trimText(slash == std::string::npos ? normalized : normalized.substr(slash + 1));
}

std::string normalizeWindowsApplicationPath(std::string_view path) {
  std::string text = trimText(path);
  std::replace(text.begin(), text.end(), '/', '\\');
  return text;
}

std::vector<ApplicationRoutingRule> PreferencesApplicationRoutingRuleStore::normalize(
    const std::vector<ApplicationRoutingRule>& rules) {
  std::map<std::string, ApplicationRoutingRule> byIdentity;
  for (const auto& rule : rules) {
    if (byIdentity.size() >= kMaxRules) break;
    if (!isValidWindowsProcessName(rule.processName)) continue;
    byIdentity.insert_or_assign(rule.identity(), rule);
  }
  struct Keyed {
    std::string name;
    std::string identity;
    const ApplicationRoutingRule* rule;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(byIdentity.size());
  for (const auto& [identity, rule] : byIdentity) {
    keyed.push_back({lowerText(rule.displayName), identity, &rule});
  }
  std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.name != b.name) return utf16Less(a.name, b.name);
    return utf16Less(a.identity, b.identity);
  });
  std::vector<ApplicationRoutingRule> result;
  result.reserve(keyed.size());
  for (const auto& k : keyed) result.push_back(*k.rule);
  return result;
}

QCoro::Task<std::vector<ApplicationRoutingRule>> PreferencesApplicationRoutingRuleStore::load() {
  co_await _preferences->open();
  const auto stored = _preferences->get(std::string(kKey));
  if (!stored || stored->is_null()) co_return std::vector<ApplicationRoutingRule>{};
  Json list;
  if (stored->is_string()) {
    const std::string text = stored->get<std::string>();
    if (trimText(text).empty()) co_return std::vector<ApplicationRoutingRule>{};
    list = parseJson(text).value_or(Json());
  } else {
    list = *stored;
  }
  if (!list.is_array()) co_return std::vector<ApplicationRoutingRule>{};
  std::vector<ApplicationRoutingRule> rules;
  for (const Json& element : list) {
    try {
      rules.push_back(ApplicationRoutingRule::fromJson(element));
    } catch (const std::runtime_error&) {
      // A bad element is skipped; the rest of the list still applies.
    }
  }
  co_return normalize(rules);
}

QCoro::Task<void> PreferencesApplicationRoutingRuleStore::save(
    std::vector<ApplicationRoutingRule> rules) {
  const auto normalized = normalize(rules);
  Json list = Json::array();
  for (const auto& rule : normalized) list.push_back(rule.toJson());
  co_await _preferences->open();
  try {
    co_await _preferences->set(std::string(kKey), Json(list.dump()));
  } catch (const StoreError&) {
    throw std::runtime_error("application routing preference write was rejected");
  }
}

}  // namespace halvyn
