#pragma once

#include <QCoro/QCoroTask>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/store/preferences_store.h"
#include "models/routing_rules.h"

namespace halvyn {

// The last routing snapshot the backend gave each signed-in account, one preference per
// normalised e-mail, and in memory the snapshot of the account in use (the active snapshot).
class RoutingRulesCache {
 public:
  static constexpr const char* kKeyPrefix = "halvyn.routing-rules.";

  explicit RoutingRulesCache(PreferencesStore* preferences) : _preferences(preferences) {}

  // Trimmed and lower-cased.
  static std::string normalizeEmail(std::string_view email);
  static std::string keyForEmail(std::string_view email);

  // The account's cached snapshot, which becomes the active one; nothing for a blank e-mail or a
  // missing or unreadable value (the active snapshot then stays as it was).
  QCoro::Task<std::optional<AccountRoutingSnapshot>> load(std::string email);
  // Stores the snapshot while `isCurrent` holds, and makes it active when it still holds after the
  // write. A failing write passes its failure on.
  QCoro::Task<void> save(std::string email, AccountRoutingSnapshot snapshot,
                         std::function<bool()> isCurrent);
  void clearActive() { _active.reset(); }

  const std::optional<AccountRoutingSnapshot>& active() const { return _active; }

 private:
  PreferencesStore* _preferences;
  std::optional<AccountRoutingSnapshot> _active;
};

// The JSON text a snapshot is stored as.
std::string routingSnapshotText(const AccountRoutingSnapshot& snapshot);
// The snapshot in a stored value (JSON text, or the JSON itself); nothing when it does not read.
std::optional<AccountRoutingSnapshot> routingSnapshotFromStored(const Json& stored);

}  // namespace halvyn
