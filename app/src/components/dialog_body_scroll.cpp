#include "components/dialog_body_scroll.h"

#include <QEvent>
#include <algorithm>

namespace halvyn {

DialogBodyScroll::DialogBodyScroll(QWidget* body, QWidget* parent) : QScrollArea(parent) {
  setFrameShape(QFrame::NoFrame);
  setWidgetResizable(true);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The view is no stop of its own for Tab: the keyboard goes from field to field, and the view
  // scrolls to show the field that takes it.
  setFocusPolicy(Qt::NoFocus);
  viewport()->setAutoFillBackground(false);
  body->setAutoFillBackground(false);
  setStyleSheet(
      QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget "
                     "{ background: transparent; border: none; }"));
  setWidget(body);
  // A body that changes its height (an error line shown) asks the dialog to measure again.
  body->installEventFilter(this);
}

QSize DialogBodyScroll::sizeHint() const {
  const QWidget* body = widget();
  if (!body) return QScrollArea::sizeHint();
  const int frame = 2 * frameWidth();
  const QSize hint = body->sizeHint();
  return {hint.width() + frame, hint.height() + frame};
}

int DialogBodyScroll::heightForWidth(int width) const {
  const QWidget* body = widget();
  if (!body) return QScrollArea::heightForWidth(width);
  const int frame = 2 * frameWidth();
  const int inner = width - frame;
  const int height =
      body->hasHeightForWidth() ? body->heightForWidth(inner) : body->sizeHint().height();
  return std::max(height, body->minimumHeight()) + frame;
}

bool DialogBodyScroll::eventFilter(QObject* watched, QEvent* event) {
  if (watched == widget() && event->type() == QEvent::LayoutRequest) {
    _fitScrollBar();
    updateGeometry();
  }
  return QScrollArea::eventFilter(watched, event);
}

bool DialogBodyScroll::focusNextPrevChild(bool next) {
  if (!QScrollArea::focusNextPrevChild(next)) return false;
  // Tab shows the whole control it reached, not only a field's text cursor.
  QWidget* focused = focusWidget();
  if (focused && focused->hasFocus() && widget() && widget()->isAncestorOf(focused)) {
    const QRect area(focused->mapTo(widget(), QPoint(0, 0)), focused->size());
    constexpr int kMargin = 8;
    ensureVisible(area.center().x(), area.center().y(), area.width() / 2 + kMargin,
                  area.height() / 2 + kMargin);
  }
  return true;
}

void DialogBodyScroll::resizeEvent(QResizeEvent* event) {
  _fitScrollBar();
  QScrollArea::resizeEvent(event);
}

void DialogBodyScroll::_fitScrollBar() {
  // Whether the body fits is judged at the view's whole width. Left to itself the view judges
  // at its present width: once a scroll bar narrowed the body (and so made wrapped text taller),
  // it would keep the bar after the dialog grew to the body's full height.
  const bool fits = heightForWidth(width()) <= height();
  const auto policy = fits ? Qt::ScrollBarAlwaysOff : Qt::ScrollBarAsNeeded;
  if (verticalScrollBarPolicy() != policy) setVerticalScrollBarPolicy(policy);
}

}  // namespace halvyn
