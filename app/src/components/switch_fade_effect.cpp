/*
 * Draws a widget in transition: the live widget is taken as a pixmap and painted over the stored
 * picture of the old content. One number, the progress, drives both opacities and both offsets,
 * and whoever owns the effect must advance it, since there is no timer here.
 */
#include "components/switch_fade_effect.h"

#include <QPainter>
#include <algorithm>
#include <cmath>

namespace halvyn {

namespace {

double easeOutCubic(double t) { return 1 - std::pow(1 - t, 3); }
double easeInCubic(double t) { return t * t * t; }

}  // namespace

SwitchFadeEffect::SwitchFadeEffect(QPixmap outgoing, double slideShare, QObject* parent)
    : QGraphicsEffect(parent), _outgoing(std::move(outgoing)), _slideShare(slideShare) {}

// Values outside 0 to 1 are clamped, and an unchanged value causes no repaint.
void SwitchFadeEffect::setProgress(double progress) {
  progress = std::clamp(progress, 0.0, 1.0);
  if (progress == _progress) return;
  _progress = progress;
  update();
}

double SwitchFadeEffect::incomingOpacity() const { return easeOutCubic(_progress); }

// With a share of 0.1 and a width of 400, progress 0 gives 40, 0.5 gives 5 and 1 gives 0.
double SwitchFadeEffect::incomingOffset(double width) const {
  return _slideShare * width * (1 - easeOutCubic(_progress));
}

// The outgoing content runs the transition backwards: its own value goes from 1 down to 0 along
// the ease-in curve.
double SwitchFadeEffect::outgoingOpacity() const { return easeInCubic(1 - _progress); }

// With the same numbers, progress 0 gives 0, 0.5 gives 35 and 1 gives 40.
double SwitchFadeEffect::outgoingOffset(double width) const {
  return _slideShare * width * (1 - easeInCubic(1 - _progress));
}

void SwitchFadeEffect::draw(QPainter* painter) {
  QPoint offset;
  const QPixmap incoming = sourcePixmap(Qt::LogicalCoordinates, &offset, QGraphicsEffect::NoPad);
  // The pixmap's width is in device pixels, while the offsets are in logical ones.
  const double width = incoming.width() / incoming.devicePixelRatio();
  painter->save();
  if (!_outgoing.isNull() && outgoingOpacity() > 0) {
    painter->setOpacity(outgoingOpacity());
    painter->drawPixmap(QPointF(offset) + QPointF(outgoingOffset(width), 0), _outgoing);
  }
  painter->setOpacity(incomingOpacity());
  painter->drawPixmap(QPointF(offset) + QPointF(incomingOffset(width), 0), incoming);
  painter->restore();
}

}  // namespace halvyn
