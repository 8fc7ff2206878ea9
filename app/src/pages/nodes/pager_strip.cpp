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
  const QSize least = QFrame::minimumSizeHint();
  return {least.width(), std::max(58, least.height())};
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
