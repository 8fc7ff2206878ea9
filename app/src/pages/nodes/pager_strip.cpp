#include "pages/nodes/pager_strip.h"

#include <QBoxLayout>
#include <QEvent>
#include <algorithm>

namespace halvyn {

void PagerStrip::setRow(QBoxLayout* row) {
  _row = row;
  _arrange();
}

QSize PagerStrip::minimumSizeHint() const {
  // As narrow as its stacked form: laid out in one row its least width would hold the page
  // wider than a window narrowed after it, and it would never get the width at which it stacks.
  const QSize least = QFrame::minimumSizeHint();
  const int width = _row ? std::min(least.width(), _stackedWidth()) : least.width();
  return {width, std::max(58, least.height())};
}

int PagerStrip::_stackedWidth() const {
  const QMargins margins = _row->contentsMargins();
  int widest = 0;
  for (int i = 0; i < _row->count(); ++i) {
    QLayoutItem* item = _row->itemAt(i);
    if (item->isEmpty()) continue;
    widest = std::max(widest, item->minimumSize().width());
  }
  return margins.left() + margins.right() + widest;
}

void PagerStrip::resizeEvent(QResizeEvent* event) {
  QFrame::resizeEvent(event);
  _arrange();
}

bool PagerStrip::event(QEvent* event) {
  // Asked for when a part's size changed: decided before the layout places the parts.
  if (event->type() == QEvent::LayoutRequest) _arrange();
  return QFrame::event(event);
}

int PagerStrip::_rowWidth() const {
  const QMargins margins = _row->contentsMargins();
  int width = margins.left() + margins.right();
  int parts = 0;
  for (int i = 0; i < _row->count(); ++i) {
    QLayoutItem* item = _row->itemAt(i);
    if (item->isEmpty()) continue;  // a stretch, or a hidden part
    width += item->minimumSize().width();
    ++parts;
  }
  return width + std::max(0, parts - 1) * std::max(0, _row->spacing());
}

void PagerStrip::_arrange() {
  if (!_row) return;
  const auto direction =
      width() > 620 && width() >= _rowWidth() ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom;
  if (_row->direction() != direction) _row->setDirection(direction);
}

}  // namespace halvyn
