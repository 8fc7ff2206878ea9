#include "components/popup_placement.h"

#include <QMenu>
#include <QWidget>
#include <algorithm>

#include "components/enter_presses_button.h"

namespace halvyn {

QPoint popupPlacement(const QRect& anchor, const QSize& size, const QRect& bounds, bool alignEnd,
                      int gap) {
  const int endX = anchor.left() + anchor.width() - size.width();
  const int boundsRight = bounds.left() + bounds.width();
  int x = alignEnd ? endX : anchor.left();
  // Flipped to the anchor's other edge where that keeps it in, then moved inside.
  if (!alignEnd && x + size.width() > boundsRight) x = endX;
  if (alignEnd && x < bounds.left()) x = anchor.left();
  x = std::max(bounds.left(), std::min(x, boundsRight - size.width()));

  const int below = anchor.top() + anchor.height() + gap;
  const int above = anchor.top() - gap - size.height();
  const int boundsEnd = bounds.top() + bounds.height();
  int y = below;
  if (below + size.height() > boundsEnd) {
    // Above when it fits there, else on the side with more room, moved inside.
    if (above >= bounds.top() || anchor.top() - bounds.top() > boundsEnd - anchor.bottom()) {
      y = above;
    }
  }
  y = std::max(bounds.top(), std::min(y, boundsEnd - size.height()));
  return {x, y};
}

void popupInWindow(QMenu* menu, QWidget* owner, const QRect& anchor, bool alignEnd, int gap) {
  QWidget* window = owner->window();
  const QRect bounds(window->mapToGlobal(QPoint(0, 0)), window->size());
  const QRect global(owner->mapToGlobal(anchor.topLeft()), anchor.size());
  menu->ensurePolished();
  menu->popup(popupPlacement(global, menu->sizeHint(), bounds, alignEnd, gap));
  // Opened by Enter held down: its repeats choose nothing in the menu.
  ignoreHeldEnter(menu);
}

}  // namespace halvyn
