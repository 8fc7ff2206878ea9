// Usage of a signed-in connection: the runtime's byte counters go into the user's outbox on the
// traffic clock, and the outbox is delivered to the backend batch by batch; a batch leaves the
// outbox only once the backend took it.
#include "l10n/runtime_error_text.h"
#include "services/usage/usage_collection_session.h"
#include "shell/desktop_shell.h"

namespace halvyn {

namespace {

// A collection step starts a delivery only when collect() returns at least this much and the
// delivery window has passed. The deliveries after a stop and of stored reports check neither.
constexpr std::int64_t kUsageDeliveryThreshold = 1'048'576;
constexpr Millis kUsageFirstMinute{60'000};
constexpr Millis kUsageDeliveryWindow{60'000};
constexpr Millis kUsageCollectionInterval{15'000};

std::string trimmed(const std::string& text) {
  return QString::fromStdString(text).trimmed().toStdString();
}

RoutingTime routingTimeAt(std::int64_t ms) { return RoutingTime(std::chrono::milliseconds(ms)); }

std::string failureText(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "unknown error";
  }
}

// A free coroutine with by-value parameters: its frame holds the client, the token and the report,
// so a request under way does not depend on the lambda that started it.
QCoro::Task<void> reportWith(std::shared_ptr<HALVYNApiClient> api, std::string accessToken,
                             UsageReportInput report) {
  co_await api->reportUsage(std::move(accessToken), std::move(report));
}

}  // namespace

// Empty stands for nobody signed in, and an id of blanks trims to the same; callers test for empty
// before they build a scope.
std::string DesktopShell::_signedInUserId() const {
  const auto& auth = _state._authState;
  if (!auth.signedIn || !auth.user) return "";
  return trimmed(auth.user->id);
}

// Returns at once, while the scope may still be loading; whoever needs it waits on the returned
// Shared.
Shared<UsageReportScope> DesktopShell::_usageScopeForUser(std::string userId) {
  Shared<UsageReportScope> scope;
  _run(completeShared(_loadUsageScope(std::move(userId)), scope), "usage scope");
  return scope;
}

QCoro::Task<UsageReportScope> DesktopShell::_loadUsageScope(std::string userId) {
  auto api = _config.api;
  if (!api) throw std::runtime_error("API client is closed");
  if (!_state._usageDeviceIdentity) {
    // The Shared is stored before the request starts, so scopes loaded meanwhile wait for the same
    // identity instead of asking again.
    auto identity = std::make_shared<Shared<ClientDeviceIdentity>>();
    _state._usageDeviceIdentity = identity;
    _run(completeShared(api->deviceIdentity(), *identity), "device identity");
  }
  // From here on only locals are used, so the wait below does not touch the shell's state when it
  // resumes.
  const Shared<ClientDeviceIdentity> identity = *_state._usageDeviceIdentity;
  const std::string apiScope = api->persistenceScope();
  const ClientDeviceIdentity device = co_await identity;
  co_return UsageReportScope{apiScope, std::move(userId), device.id()};
}

// A session that already exists is kept with the token, user and generation it was made with. A
// new one needs a user id, a token, an outbox and a runtime controller; without them the
// collection below finds no session and does nothing.
void DesktopShell::_startUsageCollection() {
  const auto& token = _state._authState.accessToken;
  const std::string userId = _signedInUserId();
  if (!_state._usageCollectionSession && !userId.empty() && token && !token->empty() &&
      _config.usageOutbox && _config.runtimeController) {
    const auto node = _selectedNode();
    // The session gets a bare pointer to the outbox, which must therefore live as long as the
    // session uses it. The counter callback holds its own copy of the controller pointer.
    _state._usageCollectionSession = std::make_shared<UsageCollectionSession>(
        _usageScopeForUser(userId), _config.usageOutbox.get(),
        [runtime = _config.runtimeController] { return runtime->fetchUsageCounters(); }, *token,
        _state._authGeneration, node ? node->name : "");
  }
  _state._lastUsageCollectionAt = _state._trafficElapsed;
  _collectAndReportUsage();
}

bool DesktopShell::_usageCollectionDue() {
  const Millis elapsed = _state._trafficElapsed;
  if (!_state._lastUsageCollectionAt) return true;
  if (_state._usageCatchUpUntil) {
    if (elapsed < *_state._usageCatchUpUntil) return true;
    _state._usageCatchUpUntil.reset();
  }
  if (!_state._lastUsageDeliveryAt) return elapsed < kUsageFirstMinute;
  const Millis delivery = *_state._lastUsageDeliveryAt;
  // The first tick after a delivery window closes collects even if the 15 s interval is not over.
  // With a delivery at 100 s and the last collection at 155 s, a tick at 161 s is due, since 155 <
  // 160 <= 161. Later ticks fall back to the interval, the next being due at 176 s.
  if (elapsed >= delivery + kUsageDeliveryWindow &&
      *_state._lastUsageCollectionAt < delivery + kUsageDeliveryWindow) {
    return true;
  }
  return elapsed >= *_state._lastUsageCollectionAt + kUsageCollectionInterval;
}

void DesktopShell::_collectUsageIfDue() {
  if (!_usageCollectionDue()) return;
  // Stamped before the step and whatever its outcome, so a failed collection is not repeated until
  // the clock makes it due again.
  _state._lastUsageCollectionAt = _state._trafficElapsed;
  _collectAndReportUsage();
}

Shared<void> DesktopShell::_collectAndReportUsage() {
  auto session = _state._usageCollectionSession;
  // With nothing to collect the caller gets a Shared that is already complete, so it can wait on
  // the result in either case.
  if (!_state._connected || _state._stopping || !session || session->finishing()) {
    Shared<void> done;
    done.setValue();
    return done;
  }
  if (_state._usageCollectionInFlight) return *_state._usageCollectionInFlight;
  Shared<void> step;
  // Stored before the coroutine is created: a QCoro task runs at once up to its first suspension,
  // and a step that finished there must find its own entry to clear. Stored afterwards, the
  // finished step would stay in flight and block later ones.
  _state._usageCollectionInFlight = step;
  _run(_runUsageCollectionStep(session, step), "usage collection");
  return step;
}

QCoro::Task<void> DesktopShell::_runUsageCollectionStep(
    std::shared_ptr<UsageCollectionSession> session, Shared<void> step) {
  QPointer<DesktopShell> self(this);
  try {
    const auto node = _selectedNode();
    auto collecting =
        session->collect(node ? node->name : "", routingTimeAt(_config.timers->nowMs()));
    const std::int64_t pending = co_await std::move(collecting);
    // The session may have been replaced or begun finishing during the wait, so it is compared
    // again. After a delivery stamped at 30 s, even a large pending amount waits until 90 s.
    if (self && _state._usageCollectionSession == session && !session->finishing() &&
        pending >= kUsageDeliveryThreshold &&
        !(_state._lastUsageDeliveryAt &&
          _state._trafficElapsed < *_state._lastUsageDeliveryAt + kUsageDeliveryWindow)) {
      // The window counts from the start of a delivery, not from its success.
      _state._lastUsageDeliveryAt = _state._trafficElapsed;
      const Shared<UsageReportScope> scoping = session->scope();
      const UsageReportScope scope = co_await scoping;
      // Not awaited: the step ends while the delivery runs on, so a slow backend does not hold up
      // the next collection.
      if (self) _deliverUsageOutbox(session->accessToken(), session->authGeneration(), scope);
    }
  } catch (...) {
    // The counters are not lost: the next step compares totals again.
    if (self && _state._liveTrafficEnabled && _state._usageCollectionSession == session) {
      _addLog("Warning",
              "Usage collection deferred: " + formatRuntimeError(std::current_exception()));
    }
  }
  // The slot is cleared only if it still holds this step, and before the waiters are released, so
  // that one of them can start a new step. The step completes with a value even after a failure;
  // waiters see no error from it.
  if (self && _state._usageCollectionInFlight && _state._usageCollectionInFlight->sameAs(step)) {
    _state._usageCollectionInFlight.reset();
  }
  step.setValue();
}

// With no collection time left, _usageCollectionDue() answers true on its next call.
void DesktopShell::_resetUsageReportState() {
  _state._lastUsageDeliveryAt.reset();
  _state._lastUsageCollectionAt.reset();
  _state._usageCatchUpUntil.reset();
}

// One delivery runs per scope key. A second caller gets the running one and its own arguments are
// dropped, so a caller that needs newly collected usage sent waits for the running delivery first.
Shared<void> DesktopShell::_deliverUsageOutbox(std::string accessToken, std::int64_t authGeneration,
                                               UsageReportScope scope) {
  const std::string key = scope.key();
  if (auto it = _state._usageDeliveriesInFlight.find(key);
      it != _state._usageDeliveriesInFlight.end()) {
    return it->second;
  }
  Shared<void> delivery;
  _state._usageDeliveriesInFlight[key] = delivery;
  _run(_driveUsageDelivery(delivery, std::move(accessToken), authGeneration, std::move(scope)),
       "usage delivery");
  return delivery;
}

QCoro::Task<void> DesktopShell::_driveUsageDelivery(Shared<void> delivery, std::string accessToken,
                                                    std::int64_t authGeneration,
                                                    UsageReportScope scope) {
  QPointer<DesktopShell> self(this);
  // Taken now because the scope is moved into the call below.
  const std::string key = scope.key();
  std::exception_ptr failure;
  try {
    co_await _deliverUsageOutboxOnce(std::move(accessToken), authGeneration, std::move(scope));
  } catch (...) {
    failure = std::current_exception();
  }
  // The entry goes before the waiters are released: one that resumes and asks for another delivery
  // must not be handed this finished one.
  if (self) {
    auto it = _state._usageDeliveriesInFlight.find(key);
    if (it != _state._usageDeliveriesInFlight.end() && it->second.sameAs(delivery)) {
      _state._usageDeliveriesInFlight.erase(it);
    }
  }
  if (failure) {
    delivery.setError(failure);
  } else {
    delivery.setValue();
  }
}

QCoro::Task<void> DesktopShell::_deliverUsageOutboxOnce(std::string accessToken,
                                                        std::int64_t authGeneration,
                                                        UsageReportScope scope) {
  QPointer<DesktopShell> self(this);
  auto api = _config.api;
  auto outbox = _config.usageOutbox;
  if (!api || !outbox) co_return;
  // Asked again after each wait, as the shell may be gone, the sign-in replaced or another user
  // signed in by then.
  const auto owned = [&] {
    return self && _ownsAuthGeneration(authGeneration) && _signedInUserId() == scope.userId;
  };
  bool delivered = false;
  std::exception_ptr failure;
  try {
    // The first round sends what an earlier delivery left sealed, the second what has
    // accumulated since.
    for (int round = 0; round < 2 && owned(); ++round) {
      auto sealing = outbox->seal(scope);
      const std::vector<UsageOutboxBatch> batches = co_await std::move(sealing);
      if (batches.empty()) break;
      for (const auto& batch : batches) {
        UsageReportInput report;
        report.nodeName = batch.nodeName;
        report.uploadBytes = batch.uploadBytes;
        report.downloadBytes = batch.downloadBytes;
        report.recordedAt = batch.recordedAt;
        report.nonce = batch.nonce;
        report.deviceId = scope.deviceId;
        // A user who signed out: the sign-out ended the session's token, so a report would only
        // be refused. The batches wait in the outbox for that user's next sign-in.
        if (!owned()) break;
        std::function<QCoro::Task<void>(std::string)> send = [api, report](std::string token) {
          return reportWith(api, std::move(token), report);
        };
        auto sending = _withFreshAuth<void>(std::move(send));
        co_await std::move(sending);
        // Acknowledged only after the send returned, and even if the user signed out meanwhile,
        // because the backend has the batch. A send that throws skips this and the remaining
        // batches, which stay in the outbox.
        auto acknowledging = outbox->acknowledge(scope, batch.nonce);
        co_await std::move(acknowledging);
        delivered = true;
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (!self || !mounted()) co_return;
    if (_isOfflineControlFailure(failure)) {
      _addLog("Warning", "Usage report deferred: " + formatRuntimeError(failure), true);
    } else {
      _addLog("Error", "Usage report failed: " + failureText(failure));
    }
    // Ends here even if earlier batches got through, so the account is not refreshed after a
    // partial delivery.
    co_return;
  }
  if (!delivered || !owned()) co_return;
  try {
    co_await _refreshCurrentUser();
  } catch (...) {
    if (owned()) {
      _addLog("Warning",
              "Account refresh after usage report deferred: " +
                  formatRuntimeError(std::current_exception()),
              true);
    }
  }
}

QCoro::Task<void> DesktopShell::_waitForUsageDelivery(std::string scopeKey) {
  auto it = _state._usageDeliveriesInFlight.find(scopeKey);
  if (it == _state._usageDeliveriesInFlight.end()) co_return;
  // A copy, because the running delivery erases its map entry before it completes, which
  // invalidates the iterator.
  const Shared<void> running = it->second;
  try {
    co_await running;
  } catch (...) {
    // That delivery logged its own failure.
  }
}

void DesktopShell::_startUsageDelivery(std::shared_ptr<UsageCollectionSession> session) {
  _run(_deliverAfterStop(std::move(session)), "usage delivery after stop");
}

QCoro::Task<void> DesktopShell::_deliverAfterStop(std::shared_ptr<UsageCollectionSession> session) {
  QPointer<DesktopShell> self(this);
  try {
    const Shared<UsageReportScope> scoping = session->scope();
    const UsageReportScope scope = co_await scoping;
    if (!self) co_return;
    // A delivery already running may have sealed its batches before the session's last counters
    // came in. Waiting it out makes the next call start a fresh one instead of joining it.
    co_await _waitForUsageDelivery(scope.key());
    if (!self) co_return;
    const Shared<void> delivery =
        _deliverUsageOutbox(session->accessToken(), session->authGeneration(), scope);
    co_await delivery;
  } catch (...) {
    if (self) {
      _addLog("Warning",
              "Usage delivery deferred: " + formatRuntimeError(std::current_exception()));
    }
  }
}

QCoro::Task<void> DesktopShell::_retryPersistedUsageReports() {
  QPointer<DesktopShell> self(this);
  // Remembered before the waits: if the sign-in has changed by the time they end, nothing is sent
  // and no failure is logged.
  const std::int64_t authGeneration = _state._authGeneration;
  const std::string userId = _signedInUserId();
  const std::string accessToken = trimmed(_state._authState.accessToken.value_or(""));
  if (userId.empty() || accessToken.empty() || !_config.usageOutbox) co_return;
  try {
    const Shared<UsageReportScope> scoping = _usageScopeForUser(userId);
    const UsageReportScope scope = co_await scoping;
    if (!self) co_return;
    co_await _waitForUsageDelivery(scope.key());
    if (!self || !_ownsAuthGeneration(authGeneration)) co_return;
    const Shared<void> delivery =
        _deliverUsageOutbox(_state._authState.accessToken.value_or(""), authGeneration, scope);
    co_await delivery;
  } catch (...) {
    if (self && _ownsAuthGeneration(authGeneration)) {
      _addLog("Warning",
              "Stored usage delivery deferred: " + formatRuntimeError(std::current_exception()));
    }
  }
}

}  // namespace halvyn
