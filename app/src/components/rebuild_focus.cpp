#include "components/rebuild_focus.h"

#include <QApplication>
#include <QWidget>

namespace halvyn {

void holdFocusForRebuild(QWidget* view, QString& key) {
  QWidget* focused = QApplication::focusWidget();
  if (!focused || (focused != view && !view->isAncestorOf(focused))) {
    key.clear();
    return;
  }
  if (focused != view && !focused->objectName().isEmpty()) key = focused->objectName();
  view->setFocus(Qt::OtherFocusReason);
}

void restoreFocusAfterRebuild(QWidget* view, QString& key) {
  if (key.isEmpty() || !view->hasFocus()) return;
  for (QWidget* control : view->findChildren<QWidget*>(key)) {
    if (control->isEnabled() && control->isVisibleTo(view)) {
      control->setFocus(Qt::OtherFocusReason);
      key.clear();
      return;
    }
  }
}

}  // namespace halvyn
