// Sign-in, registration, sign-out and the account's own actions, as the account page calls them,
// and the stop of the proxy when the session owner goes away.
#include "l10n/runtime_error_text.h"
#include "models/account_deletion.h"
#include "models/device_identity.h"
#include "shell/desktop_shell.h"

namespace halvyn {

namespace {

// Carries an account session from request to adoption and back to its end. The three sign-in paths
// number their attempt, start a request and pass it to one shared step, which adopts the answer
// only if no newer attempt or session has taken over. Adoption ends guest access, stores the
// session, publishes the signed-in state and then starts the loads. Sign-out retires the
// generations, stops the proxy through the mutation gate and clears the store before the state.
// The shell can disappear or change owner during a wait, so code that resumes checks the guarded
// pointer and the generations again before it touches state.
std::string trimmed(const std::string& text) {
  const auto begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return {};
  return text.substr(begin, text.find_last_not_of(" \t\r\n") - begin + 1);
}

// Raised when a session arrives too late to be adopted, so the awaiting caller sees a failure and
// not a completed sign-in.
[[noreturn]] void failSessionChanged() { throw ApiStateError("authentication session changed"); }

// Returns its own shared pointer, so the caller's local copy keeps the client alive while a
// request is suspended.
std::shared_ptr<HALVYNApiClient> requireApi(const std::shared_ptr<HALVYNApiClient>& api) {
  if (!api) throw ApiStateError("API client is closed");
  return api;
}

// Gives the gate callbacks a finished task to return when the shell is gone; both of their
// branches must yield the same task type.
QCoro::Task<void> nothingToDo() { co_return; }

// The server is told without anyone waiting; its failure changes nothing here.
QCoro::Task<void> tellServerOfLogout(std::shared_ptr<HALVYNApiClient> api,
                                     std::optional<std::string> accessToken) {
  try {
    auto telling = api->logout(std::move(accessToken));
    co_await std::move(telling);
  } catch (...) {
  }
}

}  // namespace

// The input checks run before the generation moves, so an incomplete form does not cancel a
// sign-in already waiting for its answer. The account is trimmed but the password is sent as
// typed, since spaces may belong to it. A missing code goes out as an empty string.
QCoro::Task<void> DesktopShell::_login(std::string account, std::string password,
                                       std::optional<std::string> code) {
  const std::string email = trimmed(account);
  if (email.empty() || password.empty()) {
    throw std::invalid_argument("Please enter account and password");
  }
  auto api = requireApi(_config.api);
  // Taking a new number outdates every earlier attempt. If the counter stands at 4, a first
  // attempt gets 5 and a second one 6; when the first answer arrives, its 5 no longer matches 6
  // and it is refused.
  const std::int64_t signIn = ++_state._signInGeneration;
  // Read before the request starts, so a session adopted while the answer is on its way is noticed
  // as a changed generation.
  const std::int64_t generation = _state._authGeneration;
  auto signingIn =
      _signIn(api->login(email, std::move(password), code.value_or("")), signIn, generation);
  co_await std::move(signingIn);
}

QCoro::Task<void> DesktopShell::_loginRevokingDevice(std::string account, std::string password,
                                                     std::optional<std::string> code,
                                                     DeviceSessionInfo device) {
  const std::string deviceId = trimmed(device.deviceId);
  if (deviceId.empty()) throw std::invalid_argument("Device ID is unavailable");
  const std::string email = trimmed(account);
  if (email.empty() || password.empty()) {
    throw std::invalid_argument("Please enter account and password");
  }
  QPointer<DesktopShell> self(this);
  auto api = requireApi(_config.api);
  const std::int64_t signIn = ++_state._signInGeneration;
  const std::int64_t generation = _state._authGeneration;
  auto signingIn =
      _signIn(api->loginRevokingDevice(email, std::move(password), code.value_or(""), deviceId),
              signIn, generation);
  co_await std::move(signingIn);
  // The wait may have outlived the shell, and the log belongs to it. A failed request has already
  // thrown, so the line below is written only after the sign-in returned.
  if (!self) co_return;
  _addLog("Info",
          "Device signed out: " +
              privacySafeDeviceDisplayName(device.deviceName, device.platform, device.osVersion));
}

// The answer to a registration is itself a session, so a new account is signed in by the same
// route as a login. Unlike a login, the fields are passed on without trimming or an empty check.
QCoro::Task<void> DesktopShell::_register(std::string email, std::string password, std::string code,
                                          std::string invite) {
  auto api = requireApi(_config.api);
  const std::int64_t signIn = ++_state._signInGeneration;
  const std::int64_t generation = _state._authGeneration;
  auto signingIn = _signIn(api->registerAccount(std::move(code), std::move(email),
                                                std::move(invite), std::move(password)),
                           signIn, generation);
  co_await std::move(signingIn);
}

// Both generations come in as values taken before the request; reading them here after the wait
// would compare the state with itself and let an outdated answer through.
QCoro::Task<void> DesktopShell::_signIn(QCoro::Task<AuthSession> request,
                                        std::int64_t signInGeneration,
                                        std::int64_t authGeneration) {
  QPointer<DesktopShell> self(this);
  AuthSession session = co_await std::move(request);
  if (!self) failSessionChanged();
  auto applying = _applyAuthSession(std::move(session), signInGeneration, authGeneration);
  co_await std::move(applying);
}

QCoro::Task<void> DesktopShell::_sendLoginCode(std::string email) {
  auto api = requireApi(_config.api);
  auto sending = api->sendAuthCode(std::move(email), "login");
  co_await std::move(sending);
}

QCoro::Task<void> DesktopShell::_sendRegistrationCode(std::string email) {
  auto api = requireApi(_config.api);
  auto sending = api->sendAuthCode(std::move(email), "register");
  co_await std::move(sending);
}

QCoro::Task<RegistrationEmailStatus> DesktopShell::_checkRegistrationEmail(std::string email) {
  auto api = requireApi(_config.api);
  auto checking = api->checkRegistrationEmail(std::move(email));
  RegistrationEmailStatus status = co_await std::move(checking);
  co_return status;
}

// Being outdated on entry throws, because nothing has been adopted yet. Being overtaken later ends
// quietly, since the newer owner is then in charge of the state.
QCoro::Task<void> DesktopShell::_applyAuthSession(AuthSession session,
                                                  std::int64_t signInGeneration,
                                                  std::int64_t authGeneration) {
  QPointer<DesktopShell> self(this);
  if (!mounted() || _state._signInGeneration != signInGeneration ||
      _state._authGeneration != authGeneration) {
    failSessionChanged();
  }
  _invalidateAccountNodeWork();
  // Claimed before the first wait, so work begun under the previous session finds itself outdated
  // at once. With 7 passed in and still current, this session owns 8, and a second answer that
  // also carries 7 is refused.
  const std::int64_t owner = ++_state._authGeneration;
  _closePaymentSession();
  const std::int64_t revision = ++_state._authSessionRevision;
  // A token refresh begun for the previous session must not be joined by calls of the new one.
  _state._authRefreshInFlight.reset();
  _state._authRefreshMutationLease.reset();
  // Tests the guarded pointer first, so it can still be called after the shell is destroyed. It
  // turns false as soon as another sign-in attempt starts or the session changes hands.
  std::function<bool()> owned = [self, signInGeneration, owner, revision] {
    return self && self->mounted() && self->_state._signInGeneration == signInGeneration &&
           self->_state._authGeneration == owner && self->_state._authSessionRevision == revision;
  };

  if (_state._guestAuthorization) {
    // A guest connection ends at sign-in.
    auto ending = _endGuestAccess(owned);
    if (!co_await std::move(ending)) co_return;
    if (owned()) {
      _dropRoutingForSessionEnd();
      _update([](DesktopShellState& s) {
        s._guestAuthorization.reset();
        s._guestLatencyRefreshStarted = false;
        s._routingSnapshot = AccountRoutingSnapshot::empty();
        s._serverRoutingSnapshot = AccountRoutingSnapshot::empty();
        s._appliedRoutingSnapshot = AccountRoutingSnapshot::empty();
        s._routingSyncStatus = "idle";
      });
    }
  }
  if (!self || !mounted() || _state._authGeneration != owner ||
      _state._authSessionRevision != revision) {
    co_return;
  }
  if (auto storage = _config.authStorage) {
    // A failing store fails the sign-in; the state is not touched before it succeeded.
    auto saving = storage->save(session, owned);
    co_await std::move(saving);
  }
  // Saving suspends, so another attempt may have started meanwhile; the state then stays as it is.
  if (!owned()) co_return;
  _cancelPendingInitialNodeLatencyRefresh();
  _state._initialLatencyRefreshConsumed = false;
  _state._awaitingInitialNodeChoice = true;
  // The user and the access are read before the update replaces them, because the transitions
  // below compare old with new. The guest grant is already gone, so the access is that of the
  // previous user, or empty.
  const std::optional<UserInfo> previousUser = _state._authState.user;
  const SubscriptionAccessState previousAccess = _subscriptionAccess();
  _update([&session](DesktopShellState& s) {
    s._restoredAccessUnverified = false;
    s._authState =
        AuthState{true, session.accessToken, session.refreshToken, std::optional(session.user)};
    s._page = MonoPageId::overview;
  });
  auto transitions = _adoptionTransitions(previousAccess, previousUser, session.user, std::nullopt);
  co_await std::move(transitions);
  // The sign-in generation is left out here: the session is already in the state, so a further
  // attempt that merely started must not keep its loads from running.
  if (!self || !mounted() || _state._authGeneration != owner ||
      _state._authSessionRevision != revision) {
    co_return;
  }
  // These tasks are started without being awaited, so the sign-in completes before the node list
  // or the routing is ready.
  _run(_loadNodes(), "node list");
  _startAccountLoads(session.accessToken);
  _run(_activateRouting(session.user.email), "routing");
  _run(_reportActivation(ClientActivationMilestone::loginSuccess, session.accessToken),
       "login milestone");
  _addLog("Info", "Signed in");
  _run(_retryPersistedUsageReports(), "usage reports");
}

QCoro::Task<void> DesktopShell::_logout(bool notifyServer) {
  QPointer<DesktopShell> self(this);
  auto clearingResume = _clearUpdateConnectionResume();
  co_await std::move(clearingResume);
  if (!self) co_return;
  // Outdates a sign-in still waiting for its answer, which could otherwise sign the user in again
  // after the sign-out.
  ++_state._signInGeneration;
  const std::int64_t owner = _beginSessionEnd();

  _run(_stopRuntimeAfterSignOut(), "sign-out stop");
  if (notifyServer && _config.api) {
    // The token has to be taken here, before the signed-in state is cleared below.
    _run(tellServerOfLogout(_config.api, _state._authState.accessToken), "logout report");
  }
  co_await _clearStoredSession();
  // If a new session was adopted while the store was being cleared, clearing the state now would
  // wipe that session.
  if (!self || !mounted() || _state._authGeneration != owner) co_return;
  _state._connectionTimer.reset();
  // The page, the favourite and recent nodes and the latency test stay as they were.
  _update([](DesktopShellState& s) { _clearSignedInState(s); });
  _run(_publishTrayState(), "tray state");
  _addLog("Info", "Sign out");
}

QCoro::Task<void> DesktopShell::_changePassword(std::string currentPassword,
                                                std::string newPassword) {
  QPointer<DesktopShell> self(this);
  auto api = requireApi(_config.api);
  // The passwords are captured and passed as copies, not moved out, so the call can be repeated
  // with a renewed token.
  auto changing = _withFreshAuth<void>([api, currentPassword, newPassword](std::string token) {
    return api->changePassword(std::move(token), currentPassword, newPassword);
  });
  co_await std::move(changing);
  if (self) _addLog("Info", "Account password changed");
}

QCoro::Task<void> DesktopShell::_deleteAccount(std::string password, std::string confirmation) {
  if (!_state._authState.signedIn) {
    throw AccountDeletionFailure(
        "The account could not be deleted. Try again later or contact support.");
  }
  if (password.empty()) throw AccountDeletionFailure("The current password is incorrect.");
  // Surrounding blanks are forgiven but case is not: " DELETE " passes, "delete" does not.
  if (trimmed(confirmation) != "DELETE") {
    throw AccountDeletionFailure("Type DELETE exactly to confirm deletion.");
  }
  QPointer<DesktopShell> self(this);
  auto api = requireApi(_config.api);
  std::exception_ptr failure;
  try {
    auto deleting = _withFreshAuth<void>([api, password](std::string token) {
      return api->deleteAccount(std::move(token), password);
    });
    co_await std::move(deleting);
  } catch (...) {
    failure = std::current_exception();
  }
  // The log gets the detailed error, the caller a message key derived from it. The throw happens
  // even when the shell is gone, so the deletion is not taken for done.
  if (failure) {
    if (self) _addLog("Warning", "Account deletion failed: " + formatRuntimeError(failure));
    throw AccountDeletionFailure(accountDeletionErrorKeyFor(failure));
  }
  if (!self) co_return;
  _addLog("Info", "Account deleted");
  // Reached only after the server accepted the deletion; the logout report is left out because the
  // account no longer exists.
  auto signingOut = _logout(false);
  co_await std::move(signingOut);
}

void DesktopShell::_openAccountDeletionInfo(CallerContext context) {
  if (!_config.links) return;
  try {
    _config.links->openAccountDeletionInfo();
  } catch (const std::exception& error) {
    _addLog("Warning", std::string("Open account deletion info failed: ") + error.what());
    _showWebsiteOpenFailure(context, std::current_exception());
  }
}

// On false the user has already been moved to the account page and told why, so the caller only
// has to stop.
bool DesktopShell::_requireLogin(CallerContext context, const std::string& message) {
  if (_state._authState.signedIn) return true;
  _showPage(MonoPageId::account);
  _addLog("Warning", message);
  _showToast(context, message, "warning");
  return false;
}

QCoro::Task<void> DesktopShell::_stopRuntimeAfterSignOut(std::function<bool()> canContinue) {
  if (canContinue && !canContinue()) co_return;
  QPointer<DesktopShell> self(this);
  _cancelConnectionRecovery();
  // Outdates connection attempts under way and marks this stop. If it takes 4 and a new attempt
  // takes 5 while the stop waits at the gate, the check below skips ending the stopping state,
  // which now belongs to the newer attempt.
  const std::int64_t attempt = ++_state._connectionAttemptGeneration;
  ++_state._runtimeGeneration;
  _invalidateAutomaticProtocolMonitoring();
  // No rebuild yet: the flags show once the stop has run.
  const std::int64_t stopOwner = _beginStopping();
  _state._connected = false;
  // The error is held back so that the stopping state is ended after a failure too, and only then
  // passed on.
  std::exception_ptr failure;
  try {
    auto stopping = _state._mutationGate.runExclusive([self, canContinue](MutationLease) {
      if (!self) return nothingToDo();
      return self->_sessionEndStopBody(canContinue);
    });
    co_await std::move(stopping);
  } catch (...) {
    failure = std::current_exception();
  }
  if (self && _state._connectionAttemptGeneration == attempt) _endStopping(stopOwner);
  if (failure) std::rethrow_exception(failure);
}

QCoro::Task<void> DesktopShell::_sessionEndStopBody(std::function<bool()> canContinue) {
  // Asked again because the wait for the gate may have changed the answer since the caller
  // checked.
  if (canContinue && !canContinue()) co_return;
  QPointer<DesktopShell> self(this);
  auto systemSettings = _config.systemSettings;
  const int port = _state._settings.mixedPort;
  std::exception_ptr stopFailure;
  // A failed stop is kept for later, so the system proxy is still switched off below.
  try {
    auto stopping = _stopRuntimePreservingUsage();
    co_await std::move(stopping);
  } catch (...) {
    stopFailure = std::current_exception();
  }
  // Off whether or not a proxy ran: a sign-out must not leave the system proxy on a dead port.
  bool proxyOff = true;
  if (systemSettings) {
    auto switching = systemSettings->setSystemProxy(false, port);
    proxyOff = co_await std::move(switching);
  }
  if (!self) co_return;
  _stopConnectionTimer();
  _stopTrafficPolling();
  // Also moves the sample generation, so a traffic answer still on its way is not drawn after the
  // stop.
  _resetTrafficStats();
  // A clean-up that stopped short is not a success: it is marked and tried again.
  _state._sessionEndCleanupIncomplete = stopFailure || !proxyOff;
  // The incomplete mark above is set even for an unmounted shell; only the visible state and the
  // log lines need a mounted one.
  if (!mounted()) co_return;
  _update([](DesktopShellState& s) {
    s._connected = false;
    s._connecting = false;
  });
  if (stopFailure) {
    _addLog("Error", "Runtime stop on sign out failed: " + formatRuntimeError(stopFailure));
  }
  if (!proxyOff) _addLog("Error", "System proxy cleanup on sign out was rejected");
}

QCoro::Task<void> DesktopShell::_retrySessionEndCleanup() {
  if (!_state._sessionEndCleanupIncomplete || _state._connected || _state._connecting) co_return;
  QPointer<DesktopShell> self(this);
  // A connection made meanwhile owns the runtime and the system proxy: leave them alone.
  std::function<bool()> stillWanted = [self] {
    return self && self->_state._sessionEndCleanupIncomplete && !self->_state._connected &&
           !self->_state._connecting;
  };
  auto retrying = _state._mutationGate.runExclusive([self, stillWanted](MutationLease) {
    if (!self) return nothingToDo();
    return self->_sessionEndStopBody(stillWanted);
  });
  co_await std::move(retrying);
  // The body rewrites the mark, so a second failure leaves it set for another try and logs no
  // completion.
  if (self && !_state._sessionEndCleanupIncomplete) _addLog("Info", "Sign-out clean-up completed");
}

}  // namespace halvyn
