// Queued plans and redeem codes: activating a queued plan at once, hiding the queued-plan notice
// and redeeming a plan code.
#include "l10n/runtime_error_text.h"
#include "models/json_readers.h"
#include "models/messages_info.h"
#include "shell/desktop_shell.h"

namespace halvyn {

namespace {

// Activates a queued plan, redeems plan codes and records which queued-plan notices the user has
// hidden. Activation and redemption take the same path: guards, a note of the auth generation, a
// backend call through _withFreshAuth, then the user record and after it the reload of plan data.
// The generation is compared again after the waits, so a result that belongs to an earlier sign-in
// shows no toast. While either runs it leaves a number in the shared state, and it lifts its busy
// mark only if that number is still its own.
constexpr const char* kRedeemSuccess =
    "Redeem code successful~ Redeemed plan: {plan}. The new plan will automatically take effect "
    "after the existing plan is exhausted!";

}  // namespace

QCoro::Task<void> DesktopShell::_activateQueuedPlan(std::int64_t queueId, std::string planName) {
  // A refresh already running turns a second activation away, so a double click sends one request.
  // Queue ids of zero or less are dropped without a message.
  if (!mounted() || _state._planRefreshing || !_state._authState.signedIn || queueId <= 0) {
    co_return;
  }
  // The shell may be destroyed during a co_await. The pointer then turns null, so it is tested
  // after the waits before a member is touched.
  QPointer<DesktopShell> self(this);
  const std::int64_t generation = _state._authGeneration;
  // The flag alone cannot tell two runs apart. If this run is 4 and another raises the counter to
  // 5 during a wait, the comparison at the end fails and the flag is left to run 5.
  const std::int64_t run = ++_state._planRefreshRun;
  _update([](DesktopShellState& s) { s._planRefreshing = true; });
  std::exception_ptr failure;
  bool lost = false;
  try {
    std::shared_ptr<HALVYNApiClient> api = _config.api;
    auto activating = _withFreshAuth<void>([api, queueId](std::string token) {
      return api->activateQueuedSubscription(std::move(token), queueId);
    });
    co_await std::move(activating);
    // A changed sign-in is no failure: the remaining steps are skipped and the result is dropped
    // without a toast.
    lost = !self || !_ownsAuthGeneration(generation);
    if (!lost) {
      auto refreshing = _refreshCurrentUser();
      co_await std::move(refreshing);
      lost = !self || !_ownsAuthGeneration(generation);
    }
    if (!lost) {
      auto reloading = _reloadAfterPlanChange(true);
      co_await std::move(reloading);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return;
  if (!lost && _ownsAuthGeneration(generation) && _config.ui) {
    const std::string& language = _config.languageCode;
    // The catch above covers the activation, the user refresh and the reload alike, so a failure
    // here does not tell whether the backend switched the plan.
    if (failure) {
      _config.ui->showToast(t(language, "Could not activate the queued plan: {error}",
                              {{"error", formatRuntimeError(failure)}}),
                            "queued-plan-activation-failed", "error");
      _addLog("Error", "Queued plan activation failed: " + formatRuntimeError(failure));
      // The user record catches up with whatever the backend did.
      _run(_synchronizeSubscription(), "subscription sync");
    } else {
      _config.ui->showToast(t(language, "{plan} is now active.", {{"plan", planName}}),
                            "queued-plan-activated-" + std::to_string(queueId), "success");
      _addLog("Info", "Queued plan activated: " + planName);
    }
  }
  // This stands outside the sign-in check, so a sign-out during the activation does not leave the
  // shell marked as refreshing.
  if (mounted() && _state._planRefreshRun == run) {
    _update([](DesktopShellState& s) { s._planRefreshing = false; });
  }
}

// Dismissals are looked up by the identity derived from the current user. An empty identity gives
// false, so without one the notice does not count as hidden.
bool DesktopShell::_queuedNoticeDismissed() const {
  const std::string identity =
      QueuedSubscriptionNoticePreferences::identity(_state._authState.user);
  return !identity.empty() && _state._dismissedQueuedPlanNotices.count(identity) > 0;
}

QCoro::Task<void> DesktopShell::_dismissQueuedNotice() {
  const std::string identity =
      QueuedSubscriptionNoticePreferences::identity(_state._authState.user);
  if (identity.empty() || !_config.preferences) co_return;
  QPointer<DesktopShell> self(this);
  // A copy is extended and stored first; the state takes it after the write succeeded, so the two
  // do not drift apart when the write fails.
  std::set<std::string> dismissed = _state._dismissedQueuedPlanNotices;
  dismissed.insert(identity);
  Json list = Json::array();
  for (const std::string& member : dismissed) list.push_back(member);
  std::shared_ptr<PreferencesStore> preferences = _config.preferences;
  try {
    co_await preferences->open();
    co_await preferences->set(QueuedSubscriptionNoticePreferences::kDismissedKey, std::move(list));
  } catch (...) {
    // The notice stays shown.
    co_return;
  }
  if (!self || !mounted()) co_return;
  _update([&dismissed](DesktopShellState& s) { s._dismissedQueuedPlanNotices = dismissed; });
}

QCoro::Task<void> DesktopShell::_redeemPackageCode(CallerContext context, std::string code) {
  if (!_requireLogin(context, "Sign in before redeeming a plan")) co_return;
  const std::string trimmed = trimText(code);
  if (trimmed.empty()) {
    _showToast(context, "Enter a redeem code first", "warning");
    co_return;
  }
  // The mark blocks a second redeem within one sign-in. A mark left by auth generation 3 does not
  // hold up a redeem started under generation 4.
  if (_state._activeRedeemSequence &&
      _state._activeRedeemAuthGeneration == _state._authGeneration) {
    co_return;
  }
  QPointer<DesktopShell> self(this);
  const std::int64_t generation = _state._authGeneration;
  const std::int64_t sequence = _state._redeemSequence + 1;
  _update([sequence, generation](DesktopShellState& s) {
    s._redeemSequence = sequence;
    s._activeRedeemSequence = sequence;
    s._activeRedeemAuthGeneration = generation;
  });
  // Only the redeem that still holds the mark clears it.
  auto clearMark = [&] {
    if (!self || !mounted() || _state._activeRedeemSequence != sequence) return;
    _update([](DesktopShellState& s) {
      s._activeRedeemSequence.reset();
      s._activeRedeemAuthGeneration.reset();
    });
  };
  // Toasts need the caller's context as well. The reload further down tests just the shell and the
  // generation, so it goes ahead when the context is no longer valid.
  const auto owned = [&] { return self && context && _ownsAuthGeneration(generation); };

  std::string planName;
  std::exception_ptr failure;
  try {
    std::shared_ptr<HALVYNApiClient> api = _config.api;
    auto redeeming = _withFreshAuth<std::string>(
        [api, trimmed](std::string token) { return api->redeemCode(std::move(token), trimmed); });
    planName = co_await std::move(redeeming);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (owned() && _config.ui) {
      _config.ui->showToast(t(_config.languageCode, "Redeem failed: {error}",
                              {{"error", formatRuntimeError(failure)}}),
                            "redeem-failed", "error");
      _addLog("Error", "Redeem failed: " + formatRuntimeError(failure));
    }
    clearMark();
    co_return;
  }
  if (!self || !_ownsAuthGeneration(generation)) {
    clearMark();
    co_return;
  }
  // Kept apart from the redeem's own failure: by now the backend has accepted the code, and
  // reporting an error would invite the user to enter it again.
  std::exception_ptr reloadFailure;
  try {
    auto refreshing = _refreshCurrentUser();
    co_await std::move(refreshing);
    if (self && _ownsAuthGeneration(generation)) {
      auto reloading = _reloadAfterPlanChange(false);
      co_await std::move(reloading);
    }
  } catch (...) {
    reloadFailure = std::current_exception();
  }
  if (owned() && _config.ui) {
    const std::string message = t(_config.languageCode, kRedeemSuccess, {{"plan", planName}});
    // The redeem went through even when the reload after it failed. The code is never logged.
    if (reloadFailure) {
      _config.ui->showToast(message, message, "success");
      _addLog("Warning",
              "Redeem succeeded but refresh failed: " + formatRuntimeError(reloadFailure));
    } else {
      _config.ui->showToast(message, "redeem-success", "success");
      _addLog("Info", "Redeem successful");
    }
  }
  clearMark();
}

}  // namespace halvyn
