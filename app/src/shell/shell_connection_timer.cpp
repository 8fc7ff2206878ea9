// The connection's 1 s tick: the shown duration counts ticks, and every tenth second the core is
// asked to pick its physical outbound interface again.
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
  _state._connectionTimer = _config.timers->start(
      kConnectionTick,
      [self = QPointer<DesktopShell>(this)] {
        if (self) self->_refreshConnectionDuration();
      },
      true);
}

void DesktopShell::_stopConnectionTimer() {
  _state._connectionTimer.reset();
  if (!mounted()) return;
  _update([](DesktopShellState& s) {
    s._connectedSince.reset();
    s._sessionStartedAt.reset();
    s._connectedDurationNotifier = Millis(0);
  });
}

void DesktopShell::_refreshConnectionDuration() {
  if (!_state._connected || !_state._connectedSince || !mounted()) return;
  const Millis duration = _state._connectedDurationNotifier + kConnectionTick;
  _update([duration](DesktopShellState& s) { s._connectedDurationNotifier = duration; });
  const auto seconds = duration.count() / 1000;
  if (seconds > 0 && seconds % 10 == 0 && _config.runtimeController) {
    _run(refreshOutboundQuietly(_config.runtimeController), "outbound interface refresh");
  }
}

}  // namespace halvyn
