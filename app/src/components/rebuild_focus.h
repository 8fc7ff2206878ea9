#pragma once

#include <QString>
#include <Qt>

class QWidget;

namespace halvyn {

// A view that rebuilds all its controls keeps the keyboard where it was. Before the old controls
// go, holdFocusForRebuild notes the key (object name) of the control inside `view` that has the
// keyboard and lets `view` hold it meanwhile, so that it neither lands elsewhere in the window
// nor scrolls the page away; after the new controls are in, restoreFocusAfterRebuild hands it to
// the control of that key once that control can take it (a control turned off while a check or
// an install runs gets it back on a later rebuild). `key` carries the key across rebuilds.
// A control that showed the keyboard's focus (it came by Tab, Backtab or a shortcut) gets it
// back shown the same way: it is handed over as by Tab.
void holdFocusForRebuild(QWidget* view, QString& key);
void restoreFocusAfterRebuild(QWidget* view, QString& key);

// Hands the focus that `view` holds for a rebuild to `control` (one the view chose itself, as a
// neighbour of a control that went), shown as the keyboard's when it was so before the rebuild.
// False when `control` cannot take it (turned off or hidden); the view keeps holding it then.
bool handHeldFocus(QWidget* view, QWidget* control);

// How the focus came to the widget that has it now (Qt::OtherFocusReason for any other widget),
// and whether such a focus shows: it came from the keyboard.
Qt::FocusReason focusReasonOf(const QWidget* widget);
bool isKeyboardFocusReason(Qt::FocusReason reason);

}  // namespace halvyn
