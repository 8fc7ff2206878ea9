#pragma once

#include <QCoro/QCoroTask>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/async/clock.h"
#include "base/store/preferences_store.h"
#include "models/routing_rules.h"

namespace halvyn {

// A typed domain that cannot become a routing rule.
class RoutingDomainError : public std::invalid_argument {
 public:
  RoutingDomainError() : std::invalid_argument("invalid routing domain") {}
};

// A guest's domain rules, which never reach the backend: kept in the preferences and changed
// locally. The changes are pure: each gives a new snapshot with the revision one higher and
// stores nothing; the shell saves the result.
class GuestRoutingRulesStore {
 public:
  static constexpr const char* kKey = "halvyn.guest.routing-rules.v1";

  GuestRoutingRulesStore(PreferencesStore* preferences, const Clock* clock)
      : _preferences(preferences), _clock(clock) {}

  // The stored snapshot; the empty snapshot when there is none or it does not read. Never fails.
  QCoro::Task<AccountRoutingSnapshot> load();
  // Writes the snapshot when `isCurrent` holds once the store is ready.
  QCoro::Task<void> save(AccountRoutingSnapshot snapshot, std::function<bool()> isCurrent);

  // The host of a typed domain or web address as a rule would store it. Throws
  // RoutingDomainError for anything that is not a public host name: blanks, other schemes, user
  // information, a single label, malformed labels, IP literals, local and system names.
  static RoutingDomainPreview preview(std::string_view input);

  // Adds a rule for the typed domain at the end of the list, or moves the domain's existing rule
  // there with the new action (keeping its id and creation time).
  AccountRoutingSnapshot upsertRule(const AccountRoutingSnapshot& snapshot, std::string_view input,
                                    RoutingAction action) const;
  AccountRoutingSnapshot deleteRule(const AccountRoutingSnapshot& snapshot,
                                    const AccountDomainRule& rule) const;
  // Gives the rule (by id) a new action.
  AccountRoutingSnapshot moveRule(const AccountRoutingSnapshot& snapshot,
                                  const AccountDomainRule& rule, RoutingAction action) const;
  AccountRoutingSnapshot setDefaultAction(const AccountRoutingSnapshot& snapshot,
                                          RoutingAction action) const;

 private:
  RoutingTime now() const;

  PreferencesStore* _preferences;
  const Clock* _clock;
};

}  // namespace halvyn
