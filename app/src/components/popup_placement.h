#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>

class QMenu;
class QWidget;

namespace halvyn {

// Where a pop-up of `size` opens at `anchor` (a control, both in the same coordinates) so that it
// stays inside `bounds` (the window): below the anchor, `gap` apart, its start edge in line with
// the anchor's start (or, with `alignEnd`, its end edge with the anchor's end). One that would
// run off the bottom opens above the anchor instead, one that would run off the end edge is
// flipped to end at the anchor's end; what still does not fit is moved inside.
QPoint popupPlacement(const QRect& anchor, const QSize& size, const QRect& bounds, bool alignEnd,
                      int gap = 0);

// Opens `menu` at `anchor` (in `owner`'s coordinates) inside `owner`'s window. An Enter held
// down when it opens chooses nothing in it.
void popupInWindow(QMenu* menu, QWidget* owner, const QRect& anchor, bool alignEnd, int gap = 0);

}  // namespace halvyn
