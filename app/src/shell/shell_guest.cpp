// Guest access in the shell: the first grant at start-up, its renewal on a timer, the end of
// guest access when a renewal fails, the daily notice of the guest limits and the lifecycle
// reports.
#include <QLoggingCategory>

#include "l10n/runtime_error_text.h"
#include "l10n/translations.h"
#include "models/json_readers.h"
#include "shell/desktop_shell.h"
#include "shell/node_list_rules.h"

namespace halvyn {

namespace {

// The value stored under this key is the local day of the last notice, which limits the notice to
// one a day.
constexpr const char* kGuestToastDayKey = "halvyn.guest.toast_day";
constexpr Millis kGuestToastDelay{5000};

// A free coroutine that holds the client by shared pointer and the shell by weak pointer, so a
// report can finish after the window is gone. Its failure never reaches the caller; it becomes a
// warning while the shell is still mounted.
QCoro::Task<void> reportQuietly(QPointer<DesktopShell> shell, std::shared_ptr<HALVYNApiClient> api,
                                GuestLifecycleEvent event, GuestEventMetadata metadata) {
  std::exception_ptr failure;
  try {
    auto reporting = api->reportGuestLifecycle(event, std::move(metadata));
    co_await std::move(reporting);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && shell && shell->mounted()) {
    shell->_addLog("Warning", "Guest monitoring event " + std::string(eventTypeOf(event)) +
                                  " failed: " + formatRuntimeError(failure));
  }
}

}  // namespace

// Tries the cached grant first and asks the backend only when that is missing or no longer usable.
// Any failure on the way, a failed save included, clears the cache and ends in the signed-out
// state.
QCoro::Task<void> DesktopShell::_bootstrapGuest(std::int64_t generation) {
  QPointer<DesktopShell> self(this);
  // Asked again after the waits: a sign-in, a new auth generation or a closed shell takes the
  // start away from this run. The weak pointer is tested first because the other terms read
  // members.
  auto ownsStart = [&] {
    return self && mounted() && _state._authGeneration == generation && !_state._authState.signedIn;
  };
  auto api = _config.api;
  auto cache = _config.guestCache;
  // Kept for later because C++ allows no co_await inside a handler, and clearing the cache has to
  // wait.
  std::exception_ptr failure;
  try {
    if (!api) throw ApiStateError("API client is closed");
    auto loading = api->loadCachedGuest();
    std::optional<GuestAuthorization> cached = co_await std::move(loading);
    if (!ownsStart()) co_return;
    if (cached && cached->isLocallyUsable(_config.timers->nowUtc())) {
      _applyGuestAuthorization(*cached, generation);
      co_return;
    }
    // The version of the unusable cached grant still goes with the request; 0 stands for having
    // none.
    auto requesting = api->authorizeGuest(cached ? cached->configVersion() : 0);
    GuestAuthorization grant = co_await std::move(requesting);
    if (!ownsStart()) co_return;
    auto adopting = _adoptFreshGuestGrant(std::move(grant), generation);
    co_await std::move(adopting);
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  // The exit closes the API under a request in flight: a start whose shell is gone or torn down
  // leaves the cache alone, as the stores behind it go with the app.
  if (!self || !mounted()) co_return;
  if (cache) {
    try {
      auto clearing = cache->clear();
      // A failed clear is swallowed, so that the state below is reset all the same.
      co_await std::move(clearing);
    } catch (...) {
    }
  }
  // Clearing suspended, and a sign-in may have come meanwhile; going on would wipe that session's
  // nodes and routing.
  if (!ownsStart()) co_return;
  _addLog("Warning", "Guest access unavailable: " + formatRuntimeError(failure));
  _dropRoutingForSessionEnd();
  _resetGuestState();
  _run(_stopRuntimeAfterSignOut(), "guest access stop");
}

// Empties what a grant filled in and leads to the account page. With the authorization gone, the
// next grant counts as a first one again. The timers and the grant sequence are left as they are.
void DesktopShell::_resetGuestState() {
  _update([](DesktopShellState& s) {
    s._guestAuthorization.reset();
    s._guestLatencyRefreshStarted = false;
    s._nodes.clear();
    s._selectedNodeId.reset();
    s._manifest.reset();
    s._nodesLoading = false;
    s._routingSnapshot = AccountRoutingSnapshot::empty();
    s._serverRoutingSnapshot = AccountRoutingSnapshot::empty();
    s._appliedRoutingSnapshot = AccountRoutingSnapshot::empty();
    s._routingSyncStatus = "idle";
    s._page = MonoPageId::account;
  });
}

// A grant the backend just issued is cached first, so that a restart finds it; a failed save
// fails the adoption.
QCoro::Task<void> DesktopShell::_adoptFreshGuestGrant(GuestAuthorization grant,
                                                      std::int64_t generation) {
  QPointer<DesktopShell> self(this);
  if (auto cache = _config.guestCache) {
    auto saving = cache->save(grant);
    co_await std::move(saving);
  }
  // The save may outlast the shell. A changed generation or a sign-in is caught by
  // _applyGuestAuthorization itself.
  if (!self) co_return;
  _applyGuestAuthorization(std::move(grant), generation);
}

// The one place where a grant enters the state, whether cached, fresh or renewed. It works without
// suspending, so the ownership check at its top holds for the update that follows.
void DesktopShell::_applyGuestAuthorization(GuestAuthorization grant, std::int64_t generation) {
  if (!mounted() || _state._authGeneration != generation || _state._authState.signedIn) return;
  // Read before the update sets the authorization, as afterwards every grant would look like a
  // renewal.
  const bool first = !_state._guestAuthorization.has_value();
  const NodeList nodes = preserveGuestNodeLatencies(grant.nodes(), _state._nodes);
  const std::optional<std::string> selected = _resolveSelectedNodeId(nodes, _state._selectedNodeId);
  // Numbers the applied grants. A renewal or a notice remembers its number, so one that belongs to
  // an older grant cannot end or announce a newer one.
  const std::int64_t sequence = ++_state._guestGrantSequence;
  _update([&](DesktopShellState& s) {
    if (first) {
      s._guestLatencyRefreshStarted = false;
      s._guestProxyTrafficReported = false;
    }
    s._guestAuthorization = grant;
    s._nodes = nodes;
    s._selectedNodeId = selected;
    s._manifest = grant.sharedManifest();
    s._nodesLoading = false;
  });
  // These steps come after the update because the latency refresh and the lifecycle report return
  // at once without a stored authorization.
  _scheduleGuestRefresh(grant, generation);
  _scheduleGuestToast(sequence);
  _maybeStartGuestNodeLatencyRefresh(generation);
  if (first) {
    _reportGuestLifecycle(GuestLifecycleEvent::clientFirstLaunch);
    _run(_activateGuestRouting(generation), "guest routing");
  }
  _maybeScheduleAutoConnect();
}

void DesktopShell::_scheduleGuestRefresh(const GuestAuthorization& grant, std::int64_t generation) {
  _state._guestRefreshTimer.reset();
  // Whole seconds to the capability's end, truncated toward zero.
  const std::int64_t left =
      (grant.capabilityExpiresAt().toMSecsSinceEpoch() - _config.timers->nowMs()) / 1000;
  // Renews at the metering interval or ten seconds before the capability ends, whichever is
  // sooner, but never in under a second. With an interval of 300, 3600 seconds left give 300, 200
  // left give 190, and 5 left or an expired capability give 1.
  const std::int64_t delay =
      std::max<std::int64_t>(1, std::min<std::int64_t>(grant.meteringIntervalSeconds(),
                                                       std::max<std::int64_t>(1, left - 10)));
  // Fires once; the grant that the renewal brings arms the next timer through
  // _applyGuestAuthorization.
  _state._guestRefreshTimer = _config.timers->start(Millis(delay * 1000), [this, generation] {
    _run(_refreshGuestAuthorization(generation), "guest renewal");
  });
}

QCoro::Task<void> DesktopShell::_refreshGuestAuthorization(std::int64_t generation) {
  if (!_state._guestAuthorization || _state._authState.signedIn ||
      _state._authGeneration != generation || !_config.api) {
    co_return;
  }
  QPointer<DesktopShell> self(this);
  // Noted before the request, so that a late failure is judged against the grant it was meant to
  // renew.
  const std::int64_t sequence = _state._guestGrantSequence;
  const std::int64_t version = _state._guestAuthorization->configVersion();
  auto api = _config.api;
  std::exception_ptr failure;
  try {
    auto requesting = api->authorizeGuest(version);
    GuestAuthorization grant = co_await std::move(requesting);
    // A reply that comes after a sign-in or after guest access ended is dropped before it can be
    // cached.
    if (!self || !mounted() || _state._authGeneration != generation || _state._authState.signedIn ||
        !_state._guestAuthorization) {
      co_return;
    }
    auto adopting = _adoptFreshGuestGrant(std::move(grant), generation);
    co_await std::move(adopting);
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return;
  // There is no second try: one failed request or save ends guest access, provided the same grant
  // is still in force.
  auto disabling = _disableGuestAccess(failure, generation, sequence);
  co_await std::move(disabling);
}

// Returns false when ownership was lost while the cache was cleared; the runtime is then left
// running for whoever owns it now. True only says that the stop was carried out, so the caller
// asks owns again.
QCoro::Task<bool> DesktopShell::_endGuestAccess(std::function<bool()> owns) {
  // Both timers go before the first wait, so neither a renewal nor a notice starts while access is
  // being ended.
  _state._guestRefreshTimer.reset();
  _state._guestToastTimer.reset();
  if (auto cache = _config.guestCache) {
    try {
      auto clearing = cache->clear();
      co_await std::move(clearing);
    } catch (...) {
    }
  }
  if (!owns()) co_return false;
  auto stopping = _stopRuntimeAfterSignOut(owns);
  co_await std::move(stopping);
  co_return true;
}

bool DesktopShell::_ownsGuestGrant(std::int64_t generation, std::int64_t grantSequence) const {
  return mounted() && _state._authGeneration == generation && !_state._authState.signedIn &&
         _state._guestAuthorization && _state._guestGrantSequence == grantSequence;
}

QCoro::Task<void> DesktopShell::_disableGuestAccess(std::exception_ptr failure,
                                                    std::int64_t generation,
                                                    std::int64_t grantSequence) {
  QPointer<DesktopShell> self(this);
  // Captures by value, because the copies handed on are called from other coroutines across their
  // waits.
  std::function<bool()> owns = [self, generation, grantSequence] {
    return self && self->_ownsGuestGrant(generation, grantSequence);
  };
  if (!owns()) co_return;
  auto ending = _endGuestAccess(owns);
  // The state is reset only after the runtime has stopped, and only if no sign-in or newer grant
  // arrived during the stop.
  if (!co_await std::move(ending) || !owns()) co_return;
  _dropRoutingForSessionEnd();
  _resetGuestState();
  _addLog("Warning", "Guest access stopped: " + formatRuntimeError(failure));
  _showStateToast("Guest access is unavailable. Please sign in.", "warning");
}

void DesktopShell::_scheduleGuestToast(std::int64_t grantSequence) {
  _state._guestToastTimer = _config.timers->start(kGuestToastDelay, [this, grantSequence] {
    _run(_showGuestToast(grantSequence), "guest notice");
  });
}

QCoro::Task<void> DesktopShell::_showGuestToast(std::int64_t grantSequence) {
  QPointer<DesktopShell> self(this);
  auto stillGuest = [&] {
    return self && mounted() && _state._guestAuthorization &&
           _state._guestGrantSequence == grantSequence && !_state._authState.signedIn;
  };
  if (!stillGuest()) co_return;
  auto preferences = _config.preferences;
  if (!preferences) co_return;
  // Fixed before the waits, so the stored day and the toast's id agree even when midnight passes
  // in between. The day turns at local midnight, not at UTC midnight.
  const std::string today = QDateTime::fromMSecsSinceEpoch(_config.timers->nowMs())
                                .toLocalTime()
                                .toString(QStringLiteral("yyyy-MM-dd"))
                                .toStdString();
  co_await preferences->open();
  if (preferences->getString(kGuestToastDayKey) == today) co_return;
  // Stored ahead of the message: if the write throws, the notice is not shown.
  co_await preferences->set(kGuestToastDayKey, today);
  if (!stillGuest()) co_return;

  // A reference into the state, valid because nothing below suspends and no other grant can
  // replace it meanwhile.
  const GuestAuthorization& grant = *_state._guestAuthorization;
  const std::string& language = _config.languageCode;
  const std::string traffic = grant.trafficQuota().mode == TrafficMode::unlimited
                                  ? t(language, "Unlimited traffic")
                                  : t(language, "Traffic limit: {value}",
                                      {{"value", _formatBytes(grant.trafficLimitBytes())}});
  // The limit is in bits per second and is shown in bytes: 8,000,000 becomes 1,000,000 bytes,
  // formatted with "/s". Zero or less reads as unlimited.
  const std::string bandwidth =
      grant.bandwidthLimitBps() > 0
          ? t(language, "Bandwidth limit: {value}",
              {{"value", _formatBytes(grant.bandwidthLimitBps() / 8) + "/s"}})
          : t(language, "Unlimited bandwidth");
  const std::string until = grant.entitlementExpiresAt()
                                .toLocalTime()
                                .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"))
                                .toStdString();
  const std::string message =
      t(language, "Guest access is active until {date}. {traffic}, {bandwidth}.",
        {{"date", until}, {"traffic", traffic}, {"bandwidth", bandwidth}});
  if (!_config.ui) co_return;
  _config.ui->showActionToast(message, "guest-access-" + today, "info",
                              {t(language, "Sign in"), [self] {
                                 // The button can be pressed long after this coroutine has ended,
                                 // hence the weak pointer.
                                 if (self) self->_showPage(MonoPageId::account);
                               }});
}

void DesktopShell::_reportGuestLifecycle(GuestLifecycleEvent event, GuestEventMetadata metadata) {
  // Reports only for a guest whose grant is already in the state; called any earlier, it would
  // send nothing.
  if (!_state._guestAuthorization || _state._authState.signedIn || !_config.api) return;
  _run(reportQuietly(QPointer<DesktopShell>(this), _config.api, event, std::move(metadata)),
       "guest lifecycle report");
}

}  // namespace halvyn
