/*
 * Draws the shadow of a box in a sibling widget kept directly beneath it. An event filter on the
 * box calls _follow, which sizes this widget to the box's geometry grown by reach(). paintEvent
 * takes the same reach() off again to find the box's place, so the two must agree on the
 * elevation.
 */
#include "components/elevation_shadow.h"

#include <QEvent>
#include <QPainter>
#include <cmath>

#include "components/component_style.h"

namespace halvyn {

namespace {

// A higher box casts a wider shadow that falls further down.
int blurOf(int elevation) { return std::max(1, elevation); }
double dropOf(int elevation) { return elevation / 3.0; }

}  // namespace

ElevationShadow::ElevationShadow(QWidget* box, double radius, QColor color, int elevation)
    : QWidget(box->parentWidget()),
      _box(box),
      _radius(radius),
      _color(color),
      _elevation(elevation) {
  setObjectName(box->objectName() + QStringLiteral("-shadow"));
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setAttribute(Qt::WA_NoSystemBackground);
  setFocusPolicy(Qt::NoFocus);
  box->installEventFilter(this);
  // It goes with its box.
  connect(box, &QObject::destroyed, this, [this] {
    // Hidden at once, because deleteLater waits for the event loop.
    hide();
    deleteLater();
  });
  // The box may be placed and shown already, and then no event would come to set this up.
  _follow();
}

QMargins ElevationShadow::reach(int elevation) {
  // At elevation 8 the blur is 8, so the spread is 4 + 1 = 5; the drop of 2.67 rounds up to 3,
  // which gives 5 on three sides and 8 below.
  const int spread = static_cast<int>(std::ceil(blurOf(elevation) * 0.5)) + 1;
  const int drop = static_cast<int>(std::ceil(dropOf(elevation)));
  return {spread, spread, spread, spread + drop};
}

bool ElevationShadow::eventFilter(QObject* watched, QEvent* event) {
  if (watched == _box) {
    switch (event->type()) {
      case QEvent::Move:
      case QEvent::Resize:
      case QEvent::Show:
      case QEvent::Hide:
      case QEvent::ZOrderChange:
        _follow();
        break;
      default:
        break;
    }
  }
  return QWidget::eventFilter(watched, event);
}

void ElevationShadow::_follow() {
  if (!_box) return;
  setGeometry(_box->geometry().marginsAdded(reach(_elevation)));
  const bool shown = !_box->isHidden();
  if (shown != !isHidden()) setVisible(shown);
  if (shown) stackUnder(_box);
}

void ElevationShadow::paintEvent(QPaintEvent*) {
  if (!_box) return;
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QMargins margins = reach(_elevation);
  const QRectF box(margins.left(), margins.top(), _box->width(), _box->height());
  paintShadow(painter, box, _radius, _color, blurOf(_elevation), dropOf(_elevation));
}

}  // namespace halvyn
