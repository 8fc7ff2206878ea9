// The shell's end of the runner's tray channel, and what it does when the window is shown or
// hidden.
#include <stdexcept>

#include "shell/desktop_shell.h"

namespace halvyn {

namespace {

std::string_view trayBool(bool value) { return value ? "true" : "false"; }

}  // namespace

void DesktopShell::_configureTrayChannel() {
  if (!_config.tray) return;
  _config.tray->setHandler([self = QPointer<DesktopShell>(this)](
                               std::string method, QVariant argument) -> QCoro::Task<void> {
    // A call that arrives while the shell is being torn down is answered without effect.
    if (!self) return []() -> QCoro::Task<void> { co_return; }();
    return self->_handleTrayCall(std::move(method), std::move(argument));
  });
}

QCoro::Task<void> DesktopShell::_handleTrayCall(std::string method, QVariant argument) {
  QPointer<DesktopShell> self(this);
  if (method == "toggleConnection") {
    co_await _toggleConnection(_ownContext());
  } else if (method == "setMode") {
    std::optional<std::string> text;
    if (!argument.isNull()) {
      if (argument.metaType().id() != QMetaType::QString) {
        throw std::invalid_argument("setMode expects a mode name");
      }
      text = argument.toString().toStdString();
    }
    co_await _saveConnectionMode(ProxyModeCodec::parse(text));
  } else if (method == "toggleStartOnBoot") {
    co_await _setStartOnBoot(_ownContext(), !_state._settings.startOnBoot);
  } else if (method == "refreshData") {
    co_await _refreshNodes();
    if (self && self->_state._authState.signedIn) co_await self->_refreshPlan();
  } else if (method == "windowVisibilityChanged") {
    _setWindowVisible(argument.metaType().id() == QMetaType::Bool && argument.toBool());
  }
  // Any other method is answered without a value.
}

bool DesktopShell::_trayCanConnect() const {
  return !(_state._releaseUpdate && _state._releaseUpdate->isRequired());
}

std::string DesktopShell::_traySignature() const {
  std::string signature;
  signature += trayBool(_state._connected);
  signature += "|";
  signature += nameOf(_state._mode);
  signature += "|" + _config.languageCode + "|";
  signature += trayBool(_state._settings.startOnBoot);
  signature += "|";
  signature += trayBool(_trayCanConnect());
  return signature;
}

QCoro::Task<void> DesktopShell::_publishTrayState() {
  TrayChannel* tray = _config.tray;
  if (!tray) co_return;
  QVariantMap trayState;
  trayState.insert(QStringLiteral("connected"), _state._connected);
  trayState.insert(QStringLiteral("mode"),
                   QString::fromUtf8(nameOf(_state._mode).data(),
                                     static_cast<qsizetype>(nameOf(_state._mode).size())));
  trayState.insert(QStringLiteral("languageCode"), QString::fromStdString(_config.languageCode));
  trayState.insert(QStringLiteral("startOnBoot"), _state._settings.startOnBoot);
  // The tray offers "Connect" disabled while a required release blocks every new connection.
  trayState.insert(QStringLiteral("canConnect"), _trayCanConnect());
  try {
    co_await tray->invoke("setTrayState", trayState);
  } catch (...) {
    // No runner, or it refused: the tray keeps the last state that reached it.
  }
}

void DesktopShell::_syncTrayState() {
  std::string signature = _traySignature();
  if (signature == _state._publishedTraySignature) return;
  _state._publishedTraySignature = std::move(signature);
  _run(_publishTrayState(), "tray state");
}

void DesktopShell::_setWindowVisible(bool visible) {
  if (visible == _state._windowVisible) return;
  _state._windowVisible = visible;
  if (!mounted()) return;
  _followWindowVisibilityWithTicks();
  _rescheduleConnectionEventFlush();
  if (visible) {
    _flushConnectionEvents();
    if (_state._connected && _state._liveTrafficEnabled) {
      _run(_refreshTrafficSnapshot(), "traffic refresh");
    }
  }
}

}  // namespace halvyn
