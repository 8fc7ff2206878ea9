// Changes of the website routing rules: an account's go to the backend with the revision last
// seen and come back as the whole new snapshot; a guest's are made on the device. All of them
// run one after another, each only for the owner it was asked for.
#include "l10n/runtime_error_text.h"
#include "models/json_readers.h"
#include "models/runtime_errors.h"
#include "shell/desktop_shell.h"

namespace halvyn {

namespace {

// An exception_ptr can only be read by throwing it again, so the text is fetched through a
// rethrow. The pointer must not be null, and the callers here ask only after a catch has filled
// it. Anything not derived from std::exception has no message to give and becomes "unknown error".
std::string ruleChangeFailure(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "unknown error";
  }
}

// Only a HALVYNApiError can count as a revision conflict. A network error, a closed client or any
// other exception answers false, so _performAccountRoutingMutation logs it without a retry.
bool isRuleRevisionConflict(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const HALVYNApiError& error) {
    return isRoutingRevisionConflict(error);
  } catch (...) {
    return false;
  }
}

bool isRuleRuntimeUnhealthy(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const RoutingRuntimeUnhealthyException&) {
    return true;
  } catch (...) {
    return false;
  }
}

// Any action other than proxy turns into proxy, so the result is always one of the two values.
RoutingAction oppositeRoutingAction(RoutingAction action) {
  return action == RoutingAction::proxy ? RoutingAction::direct : RoutingAction::proxy;
}

// Gives the queued lambdas a task of the same type to return when the shell is gone, so the step
// still completes normally.
QCoro::Task<void> noRoutingChange() { co_return; }

// The client and the token are taken by value, so they live in this coroutine's frame until the
// request ends. The lambda that calls it may be destroyed earlier, and its captures with it.
QCoro::Task<AccountRoutingSnapshot> fetchRulesAfterConflict(std::shared_ptr<HALVYNApiClient> api,
                                                            std::string accessToken) {
  co_return co_await api->fetchRoutingRules(std::move(accessToken));
}

// Takes its arguments by value for the same reason as fetchRulesAfterConflict: the typed text and
// the client have to outlast the lambda that starts the request.
QCoro::Task<RoutingDomainPreview> previewTypedDomain(std::shared_ptr<HALVYNApiClient> api,
                                                     std::string accessToken, std::string input) {
  co_return co_await api->previewRoutingDomain(std::move(accessToken), std::move(input));
}

// Whether a preview failed because the text is not a public domain: the device's own check, or
// the backend refusing the input itself (not the session, not a failure of its own).
bool isRefusedRoutingDomain(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const RoutingDomainError&) {
    return true;
  } catch (const HALVYNApiError& error) {
    // A 400 or 422 is blamed on the text unless the error counts as unauthorized. A 500, for
    // example, answers false, and the user is then told that the check failed, not that the domain
    // is wrong.
    return !error.isUnauthorized() && (error.statusCode() == 400 || error.statusCode() == 422);
  } catch (...) {
    return false;
  }
}

// An empty optional is the answer that lets the dialog close; a string would be shown as the
// reason it stays open.
QCoro::Task<std::optional<std::string>> acceptRoutingDomainInput() { co_return std::nullopt; }

QCoro::Task<AccountRoutingSnapshot> closedRoutingApi() {
  throw std::runtime_error("API client is closed");
  // Never reached, but the co_return makes this function a coroutine. The exception is therefore
  // kept in the task and appears at the co_await, like a failed request, instead of leaving the
  // call itself.
  co_return AccountRoutingSnapshot();
}

}  // namespace

// Each kind of session has one status that allows editing: "synced" for an account, "local" for a
// guest with an authorization. While the status is "syncing" or one of the cache states, editing
// is off.
bool DesktopShell::_routingEditingEnabled() const {
  if (_state._authState.signedIn) return _state._routingSyncStatus == "synced";
  return _state._guestAuthorization.has_value() && _state._routingSyncStatus == "local";
}

// Names the account key and routing generation a change belongs to, for comparison after every
// wait. No value means an account change may not start: nobody is signed in, the key is empty or
// the rules are not synced.
std::optional<std::pair<std::string, std::int64_t>> DesktopShell::_routingMutationOwnership()
    const {
  if (!_state._authState.signedIn || !_state._authState.user) return std::nullopt;
  const std::string key = _routingAccountKey();
  if (key.empty() || _state._routingSyncStatus != "synced") return std::nullopt;
  return std::pair(key, _state._routingGeneration);
}

// The guest counterpart, with the auth generation first and the routing generation second, the
// order _ownsGuestRouting expects. Both are integers, so swapping them would still compile.
std::optional<std::pair<std::int64_t, std::int64_t>> DesktopShell::_guestRoutingMutationOwnership()
    const {
  if (_state._authState.signedIn || !_state._guestAuthorization ||
      _state._routingSyncStatus != "local") {
    return std::nullopt;
  }
  return std::pair(_state._authGeneration, _state._routingGeneration);
}

// Tells whether a guest change that has been waiting may still touch the state. The sync status is
// not part of the test, so a change of status alone does not end ownership; a sign-in or a new
// generation does.
bool DesktopShell::_ownsGuestRouting(std::int64_t authGeneration,
                                     std::int64_t routingGeneration) const {
  return mounted() && authGeneration == _state._authGeneration &&
         routingGeneration == _state._routingGeneration && !_state._authState.signedIn &&
         _state._guestAuthorization.has_value();
}

// Created on first use and then kept in the state. The store receives a plain pointer to the
// preferences, so the object in _config has to outlive it.
GuestRoutingRulesStore& DesktopShell::_guestRoutingStore() {
  if (!_state._guestRoutingRulesStore) {
    _state._guestRoutingRulesStore =
        std::make_unique<GuestRoutingRulesStore>(_config.preferences.get(), _config.timers);
  }
  return *_state._guestRoutingRulesStore;
}

// Queues a change behind the last one. Two results are made per change: tail lets the next change
// start, and step brings the outcome to this caller. With A and then B queued, B waits for A's
// tail, while A's error reaches only whoever awaits A's step.
QCoro::Task<void> DesktopShell::_serializeRoutingMutation(
    std::function<QCoro::Task<void>()> change) {
  const Shared<void> previous = _state._routingMutationChain;
  Shared<void> tail;
  Shared<void> step;
  // The old chain is read and the new tail put in its place with no co_await between them, so two
  // callers cannot end up waiting for the same predecessor and run side by side.
  _state._routingMutationChain = tail;
  // The generations, the sign-in state and the account key are taken now, when the change is asked
  // for, not when its turn comes. This is what lets the step notice that the session changed while
  // it waited.
  _run(_runRoutingMutationStep(previous, tail, step, std::move(change), _state._authGeneration,
                               _state._routingGeneration, _state._authState.signedIn,
                               _routingAccountKey()),
       "routing rule change");
  co_await step;
}

QCoro::Task<void> DesktopShell::_runRoutingMutationStep(Shared<void> previous, Shared<void> tail,
                                                        Shared<void> step,
                                                        std::function<QCoro::Task<void>()> change,
                                                        std::int64_t authGeneration,
                                                        std::int64_t routingGeneration,
                                                        bool signedIn, std::string key) {
  // Becomes null if the shell is destroyed during a wait, so it has to be tested before any member
  // is read.
  QPointer<DesktopShell> self(this);
  try {
    co_await previous;
  } catch (...) {
    // An earlier change's failure is its caller's; the chain goes on.
  }
  std::exception_ptr failure;
  // A change queued for another session, account or routing generation does nothing.
  if (self && mounted() && _state._authGeneration == authGeneration &&
      _state._routingGeneration == routingGeneration && _state._authState.signedIn == signedIn &&
      (!signedIn || _isCurrentRoutingAccount(key))) {
    try {
      auto running = change();
      co_await std::move(running);
    } catch (...) {
      failure = std::current_exception();
    }
  }
  // Reached whether the change succeeded, failed or was skipped, because a tail left open would
  // block every later change. It never carries the error; a skipped change also completes step
  // normally, so its caller sees no failure.
  tail.setValue();
  if (failure) {
    step.setError(failure);
  } else {
    step.setValue();
  }
}

// Prepares the change in both forms, for a guest and for an account. Which one is used is decided
// by _mutateRoutingSerialized when its turn comes. The other changes below are built the same way.
QCoro::Task<void> DesktopShell::_upsertRoutingRule(std::string domain, RoutingAction action) {
  auto api = _config.api;
  GuestRoutingChange guest = [domain, action](const GuestRoutingRulesStore& store,
                                              const AccountRoutingSnapshot& snapshot) {
    return store.upsertRule(snapshot, domain, action);
  };
  // The revision is a parameter, so the same request can be sent again with a newer one after a
  // conflict. For that reason the domain is passed without being moved out of the capture.
  AccountRoutingRequest request = [api, domain, action](std::string token, std::int64_t revision) {
    return api ? api->upsertRoutingRule(std::move(token), domain, action, revision)
               : closedRoutingApi();
  };
  QPointer<DesktopShell> self(this);
  auto chained = _serializeRoutingMutation([self, guest, request]() {
    return self ? self->_mutateRoutingSerialized(guest, request, "Routing rule add failed")
                : noRoutingChange();
  });
  co_await std::move(chained);
}

QCoro::Task<void> DesktopShell::_deleteRoutingRule(AccountDomainRule rule) {
  auto api = _config.api;
  GuestRoutingChange guest = [rule](const GuestRoutingRulesStore& store,
                                    const AccountRoutingSnapshot& snapshot) {
    return store.deleteRule(snapshot, rule);
  };
  // The backend is given only the id, while the guest store works with the whole rule.
  const std::int64_t id = rule.id;
  AccountRoutingRequest request = [api, id](std::string token, std::int64_t revision) {
    return api ? api->deleteRoutingRule(std::move(token), id, revision) : closedRoutingApi();
  };
  QPointer<DesktopShell> self(this);
  auto chained = _serializeRoutingMutation([self, guest, request]() {
    return self ? self->_mutateRoutingSerialized(guest, request, "Routing rule delete failed")
                : noRoutingChange();
  });
  co_await std::move(chained);
}

QCoro::Task<void> DesktopShell::_moveRoutingRule(AccountDomainRule rule) {
  auto api = _config.api;
  // The target is fixed once, from the rule the caller saw. If a proxy rule is moved and the first
  // request meets a conflict, the retry asks for direct again instead of turning it back.
  const RoutingAction action = oppositeRoutingAction(rule.action);
  GuestRoutingChange guest = [rule, action](const GuestRoutingRulesStore& store,
                                            const AccountRoutingSnapshot& snapshot) {
    return store.moveRule(snapshot, rule, action);
  };
  const std::int64_t id = rule.id;
  AccountRoutingRequest request = [api, id, action](std::string token, std::int64_t revision) {
    return api ? api->moveRoutingRule(std::move(token), id, action, revision) : closedRoutingApi();
  };
  QPointer<DesktopShell> self(this);
  auto chained = _serializeRoutingMutation([self, guest, request]() {
    return self ? self->_mutateRoutingSerialized(guest, request, "Routing rule update failed")
                : noRoutingChange();
  });
  co_await std::move(chained);
}

QCoro::Task<void> DesktopShell::_setRoutingDefault(RoutingAction action) {
  auto api = _config.api;
  GuestRoutingChange guest = [action](const GuestRoutingRulesStore& store,
                                      const AccountRoutingSnapshot& snapshot) {
    return store.setDefaultAction(snapshot, action);
  };
  AccountRoutingRequest request = [api, action](std::string token, std::int64_t revision) {
    return api ? api->setRoutingDefaultAction(std::move(token), action, revision)
               : closedRoutingApi();
  };
  QPointer<DesktopShell> self(this);
  auto chained = _serializeRoutingMutation([self, guest, request]() {
    return self ? self->_mutateRoutingSerialized(guest, request, "Routing rule update failed")
                : noRoutingChange();
  });
  co_await std::move(chained);
}

// The guest form works on the current snapshot, so it includes the changes that ran before it in
// the queue. If neither kind of ownership is given, for example because the rules are no longer
// synced, the change ends without an error. A guest's exception goes on to the caller; an
// account's failed request is logged further down.
QCoro::Task<void> DesktopShell::_mutateRoutingSerialized(GuestRoutingChange guestChange,
                                                         AccountRoutingRequest request,
                                                         std::string failureText) {
  if (const auto guest = _guestRoutingMutationOwnership()) {
    // An invalid domain fails here, before anything is stored.
    AccountRoutingSnapshot changed = guestChange(_guestRoutingStore(), _state._routingSnapshot);
    co_await _replaceGuestRoutingSnapshot(std::move(changed), guest->first, guest->second);
    co_return;
  }
  if (const auto account = _routingMutationOwnership()) {
    co_await _performAccountRoutingMutation(account->first, account->second, std::move(request),
                                            std::move(failureText));
  }
}

// Sends the change and, after a revision conflict, fetches the rules and sends it once more, so
// there are at most two requests from this loop. Ownership is tested after every wait, before any
// member is touched.
QCoro::Task<void> DesktopShell::_performAccountRoutingMutation(std::string key,
                                                               std::int64_t generation,
                                                               AccountRoutingRequest request,
                                                               std::string failureText) {
  QPointer<DesktopShell> self(this);
  const auto owns = [&] { return self && _ownsRouting(key, generation); };
  bool retried = false;
  while (true) {
    std::exception_ptr failure;
    try {
      // Read inside the loop, so the second pass sends the revision the state holds after the
      // refresh. If it was 7 at first and the refresh brought 9, the retry sends 9.
      const std::int64_t expected = _state._serverRoutingSnapshot.revision;
      std::function<QCoro::Task<AccountRoutingSnapshot>(std::string)> call =
          [request, expected](std::string token) { return request(std::move(token), expected); };
      auto calling = _withFreshAuth<AccountRoutingSnapshot>(std::move(call));
      AccountRoutingSnapshot answer = co_await std::move(calling);
      if (!owns()) co_return;
      co_await _replaceRoutingSnapshot(std::move(answer), key, generation, true);
      co_return;
    } catch (...) {
      // Kept for use after the handler, because C++ does not allow co_await inside a catch block
      // and the refresh has to be awaited.
      failure = std::current_exception();
    }
    if (!owns()) co_return;
    if (!retried && isRuleRevisionConflict(failure)) {
      retried = true;
      const bool refreshed = co_await _refreshRoutingAfterRevisionConflict(key, generation);
      if (!owns()) co_return;
      // When the refresh did not succeed, control falls through and the original conflict is
      // logged, in addition to any warning from the refresh.
      if (refreshed) continue;
    }
    // The failure ends here as a log line and is not rethrown, so the caller's co_await completes
    // normally.
    _addLog("Error", failureText + ": " + ruleChangeFailure(failure));
    co_return;
  }
}

// Fetches the current rules and takes them over. True tells the caller that a retry makes sense;
// lost ownership, a failed fetch or a refused snapshot gives false.
QCoro::Task<bool> DesktopShell::_refreshRoutingAfterRevisionConflict(std::string key,
                                                                     std::int64_t generation) {
  QPointer<DesktopShell> self(this);
  const auto owns = [&] { return self && _ownsRouting(key, generation); };
  if (!owns()) co_return false;
  // Leaving "synced" also turns editing off while the fetch runs, since _routingEditingEnabled and
  // _routingMutationOwnership both require that status.
  _setRoutingStatus("syncing");
  auto api = _config.api;
  std::exception_ptr failure;
  try {
    if (!api) throw std::runtime_error("API client is closed");
    std::function<QCoro::Task<AccountRoutingSnapshot>(std::string)> fetch =
        [api](std::string token) { return fetchRulesAfterConflict(api, std::move(token)); };
    auto fetching = _withFreshAuth<AccountRoutingSnapshot>(std::move(fetch));
    AccountRoutingSnapshot snapshot = co_await std::move(fetching);
    if (!owns()) co_return false;
    const bool taken = co_await _replaceRoutingSnapshot(std::move(snapshot), key, generation, true);
    co_return taken;
  } catch (...) {
    failure = std::current_exception();
  }
  if (self && mounted() && owns()) {
    // Both statuses differ from "synced", so later account changes, including those already
    // queued, do nothing until the rules are synced again.
    const bool cached = _state._routingCache && _state._routingCache->active();
    _setRoutingStatus(cached ? "stale-cache" : "offline-cache");
    _addLog("Warning", "Routing rules conflict refresh failed: " + formatRuntimeError(failure));
  }
  co_return false;
}

// Saves the snapshot, applies it to a running proxy and only then shows it in the state. An
// exception from the first save leaves before the state has changed and reaches the caller; a
// failed apply is undone and logged here, with false as the answer.
QCoro::Task<bool> DesktopShell::_replaceGuestRoutingSnapshot(AccountRoutingSnapshot snapshot,
                                                             std::int64_t authGeneration,
                                                             std::int64_t routingGeneration) {
  QPointer<DesktopShell> self(this);
  // Captures by value, because it is handed to the store and to the runtime, which test it during
  // their own work.
  const std::function<bool()> owns = [self, authGeneration, routingGeneration] {
    return self && self->_ownsGuestRouting(authGeneration, routingGeneration);
  };
  if (!owns()) co_return false;
  // Copied before the first wait and taken from the applied snapshot, the last one accepted in
  // full, so a failed apply has something to return to.
  const AccountRoutingSnapshot restorePoint = _state._appliedRoutingSnapshot;
  GuestRoutingRulesStore* store = &_guestRoutingStore();
  co_await store->save(snapshot, owns);
  if (!owns()) co_return false;

  // Without a connection, or in global mode, nothing is applied to the runtime; the rules are just
  // saved and taken into the state.
  if (_state._connected && _state._mode != ProxyMode::global) {
    std::exception_ptr failure;
    try {
      co_await _applyRoutingToRuntime(snapshot, owns, false);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      if (!owns()) co_return false;
      // An unhealthy runtime is dealt with before the rules are put back. That handling is awaited
      // and the session may change meanwhile, hence the ownership test that follows.
      if (isRuleRuntimeUnhealthy(failure)) co_await _handleRoutingRuntimeUnhealthy(failure);
      if (!owns()) co_return false;
      // The device keeps what the running proxy still has.
      try {
        // If this save fails too, the error is dropped and the state below still returns to the
        // restore point. The failure reported is the one from the apply.
        co_await store->save(restorePoint, owns);
      } catch (...) {
      }
      if (!owns()) co_return false;
      _update([&restorePoint](DesktopShellState& s) {
        s._routingSnapshot = restorePoint;
        s._routingSyncStatus = "local";
      });
      _addLog("Error", "Guest routing rule apply failed: " + ruleChangeFailure(failure));
      co_return false;
    }
  }
  if (!owns()) co_return false;
  // The applied snapshot moves along even when there was no runtime to apply it to, so it becomes
  // the restore point of the next change.
  _update([&snapshot](DesktopShellState& s) {
    s._routingSnapshot = snapshot;
    s._appliedRoutingSnapshot = snapshot;
    s._routingSyncStatus = "local";
  });
  co_return true;
}

// Adding a website asks for it, previews it, lets the user confirm the normalised domain and then
// adds it like any other change. Each dialog keeps the text it holds until it has been checked:
// a domain that is not valid leaves the dialog open with the text and the reason under it.
QCoro::Task<void> DesktopShell::_addRoutingRule(CallerContext context, RoutingAction action) {
  QPointer<DesktopShell> self(this);
  const auto guest = _guestRoutingMutationOwnership();
  // Account ownership is asked for only when there is no guest, so exactly one of the two is set
  // past the next line, and owns relies on that.
  const auto account = guest ? std::nullopt : _routingMutationOwnership();
  if ((!guest && !account) || !_config.ui) co_return;
  const auto owns = [&] {
    if (!self) return false;
    return guest ? _ownsGuestRouting(guest->first, guest->second)
                 : _ownsRouting(account->first, account->second);
  };
  ShellUi* ui = _config.ui;
  const std::string language = _config.languageCode;
  // Builds the callback a dialog uses to check its text. Everything is captured by value because
  // the dialog holds the callback, unlike owns above, which refers to locals and stays in this
  // coroutine.
  const auto checkWith = [self, language, guest, account](
                             std::string known,
                             std::shared_ptr<std::optional<RoutingDomainPreview>> previewed) {
    return ShellUi::RoutingDomainCheck(
        [self, language, guest, account, known, previewed](std::string text) {
          if (!self) return acceptRoutingDomainInput();
          return self->_checkRoutingDomainInput(std::move(text), known, language, guest, account,
                                                previewed);
        });
  };

  // Shared between the dialog's check, which fills it, and this flow, which reads it once the
  // dialog has closed.
  auto previewed = std::make_shared<std::optional<RoutingDomainPreview>>();
  auto asking = ui->askRoutingDomain(language, action, checkWith(std::string(), previewed));
  const std::optional<std::string> typed = co_await std::move(asking);
  // A dialog can also close without a preview, when the text was blank or the rules changed hands,
  // so the preview has to be tested before its domain is read.
  if (!self || !typed || trimText(*typed).empty() || !previewed->has_value()) co_return;
  if (!context || !owns()) co_return;
  const std::string domain = (*previewed)->domain;

  // The domain is passed as known, so confirming example.com unchanged needs no second preview.
  // This dialog gets a preview holder of its own, which is not read afterwards.
  auto confirming = ui->confirmRoutingDomain(
      language, domain, checkWith(domain, std::make_shared<std::optional<RoutingDomainPreview>>()));
  const std::optional<std::string> confirmed = co_await std::move(confirming);
  if (!self || !confirmed || trimText(*confirmed).empty() || !owns()) co_return;

  std::exception_ptr failure;
  try {
    // Uses the text from the second dialog, which the user may have edited, and not the domain of
    // the first preview.
    auto adding = _upsertRoutingRule(trimText(*confirmed), action);
    co_await std::move(adding);
  } catch (...) {
    failure = std::current_exception();
  }
  // Catches what the queue hands back, such as a guest's invalid domain or failed save. A failed
  // account request was already logged by _performAccountRoutingMutation and does not arrive here.
  if (failure && owns()) _addLog("Error", "Routing rule add failed: " + ruleChangeFailure(failure));
}

// The preview of a dialog's text: on the device for a guest, by the backend for an account. It
// lets the dialog close (keeping the preview in `previewed`) when the domain is good, when the
// text is blank (the flow then ends), when the text is still `known` (the domain the confirmation
// started from) and when the rules changed hands meanwhile (the flow then ends too). A domain that
// is not valid and any other failure are logged and keep the dialog open with the reason.
QCoro::Task<std::optional<std::string>> DesktopShell::_checkRoutingDomainInput(
    std::string text, std::string known, std::string language,
    std::optional<std::pair<std::int64_t, std::int64_t>> guest,
    std::optional<std::pair<std::string, std::int64_t>> account,
    std::shared_ptr<std::optional<RoutingDomainPreview>> previewed) {
  QPointer<DesktopShell> self(this);
  const auto owns = [&] {
    if (!self) return false;
    return guest ? _ownsGuestRouting(guest->first, guest->second)
                 : account && _ownsRouting(account->first, account->second);
  };
  const std::string trimmed = trimText(text);
  if (trimmed.empty() || trimmed == known || !owns()) co_return std::nullopt;

  std::exception_ptr failure;
  try {
    RoutingDomainPreview preview;
    if (guest) {
      // Runs on the device without a wait; a refused text throws and lands in the same catch as a
      // backend error.
      preview = GuestRoutingRulesStore::preview(text);
    } else {
      auto api = _config.api;
      if (!api) throw std::runtime_error("API client is closed");
      std::function<QCoro::Task<RoutingDomainPreview>(std::string)> call =
          [api, text](std::string token) {
            return previewTypedDomain(api, std::move(token), text);
          };
      auto previewing = _withFreshAuth<RoutingDomainPreview>(std::move(call));
      preview = co_await std::move(previewing);
    }
    // A preview that arrives after the rules changed hands is dropped. The holder stays empty and
    // _addRoutingRule ends on that.
    if (!owns()) co_return std::nullopt;
    *previewed = std::move(preview);
    co_return std::nullopt;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!owns()) co_return std::nullopt;
  _addLog("Error", "Routing rule add failed: " + ruleChangeFailure(failure));
  // A refused text, such as one answered with 422, gets the plain hint with an example. Everything
  // else, such as a closed client, shows the error itself, so the user does not go looking for a
  // mistake in a good domain.
  std::string reason = isRefusedRoutingDomain(failure)
                           ? t(language, "This is not a valid domain. Enter one like example.com")
                           : t(language, "The domain could not be checked: {error}",
                               {{"error", formatLocalizedRuntimeError(language, failure)}});
  co_return reason;
}

}  // namespace halvyn
