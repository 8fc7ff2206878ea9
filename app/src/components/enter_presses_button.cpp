#include "components/enter_presses_button.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QKeyEvent>
#include <QRadioButton>

namespace halvyn {

bool pressFocusedButtonOnEnter(QWidget* scope, QKeyEvent* event) {
  const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
  if (!enter || (event->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier) return false;
  QWidget* focus = scope->window()->focusWidget();
  if (!focus || !scope->isAncestorOf(focus) || !focus->isEnabled()) return false;
  auto* button = qobject_cast<QAbstractButton*>(focus);
  if (!button || qobject_cast<QCheckBox*>(focus) || qobject_cast<QRadioButton*>(focus)) {
    return false;
  }
  event->accept();
  // Once per press, as Space: a held key's repeats press nothing.
  if (!event->isAutoRepeat()) button->click();
  return true;
}

}  // namespace halvyn
