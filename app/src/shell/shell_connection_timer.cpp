// The connection's 1 s tick: the shown duration counts the seconds since the tick started, and
// every tenth second the core is asked to pick its physical outbound interface again. While the
// window is hidden the tick comes only at each tenth second and the shown duration waits for the
// window.
#include "shell/desktop_shell.h"

namespace halvyn {

namespace {

QCoro::Task<void> refreshOutboundQuietly(std::shared_ptr<ShellRuntimeControl> runtime) {
  try {
    co_await runtime->refreshOutboundInterface();
  } catch (...) {
    // The next tenth second tries again.
  }
}

}  // namespace

void DesktopShell::_startConnectionTimer() {
  _state._connectionTimer.reset();
  _state._connectionTimerStartedAt = _config.timers->nowMs();
  _state._connectionTicksSeen = 0;
  _state._connectionDurationAtStart = _state._connectedDurationNotifier;
  _armConnectionTimer();
}

void DesktopShell::_armConnectionTimer() {
  if (_state._windowVisible) {
    // Shown, the duration moves every second.
    _state._connectionTimer = _config.timers->start(
        kConnectionTick,
        [self = QPointer<DesktopShell>(this)] {
          if (self) self->_refreshConnectionDuration();
        },
        true);
    return;
  }
  // Hidden, nobody reads it: the tick comes at the next tenth second only, for the outbound
  // check. A tick that comes a little early counts nothing and is armed again for the rest.
  _state._connectionTimer =
      _config.timers->start(_untilNextOutboundCheck(), [self = QPointer<DesktopShell>(this)] {
        if (!self) return;
        self->_countConnectionSeconds(false);
        if (self && self->_state._connectionTimer) self->_armConnectionTimer();
      });
}

Millis DesktopShell::_untilNextOutboundCheck() const {
  if (!_state._connectionTimerStartedAt) return kConnectionTick;
  const auto secondsOf = [this](std::int64_t ticks) {
    return (_state._connectionDurationAtStart + kConnectionTick * ticks).count() / 1000;
  };
  std::int64_t tick = _state._connectionTicksSeen + 1;
  while (secondsOf(tick) / 10 == secondsOf(tick - 1) / 10) ++tick;
  const std::int64_t at = *_state._connectionTimerStartedAt + tick * kConnectionTick.count();
  return Millis(std::max<std::int64_t>(0, at - _config.timers->nowMs()));
}

void DesktopShell::_armConnectionTimerAfter(Millis delay) {
  // Once, then every second again (see _onTrafficSample).
  _state._connectionTimer = _config.timers->start(delay, [self = QPointer<DesktopShell>(this)] {
    if (!self) return;
    self->_refreshConnectionDuration();
    if (self && self->_state._connectionTimer) self->_armConnectionTimer();
  });
}

void DesktopShell::_stopConnectionTimer() {
  _state._connectionTimer.reset();
  _state._connectionTimerStartedAt.reset();
  if (!mounted()) return;
  _update([](DesktopShellState& s) {
    s._connectedSince.reset();
    s._sessionStartedAt.reset();
    s._connectedDurationNotifier = Millis(0);
  });
}

void DesktopShell::_refreshConnectionDuration() { _countConnectionSeconds(true); }

void DesktopShell::_countConnectionSeconds(bool atLeastOne) {
  if (!_state._connected || !_state._connectedSince || !mounted() ||
      !_state._connectionTimerStartedAt) {
    return;
  }
  // Whole seconds since the tick started: a tick of the hidden window, or one after a stalled
  // loop, counts every second that passed. A tick counts at least its own second.
  const std::int64_t periods =
      (_config.timers->nowMs() - *_state._connectionTimerStartedAt + kConnectionTick.count() / 2) /
      kConnectionTick.count();
  const std::int64_t counted =
      std::max<std::int64_t>(atLeastOne ? 1 : 0, periods - _state._connectionTicksSeen);
  const auto secondsOf = [this](std::int64_t ticks) {
    return (_state._connectionDurationAtStart + kConnectionTick * ticks).count() / 1000;
  };
  const std::int64_t before = secondsOf(_state._connectionTicksSeen);
  _state._connectionTicksSeen += counted;
  const std::int64_t seconds = secondsOf(_state._connectionTicksSeen);
  // The shown duration: while hidden it waits for the window to show again.
  const Millis duration = Millis(seconds * 1000);
  if (_state._windowVisible && (counted > 0 || _state._connectedDurationNotifier != duration)) {
    _updateFigures([duration](DesktopShellState& s) { s._connectedDurationNotifier = duration; });
  }
  // Every tenth second, also when it passed inside a longer step.
  if (seconds / 10 > before / 10 && _config.runtimeController) {
    _run(refreshOutboundQuietly(_config.runtimeController), "outbound interface refresh");
  }
}

void DesktopShell::_followWindowVisibilityWithTicks() {
  // The running ticks take the cadence of the new state; a window shown again first catches up
  // the duration it shows (the traffic clock catches up at its next tick).
  if (_state._connectionTimer) {
    if (_state._windowVisible) _countConnectionSeconds(false);
    _armConnectionTimer();
  }
  if (_state._trafficPollTimer) _armTrafficTick();
}

}  // namespace halvyn
