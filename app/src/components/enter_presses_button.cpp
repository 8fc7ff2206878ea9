#include "components/enter_presses_button.h"

#include <QAbstractButton>
#include <QApplication>
#include <QKeyEvent>
#include <QPushButton>
#include <QToolButton>

#include "components/key_repeats.h"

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
  if (!isKeyRepeat(event)) button->click();
  return true;
}

namespace {

// Swallows the repeats of an Enter held from before it was made, until a key is pressed afresh
// (Enter too, once let go). A release does not end it: a repeat comes as a release and a press.
class HeldEnterGuard final : public QObject {
 public:
  explicit HeldEnterGuard(QObject* owner) : QObject(owner) { qApp->installEventFilter(this); }
  ~HeldEnterGuard() override { qApp->removeEventFilter(this); }

  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() != QEvent::KeyPress) return false;
    auto* key = static_cast<QKeyEvent*>(event);
    if (isKeyRepeat(key)) return key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
    deleteLater();
    return false;
  }
};

}  // namespace

void ignoreHeldEnter(QObject* owner) {
  watchKeyRepeats();
  new HeldEnterGuard(owner);
}

}  // namespace halvyn
