#include "dev_key_focus.h"

#include <QTimer>
#include <QWidget>

namespace halvyn::runner {

void followDevFocusKey(QWidget* window) {
#if defined(HALVYN_DEVELOPMENT_SWITCHES)
  const QString key = qEnvironmentVariable("HALVYN_DEV_FOCUS_KEY");
  if (key.isEmpty() || !window) return;
  auto* timer = new QTimer(window);
  QObject::connect(timer, &QTimer::timeout, window, [window, key] {
    for (QWidget* widget : window->findChildren<QWidget*>(key)) {
      if (!widget->isVisible() || !widget->isEnabled()) continue;
      if (!widget->hasFocus()) {
        window->activateWindow();
        widget->setFocus(Qt::TabFocusReason);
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
