#pragma once

class QKeyEvent;
class QObject;
class QWidget;

namespace halvyn {

// Enter or Return on a focused button inside `scope` presses it, as in the system's own
// windows: a button takes only Space itself. Switches, checks and radio buttons are left as they
// are, and a field hands the key on to its own handling first (the key reaches `scope` only when
// the focused control let it go). True when the key pressed a button.
bool pressFocusedButtonOnEnter(QWidget* scope, QKeyEvent* event);

// An Enter held down when `owner` comes (a dialog it opened) does nothing more: its repeats are
// dropped until a key is pressed afresh, for as long as `owner` lives.
void ignoreHeldEnter(QObject* owner);

}  // namespace halvyn
