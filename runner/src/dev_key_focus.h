#pragma once

// Developer builds only: HALVYN_DEV_FOCUS_KEY=KEY keeps the keyboard focus on the shown, enabled
// widget of the window whose key (object name) is KEY, whenever there is one, and says so on
// standard error ("HALVYN_DEV_FOCUS_KEY: KEY has the focus") each time it gives the focus. An
// automated test outside the process then presses it with real key input on its own X server
// (xdotool), as a keyboard user would after tabbing to it. A release build has no such variable.

class QWidget;

namespace halvyn::runner {

// Starts following the variable's key in `window` when the variable is set (and this is a
// developer build); otherwise does nothing.
void followDevFocusKey(QWidget* window);

}  // namespace halvyn::runner
