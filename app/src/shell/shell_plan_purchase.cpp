// Buying a plan: the payment session of the signed-in user, the road from a plan card through
// the pending-order question and the checkout to the payment page, and the plan refresh.
#include "l10n/runtime_error_text.h"
#include "services/payment/plan_payment_session.h"
#include "shell/desktop_shell.h"

namespace halvyn {

namespace {

// Every request of the session runs with a fresh token of the shell's sign-in.
QCoro::Task<void> authorisedPaymentCall(QPointer<DesktopShell> self,
                                        std::function<QCoro::Task<void>(std::string)> operation) {
  // A shell that is gone fails the call by exception; a plain return would look to the session as
  // if the operation had run.
  if (!self) throw PaymentSessionError("Payment session changed");
  auto call = self->_withFreshAuth<void>(std::move(operation));
  co_await std::move(call);
}

QCoro::Task<PlanCheckoutQuote> quoteThroughShell(QPointer<DesktopShell> self, std::string planId,
                                                 std::int64_t months) {
  if (!self || !self->config().api) throw std::runtime_error("authentication session changed");
  // The request keeps its own share of the client, so the client stays alive until the answer
  // arrives even if the shell goes first.
  std::shared_ptr<HALVYNApiClient> api = self->config().api;
  auto quoting = self->_withFreshAuth<PlanCheckoutQuote>([api, planId, months](std::string token) {
    return api->quotePlan(std::move(token), planId, months);
  });
  PlanCheckoutQuote quote = co_await std::move(quoting);
  co_return quote;
}

// Asked again after waits, because _closePaymentSession may dispose of the session while a dialog
// or a request is still open.
bool paymentSessionUsable(const std::shared_ptr<PlanPaymentSession>& session) {
  return session && !session->disposed() && session->active();
}

}  // namespace

// Hands back the usable session of the signed-in user or builds and restores a new one. The result
// is null when nobody is signed in, when a needed service is not configured, or when the session
// stopped being active during the restore, so callers must test it.
QCoro::Task<std::shared_ptr<PlanPaymentSession>> DesktopShell::_ensurePaymentSession() {
  const auto& user = _state._authState.user;
  if (!_state._authState.signedIn || !user) co_return std::shared_ptr<PlanPaymentSession>();
  if (paymentSessionUsable(_state._paymentSession)) {
    std::shared_ptr<PlanPaymentSession> current = _state._paymentSession;
    co_return current;
  }
  // A session that is present but no longer usable is disposed of before its replacement is built.
  _closePaymentSession();
  if (!_config.api || !_config.preferences || !_config.timers || !_config.links)
    co_return std::shared_ptr<PlanPaymentSession>();
  QPointer<DesktopShell> self(this);
  const std::int64_t generation = _state._authGeneration;
  // Copied because `user` refers into the state, while the callbacks below compare against this id
  // long after the call. Together with the generation it ties the session to one sign-in.
  const std::string userId = user->id;

  PlanPaymentSession::Options options;
  options.api = _config.api;
  options.call = [self](std::function<QCoro::Task<void>(std::string)> operation) {
    return authorisedPaymentCall(self, std::move(operation));
  };
  options.isCurrent = [self, generation, userId] {
    if (!self || !self->mounted()) return false;
    const DesktopShellState& s = self->state();
    return s._authGeneration == generation && s._authState.signedIn && s._authState.user &&
           s._authState.user->id == userId;
  };
  // The handler takes the shell as a guarded pointer, so a payment that completes after the shell
  // is gone ends without touching it.
  options.onPaid = [self, generation] { return _refreshPlanAfterPayment(self, generation); };
  // The same user against the same backend finds an unfinished payment again after a restart.
  options.scope = _config.api->persistenceScope() + "|" + userId;
  options.preferences = _config.preferences.get();
  options.timers = _config.timers;
  options.links = _config.links.get();
  std::shared_ptr<PlanPaymentSession> session = PlanPaymentSession::create(std::move(options));
  // Stored before the restore is awaited, so that _closePaymentSession can reach and dispose of
  // the session while the restore is still running.
  _state._paymentSession = session;
  // The session holds this listener, so a strong pointer inside it would be a cycle that keeps the
  // session alive.
  std::weak_ptr<PlanPaymentSession> weak = session;
  session->addListener([self, weak] {
    const auto listened = weak.lock();
    if (!self || !self->mounted() || !paymentSessionUsable(listened)) return;
    // The change is empty because what moved lies in the session, not in the shell's state; the
    // update only announces it.
    self->_update([](DesktopShellState&) {});
  });
  auto restoring = session->restore();
  co_await std::move(restoring);
  if (!self || !session->active()) co_return std::shared_ptr<PlanPaymentSession>();
  co_return session;
}

// The state gives up the session before dispose() runs, so whatever dispose() sets off no longer
// finds it there. Without a session nothing happens.
void DesktopShell::_closePaymentSession() {
  std::shared_ptr<PlanPaymentSession> session = std::move(_state._paymentSession);
  _state._paymentSession.reset();
  if (session) session->dispose();
}

QCoro::Task<void> DesktopShell::_refreshPlanAfterPayment(QPointer<DesktopShell> self,
                                                         std::int64_t generation) {
  // A payment of an earlier sign-in must not start a refresh for the one that followed it.
  if (!self || !self->_ownsAuthGeneration(generation)) co_return;
  auto refreshing = self->_refreshPlan();
  co_await std::move(refreshing);
}

// Serves both ways into the checkout: without a quote for a freshly chosen plan, and with the
// backend's new quote after a refused one.
PlanCheckoutRequest DesktopShell::_checkoutRequest(PlanInfo plan,
                                                   std::optional<PlanCheckoutQuote> initial) {
  QPointer<DesktopShell> self(this);
  PlanCheckoutRequest request;
  request.languageCode = _config.languageCode;
  request.plan = std::move(plan);
  request.requestQuote = [self](PlanInfo chosen, std::int64_t months) {
    return quoteThroughShell(self, chosen.id, months);
  };
  request.paymentMethods = _state._paymentMethods;
  request.initialQuote = std::move(initial);
  return request;
}

// Leads from a plan card to the payment: sign-in, session, pending order, checkout, then
// _resumePayment. Each wait may outlast the shell, the calling view or the sign-in, so these are
// tested again before going on.
QCoro::Task<void> DesktopShell::_choosePlan(CallerContext context, PlanInfo plan) {
  if (!_requireLogin(context, "Please sign in to view package")) co_return;
  QPointer<DesktopShell> self(this);
  const std::int64_t generation = _state._authGeneration;
  auto ensuring = _ensurePaymentSession();
  std::shared_ptr<PlanPaymentSession> session = co_await std::move(ensuring);
  if (!self || !context || !_ownsAuthGeneration(generation) || !session) co_return;
  // Refreshed before record() is read, so the question about an unpaid order rests on the
  // session's refreshed state and not just on what was restored.
  auto refreshing = session->refresh();
  co_await std::move(refreshing);
  if (!self || !context || !paymentSessionUsable(session)) co_return;

  if (session->record()) {
    _showPage(MonoPageId::package);
    if (!_config.ui) co_return;
    auto asking = _config.ui->askPendingOrderChoice(_config.languageCode, session);
    const std::optional<PendingOrderChoice> choice = co_await std::move(asking);
    if (!self || !context || !paymentSessionUsable(session) || !choice) co_return;
    if (*choice == PendingOrderChoice::resume) {
      // Called without plan and quote, which makes the session go on with the order it has on
      // record.
      auto resuming = _resumePayment();
      co_await std::move(resuming);
      co_return;
    }
    // The dialog answers `replace` only after the cancel went through.
    if (session->record()) co_return;
  }

  if (!_config.ui) co_return;
  auto checkout = _config.ui->showPlanCheckout(_checkoutRequest(plan, std::nullopt));
  const std::optional<PlanCheckoutQuote> quote = co_await std::move(checkout);
  if (!quote || !self || !context || !_ownsAuthGeneration(generation)) co_return;
  auto paying = _resumePayment(std::move(plan), *quote);
  co_await std::move(paying);
}

// Gets a payment address from the session and shows the payment page. When there is only a new
// quote, the checkout opens on it and an accepted quote leads back into this method, until an
// address comes, the user cancels or no new quote is left.
QCoro::Task<void> DesktopShell::_resumePayment(std::optional<PlanInfo> plan,
                                               std::optional<PlanCheckoutQuote> quote) {
  QPointer<DesktopShell> self(this);
  auto ensuring = _ensurePaymentSession();
  std::shared_ptr<PlanPaymentSession> session = co_await std::move(ensuring);
  // One payment dialog at a time.
  if (!self || !session || !mounted() || _state._paymentDialogOpen) co_return;
  auto paying = session->pay(std::move(plan), std::move(quote));
  const std::optional<std::string> url = co_await std::move(paying);
  if (!self || !mounted() || !paymentSessionUsable(session) || !_config.ui) co_return;

  if (url) {
    _state._paymentDialogOpen = true;
    // The failure is held back until the flag is cleared; if it escaped at once, the flag would
    // stay set and later payments would return at the check above.
    std::exception_ptr failure;
    try {
      auto showing = _config.ui->showPlanPayment(_config.languageCode, session, *url);
      co_await std::move(showing);
    } catch (...) {
      failure = std::current_exception();
    }
    if (self) _state._paymentDialogOpen = false;
    if (failure) std::rethrow_exception(failure);
    co_return;
  }

  // The backend refused the quote as stale: the checkout opens again on the new one.
  const std::optional<PlanCheckoutQuote> requote = session->requote();
  if (!requote) co_return;
  std::optional<PlanInfo> requoted;
  // The new quote is matched to a plan by its id. If the plan is no longer listed, the payment
  // ends here without a message.
  for (const PlanInfo& listed : _state._plans) {
    if (listed.id == requote->planId) {
      requoted = listed;
      break;
    }
  }
  if (!requoted) co_return;
  auto checkout = _config.ui->showPlanCheckout(_checkoutRequest(*requoted, requote));
  const std::optional<PlanCheckoutQuote> accepted = co_await std::move(checkout);
  if (!self || !mounted() || !paymentSessionUsable(session) || !accepted) co_return;
  auto again = _resumePayment(std::move(requoted), *accepted);
  co_await std::move(again);
}

QCoro::Task<void> DesktopShell::_reloadAfterPlanChange(bool withLinks) {
  const std::optional<std::string> token = _state._authState.accessToken;
  NodeLoadOptions nodeOptions;
  nodeOptions.throwOnError = true;
  // Started together; each checks the generation itself.
  std::vector<QCoro::Task<void>> loads;
  loads.push_back(_loadPlans(true));
  loads.push_back(_loadAccountData(token, true));
  if (withLinks) loads.push_back(_loadSubscriptionLinks(token));
  loads.push_back(_loadNodes(nodeOptions));
  std::exception_ptr first;
  // Every load is awaited even after one failed, so none is still running on return. If plans and
  // nodes both fail, the plans' failure is the one thrown, as it comes first in the list.
  for (auto& load : loads) {
    try {
      co_await std::move(load);
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
}

// Signed in, it refreshes the subscription first, then the user, then everything that depends on
// them; signed out, it loads just the plans. A call during a running refresh returns at once
// without waiting for it.
QCoro::Task<void> DesktopShell::_refreshPlan() {
  if (!mounted() || _state._planRefreshing) co_return;
  QPointer<DesktopShell> self(this);
  const std::int64_t generation = _state._authGeneration;
  const bool signedIn = _state._authState.signedIn;
  // Numbers the runs so that a late one leaves the busy flag to its successor: run 4 ending after
  // run 5 began sees 5 and does not clear it.
  const std::int64_t run = ++_state._planRefreshRun;
  _update([](DesktopShellState& s) { s._planRefreshing = true; });
  // The generation counts only for a run that began signed in; a signed-out load of the plans
  // belongs to no account. `self` is tested first because the rest reads members.
  auto lost = [&] { return !self || !mounted() || (signedIn && !_ownsAuthGeneration(generation)); };

  std::exception_ptr failure;
  bool ended = false;
  try {
    if (signedIn) {
      std::shared_ptr<HALVYNApiClient> api = _config.api;
      auto asking = _withFreshAuth<void>(
          [api](std::string token) { return api->refreshSubscription(std::move(token)); });
      co_await std::move(asking);
      if (lost()) {
        ended = true;
      } else {
        auto refreshing = _refreshCurrentUser();
        co_await std::move(refreshing);
        if (lost()) {
          ended = true;
        } else {
          auto reloading = _reloadAfterPlanChange(true);
          co_await std::move(reloading);
        }
      }
    } else {
      auto loading = _loadPlans(true);
      co_await std::move(loading);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return;
  // A run that lost its sign-in ends silently, since its result or failure no longer concerns the
  // user on screen.
  if (!ended && !lost()) {
    if (failure) {
      _showRuntimeToast(_ownContext(), "Refresh failed", failure);
      _addLog("Error", "Plan refresh failed: " + formatRuntimeError(failure));
    } else {
      _showToast(_ownContext(), "Plans refreshed", "success");
      _addLog("Info", "Plans refreshed");
    }
  }
  // Outside the check above, so the flag is also cleared when the sign-in changed during the run.
  if (mounted() && _state._planRefreshRun == run) {
    _update([](DesktopShellState& s) { s._planRefreshing = false; });
  }
}

}  // namespace halvyn
