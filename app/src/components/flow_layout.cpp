/*
 * Arranges widgets in wrapping lines. One routine, _arrange, serves both questions a layout is
 * asked: heightForWidth runs it dry to measure, and setGeometry runs it again to place the items.
 * Because both go through the same breaking rules, the height promised for a width is the height
 * used at that width. Adding or taking an item invalidates the layout so that Qt asks anew.
 */
#include "components/flow_layout.h"

#include <QWidget>
#include <algorithm>
#include <vector>

namespace halvyn {

FlowLayout::FlowLayout(QWidget* parent, int spacing, int lineSpacing, Qt::Alignment alignment)
    : QLayout(parent), _lineSpacing(lineSpacing), _alignment(alignment) {
  setContentsMargins(0, 0, 0, 0);
  setSpacing(spacing);
}

// QLayout leaves its items to the subclass, so they are deleted here; takeAt gives null once the
// list is empty, which ends the loop.
FlowLayout::~FlowLayout() {
  while (QLayoutItem* item = takeAt(0)) delete item;
}

void FlowLayout::addItem(QLayoutItem* item) {
  _items.append(item);
  invalidate();
}

QLayoutItem* FlowLayout::itemAt(int index) const {
  return index >= 0 && index < _items.size() ? _items.at(index) : nullptr;
}

QLayoutItem* FlowLayout::takeAt(int index) {
  if (index < 0 || index >= _items.size()) return nullptr;
  QLayoutItem* item = _items.takeAt(index);
  invalidate();
  return item;
}

int FlowLayout::heightForWidth(int width) const {
  const QMargins m = contentsMargins();
  return _arrange(QRect(0, 0, width, 0), false) + m.top() + m.bottom();
}

QSize FlowLayout::minimumSize() const {
  QSize size(0, 0);
  for (QLayoutItem* item : _items) {
    if (item->isEmpty()) continue;
    size = size.expandedTo(item->minimumSize());
  }
  const QMargins m = contentsMargins();
  return size + QSize(m.left() + m.right(), m.top() + m.bottom());
}

QSize FlowLayout::sizeHint() const {
  int width = 0;
  int height = 0;
  int shown = 0;
  for (QLayoutItem* item : _items) {
    if (item->isEmpty()) continue;
    const QSize hint = item->sizeHint();
    width += hint.width();
    height = std::max(height, hint.height());
    ++shown;
  }
  if (shown > 1) width += (shown - 1) * spacing();
  const QMargins m = contentsMargins();
  return {width + m.left() + m.right(), height + m.top() + m.bottom()};
}

void FlowLayout::setGeometry(const QRect& rect) {
  QLayout::setGeometry(rect);
  _arrange(rect, true);
}

int FlowLayout::_arrange(const QRect& rect, bool place) const {
  const QRect area = rect.marginsRemoved(contentsMargins());
  const int room = std::max(0, area.width());
  struct Placed {
    QLayoutItem* item;
    QSize size;
  };
  // Starts with one empty line so that back() is valid from the first item on.
  std::vector<std::vector<Placed>> lines(1);
  int lineWidth = 0;
  for (QLayoutItem* item : _items) {
    if (item->isEmpty()) continue;
    QSize size = item->sizeHint();
    // Wider than a line of its own: it takes the line, cut down to its minimum at most.
    size.setWidth(std::max(item->minimumSize().width(), std::min(size.width(), room)));
    if (item->hasHeightForWidth()) size.setHeight(item->heightForWidth(size.width()));
    // With a spacing of 8 and room for 100, widths 60 and 30 need 98 and share a line; a following
    // 20 would need 126 and starts the next line, whose width is then 20.
    const int needed = lines.back().empty() ? size.width() : lineWidth + spacing() + size.width();
    if (!lines.back().empty() && needed > room) {
      lines.emplace_back();
      lineWidth = size.width();
    } else {
      lineWidth = needed;
    }
    lines.back().push_back({item, size});
  }
  int y = area.top();
  int used = 0;
  for (const auto& line : lines) {
    // A line stays empty here when no item is shown; it adds no height and is not counted.
    if (line.empty()) continue;
    int width = 0;
    int height = 0;
    for (const Placed& p : line) {
      width += p.size.width();
      height = std::max(height, p.size.height());
    }
    width += static_cast<int>(line.size() - 1) * spacing();
    if (used > 0) y += _lineSpacing;
    if (place) {
      int x = area.left();
      if (_alignment & Qt::AlignRight) x = area.left() + std::max(0, room - width);
      if (_alignment & Qt::AlignHCenter) x = area.left() + std::max(0, room - width) / 2;
      for (const Placed& p : line) {
        p.item->setGeometry(QRect(QPoint(x, y + (height - p.size.height()) / 2), p.size));
        x += p.size.width() + spacing();
      }
    }
    y += height;
    ++used;
  }
  // Measuring for some other width must not disturb the count of the lines on screen.
  if (place) _lines = used;
  return y - area.top();
}

}  // namespace halvyn
