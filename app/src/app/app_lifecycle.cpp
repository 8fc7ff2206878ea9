#include "app/app_lifecycle.h"

#include <QEvent>
#include <QGuiApplication>

namespace halvyn {

AppLifecycleObserver::AppLifecycleObserver(QWidget* window,
                                           std::function<void(AppLifecycleState)> deliver,
                                           QObject* parent)
    : QObject(parent), _window(window), _deliver(std::move(deliver)) {
  _refresh();
  if (_window) _window->installEventFilter(this);
  // The focus may move to another program without an event on our window.
  connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this] { _refresh(); });
}

AppLifecycleState AppLifecycleObserver::_observed() const {
  if (!_window || !_window->isVisible() || _window->isMinimized()) {
    return AppLifecycleState::hidden;
  }
  return _window->isActiveWindow() ? AppLifecycleState::resumed : AppLifecycleState::inactive;
}

bool AppLifecycleObserver::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::Show:
    case QEvent::Hide:
    case QEvent::WindowStateChange:
    case QEvent::WindowActivate:
    case QEvent::WindowDeactivate:
    case QEvent::ActivationChange:
      _refresh();
      break;
    default:
      break;
  }
  return QObject::eventFilter(watched, event);
}

void AppLifecycleObserver::_refresh() {
  const AppLifecycleState next = _observed();
  if (_starting) {
    if (next != AppLifecycleState::hidden) _shown = true;
    // Not yet on screen, on screen before the focus arrives, or the first focus: all part of
    // the start.
    if (next == AppLifecycleState::resumed) _starting = false;
    if (next != AppLifecycleState::hidden || !_shown) return;
    // Hidden or minimised after it was shown: the start is over, and a return from here is one.
    _starting = false;
  }
  if (next == _current) return;
  _current = next;
  if (_deliver) _deliver(next);
}

}  // namespace halvyn
