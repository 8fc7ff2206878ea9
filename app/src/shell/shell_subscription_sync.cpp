// Keeping the signed-in user's subscription current: the periodic synchronisation and the
// reminder shortly before the plan ends.
#include "components/texts/plan_texts.h"
#include "components/texts/subscription_texts.h"
#include "models/json_readers.h"
#include "shell/desktop_shell.h"

namespace halvyn {

namespace {

constexpr const char* kExpiryReminderKey = "halvyn.expiry-reminder";

// The node list depends on these: a change of any of them (or a block lifted) owes a reload.
bool nodeListNeedsReload(const std::optional<UserInfo>& previous, const UserInfo& next,
                         bool listEmpty) {
  if (!previous || listEmpty) return true;
  if (previous->subscription.isBlocked()) return true;
  return previous->planId != next.planId || previous->planLevel != next.planLevel ||
         previous->allowImportOwnNodes != next.allowImportOwnNodes ||
         previous->allowCreatePrivateNodes != next.allowCreatePrivateNodes;
}

}  // namespace

QCoro::Task<void> DesktopShell::_synchronizeSubscription() {
  if (!mounted() || !_state._authState.signedIn) co_return;
  const std::int64_t generation = _state._authGeneration;
  if (_state._subscriptionSyncGeneration == generation && _state._subscriptionSyncInFlight) {
    Shared<void> joined = *_state._subscriptionSyncInFlight;
    co_await joined;
    co_return;
  }
  Shared<void> flight;
  _state._subscriptionSyncGeneration = generation;
  _state._subscriptionSyncInFlight = flight;
  _run(_driveSubscriptionSync(flight, generation), "subscription sync body");
  co_await flight;
}

QCoro::Task<void> DesktopShell::_driveSubscriptionSync(Shared<void> flight,
                                                       std::int64_t generation) {
  QPointer<DesktopShell> self(this);
  try {
    auto body = _subscriptionSyncBody(generation);
    co_await std::move(body);
  } catch (...) {
    // A synchronisation fails silently; the next tick tries again.
  }
  flight.setValue();
  // An older generation's body may end beside a newer one: it clears only its own mark.
  if (self && _state._subscriptionSyncInFlight &&
      _state._subscriptionSyncInFlight->sameAs(flight)) {
    _state._subscriptionSyncInFlight.reset();
  }
}

QCoro::Task<void> DesktopShell::_subscriptionSyncBody(std::int64_t generation) {
  QPointer<DesktopShell> self(this);
  const std::optional<UserInfo> previous = _state._authState.user;
  UserInfo refreshed;
  try {
    auto refreshing = _refreshCurrentUser();
    refreshed = co_await std::move(refreshing);
  } catch (...) {
    co_return;
  }
  if (!self || !_ownsAuthGeneration(generation)) co_return;
  if (nodeListNeedsReload(previous, refreshed, _state._nodes.empty())) {
    _state._pendingNodeReloadGeneration = generation;
  }
  // A reload owed while another load ran is done by the next synchronisation of the generation.
  if (_state._nodesLoading || _state._pendingNodeReloadGeneration != generation) co_return;
  NodeLoadOptions options;
  options.throwOnError = true;
  try {
    auto loading = _loadNodes(options);
    co_await std::move(loading);
  } catch (...) {
    co_return;
  }
  if (self && _ownsAuthGeneration(generation)) _state._pendingNodeReloadGeneration.reset();
}

QCoro::Task<void> DesktopShell::_maybeShowExpiryReminder(UserInfo user) {
  if (!mounted() || !_config.timers) co_return;
  const std::int64_t nowMs = _config.timers->nowMs();
  if (!packageExpiresSoon(&user, nowMs) || packageHasExpired(&user, nowMs)) co_return;
  std::string expiry = trimText(user.subscription.endAt);
  if (expiry.empty()) expiry = trimText(user.expiredAt);
  if (expiry.empty()) co_return;
  const SubscriptionAccessState alert = user.subscriptionAlertState();
  const std::string key = std::string(kExpiryReminderKey) + ":" + user.id + ":" + expiry + ":" +
                          alert.queuedPlanName + ":" + alert.queuedPlanStartAt;
  QPointer<DesktopShell> self(this);
  std::shared_ptr<PreferencesStore> preferences = _config.preferences;
  if (!preferences) co_return;
  try {
    co_await preferences->open();
    const std::optional<Json> mark = preferences->get(key);
    if (mark && mark->is_boolean() && mark->get<bool>()) co_return;
    if (!self || !mounted() || !_state._authState.signedIn) co_return;
    // The mark goes first: a reminder whose toast never showed is not repeated.
    co_await preferences->set(key, true);
  } catch (...) {
    co_return;
  }
  if (!self || !mounted() || !_state._authState.signedIn || !_config.ui) co_return;
  const std::string& language = _config.languageCode;
  std::string message = t(language, "Expires soon") + " · " +
                        packageExpiryValue(language, &user, _config.timers->nowMs());
  if (!trimText(alert.queuedPlanName).empty()) {
    message += " " + queuedSubscriptionNotice(language, alert, false);
  }
  _config.ui->showActionToast(message, key, "warning",
                              {subscriptionActionLabel(language, alert), [self] {
                                 if (self && self->mounted()) self->_showPage(MonoPageId::package);
                               }});
}

}  // namespace halvyn
