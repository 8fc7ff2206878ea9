/*
 * Draws a checkable button as a rounded card that blends between two looks. Hover, focus and show
 * events lead to `_retarget()`, which makes the look on screen the new start and the wanted one
 * the new end. Each step of the blend asks for a repaint, and `paintEvent()` draws whatever
 * `look()` mixes at that moment.
 */
#include "pages/package/duration_card.h"

#include <QPainter>
#include <QPainterPath>

#include "components/component_style.h"

namespace halvyn {

DurationCard::DurationCard(bool selected, bool wasSelected, const HalvynTheme& theme,
                           QWidget* parent)
    : QPushButton(parent),
      _selected(selected),
      _theme(theme),
      _blend(
          this, 160, QEasingCurve::OutCubic, [this] { update(); }, 1) {
  setCheckable(true);
  setChecked(selected);
  setAttribute(Qt::WA_Hover);
  // The card draws itself; its style sheet keeps the frame's button look off it.
  setStyleSheet(QStringLiteral("QPushButton { background: transparent; border: none; }"));
  // Both ends hold the earlier look, so nothing moves until the first show.
  _from = _to = _lookFor(wasSelected, false);
}

DurationCard::Look DurationCard::_lookFor(bool selected, bool active) const {
  const QColor primary = _theme.colors.primary;
  const QColor surface = _theme.colors.surface;
  // Tested before `active`, so hover and focus leave a chosen card's look alone.
  if (selected) return {over(withOpacity(primary, 0.10), surface), primary, 2};
  if (active) {
    return {over(withOpacity(primary, 0.04), surface),
            lerpColor(_theme.colors.outline, primary, 0.6), 1};
  }
  return {surface, _theme.colors.outline, 1};
}

DurationCard::Look DurationCard::look() const {
  const double t = _blend.value();
  if (t >= 1) return _to;
  // Halfway from a 1-pixel to a 2-pixel border, the width is 1.5.
  return {lerpColor(_from.fill, _to.fill, t), lerpColor(_from.border, _to.border, t),
          _from.borderWidth + (_to.borderWidth - _from.borderWidth) * t};
}

void DurationCard::_retarget() {
  const Look next = target();
  // Focus gained under the pointer wants the same look, so a running blend is not restarted.
  if (next.fill == _to.fill && next.border == _to.border && next.borderWidth == _to.borderWidth) {
    return;
  }
  // Must come before `_to` changes, since `look()` mixes towards it.
  _from = look();
  _to = next;
  if (!isVisible()) {
    _from = _to;
    _blend.jumpTo(1);
    return;
  }
  _blend.jumpTo(0);
  _blend.moveTo(1);
}

void DurationCard::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const Look now = look();
  // The pen is centred on the path, so this inset keeps the whole stroke inside the widget.
  const double half = now.borderWidth / 2;
  QPainterPath box;
  box.addRoundedRect(QRectF(rect()).adjusted(half, half, -half, -half), 12, 12);
  painter.fillPath(box, now.fill);
  painter.setPen(QPen(now.border, now.borderWidth));
  painter.drawPath(box);
  if (hasFocus()) {
    // The keyboard's ring in the text's ink, inside the border.
    painter.setPen(QPen(_theme.colors.onSurface, 2));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(QRectF(rect()).adjusted(4, 4, -4, -4), 9, 9);
  }
}

void DurationCard::enterEvent(QEnterEvent* event) {
  _hovered = true;
  _retarget();
  QPushButton::enterEvent(event);
}

void DurationCard::leaveEvent(QEvent* event) {
  _hovered = false;
  _retarget();
  QPushButton::leaveEvent(event);
}

void DurationCard::focusInEvent(QFocusEvent* event) {
  QPushButton::focusInEvent(event);
  _retarget();
}

void DurationCard::focusOutEvent(QFocusEvent* event) {
  QPushButton::focusOutEvent(event);
  _retarget();
}

// `isVisible()` is already true here, so a changed look is animated instead of jumped to.
void DurationCard::showEvent(QShowEvent* event) {
  QPushButton::showEvent(event);
  // Made for a new choice: from the look the duration had to its own.
  _retarget();
}

}  // namespace halvyn
