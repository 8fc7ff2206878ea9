#include "components/enter_presses_button.h"

#include <QAbstractButton>
#include <QApplication>
#include <QKeyEvent>
#include <QPushButton>
#include <QToolButton>

namespace halvyn {

bool pressFocusedButtonOnEnter(QWidget* scope, QKeyEvent* event) {
  const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
  if (!enter || (event->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier) return false;
  QWidget* focus = scope->window()->focusWidget();
  if (!focus || !scope->isAncestorOf(focus) || !focus->isEnabled()) return false;
  // Push and tool buttons (a segment that can be chosen among them too) and plain buttons; a
  // switch, a check or a radio button keeps Space for itself.
  auto* button = qobject_cast<QAbstractButton*>(focus);
  const bool pushed = qobject_cast<QPushButton*>(focus) || qobject_cast<QToolButton*>(focus);
  if (!button || (!pushed && button->isCheckable())) return false;
  event->accept();
  // Once per press, as Space: a held key's repeats press nothing.
  if (!event->isAutoRepeat()) button->click();
  return true;
}

namespace {

// Swallows the repeats of an Enter held from before it was made, until a key is pressed or
// Enter let go.
class HeldEnterGuard final : public QObject {
 public:
  explicit HeldEnterGuard(QObject* owner) : QObject(owner) { qApp->installEventFilter(this); }
  ~HeldEnterGuard() override { qApp->removeEventFilter(this); }

  bool eventFilter(QObject*, QEvent* event) override {
    const QEvent::Type type = event->type();
    if (type != QEvent::KeyPress && type != QEvent::KeyRelease) return false;
    auto* key = static_cast<QKeyEvent*>(event);
    const bool enter = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
    if (key->isAutoRepeat()) return enter && type == QEvent::KeyPress;
    if (type == QEvent::KeyPress || enter) deleteLater();
    return false;
  }
};

}  // namespace

void ignoreHeldEnter(QObject* owner) { new HeldEnterGuard(owner); }

}  // namespace halvyn
