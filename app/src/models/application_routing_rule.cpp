/*
 * Reads, checks, orders and stores per-application routing rules. Loading turns the stored list
 * into rules through `fromJson`, which cleans the path and fills missing names from it, and then
 * runs `normalize`; saving runs `normalize` before writing. Rules are told apart by process name
 * alone, and `ExecutableNaming` decides which separators and names are acceptable.
 */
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
  // A null counts as absent and lets the second key answer, but an empty string under the first
  // key is taken as it is.
  if (it == object.end() || it->is_null()) it = object.find(fallbackKey);
  if (it == object.end() || it->is_null()) return {};
  return jsonTextForm(*it);
}

}  // namespace

// The path plays no part, so two programs in different folders with the same process name share
// one rule.
std::string ApplicationRoutingRule::identity() const { return lowerText(trimText(processName)); }

ApplicationRoutingRule ApplicationRoutingRule::fromJson(const Json& value,
                                                        ExecutableNaming naming) {
  if (!value.is_object()) throw std::runtime_error("invalid application routing rule");
  ApplicationRoutingRule rule;
  // The order matters: the process name may come from the path, and the display name from the
  // process name. With Windows naming, "C:/Apps/Foo.exe" alone gives the path "C:\Apps\Foo.exe",
  // the process "Foo.exe" and the display name "Foo".
  rule.executablePath =
      normalizeApplicationPath(textOf(value, "executablePath", "executable_path"), naming);
  rule.processName = trimText(textOf(value, "processName", "process_name"));
  if (rule.processName.empty()) {
    rule.processName = processNameFromPath(rule.executablePath, naming);
  }
  if (rule.executablePath.empty() || !isValidProcessName(rule.processName, naming)) {
    throw std::runtime_error("invalid application routing rule");
  }
  rule.displayName = trimText(textOf(value, "displayName", "display_name"));
  if (rule.displayName.empty()) rule.displayName = applicationNameFromProcessName(rule.processName);
  auto action = value.find("action");
  // A missing action is passed on as null, leaving the choice to `parseRoutingAction`.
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

// Nothing is validated here; a rule with an unacceptable process name is dropped later by
// `normalize`.
ApplicationRoutingRule ApplicationRoutingRule::fromApplicationFields(
    std::string_view displayName, std::string_view executablePath, std::string_view processName,
    RoutingAction action, ExecutableNaming naming) {
  return ApplicationRoutingRule{std::string(displayName),
                                normalizeApplicationPath(executablePath, naming),
                                trimText(processName), action};
}

bool isValidProcessName(std::string_view name, ExecutableNaming naming) {
  const std::string text = lowerText(trimText(name));
  if (text.empty() || text.find_first_of(",\n\r") != std::string::npos) return false;
  if (naming == ExecutableNaming::windows) {
    if (!text.ends_with(".exe")) return false;
  } else if (text.find_first_of("/\\") != std::string::npos || text == "." || text == "..") {
    return false;
  }
  // Our own programs, as either platform names them.
  for (std::string_view own : {"halvyn", "halvyncore", "halvynservice"}) {
    // Both forms are refused under either naming, ignoring case, so "HalvynCore.exe" cannot be the
    // target of a rule. Only whole names match: "halvyn2" is accepted.
    if (text == own || text == std::string(own) + ".exe") return false;
  }
  return true;
}

std::string processNameFromPath(std::string_view path, ExecutableNaming naming) {
  const std::string normalized = normalizeApplicationPath(path, naming);
  if (normalized.empty()) return {};
  // Without a separator the whole path is the name; a path ending in one gives an empty name,
  // which `isValidProcessName` refuses.
  const std::size_t slash = normalized.rfind(naming == ExecutableNaming::windows ? '\\' : '/');
  return trimText(slash == std::string::npos ? normalized : normalized.substr(slash + 1));
}

std::string normalizeApplicationPath(std::string_view path, ExecutableNaming naming) {
  std::string text = trimText(path);
  if (naming == ExecutableNaming::windows) std::replace(text.begin(), text.end(), '/', '\\');
  return text;
}

std::string applicationNameFromProcessName(std::string_view processName) {
  const std::string name = trimText(processName);
  // The suffix is tested in lower case but cut from the original, so "Foo.EXE" becomes "Foo" with
  // its capital kept.
  if (lowerText(name).ends_with(".exe")) return name.substr(0, name.size() - 4);
  return name;
}

std::vector<ApplicationRoutingRule> PreferencesApplicationRoutingRuleStore::normalize(
    const std::vector<ApplicationRoutingRule>& rules, ExecutableNaming naming) {
  std::map<std::string, ApplicationRoutingRule> byIdentity;
  for (const auto& rule : rules) {
    // The cap counts distinct identities that were accepted, not input entries. Once it is reached
    // reading stops, so later duplicates no longer replace earlier rules.
    if (byIdentity.size() >= kMaxRules) break;
    if (!isValidProcessName(rule.processName, naming)) continue;
    // Among rules with the same identity the last one wins.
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
    // The pointers refer to map entries, so `byIdentity` must not change until the result has been
    // copied out.
    keyed.push_back({lowerText(rule.displayName), identity, &rule});
  }
  std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.name != b.name) return utf16Less(a.name, b.name);
    // Identities are unique here, so this tie-break gives rules with equal display names a fixed
    // order although std::sort is not stable.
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
  // `save` writes the list as JSON text inside a string, but a list stored directly as an array is
  // read too. Text that does not parse becomes null and ends as an empty list.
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
      rules.push_back(ApplicationRoutingRule::fromJson(element, _naming));
    } catch (const std::runtime_error&) {
      // A bad element is skipped; the rest of the list still applies.
    }
  }
  co_return normalize(rules, _naming);
}

// The rules are taken by value so that the coroutine owns them across its suspensions, whatever
// the caller does with its own list.
QCoro::Task<void> PreferencesApplicationRoutingRuleStore::save(
    std::vector<ApplicationRoutingRule> rules) {
  const auto normalized = normalize(rules, _naming);
  Json list = Json::array();
  for (const auto& rule : normalized) list.push_back(rule.toJson());
  co_await _preferences->open();
  // Only a StoreError from the write is translated; a failure of `open` reaches the caller
  // unchanged.
  try {
    co_await _preferences->set(std::string(kKey), Json(list.dump()));
  } catch (const StoreError&) {
    throw std::runtime_error("application routing preference write was rejected");
  }
}

}  // namespace halvyn
