// Traffic polling: the 1 s tick of a running connection, the live rates of the core and of the
// account, and the chart of the last 300 s.
#include <QDateTime>
#include <algorithm>

#include "shell/desktop_shell.h"

namespace halvyn {

namespace {

bool hasRate(const TrafficSnapshot& snapshot) {
  return snapshot.download > 0 || snapshot.upload > 0;
}

}  // namespace

std::optional<TrafficSnapshot> DesktopShell::_combineTrafficSnapshots(
    const std::optional<TrafficSnapshot>& local, const std::optional<TrafficSnapshot>& account) {
  if (!local) {
    if (account && (account->download >= 1 || account->upload >= 1)) return account;
    return std::nullopt;
  }
  if (!account || !hasRate(*account)) return local;
  return TrafficSnapshot{local->download + account->download, local->upload + account->upload};
}

void DesktopShell::_startTrafficPolling() {
  _startConnectionEventCapture();
  _state._trafficPollTimer.reset();
  _startUsageCollection();
  if (_state._liveTrafficEnabled && _state._windowVisible) {
    _run(_refreshTrafficSnapshot(), "traffic refresh");
  }
  _state._trafficPollStartedAt = _config.timers->nowMs();
  _state._trafficTicksSeen = 0;
  _armTrafficTick();
  if (_config.runtimeController) {
    _config.runtimeController->followTrafficSamples([self = QPointer<DesktopShell>(this)] {
      if (self) self->_onTrafficSample();
    });
  }
}

void DesktopShell::_onTrafficSample() {
  // Shown, the ticks follow the core's own second: a rate that arrives with no tick waiting for
  // it is the tick's moment, so the window wakes once a second for both instead of once for the
  // rate and once for the tick. The timers then stand a little over a second off and fire only
  // when the rates stop coming. A rate that comes too soon after a tick only moves the timers
  // behind the next rate. A tick counts only the whole seconds that passed, so the phase it
  // takes on never adds a second.
  if (!_state._windowVisible || !_state._trafficPollTimer || !_state._trafficPollStartedAt) return;
  const std::int64_t now = _config.timers->nowMs();
  const bool tooSoon =
      _state._lastTrafficTickAt && now - *_state._lastTrafficTickAt < kSampleTickGap.count();
  if (!tooSoon) _onTrafficTick(false);
  _armTrafficTickAfter(kTrafficTick + kSampleTickSlack);
  if (_state._connectionTimer) {
    if (!tooSoon) _countConnectionSeconds(false);
    _armConnectionTimerAfter(kConnectionTick + kSampleTickSlack);
  }
}

void DesktopShell::_armTrafficTick() {
  // Hidden, the chart is not read and the tick only keeps the traffic clock for the usage
  // schedule and the protocol observation: each tick counts every second that passed.
  _state._trafficPollTimer = _config.timers->start(
      _state._windowVisible ? kTrafficTick : kHiddenTrafficTick,
      [self = QPointer<DesktopShell>(this)] {
        if (self) self->_onTrafficTick();
      },
      true);
}

void DesktopShell::_armTrafficTickAfter(Millis delay) {
  // Once, then every second again.
  _state._trafficPollTimer = _config.timers->start(delay, [self = QPointer<DesktopShell>(this)] {
    if (!self) return;
    self->_onTrafficTick();
    if (self && self->_state._trafficPollTimer) self->_armTrafficTick();
  });
}

void DesktopShell::_onTrafficTick(bool atLeastOne) {
  if (!_state._trafficPollStartedAt) return;
  const std::int64_t now = _config.timers->nowMs();
  _state._lastTrafficTickAt = now;
  // Whole periods since the start: a loop that stalled for 3 s counts 3 s at its next tick.
  const std::int64_t periods =
      (now - *_state._trafficPollStartedAt + kTrafficTick.count() / 2) / kTrafficTick.count();
  const std::int64_t counted =
      std::max<std::int64_t>(atLeastOne ? 1 : 0, periods - _state._trafficTicksSeen);
  _state._trafficTicksSeen += counted;
  _state._trafficElapsed += kTrafficTick * counted;
  _state._automaticProtocolClock += kTrafficTick * counted;
  _maybeObserveAutomaticProtocolSelection();
  _collectUsageIfDue();
  if (_state._liveTrafficEnabled && _state._windowVisible) {
    _run(_refreshTrafficSnapshot(), "traffic refresh");
  } else {
    _run(_refreshUsageWhileLiveTrafficDisabled(), "guest traffic sample");
  }
}

bool DesktopShell::_acceptsTrafficSample(std::int64_t sampleGeneration) const {
  return mounted() && _state._connected && _state._liveTrafficEnabled &&
         _state._trafficSampleGeneration == sampleGeneration;
}

QCoro::Task<void> DesktopShell::_refreshTrafficSnapshot() {
  if (!_state._connected || !_state._liveTrafficEnabled || !_state._windowVisible ||
      _state._trafficRefreshToken) {
    co_return;
  }
  QPointer<DesktopShell> self(this);
  auto token = std::make_shared<const int>(0);
  _state._trafficRefreshToken = token;
  const std::int64_t generation = _state._trafficSampleGeneration;
  _refreshAccountLiveTrafficIfDue();

  auto runtime = _config.runtimeController;
  std::optional<TrafficSnapshot> sample;
  bool failed = false;
  try {
    sample = co_await runtime->fetchTrafficSnapshot();
  } catch (...) {
    failed = true;
  }
  if (!self) co_return;
  if (_acceptsTrafficSample(generation)) {
    if (failed) {
      // The chart keeps its points; the next tick tries again.
      _updateFigures([](DesktopShellState& s) {
        s._localTrafficSnapshot.reset();
        s._trafficSnapshot.reset();
      });
    } else {
      const auto shown = _combineTrafficSnapshots(sample, _state._accountTrafficSnapshot);
      // In UTC: the points' times are only compared, and a local time asks the time zone for
      // its offset at every step.
      const QDateTime now = QDateTime::fromMSecsSinceEpoch(_config.timers->nowMs(), Qt::UTC);
      _updateFigures([&](DesktopShellState& s) {
        s._localTrafficSnapshot = sample;
        s._trafficSnapshot = shown;
        const QDateTime oldest = now.addMSecs(-kTrafficWindow.count());
        std::erase_if(s._trafficPoints,
                      [&oldest](const TrafficPoint& point) { return point.time < oldest; });
        if (shown) {
          s._trafficPoints.push_back(TrafficPoint::fromSnapshot(now, *shown));
          s._peakDownloadRate = std::max(s._peakDownloadRate, shown->download);
          s._peakUploadRate = std::max(s._peakUploadRate, shown->upload);
        }
      });
      _observeGuestProxyTraffic(sample);
    }
  }
  if (_state._trafficRefreshToken == token) _state._trafficRefreshToken.reset();
}

void DesktopShell::_refreshAccountLiveTrafficIfDue() {
  const auto& token = _state._authState.accessToken;
  if (!token || token->empty() || _state._accountLiveTrafficToken || !_config.api) return;
  if (_state._lastAccountLiveTrafficAt &&
      _state._trafficElapsed < *_state._lastAccountLiveTrafficAt + kAccountLiveTrafficInterval) {
    return;
  }
  _state._lastAccountLiveTrafficAt = _state._trafficElapsed;
  auto requestToken = std::make_shared<const int>(0);
  _state._accountLiveTrafficToken = requestToken;
  _run(_refreshAccountLiveTraffic(requestToken, _state._trafficSampleGeneration,
                                  _state._authGeneration),
       "account live traffic");
}

QCoro::Task<void> DesktopShell::_refreshAccountLiveTraffic(RequestToken token,
                                                           std::int64_t sampleGeneration,
                                                           std::int64_t authGeneration) {
  QPointer<DesktopShell> self(this);
  auto api = _config.api;
  std::optional<TrafficSnapshot> answer;
  try {
    // An expired token is renewed like every other authorised call's, so the account's rates do
    // not drop out until the next sign-in.
    auto fetching = _withFreshAuth<TrafficSnapshot>(
        [api](std::string token) { return api->fetchLiveTraffic(std::move(token)); });
    answer = co_await std::move(fetching);
  } catch (...) {
  }
  if (!self) co_return;
  if (_acceptsTrafficSample(sampleGeneration) && _ownsAuthGeneration(authGeneration)) {
    _updateFigures([&answer](DesktopShellState& s) {
      s._accountTrafficSnapshot = answer;
      s._trafficSnapshot = _combineTrafficSnapshots(s._localTrafficSnapshot, answer);
    });
  }
  if (_state._accountLiveTrafficToken == token) _state._accountLiveTrafficToken.reset();
}

QCoro::Task<void> DesktopShell::_refreshUsageWhileLiveTrafficDisabled() {
  if (!_state._connected || (_state._liveTrafficEnabled && _state._windowVisible) ||
      _state._trafficRefreshToken || !_state._guestAuthorization || _state._authState.signedIn ||
      _state._guestProxyTrafficReported) {
    co_return;
  }
  QPointer<DesktopShell> self(this);
  auto token = std::make_shared<const int>(0);
  _state._trafficRefreshToken = token;
  const std::int64_t generation = _state._trafficSampleGeneration;
  auto runtime = _config.runtimeController;
  std::optional<TrafficSnapshot> sample;
  try {
    sample = co_await runtime->fetchTrafficSnapshot();
  } catch (...) {
  }
  if (!self) co_return;
  if (mounted() && _state._connected && !(_state._liveTrafficEnabled && _state._windowVisible) &&
      _state._trafficSampleGeneration == generation) {
    _observeGuestProxyTraffic(sample);
  }
  if (_state._trafficRefreshToken == token) _state._trafficRefreshToken.reset();
}

void DesktopShell::_observeGuestProxyTraffic(const std::optional<TrafficSnapshot>& snapshot) {
  if (!snapshot || !hasRate(*snapshot) || _state._guestProxyTrafficReported ||
      !_state._guestAuthorization || _state._authState.signedIn) {
    return;
  }
  _state._guestProxyTrafficReported = true;
  _reportGuestLifecycle(GuestLifecycleEvent::proxyTraffic);
}

void DesktopShell::_stopTrafficPolling() {
  _state._trafficPollTimer.reset();
  _state._trafficPollStartedAt.reset();
  _state._lastTrafficTickAt.reset();
  if (_config.runtimeController) _config.runtimeController->followTrafficSamples({});
  _stopConnectionEventCapture();
  _stopConnectionHealthMonitoring();
  _invalidateAutomaticProtocolMonitoring();
  if (!mounted()) return;
  _update([](DesktopShellState& s) {
    s._trafficSnapshot.reset();
    s._trafficPoints.clear();
    s._peakDownloadRate = 0;
    s._peakUploadRate = 0;
  });
}

void DesktopShell::_resetTrafficStats() {
  _state._trafficPoints.clear();
  _state._peakDownloadRate = 0;
  _state._peakUploadRate = 0;
  ++_state._trafficSampleGeneration;
  _state._trafficRefreshToken.reset();
  _state._accountLiveTrafficToken.reset();
  _state._localTrafficSnapshot.reset();
  _state._accountTrafficSnapshot.reset();
  _state._lastAccountLiveTrafficAt.reset();
  _state._trafficElapsed = Millis(0);
  _resetUsageReportState();
}

}  // namespace halvyn
