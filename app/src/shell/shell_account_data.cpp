// Account data: wallet, invitations and devices of the signed-in user, the shop's plans, the
// homepage announcement, and the refreshes of the account page's cards.
#include "l10n/runtime_error_text.h"
#include "services/local_stores/homepage_announcement_dismissal_store.h"
#include "shell/desktop_shell.h"

namespace halvyn {

namespace {

// Ends with the first failure remembered, if any.
void rethrowFirst(const std::exception_ptr& first) {
  // A null pointer means that nothing failed and the call returns normally. The test is required,
  // since rethrowing a null exception_ptr is undefined behaviour.
  if (first) std::rethrow_exception(first);
}

}  // namespace

// Loads wallet, invitations and devices one after another, each in its own try block, so one
// failure does not keep the others from loading. If the wallet loads but invitations and devices
// both fail, two errors are logged and, with throwOnError, the invitation error is the one thrown
// at the end.
QCoro::Task<void> DesktopShell::_loadAccountData(std::optional<std::string> accessToken,
                                                 bool throwOnError) {
  // The token passed in only decides between signed in and signed out; the requests below get
  // theirs from _withFreshAuth. Without one, the three values are cleared in a single update, so
  // nothing of the previous user stays on screen.
  if (!accessToken || accessToken->empty()) {
    _update([](DesktopShellState& s) {
      s._wallet.reset();
      s._invite.reset();
      s._deviceSessions.reset();
    });
    co_return;
  }
  QPointer<DesktopShell> self(this);
  auto api = _config.api;
  if (!api) co_return;
  // Taken before the first suspension, so a change of session during the validation or a request
  // shows up as a different generation.
  const std::int64_t generation = _state._authGeneration;
  auto validating = _validateCurrentSession();
  co_await std::move(validating);
  // The pointer must be tested first, because _ownsAuthGeneration is a call on the shell itself.
  // This check follows each await here that is followed by more work on the shell.
  auto owned = [&] { return self && _ownsAuthGeneration(generation); };
  if (!owned()) co_return;

  std::exception_ptr first;
  // Each request keeps the value held before when it fails; a lost session ends everything.
  try {
    // The lambda takes the token as an argument instead of capturing accessToken, so the wrapper
    // can supply a renewed one.
    auto fetching = _withFreshAuth<WalletInfo>(
        [api](std::string token) { return api->fetchWallet(std::move(token)); });
    WalletInfo wallet = co_await std::move(fetching);
    if (!owned()) co_return;
    // The same wallet changes nothing on screen.
    if (wallet != _state._wallet) {
      _update([&wallet](DesktopShellState& s) { s._wallet = std::move(wallet); });
    }
  } catch (...) {
    // Ownership comes before the log entry: the shell may have been destroyed during the request,
    // and after a change of session the error no longer concerns the current user.
    if (!owned()) co_return;
    _addLog("Error", "Load wallet failed: " + formatRuntimeError(std::current_exception()));
    first = std::current_exception();
  }
  if (!owned()) co_return;
  try {
    auto fetching = _withFreshAuth<InviteInfo>(
        [api](std::string token) { return api->fetchInvite(std::move(token)); });
    InviteInfo invite = co_await std::move(fetching);
    if (!owned()) co_return;
    _update([&invite](DesktopShellState& s) { s._invite = std::move(invite); });
  } catch (...) {
    if (!owned()) co_return;
    _addLog("Error", "Load invite failed: " + formatRuntimeError(std::current_exception()));
    // Keeps an earlier wallet failure in preference to this one.
    if (!first) first = std::current_exception();
  }
  if (!owned()) co_return;
  try {
    auto fetching = _withFreshAuth<DeviceSessionsInfo>(
        [api](std::string token) { return api->fetchDeviceSessions(std::move(token)); });
    DeviceSessionsInfo devices = co_await std::move(fetching);
    if (!owned()) co_return;
    _update([&devices](DesktopShellState& s) { s._deviceSessions = std::move(devices); });
  } catch (...) {
    if (!owned()) co_return;
    _addLog("Error",
            "Load device sessions failed: " + formatRuntimeError(std::current_exception()));
    if (!first) first = std::current_exception();
  }
  // Throwing here also skips the payment session below. Without throwOnError that step runs even
  // when some of the requests failed.
  if (throwOnError) rethrowFirst(first);
  if (!owned()) co_return;
  auto restoring = _ensurePaymentSession();
  co_await std::move(restoring);
}

// Plans and payment methods are fetched without a user token, so no session check is needed, only
// whether the shell still exists. A plans failure fails the whole load; a payment methods failure
// is only logged.
QCoro::Task<void> DesktopShell::_loadPlans(bool throwOnError) {
  QPointer<DesktopShell> self(this);
  auto api = _config.api;
  if (!api) {
    // Nothing to load from: the plans page stops waiting.
    _update([](DesktopShellState& s) { s._plansLoading = false; });
    co_return;
  }
  std::exception_ptr failure;
  std::vector<PlanInfo> plans;
  std::vector<PaymentMethodInfo> methods;
  try {
    auto fetching = api->fetchPlans();
    plans = co_await std::move(fetching);
    // The inner try keeps the fetched plans when only this request fails. The methods then stay an
    // empty list, which is stored as a value, whereas a plans failure resets the field altogether.
    try {
      auto fetchingMethods = api->fetchPaymentMethods();
      methods = co_await std::move(fetchingMethods);
    } catch (...) {
      if (self) {
        _addLog("Error",
                "Load payment methods failed: " + formatRuntimeError(std::current_exception()));
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // A failure is neither logged nor thrown on this path, even with throwOnError, since the page
  // that asked is gone.
  if (!self || !mounted()) {
    // Not on screen any more: only the loading flag is written.
    if (self) _state._plansLoading = false;
    co_return;
  }
  if (!failure) {
    _update([&](DesktopShellState& s) {
      s._plans = std::move(plans);
      s._paymentMethods = std::move(methods);
      s._plansLoading = false;
    });
    co_return;
  }
  // Unlike the account data, old plans are not kept after a failure: the list is emptied in the
  // same update that ends the loading state.
  _update([](DesktopShellState& s) {
    s._plans.clear();
    s._paymentMethods.reset();
    s._plansLoading = false;
  });
  _addLog("Error", "Load plans failed: " + formatRuntimeError(failure));
  // Thrown only after the state is updated, so a caller that handles the error finds the loading
  // flag already cleared.
  if (throwOnError) std::rethrow_exception(failure);
}

QCoro::Task<void> DesktopShell::_loadHomepageAnnouncement() {
  // A call during a load is dropped, not joined.
  if (_state._announcementLoading || !_config.api || !_config.preferences) co_return;
  QPointer<DesktopShell> self(this);
  // Set before the first await, so a second call during the load sees it and returns. There is no
  // early return between here and the reset at the end, which keeps the flag from sticking.
  _state._announcementLoading = true;
  // Created on first use by whichever of load and dismissal comes first, then shared by both. The
  // store is given a raw pointer to the preferences, so each coroutine also holds its own copy of
  // the owning pointer while it uses the store.
  if (!_state._announcementDismissals) {
    _state._announcementDismissals =
        std::make_shared<HomepageAnnouncementDismissalStore>(_config.preferences.get());
  }
  auto api = _config.api;
  auto dismissals = _state._announcementDismissals;
  auto preferences = _config.preferences;
  try {
    auto fetching = api->fetchPortalContent();
    PortalContent content = co_await std::move(fetching);
    // The preferences are opened before the dismissal store, which is built on them, is asked what
    // is still visible.
    co_await preferences->open();
    auto reading = dismissals->visibleAnnouncement(content.announcement);
    std::string visible = co_await std::move(reading);
    if (self) {
      _state._lastAnnouncementError.clear();
      // An unchanged text causes no update. An empty result differs from a shown text and so
      // clears it.
      if (mounted() && visible != _state._homepageAnnouncement) {
        _update([&visible](DesktopShellState& s) { s._homepageAnnouncement = std::move(visible); });
      }
    }
  } catch (...) {
    // The same failure again is logged once, until a load succeeds.
    const std::string text = formatRuntimeError(std::current_exception());
    if (self && mounted() && text != _state._lastAnnouncementError) {
      _state._lastAnnouncementError = text;
      _addLog("Warning", "Homepage announcement load failed: " + text);
    }
  }
  // Reached after success and failure alike, because the handler above swallows the exception.
  if (self) _state._announcementLoading = false;
}

QCoro::Task<void> DesktopShell::_dismissHomepageAnnouncement() {
  // A copy, because a load may replace the text while the dismissal is being written. If A is
  // dismissed and B arrives meanwhile, the write is for A and the comparison at the end leaves B
  // on screen.
  const std::string shown = _state._homepageAnnouncement;
  if (shown.empty() || !_config.preferences) co_return;
  QPointer<DesktopShell> self(this);
  if (!_state._announcementDismissals) {
    _state._announcementDismissals =
        std::make_shared<HomepageAnnouncementDismissalStore>(_config.preferences.get());
  }
  auto dismissals = _state._announcementDismissals;
  auto preferences = _config.preferences;
  try {
    co_await preferences->open();
    auto dismissing = dismissals->dismiss(shown);
    co_await std::move(dismissing);
  } catch (...) {
    if (self && mounted()) {
      _addLog("Warning", "Homepage announcement dismissal failed: " +
                             formatRuntimeError(std::current_exception()));
    }
    // After a failed write the announcement stays visible, so the user can dismiss it again.
    co_return;
  }
  if (!self || !mounted() || _state._homepageAnnouncement != shown) co_return;
  _update([](DesktopShellState& s) { s._homepageAnnouncement.clear(); });
}

// One card's refresh: fetch with a fresh token, store while the session owner holds, and
// report a failure with a log entry and the "Refresh failed" toast.
template <typename T>
QCoro::Task<void> DesktopShell::_refreshCard(std::function<QCoro::Task<T>(std::string)> fetch,
                                             std::function<void(DesktopShellState&, T)> store,
                                             std::string failurePrefix) {
  // Guests are turned away here, since _ownsAuthGeneration alone would also accept a guest
  // authorisation.
  if (!_state._authState.signedIn) co_return;
  QPointer<DesktopShell> self(this);
  const std::int64_t generation = _state._authGeneration;
  try {
    auto fetching = _withFreshAuth<T>(std::move(fetch));
    T value = co_await std::move(fetching);
    // An answer that arrives after a change of session is dropped silently: it belongs to the
    // previous user and must not reach the new one's state.
    if (!self || !_ownsAuthGeneration(generation)) co_return;
    _update([&](DesktopShellState& s) { store(s, std::move(value)); });
  } catch (...) {
    if (!self || !_ownsAuthGeneration(generation)) co_return;
    _addLog("Error", failurePrefix + formatRuntimeError(std::current_exception()));
    // The failure ends here and is not rethrown, so a page awaiting the refresh sees a normal
    // completion and learns of the error only from the toast.
    _showStateToast("Refresh failed", "error");
  }
}

QCoro::Task<void> DesktopShell::_refreshSharingCard() {
  auto api = _config.api;
  if (!api) co_return;
  auto refreshing = _refreshCard<std::vector<SubscriptionLinkInfo>>(
      [api](std::string token) { return api->fetchSubscriptionLinks(std::move(token)); },
      [](DesktopShellState& s, std::vector<SubscriptionLinkInfo> links) {
        s._subscriptionLinks = std::move(links);
      },
      "Refresh share links failed: ");
  co_await std::move(refreshing);
}

// Fills the same field as the devices step of _loadAccountData; whichever answer arrives last is
// the one shown.
QCoro::Task<void> DesktopShell::_refreshDeviceSessionsCard() {
  auto api = _config.api;
  if (!api) co_return;
  auto refreshing = _refreshCard<DeviceSessionsInfo>(
      [api](std::string token) { return api->fetchDeviceSessions(std::move(token)); },
      [](DesktopShellState& s, DeviceSessionsInfo devices) {
        s._deviceSessions = std::move(devices);
      },
      "Refresh device sessions failed: ");
  co_await std::move(refreshing);
}

QCoro::Task<void> DesktopShell::_refreshInviteCard() {
  auto api = _config.api;
  if (!api) co_return;
  auto refreshing = _refreshCard<InviteInfo>(
      [api](std::string token) { return api->fetchInvite(std::move(token)); },
      [](DesktopShellState& s, InviteInfo invite) { s._invite = std::move(invite); },
      "Refresh invite failed: ");
  co_await std::move(refreshing);
}

}  // namespace halvyn
