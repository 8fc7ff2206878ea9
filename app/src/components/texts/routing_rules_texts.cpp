/*
 * Supplies the routing views with a text key for the rules' status, the application picker's lists
 * and a bounded cache of program icons. The list functions return new vectors and leave their
 * input as it was. The cache keeps a map for lookup and a list for age, which must change
 * together.
 */
#include "components/texts/routing_rules_texts.h"

#include "models/json_readers.h"
#include "models/routing_rules.h"

namespace halvyn {

std::string routingStatusKey(std::string_view status) {
  if (status == "syncing") return "Syncing rules";
  if (status == "synced") return "Rules synced";
  if (status == "local") return "Using local rules";
  if (status == "offline-cache") return "Using offline rules";
  if (status == "stale-cache") return "Using cached rules";
  if (status == "saved-local-apply-failed") return "Saved online; local apply failed";
  // An empty or unlisted status ends here too.
  return "Rules not loaded";
}

std::vector<WindowsApplicationInfo> filterApplications(
    const std::vector<WindowsApplicationInfo>& applications, std::string_view search) {
  const std::string query = lowerText(trimText(search));
  if (query.empty()) return applications;
  std::vector<WindowsApplicationInfo> shown;
  for (const auto& app : applications) {
    if (lowerText(app.displayName).find(query) != std::string::npos ||
        lowerText(app.processName).find(query) != std::string::npos ||
        lowerText(app.executablePath).find(query) != std::string::npos) {
      shown.push_back(app);
    }
  }
  return shown;
}

std::vector<WindowsApplicationInfo> applicationsWithPicked(
    const std::vector<WindowsApplicationInfo>& applications, const WindowsApplicationInfo& picked) {
  // The process name decides, not the path: picking "App.exe" drops a listed "app.exe" from
  // another folder.
  const std::string identity = lowerText(trimText(picked.processName));
  std::vector<WindowsApplicationInfo> list{picked};
  for (const auto& app : applications) {
    if (lowerText(trimText(app.processName)) != identity) list.push_back(app);
  }
  return list;
}

std::string applicationIconCacheKey(std::string_view executablePath) {
  return lowerText(normalizeApplicationPath(executablePath));
}

Shared<ApplicationIconCache::Icon> ApplicationIconCache::icon(const std::string& executablePath) {
  const std::string key = applicationIconCacheKey(executablePath);
  if (auto found = _entries.find(key); found != _entries.end()) return found->second;
  if (_entries.size() >= kMaxEntries) {
    // The front of the list is the oldest key. Dropping it from both containers keeps them equally
    // long, so the list is not empty when the map is full.
    _entries.erase(_order.front());
    _order.pop_front();
  }
  // The entry is stored before the loader is called, so a request for the same program during the
  // load finds it and starts no second load.
  Shared<Icon> result;
  _entries.emplace(key, result);
  _order.push_back(key);
  // The view's own path is asked for, not the key.
  completeShared(_loader(executablePath), result);
  return result;
}

bool ApplicationIconCache::contains(const std::string& executablePath) const {
  return _entries.count(applicationIconCacheKey(executablePath)) > 0;
}

}  // namespace halvyn
