// Authorised backend calls: the one wrapper of every call that carries the user's token, the one
// token refresh in flight that all callers share, and the owed write of a renewed session.
#include <QLoggingCategory>
#include <algorithm>
#include <cctype>

#include "l10n/runtime_error_text.h"
#include "shell/desktop_shell.h"

namespace halvyn {

namespace {

// Holds none of the phrases _isExpiredAuthError searches for, so the text itself does not read as
// a rejected token.
constexpr const char* kSessionChanged = "authentication session changed";

[[noreturn]] void failSessionChanged() { throw ApiStateError(kSessionChanged); }

// The unreachable co_return makes this a coroutine, so the exception is kept in the task and
// appears when it is awaited, not at the call.
QCoro::Task<void> sessionChangedTask() {
  failSessionChanged();
  co_return;
}

// The character is taken as unsigned because tolower is undefined for negative values, which a
// plain char can have for bytes outside ASCII.
std::string lowerAscii(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

// True while the same sign-in, or a guest authorisation, is in force. It ignores the token, so it
// survives a renewal.
bool DesktopShell::_ownsAuthGeneration(std::int64_t generation) const {
  return mounted() && _state._authGeneration == generation &&
         (_state._authState.signedIn || _state._guestAuthorization.has_value());
}

// Stricter than _ownsAuthGeneration: the user must be signed in and still hold exactly this token.
// After a renewal from T1 to T2 in generation 5, the generation check for 5 still passes, while
// this one fails for T1 and passes for T2.
bool DesktopShell::_ownsAuthSession(std::int64_t generation, const std::string& accessToken) const {
  return mounted() && _state._authGeneration == generation && _state._authState.signedIn &&
         _state._authState.accessToken == accessToken;
}

// An API error is judged by its own status. Other exceptions are judged by their lower-cased text,
// so "Unauthorized" and "HTTP 401" both count. A null pointer or an exception of another kind does
// not.
bool DesktopShell::_isExpiredAuthError(const std::exception_ptr& failure) {
  if (!failure) return false;
  try {
    std::rethrow_exception(failure);
  } catch (const HALVYNApiError& error) {
    return error.isUnauthorized();
  } catch (const std::exception& error) {
    const std::string text = lowerAscii(error.what());
    return text.find("expired token") != std::string::npos ||
           text.find("unauthorized") != std::string::npos || text.find("401") != std::string::npos;
  } catch (...) {
  }
  return false;
}

// Runs the operation with the current token and, if that is rejected as expired, once more with a
// newer one. The operation can therefore run twice and must tolerate being repeated. Other errors
// go straight to the caller, and a result that arrives after the session has changed is replaced
// by the session error.
QCoro::Task<void> DesktopShell::_withFreshAuthCall(
    std::function<QCoro::Task<void>(std::string)> operation,
    std::optional<MutationLease> mutationLease, MutationLeaseProvider mutationLeaseProvider) {
  QPointer<DesktopShell> self(this);
  const std::int64_t generation = _state._authGeneration;
  // Each authorised call first settles a credentials write still owed. A failed write does not
  // stop the call, since it is logged and kept for later.
  co_await _retryPendingAuthCredentialSave();
  if (!self || !_ownsAuthGeneration(generation)) failSessionChanged();
  // A copy, because the state may hold another token by the time the call returns, and the
  // comparison below depends on the one actually used. A guest session passes the check above but
  // ends here if it has no access token.
  const std::string token = _state._authState.accessToken.value_or("");
  if (token.empty()) throw ApiStateError("missing bearer token");

  std::exception_ptr first;
  try {
    auto call = operation(token);
    co_await std::move(call);
  } catch (...) {
    first = std::current_exception();
  }
  if (!first) {
    if (!self || !_ownsAuthGeneration(generation)) failSessionChanged();
    co_return;
  }
  // Only an expired token in an unchanged session is worth a second try; in the other cases the
  // caller gets the original error.
  if (!self || !_isExpiredAuthError(first) || !_ownsAuthGeneration(generation)) {
    std::rethrow_exception(first);
  }

  // Another task renewed the tokens while this call was out: one more try with them.
  const std::string current = _state._authState.accessToken.value_or("");
  if (!current.empty() && current != token) {
    auto retry = operation(current);
    co_await std::move(retry);
    if (!self || !_ownsAuthGeneration(generation)) failSessionChanged();
    co_return;
  }
  // The token may have been cleared meanwhile. Then there is nothing to renew, and the first error
  // is the useful one.
  if (!_ownsAuthSession(generation, token)) std::rethrow_exception(first);
  // Without a refresh token the session cannot be renewed, so the rejected credentials are cleared
  // before the error is passed on.
  if (_state._authState.refreshToken.value_or("").empty()) {
    co_await _clearRejectedPersistedAuth(generation);
    std::rethrow_exception(first);
  }

  std::optional<MutationLease> lease = mutationLease;
  // The provider is asked only now, when a refresh is really needed and the caller passed no lease
  // of its own.
  if (!lease && mutationLeaseProvider) lease = mutationLeaseProvider();
  Shared<AuthSession> refresh = _refreshAuthSession(generation, token, lease);
  const AuthSession renewed = co_await refresh;
  if (!self) failSessionChanged();
  auto last = operation(renewed.accessToken);
  co_await std::move(last);
  if (!self || !_ownsAuthGeneration(generation)) failSessionChanged();
}

// Returns the refresh already running, or starts one. A joining caller's generation and token are
// not used, as it shares the outcome of the first caller's refresh.
Shared<AuthSession> DesktopShell::_refreshAuthSession(std::int64_t generation,
                                                      std::string accessToken,
                                                      std::optional<MutationLease> mutationLease) {
  if (_state._authRefreshInFlight) {
    // A joining caller that holds the gate lends its lease to a refresh that has none.
    if (!_state._authRefreshMutationLease) _state._authRefreshMutationLease = mutationLease;
    return *_state._authRefreshInFlight;
  }
  Shared<AuthSession> flight;
  const std::string refreshToken = _state._authState.refreshToken.value_or("");
  if (refreshToken.empty()) {
    // This failed result is returned without being stored as the refresh in flight, so a later
    // call with a refresh token starts afresh.
    flight.setError(std::make_exception_ptr(ApiStateError("Please sign in again")));
    return flight;
  }
  _state._authRefreshMutationLease = mutationLease;
  // Stored before the task is created, because the task starts at once and may finish within the
  // call. Stored afterwards, a finished refresh would stay in the state and be handed to later
  // callers.
  _state._authRefreshInFlight = flight;
  _run(_driveAuthRefresh(flight, refreshToken, generation, std::move(accessToken)),
       "token refresh");
  return flight;
}

QCoro::Task<void> DesktopShell::_driveAuthRefresh(Shared<AuthSession> flight,
                                                  std::string refreshToken, std::int64_t generation,
                                                  std::string accessToken) {
  QPointer<DesktopShell> self(this);
  std::optional<AuthSession> session;
  std::exception_ptr failure;
  try {
    auto once = _refreshAuthSessionOnce(std::move(refreshToken), generation, accessToken);
    session = co_await std::move(once);
  } catch (...) {
    failure = std::current_exception();
  }
  // A sign-in or sign-out may have dropped this refresh and started another: leave that alone.
  if (self && _state._authRefreshInFlight && _state._authRefreshInFlight->sameAs(flight)) {
    _state._authRefreshInFlight.reset();
    _state._authRefreshMutationLease.reset();
  }
  // The result is published even when the shell is gone, since the flight is this coroutine's own
  // handle and its waiters would otherwise hang.
  if (session) {
    flight.setValue(std::move(*session));
  } else {
    flight.setError(failure);
  }
}

QCoro::Task<AuthSession> DesktopShell::_refreshAuthSessionOnce(std::string refreshToken,
                                                               std::int64_t generation,
                                                               std::string accessToken) {
  QPointer<DesktopShell> self(this);
  auto renewing = _refreshAndPersistAuth(refreshToken, generation, accessToken);
  const AuthSession renewed = co_await std::move(renewing);
  // Both tokens are accepted: the commit hook may already have put the renewed token in the state,
  // or the old one may still be there. Any other token means that a different session took over.
  if (!self || !(_ownsAuthSession(generation, accessToken) ||
                 _ownsAuthSession(generation, renewed.accessToken))) {
    failSessionChanged();
  }
  AuthSession adopted;
  adopted.accessToken = renewed.accessToken;
  // A renewal may come without a refresh token. If R1 was sent and none came back, R1 is kept, so
  // that the next renewal remains possible.
  adopted.refreshToken = renewed.refreshToken.value_or("").empty()
                             ? std::optional<std::string>(refreshToken)
                             : renewed.refreshToken;
  adopted.user = renewed.user;
  adopted.userIsPartial = false;

  // User and access are read before _adoptSignedIn overwrites them, because the transitions
  // compare before with after.
  const std::optional<UserInfo> previousUser = _state._authState.user;
  const SubscriptionAccessState previousAccess = _subscriptionAccess();
  // Renewals within one sign-in share a generation, so the revision is what tells this adoption
  // from a later one.
  const std::int64_t revision = ++_state._authSessionRevision;
  _adoptSignedIn(adopted);
  _state._pendingAuthCredentialSave = std::make_pair(generation, adopted);
  co_await _retryPendingAuthCredentialSave();
  auto stillAdopted = [&] {
    return self && _ownsAuthGeneration(generation) && _state._authSessionRevision == revision &&
           _state._authState.accessToken == adopted.accessToken;
  };
  if (!stillAdopted()) failSessionChanged();

  // The transitions may stop the proxy for blocked access, which goes through the mutation gate.
  // With the lease of a caller that holds the gate (and waits for this refresh) the stop runs at
  // once inside that caller. A refresh without such a lease must not wait for them: a caller that
  // holds the gate may join this refresh later and wait for it, while the stop would wait for
  // that caller's gate. The transitions then run on their own and queue at the gate.
  const std::optional<MutationLease> lease = _state._authRefreshMutationLease;
  // The lease is read here and not at the start, since a joining caller may have lent one while
  // the renewal was under way.
  if (lease && lease->active() && lease->belongsTo(_state._mutationGate)) {
    auto transitions = _adoptionTransitions(previousAccess, previousUser, adopted.user, lease);
    co_await std::move(transitions);
  } else {
    _run(_adoptionTransitions(previousAccess, previousUser, adopted.user, std::nullopt),
         "session renewal transitions");
  }
  // The transitions may have suspended, so the session is checked again before account loads and
  // routing start for this user.
  if (!stillAdopted()) failSessionChanged();
  _startAccountLoads(adopted.accessToken);
  _run(_activateRouting(adopted.user.email), "routing activation");
  co_return adopted;
}

// Renews the tokens through hooks that commit the new session and tell whether it is still
// current. Success returns the session; a rejected refresh token also clears the stored
// credentials.
QCoro::Task<AuthSession> DesktopShell::_refreshAndPersistAuth(std::string refreshToken,
                                                              std::int64_t generation,
                                                              std::string accessToken) {
  QPointer<DesktopShell> self(this);
  // Shared by the hooks and this coroutine, because the commit changes the token midway. It starts
  // as T1 and the commit sets it to T2, after which isCurrent and the failure check below compare
  // with T2 without being told.
  auto current = std::make_shared<std::string>(std::move(accessToken));
  AuthRenewalHooks hooks;
  hooks.commit = [self, generation, current](AuthSession session) {
    if (!self) return sessionChangedTask();
    return self->_commitRenewedSession(std::move(session), generation, current);
  };
  // Reported as a warning only: the session has been renewed by then, so this failure does not
  // undo it.
  hooks.reportDeferredRefresh = [self](std::exception_ptr failure) {
    if (self) {
      self->_addLog("Warning", "Account refresh deferred after session renewal: " +
                                   formatRuntimeError(failure));
    }
  };
  hooks.isCurrent = [self, generation, current] {
    return self && self->_ownsAuthSession(generation, *current);
  };

  std::optional<AuthSession> renewed;
  std::exception_ptr failure;
  try {
    auto renewing = refreshAuthSessionWithCommit(_config.api, refreshToken, _state._authState.user,
                                                 std::move(hooks));
    renewed = co_await std::move(renewing);
  } catch (...) {
    failure = std::current_exception();
  }
  if (renewed) co_return *renewed;
  // Credentials are cleared only when the server rejected the renewal and the session is still
  // this one. A network error, or a newer sign-in, leaves them alone.
  if (self && _isExpiredAuthError(failure) && _ownsAuthSession(generation, *current)) {
    co_await _clearRejectedPersistedAuth(generation);
  }
  std::rethrow_exception(failure);
}

QCoro::Task<void> DesktopShell::_commitRenewedSession(AuthSession session, std::int64_t generation,
                                                      std::shared_ptr<std::string> currentToken) {
  QPointer<DesktopShell> self(this);
  // Checked before any write, so a late answer cannot overwrite the session of a newer sign-in.
  if (!_ownsAuthSession(generation, *currentToken)) failSessionChanged();
  ++_state._authSessionRevision;
  *currentToken = session.accessToken;
  // The new tokens go into the state before they are saved, so requests use them at once, even if
  // the write fails and stays owed.
  _update([&session](DesktopShellState& s) {
    s._authState =
        AuthState{true, session.accessToken, session.refreshToken, std::optional(session.user)};
  });
  _state._pendingAuthCredentialSave = std::make_pair(generation, session);
  co_await _retryPendingAuthCredentialSave();
  // During the write another session may have taken over, and the renewal must then not continue
  // as if it were current.
  if (!self || !_ownsAuthSession(generation, *currentToken)) failSessionChanged();
}

// Starts a write or joins the one in flight, so two writes never overlap. After joining an older
// write, a newer session may still be owed and is saved on the next call.
QCoro::Task<void> DesktopShell::_retryPendingAuthCredentialSave() {
  if (!_state._pendingAuthCredentialSaveInFlight) {
    Shared<void> flight;
    _state._pendingAuthCredentialSaveInFlight = flight;
    _run(_savePendingAuthCredentialsOnce(flight), "session credentials write");
  }
  // The write may have ended within the call above.
  if (!_state._pendingAuthCredentialSaveInFlight) co_return;
  // A copy, because the member is reset while this caller is still waiting on it.
  Shared<void> flight = *_state._pendingAuthCredentialSaveInFlight;
  co_await flight;
}

QCoro::Task<void> DesktopShell::_savePendingAuthCredentialsOnce(Shared<void> flight) {
  QPointer<DesktopShell> self(this);
  // A copy held in the coroutine frame, so the session reference below stays valid when the member
  // is replaced during the write.
  const auto pending = _state._pendingAuthCredentialSave;
  if (pending) {
    const std::int64_t generation = pending->first;
    const AuthSession& session = pending->second;
    auto storage = _config.authStorage;
    if (!_ownsAuthGeneration(generation) || _state._authState.accessToken != session.accessToken ||
        !storage) {
      // Superseded by a newer session or owner (or nowhere to keep it).
      _state._pendingAuthCredentialSave.reset();
    } else {
      std::exception_ptr failure;
      try {
        auto saving = storage->save(session);
        co_await std::move(saving);
      } catch (...) {
        failure = std::current_exception();
      }
      if (self && !failure) {
        // A renewal during the write may have stored a newer session here. Only the entry just
        // written is cleared; the newer one remains owed.
        if (_state._pendingAuthCredentialSave == pending) _state._pendingAuthCredentialSave.reset();
      } else if (self) {
        _addLog("Error", "Session credentials could not be saved; retrying on the next request: " +
                             formatRuntimeError(failure));
      }
    }
  }
  if (self && _state._pendingAuthCredentialSaveInFlight &&
      _state._pendingAuthCredentialSaveInFlight->sameAs(flight)) {
    _state._pendingAuthCredentialSaveInFlight.reset();
  }
  // The flight ends with a value even after a failed write, so waiting requests go on. The failure
  // shows only in the log and in the entry that stays pending.
  flight.setValue();
}

}  // namespace halvyn
