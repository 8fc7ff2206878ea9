// The session at start-up and while it runs: the stored sign-in shown at once and confirmed with
// the backend, renewed when expired, kept through an outage and reset when rejected; guest access
// when nothing is stored; the periodic validation and the user refresh other areas call.
#include <QLoggingCategory>
#include <algorithm>
#include <cctype>

#include "base/async/with_timeout.h"
#include "l10n/runtime_error_text.h"
#include "services/api/api_error.h"
#include "services/http/http_errors.h"
#include "shell/desktop_shell.h"
#include "shell/node_list_rules.h"

namespace halvyn {

Q_DECLARE_LOGGING_CATEGORY(lcShell)

namespace {

// The character goes through unsigned char because tolower is undefined for negative values, which
// bytes of non-ASCII text can be.
std::string lowerAscii(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Brings an error code into the form the word lists are written in: " auth_expired\n" becomes
// "AUTH_EXPIRED". Text of nothing but blanks gives an empty string. Once a first character is
// found a last one must exist, so end needs no test.
std::string upperTrimmed(const std::string& text) {
  const auto begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return {};
  const auto end = text.find_last_not_of(" \t\r\n");
  std::string out = text.substr(begin, end - begin + 1);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

// Looks for the words anywhere in the text, not as whole words, and minds upper and lower case.
// Callers therefore fold the text first.
bool containsAny(const std::string& text, std::initializer_list<const char*> words) {
  return std::any_of(words.begin(), words.end(),
                     [&text](const char* word) { return text.find(word) != std::string::npos; });
}

std::string trimmed(const std::string& text) {
  const auto begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return {};
  return text.substr(begin, text.find_last_not_of(" \t\r\n") - begin + 1);
}

[[noreturn]] void failSessionChanged() { throw ApiStateError("authentication session changed"); }

}  // namespace

// Tells a failure to reach the backend from an answer about the account. The exception is rethrown
// to find its type; the special types stand before std::exception because the first matching
// handler wins. No exception, an unknown type and an empty code all count as not offline.
bool DesktopShell::_isOfflineControlFailure(const std::exception_ptr& failure) {
  if (!failure) return false;
  try {
    std::rethrow_exception(failure);
  } catch (const HALVYNApiError& error) {
    if (error.isUnauthorized()) return false;
    const std::string code = upperTrimmed(error.code());
    // The empty test comes first because all_of is true for an empty range, and stoll would then
    // throw on the empty string.
    if (!code.empty() && std::all_of(code.begin(), code.end(),
                                     [](unsigned char c) { return std::isdigit(c) != 0; })) {
      // A numeric code counts as an outage from 500 up: 503 does, 404 does not. Any number of 18
      // digits fits into 64 bits, so stoll cannot overflow; longer ones are taken as large without
      // being parsed.
      return code.size() > 18 || std::stoll(code) >= 500;
    }
    // The account words are tested first: "ACCESS_TIMEOUT" is an answer about the account.
    if (containsAny(code, {"AUTH", "FORBIDDEN", "SUBSCRIPTION", "PLAN", "ACCESS"})) return false;
    return containsAny(
        code, {"INTERNAL", "SERVER", "NETWORK", "TIMEOUT", "UNAVAILABLE", "UPSTREAM", "TLS"});
  } catch (const HttpSocketError&) {
    return true;
  } catch (const HttpTlsError&) {
    return true;
  } catch (const TimeoutError&) {
    return true;
  } catch (const std::exception& error) {
    // For other exceptions the message is all there is to go by. It is lowered first, as the
    // phrases are in lower case.
    return containsAny(
        lowerAscii(error.what()),
        {"socketexception", "handshakeexception", "clientexception", "connection refused",
         "connection reset", "network is unreachable", "failed host lookup", "timed out", "timeout",
         "offline", "network unavailable"});
  } catch (...) {
  }
  return false;
}

void DesktopShell::_adoptSignedIn(const AuthSession& session) {
  _update([&session](DesktopShellState& s) {
    s._restoredAccessUnverified = false;
    s._authState =
        AuthState{true, session.accessToken, session.refreshToken, std::optional(session.user)};
  });
}

// The three loads run side by side and nobody waits for them, so one that is slow or fails does
// not hold up the others. The token is the caller's, to keep them all on the same session.
void DesktopShell::_startAccountLoads(const std::string& accessToken) {
  _run(_loadSubscriptionLinks(accessToken), "share links");
  _run(_loadAccountData(accessToken), "account data");
  _run(_loadMessages(accessToken), "messages");
}

// Carries out what follows from a change of user: access first, own-node entitlement second. The
// previous values must be captured before the new user is adopted, since the state no longer holds
// them afterwards. The user is moved in the second call because the first still reads it.
QCoro::Task<void> DesktopShell::_adoptionTransitions(SubscriptionAccessState previousAccess,
                                                     std::optional<UserInfo> previousUser,
                                                     UserInfo user,
                                                     std::optional<MutationLease> mutationLease) {
  QPointer<DesktopShell> self(this);
  auto access = _handleSubscriptionAccessTransition(std::move(previousAccess),
                                                    user.subscriptionAlertState(), mutationLease);
  co_await std::move(access);
  if (!self) co_return;
  auto entitlement =
      _handleOwnNodeEntitlementTransition(std::move(previousUser), std::move(user), mutationLease);
  co_await std::move(entitlement);
}

// Restores the stored session and passes a failure on to the guest fallback. The exception is
// carried out of the handler because the recovery has to be awaited.
QCoro::Task<void> DesktopShell::_bootstrapAuth() {
  if (!_config.api) co_return;
  QPointer<DesktopShell> self(this);
  std::exception_ptr failure;
  try {
    auto restoring = _restoreAuthSession();
    co_await std::move(restoring);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure || !self) co_return;
  auto recovering = _recoverAuthBootstrapFailure(failure);
  co_await std::move(recovering);
}

// The start's node load. It is meant to find no session yet (the restore loads the list itself
// once the account answers); a stored session that is already in place when the restore first
// waits would make it fetch the whole list once more. Then the start's load is only made up
// for when the restore ended without loading.
QCoro::Task<void> DesktopShell::_bootstrapAuthAndNodes() {
  QPointer<DesktopShell> self(this);
  // Noted before the restore starts, so that any node load begun during it shows as a higher
  // count.
  const std::int64_t loads = _state._nodeLoadsStarted;
  // A QCoro task starts when it is called, so by the next line the restore has run up to its first
  // real wait and may already have put a session into the state.
  auto bootstrapping = _bootstrapAuth();
  const auto& token = _state._authState.accessToken;
  if (!_state._authState.signedIn || !token || token->empty()) {
    _run(_loadNodes(), "node list");
    co_await std::move(bootstrapping);
    co_return;
  }
  std::exception_ptr failure;
  try {
    co_await std::move(bootstrapping);
  } catch (...) {
    failure = std::current_exception();
  }
  // An unchanged count means that the restore ended without a load, as after a rejected session.
  // If it went from 0 to 1, the list is already on its way and is not fetched again.
  if (self && mounted() && _state._nodeLoadsStarted == loads) _run(_loadNodes(), "node list");
  // Rethrown after the load was started, so a failed restore does not also cost the user the node
  // list.
  if (failure) std::rethrow_exception(failure);
}

// Brings the stored session back in stages: show it, ask the backend, renew it if it has expired,
// and otherwise keep it or clear it. After each wait it checks that its generation still holds, so
// a sign-in or sign-out made meanwhile wins over the restore.
QCoro::Task<void> DesktopShell::_restoreAuthSession() {
  QPointer<DesktopShell> self(this);
  const std::int64_t generation = _state._authGeneration;
  std::optional<PersistedAuth> stored;
  if (auto storage = _config.authStorage) {
    try {
      auto loading = storage->load();
      stored = co_await std::move(loading);
    } catch (const std::exception& error) {
      // A store that cannot be read is logged and then treated like an empty one, which leads to
      // guest access.
      qCWarning(lcShell).noquote() << "HALVYN credential store unavailable:" << error.what();
    }
  }
  if (!self || !mounted() || _state._authGeneration != generation) co_return;
  if (!stored || stored->accessToken.empty()) {
    auto guest = _bootstrapGuest(generation);
    co_await std::move(guest);
    co_return;
  }

  // A user stored as blocked is shown with unknown access until the backend speaks again.
  const PersistedAuth original = *stored;
  std::optional<UserInfo> shownUser = original.user;
  const bool wasBlocked = shownUser && shownUser->subscription.isBlocked();
  // Just the copy shown is changed. The original keeps the blocked state and is what the fallback
  // for an unreachable backend receives.
  if (wasBlocked) shownUser = shownUser->copyWith(SubscriptionAccessState::empty());
  const std::string token = original.accessToken;
  const std::optional<std::string> refreshToken = original.refreshToken;
  ++_state._authSessionRevision;
  _update([&](DesktopShellState& s) {
    s._restoredAccessUnverified = wasBlocked;
    s._authState = AuthState{true, token, refreshToken, shownUser};
  });
  if (!self || !mounted() || !_ownsAuthSession(generation, token)) co_return;
  // Started before the user is confirmed, so the node fetch does not have to wait for that answer.
  _fetchNodesEarly(token);

  std::exception_ptr failure;
  try {
    auto api = _config.api;
    auto fetching = api->fetchCurrentUser(token);
    UserInfo user = co_await std::move(fetching);
    if (!self || !_ownsAuthSession(generation, token)) co_return;
    AuthSession session{token, refreshToken, std::move(user), false};
    // Stands inside the try block, so an exception from the acceptance is sorted below in the same
    // way as one from the user request.
    auto accepting = _acceptRestoredAuthSession(std::move(session), generation, token);
    co_await std::move(accepting);
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self || !_ownsAuthSession(generation, token)) co_return;
  // Anything but an expired sign-in says nothing final about the session, so the cached one is
  // taken up again.
  if (!_isExpiredAuthError(failure)) {
    _resumeCachedAuthSession(original, failure, generation);
    co_return;
  }
  // An expired access token with no refresh token cannot be renewed, so the stored sign-in is
  // cleared.
  if (refreshToken.value_or("").empty()) {
    auto clearing = _clearRejectedPersistedAuth(generation);
    co_await std::move(clearing);
    co_return;
  }

  std::optional<AuthSession> refreshed;
  std::exception_ptr refreshFailure;
  try {
    // The shared handle lets several callers wait for one refresh, so the same refresh token need
    // not be sent twice.
    Shared<AuthSession> refresh = _refreshAuthSession(generation, token);
    refreshed = co_await refresh;
  } catch (...) {
    refreshFailure = std::current_exception();
  }
  if (!self) co_return;
  if (refreshed) {
    // The refresh adopted and stored the session and loaded the account's data itself.
    if (!_ownsAuthSession(generation, refreshed->accessToken)) co_return;
    _run(_maybeShowExpiryReminder(refreshed->user), "expiry reminder");
    _maybeScheduleAutoConnect();
    _run(_loadNodes(), "node list");
    _run(_retryPersistedUsageReports(), "usage reports");
    _run(_reportActivation(ClientActivationMilestone::loginSuccess, refreshed->accessToken),
         "login milestone");
    co_return;
  }
  // Tests the generation without the token, because the refresh may have replaced the token before
  // it failed.
  if (!_ownsAuthGeneration(generation)) co_return;
  // A rejected refresh has already reset the session.
  if (_isExpiredAuthError(refreshFailure)) co_return;
  _resumeCachedAuthSession(original, refreshFailure, generation);
}

// Carries on with the cached session when the backend gave no verdict. It starts the same
// background work as a confirmed session, except for the expiry reminder and the login milestone,
// which need a confirmed user.
void DesktopShell::_resumeCachedAuthSession(PersistedAuth stored, std::exception_ptr failure,
                                            std::int64_t generation) {
  if (!_ownsAuthGeneration(generation)) return;
  // Read from the state and not from the stored copy, so a token renewed in the meantime is the
  // one used.
  const std::string token = _state._authState.accessToken.value_or("");
  if (token.empty()) return;
  _addLog("Warning",
          "Account refresh deferred; cached session retained: " + formatRuntimeError(failure));
  const std::optional<UserInfo> user =
      _state._authState.user ? _state._authState.user : stored.user;
  // Routing is activated by e-mail address, so a missing user or a blank address skips it.
  if (user && !trimmed(user->email).empty()) _run(_activateRouting(user->email), "routing");
  _maybeScheduleAutoConnect();
  _run(_loadNodes(), "node list");
  _run(_retryPendingAuthCredentialSave(), "session credentials write");
  _startAccountLoads(token);
  _run(_retryPersistedUsageReports(), "usage reports");
}

// Makes a session the backend has confirmed the current one: adopt, store, run the transitions,
// then start the account's work. The arguments are by value because they must outlast the waits.
QCoro::Task<void> DesktopShell::_acceptRestoredAuthSession(AuthSession session,
                                                           std::int64_t generation,
                                                           std::string accessToken) {
  QPointer<DesktopShell> self(this);
  if (!_ownsAuthSession(generation, accessToken)) co_return;
  // Both must be read before _adoptSignedIn overwrites them; otherwise the transitions would
  // compare the new user with itself.
  const std::optional<UserInfo> previousUser = _state._authState.user;
  const SubscriptionAccessState previousAccess = _subscriptionAccess();
  const std::int64_t revision = ++_state._authSessionRevision;
  _adoptSignedIn(session);
  _run(_maybeShowExpiryReminder(session.user), "expiry reminder");
  // Recorded together with its generation before the write is tried, so the credentials are at
  // hand for the later attempt that _resumeCachedAuthSession makes.
  _state._pendingAuthCredentialSave = std::make_pair(generation, session);
  co_await _retryPendingAuthCredentialSave();
  // The generation catches a session that has ended, the revision a newer adoption within the same
  // generation, and the token a renewal. If one differs, the steps below would act for a session
  // that is no longer current.
  auto stillAdopted = [&] {
    return self && _ownsAuthGeneration(generation) && _state._authSessionRevision == revision &&
           _state._authState.accessToken == session.accessToken;
  };
  if (!stillAdopted()) co_return;
  auto transitions = _adoptionTransitions(previousAccess, previousUser, session.user, std::nullopt);
  co_await std::move(transitions);
  if (!stillAdopted()) co_return;
  // Waits for the transitions above, so loads and automatic connection start from the access and
  // entitlement the new user really has.
  _run(_activateRouting(session.user.email), "routing");
  _maybeScheduleAutoConnect();
  _run(_loadNodes(), "node list");
  _startAccountLoads(session.accessToken);
  _run(_retryPersistedUsageReports(), "usage reports");
  _run(_reportActivation(ClientActivationMilestone::loginSuccess, session.accessToken),
       "login milestone");
}

// Falls back to guest access when the restore threw. A session already in the state is left alone,
// and a failing guest start is logged and goes no further.
QCoro::Task<void> DesktopShell::_recoverAuthBootstrapFailure(std::exception_ptr failure) {
  qCWarning(lcShell).noquote() << "HALVYN auth bootstrap failed:"
                               << QString::fromStdString(formatRuntimeError(failure));
  QPointer<DesktopShell> self(this);
  if (!mounted() || _state._authState.signedIn) co_return;
  try {
    auto guest = _bootstrapGuest(_state._authGeneration);
    co_await std::move(guest);
  } catch (const std::exception& error) {
    qCWarning(lcShell).noquote() << "HALVYN guest bootstrap failed:" << error.what();
  }
}

// The periodic check of a signed-in session. An expired sign-in clears it; other failures, outages
// included, leave it as it is.
QCoro::Task<void> DesktopShell::_validateCurrentSession() {
  // Stands before the sign-in test, because clean-up left over from a sign-out has to be retried
  // while nobody is signed in.
  if (_state._sessionEndCleanupIncomplete) _run(_retrySessionEndCleanup(), "sign-out clean-up");
  if (!_config.api || !_state._authState.signedIn || _state._sessionValidationInFlight) co_return;
  QPointer<DesktopShell> self(this);
  // Keeps a second validation from starting while this one waits. Each path below that still has a
  // shell lowers it again.
  _state._sessionValidationInFlight = true;
  const std::int64_t generation = _state._authGeneration;
  auto api = _config.api;
  std::exception_ptr failure;
  try {
    auto validating = _withFreshAuth<void>(
        [api](std::string token) { return api->validateCurrentSession(std::move(token)); });
    co_await std::move(validating);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return;
  // The generation must still match, or a late rejection of the old session would clear one that
  // was started since.
  if (failure && _ownsAuthGeneration(generation) && _isExpiredAuthError(failure)) {
    std::exception_ptr resetFailure;
    try {
      auto clearing = _clearRejectedPersistedAuth(generation);
      co_await std::move(clearing);
    } catch (...) {
      // Held back until the flag is lowered; thrown straight away, it would leave later
      // validations blocked.
      resetFailure = std::current_exception();
    }
    if (self) _state._sessionValidationInFlight = false;
    if (resetFailure) std::rethrow_exception(resetFailure);
    co_return;
  }
  // Every other failure waits for the next validation without a word.
  _state._sessionValidationInFlight = false;
}

// Fetches the user afresh, stores the result, publishes it and runs the transitions. Unlike the
// validation it throws when the session changed on the way, so a caller never gets a user of a
// session that has ended.
QCoro::Task<UserInfo> DesktopShell::_refreshCurrentUser() {
  QPointer<DesktopShell> self(this);
  const std::int64_t generation = _state._authGeneration;
  auto api = _config.api;
  if (!api) throw ApiStateError("missing bearer token");
  auto fetching = _withFreshAuth<UserInfo>(
      [api](std::string token) { return api->fetchCurrentUser(std::move(token)); });
  const UserInfo user = co_await std::move(fetching);
  if (!self || !_ownsAuthGeneration(generation) ||
      _state._authState.accessToken.value_or("").empty()) {
    failSessionChanged();
  }
  // Taken after the fetch, not before, because user, token and revision may have been replaced
  // while it waited.
  const std::optional<UserInfo> previousUser = _state._authState.user;
  const SubscriptionAccessState previousAccess = _subscriptionAccess();
  const std::int64_t revision = _state._authSessionRevision;
  const std::string token = *_state._authState.accessToken;
  const std::optional<std::string> refreshToken = _state._authState.refreshToken;
  if (auto storage = _config.authStorage) {
    // Stored before it is published: if the write throws, the state still shows the earlier user.
    auto saving = storage->save(AuthSession{token, refreshToken, user, false});
    co_await std::move(saving);
  }
  // The write was another wait. A newer adoption or a renewed token must not be overwritten with
  // the values noted before it.
  if (!self || !_ownsAuthGeneration(generation) || _state._authSessionRevision != revision ||
      _state._authState.accessToken != token) {
    failSessionChanged();
  }
  const bool blocked = user.subscription.isBlocked();
  // A blocked subscription reduces the list to the nodes picked by
  // _privateNodesForBlockedSubscription and drops the selection, which might point to a removed
  // node. When not blocked, kept stays empty and unused.
  const std::vector<NodeInfo> kept =
      blocked ? _privateNodesForBlockedSubscription(_state._nodes, _config.timers->nowUtc())
              : std::vector<NodeInfo>{};
  _update([&](DesktopShellState& s) {
    s._restoredAccessUnverified = false;
    s._authState = AuthState{true, token, refreshToken, std::optional(user)};
    if (blocked) {
      s._nodes = kept;
      s._selectedNodeId.reset();
    }
  });
  _run(_maybeShowExpiryReminder(user), "expiry reminder");
  auto transitions = _adoptionTransitions(previousAccess, previousUser, user, std::nullopt);
  co_await std::move(transitions);
  UserInfo result = user;
  co_return result;
}

// Stops node work that belongs to the account being left. Pending latency results are discarded,
// not written, so they cannot reach the cache after the session has ended.
void DesktopShell::_invalidateAccountNodeWork() {
  _state._nodeFailureRefreshBackoff.reset();
  _cancelNodeLatencyTest();
  if (_state._latencyCooldownTimer) _state._latencyCooldownTimer->stop();
  _state._latencyCooldownUntil.reset();
  if (_state._nodeLatencyCacheWriter) _state._nodeLatencyCacheWriter->discardPending();
  _cancelOwnNodeImport();
}

// Raises the generation first, so a routing task still waiting can see that it is out of date, and
// then drops the timer that would start another.
void DesktopShell::_dropRoutingForSessionEnd() {
  ++_state._routingGeneration;
  _state._routingSyncTimer.reset();
  if (_state._routingCache) _state._routingCache->clearActive();
}

// Ends the session in memory in one go, without a wait, so the caller can clear stores afterwards
// with nothing new starting under the old one. It returns the new generation as the owner number:
// after a step from 7 to 8, a restore begun under 7 stops at its next check.
std::int64_t DesktopShell::_beginSessionEnd() {
  _cancelPendingInitialNodeLatencyRefresh();
  _invalidateAccountNodeWork();
  const std::int64_t owner = ++_state._authGeneration;
  _closePaymentSession();
  // A plan refresh of the account still waiting for the backend is no longer the page's.
  ++_state._planRefreshRun;
  _state._planRefreshing = false;
  ++_state._authSessionRevision;
  // Dropped so that the next session does not join a refresh made for the last one; the lease held
  // for it goes too.
  _state._authRefreshInFlight.reset();
  _state._authRefreshMutationLease.reset();
  _dropRoutingForSessionEnd();
  _state._routingActivationAccount.reset();
  _state._routingActivation.reset();
  _state._routingActivationLease.reset();
  _state._routingSyncAccount.reset();
  _state._routingSyncInFlight.reset();
  _state._routingSyncLease.reset();
  return owner;
}

// A store that cannot be cleared is logged and not thrown, so the rest of the session's end still
// takes place.
QCoro::Task<void> DesktopShell::_clearStoredSession() {
  QPointer<DesktopShell> self(this);
  auto storage = _config.authStorage;
  if (!storage) co_return;
  try {
    auto clearing = storage->clear();
    co_await std::move(clearing);
  } catch (const std::exception& error) {
    if (self)
      _addLog("Warning", std::string("Secure credential cleanup deferred: ") + error.what());
  }
}

// Empties the account's part of the state it is given, so it can run inside a single _update. It
// touches neither files nor the running core; the caller has to stop that.
void DesktopShell::_clearSignedInState(DesktopShellState& s) {
  s._restoredAccessUnverified = false;
  s._authState = AuthState{};
  s._nodes.clear();
  s._selectedNodeId.reset();
  s._manifest.reset();
  s._connected = false;
  s._connecting = false;
  s._connectedSince.reset();
  s._sessionStartedAt.reset();
  // The duration notifier must not be set once the shell is disposed, while the plain fields
  // around it can still be cleared.
  if (!s._disposed) s._connectedDurationNotifier = Millis(0);
  s._trafficSnapshot.reset();
  s._trafficPoints.clear();
  s._peakDownloadRate = 0;
  s._peakUploadRate = 0;
  s._subscriptionLinks.clear();
  s._wallet.reset();
  s._invite.reset();
  s._deviceSessions.reset();
  s._messages.reset();
  // All three routing copies are emptied together; one left over would make the next account look
  // as if it had rules to sync or rules in force.
  s._routingSnapshot = AccountRoutingSnapshot::empty();
  s._serverRoutingSnapshot = AccountRoutingSnapshot::empty();
  s._appliedRoutingSnapshot = AccountRoutingSnapshot::empty();
  s._routingSyncStatus = "idle";
  s._ownNodeImportStateOwnerId.clear();
  s._ownNodeImportState.reset();
}

// Ends a session the backend has rejected. The generation test also takes care of two callers
// reporting the same rejection: the first moves it from 7 to 8, and the second, still carrying 7,
// returns here.
QCoro::Task<void> DesktopShell::_clearRejectedPersistedAuth(std::int64_t generation) {
  if (generation != _state._authGeneration) co_return;
  QPointer<DesktopShell> self(this);
  const std::int64_t owner = _beginSessionEnd();
  _state._nodeLatencyTestSession.reset();
  _state._latencyCooldownTimer.reset();

  co_await _clearStoredSession();
  // Clearing the store was a wait. If someone has signed in since, the generation is no longer
  // this owner's, and the new session's state must not be wiped.
  if (!self || !mounted() || _state._authGeneration != owner) co_return;
  _state._connectionTimer.reset();
  _update([](DesktopShellState& s) {
    _clearSignedInState(s);
    // A rejected session also leaves the account page up and the node work of the account. The
    // favourite and recent nodes are the device's, kept as sign-out keeps them: emptied here, the
    // next star or connect would store a list without them.
    s._page = MonoPageId::account;
    s._nodesLoading = false;
    s._latencyTestingNodeIds.clear();
    s._nodeLatencyTestRunning = false;
    s._latencyCooldownUntil.reset();
    s._latencyTestDone = 0;
    s._latencyTestTotal = 0;
    s._latencyTestFailed = 0;
  });
  // Started after the state was cleared, so the window already shows the signed-out account while
  // the core is still stopping.
  _run(_stopRuntimeAfterSignOut(), "sign-out stop");
  _run(_publishTrayState(), "tray state");
}

}  // namespace halvyn
