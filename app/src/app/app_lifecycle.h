#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>
#include <functional>

#include "shell/desktop_shell.h"

namespace halvyn {

// Watches the runner's window and the application's focus and reports the app's lifecycle as
// the shell knows it: resumed (shown and focused), inactive (shown, focus elsewhere) and hidden
// (hidden or minimised). Only changes are reported; the detached state at exit is the owner's.
//
// The app counts as resumed from its start (the shell runs its start-up work then), so the
// window's first show and first focus are not reported: only a return after the window was
// hidden, minimised or lost the focus is a resume.
class AppLifecycleObserver final : public QObject {
 public:
  AppLifecycleObserver(QWidget* window, std::function<void(AppLifecycleState)> deliver,
                       QObject* parent = nullptr);

  AppLifecycleState current() const { return _current; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  AppLifecycleState _observed() const;
  void _refresh();

  QPointer<QWidget> _window;
  std::function<void(AppLifecycleState)> _deliver;
  AppLifecycleState _current = AppLifecycleState::resumed;
  bool _starting = true;  // the window has not yet been focused, hidden or minimised
  bool _shown = false;    // the window has been on screen
};

}  // namespace halvyn
