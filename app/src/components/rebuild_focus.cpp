#include "components/rebuild_focus.h"

#include <QApplication>
#include <QFocusEvent>
#include <QPointer>
#include <QVariant>
#include <QWidget>

namespace halvyn {

namespace {

// Notes how the focus came to the widget that took it last: Qt keeps the reason only in the
// event. It watches the whole application from its start, so that the reason is known for a
// focus that came before any view asked.
class FocusReasonWatch final : public QObject {
 public:
  using QObject::QObject;

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::FocusIn && watched->isWidgetType()) {
      widget = static_cast<QWidget*>(watched);
      reason = static_cast<QFocusEvent*>(event)->reason();
    }
    return false;
  }

  QPointer<QWidget> widget;
  Qt::FocusReason reason = Qt::OtherFocusReason;
};

QPointer<FocusReasonWatch>& focusWatch() {
  static QPointer<FocusReasonWatch> watch;
  return watch;
}

void watchFocusReasons() {
  // Called while the application object is being made: it is no QApplication for a cast yet.
  auto* watch = new FocusReasonWatch(QCoreApplication::instance());
  QCoreApplication::instance()->installEventFilter(watch);
  focusWatch() = watch;
}

// Set on a view while it holds the focus of a control that showed it as the keyboard's.
constexpr char kHeldByKeyboard[] = "halvynFocusHeldByKeyboard";

}  // namespace

// Runs when the application object is made, or at once when it exists already (the app is a
// library loaded into a running application).
Q_COREAPP_STARTUP_FUNCTION(watchFocusReasons)

bool isKeyboardFocusReason(Qt::FocusReason reason) {
  return reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason ||
         reason == Qt::ShortcutFocusReason;
}

Qt::FocusReason focusReasonOf(const QWidget* widget) {
  const auto& watch = focusWatch();
  if (!widget || !watch || watch->widget != widget || !widget->hasFocus()) {
    return Qt::OtherFocusReason;
  }
  return watch->reason;
}

void holdFocusForRebuild(QWidget* view, QString& key) {
  QWidget* focused = QApplication::focusWidget();
  if (!focused || (focused != view && !view->isAncestorOf(focused))) {
    key.clear();
    view->setProperty(kHeldByKeyboard, QVariant());
    return;
  }
  if (focused != view) {
    // The view itself holds it from an earlier rebuild otherwise: what it noted then stays.
    view->setProperty(kHeldByKeyboard, isKeyboardFocusReason(focusReasonOf(focused)));
    if (!focused->objectName().isEmpty()) key = focused->objectName();
  }
  view->setFocus(Qt::OtherFocusReason);
}

bool handHeldFocus(QWidget* view, QWidget* control) {
  if (!view->hasFocus() || !control->isEnabled() || !control->isVisibleTo(view)) return false;
  const bool keyboard = view->property(kHeldByKeyboard).toBool();
  view->setProperty(kHeldByKeyboard, QVariant());
  control->setFocus(keyboard ? Qt::TabFocusReason : Qt::OtherFocusReason);
  return true;
}

void restoreFocusAfterRebuild(QWidget* view, QString& key) {
  if (key.isEmpty() || !view->hasFocus()) return;
  for (QWidget* control : view->findChildren<QWidget*>(key)) {
    if (handHeldFocus(view, control)) {
      key.clear();
      return;
    }
  }
}

}  // namespace halvyn
