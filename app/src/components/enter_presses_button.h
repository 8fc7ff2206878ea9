#pragma once

class QKeyEvent;
class QWidget;

namespace halvyn {

// Enter or Return on a focused button inside `scope` presses it, as in the system's own
// windows: a button takes only Space itself. Checks and radio buttons are left as they are, and a
// field hands the key on to its own handling first (the key reaches `scope` only when the focused
// control let it go). True when the key pressed a button.
bool pressFocusedButtonOnEnter(QWidget* scope, QKeyEvent* event);

}  // namespace halvyn
