#pragma once

#include <QLabel>
#include <QObject>
#include <QPointer>
#include <QWidget>
#include <memory>

#include "base/async/clock.h"

namespace halvyn {

// How a widget's tooltip shows: how long the pointer rests on the widget before it comes, and
// where a screen asks for one, its shape: the widest its text runs before it wraps, the room
// inside its border and the least distance it keeps from the window's sides.
struct HoverTipShape {
  Millis delay{700};
  int maxWidth = 0;      // 0: as wide as the window allows
  int padding = 6;       // around the text, inside the border
  int windowMargin = 0;  // from the window's left and right sides
};

// The tooltip of `target` (its toolTip(), markup as Qt's tooltips take it) shown in the window
// with `shape` in place of Qt's own, whose delay is one for the whole application: it comes once
// the pointer has rested on the target for `shape.delay`, under the target (over it where the
// window has no room below), centred on it and kept inside the window, and goes when the pointer
// leaves, presses or turns the wheel, or the target hides. `timers` runs the delay; without it,
// the window overlay's timers, else Qt's. Calling it again changes the shape.
void setHoverTip(QWidget* target, HoverTipShape shape, TimerService* timers = nullptr);

// The tooltip `target` shows now, if any.
QLabel* shownHoverTip(const QWidget* target);

}  // namespace halvyn
