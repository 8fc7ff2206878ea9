#include "dev_key_focus.h"

#include <QTimer>
#include <QWidget>
#include <cstdio>

namespace halvyn::runner {

void followDevFocusKey(QWidget* window) {
#if defined(HALVYN_DEVELOPMENT_SWITCHES)
  const QString key = qEnvironmentVariable("HALVYN_DEV_FOCUS_KEY");
  if (key.isEmpty() || !window) return;
  auto* timer = new QTimer(window);
  QObject::connect(timer, &QTimer::timeout, window, [window, key] {
    for (QWidget* widget : window->findChildren<QWidget*>(key)) {
      if (!widget->isVisible() || !widget->isEnabled()) continue;
      // The window's focus widget: the window itself becomes active only once the X server
      // gives it the input focus (the test's xdotool does).
      if (window->focusWidget() != widget) {
        window->activateWindow();
        widget->setFocus(Qt::TabFocusReason);
        // The test presses only once the widget has the focus.
        if (window->focusWidget() == widget) {
          std::fprintf(stderr, "HALVYN_DEV_FOCUS_KEY: %s has the focus\n", qPrintable(key));
          std::fflush(stderr);
        }
      }
      return;
    }
  });
  timer->start(100);
#else
  (void)window;
#endif
}

}  // namespace halvyn::runner
