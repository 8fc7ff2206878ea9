#pragma once

#include <QString>

class QWidget;

namespace halvyn {

// A view that rebuilds all its controls keeps the keyboard where it was. Before the old controls
// go, holdFocusForRebuild notes the key (object name) of the control inside `view` that has the
// keyboard and lets `view` hold it meanwhile, so that it neither lands elsewhere in the window
// nor scrolls the page away; after the new controls are in, restoreFocusAfterRebuild hands it to
// the control of that key once that control can take it (a control turned off while a check or
// an install runs gets it back on a later rebuild). `key` carries the key across rebuilds.
void holdFocusForRebuild(QWidget* view, QString& key);
void restoreFocusAfterRebuild(QWidget* view, QString& key);

}  // namespace halvyn
