#include "components/busy_spinner.h"

#include <QPainter>
#include <QPixmap>
#include <QVariantAnimation>

namespace halvyn {

namespace {

// One turn takes 900 ms.
QVariantAnimation* makeTurn(QObject* owner, std::function<void(double)> onAngle) {
  auto* turn = new QVariantAnimation(owner);
  turn->setStartValue(0.0);
  turn->setEndValue(360.0);
  turn->setDuration(900);
  turn->setLoopCount(-1);
  QObject::connect(
      turn, &QVariantAnimation::valueChanged, owner,
      [onAngle = std::move(onAngle)](const QVariant& value) { onAngle(value.toDouble()); });
  return turn;
}

// Three quarters of a ring inside `box`, turned by `angle` degrees.
void paintRing(QPainter& painter, QRectF box, const QColor& color, double stroke, double angle) {
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(color, stroke, Qt::SolidLine, Qt::RoundCap));
  const double inset = stroke / 2 + 1;
  painter.drawArc(box.adjusted(inset, inset, -inset, -inset), static_cast<int>(-angle * 16),
                  270 * 16);
}

}  // namespace

SpinnerRing::SpinnerRing(QColor color, int size, double stroke, QWidget* parent)
    : QWidget(parent), _color(color), _stroke(stroke) {
  setObjectName(QStringLiteral("busy-spinner"));
  setFixedSize(size, size);
  setAttribute(Qt::WA_TransparentForMouseEvents);
  _turn = makeTurn(this, [this](double angle) {
    _angle = angle;
    update();
  });
  hide();
}

void SpinnerRing::setSpinning(bool on) {
  setVisible(on);
  if (on) {
    if (_turn->state() != QAbstractAnimation::Running) _turn->start();
  } else {
    _turn->stop();
  }
}

bool SpinnerRing::spinning() const { return _turn->state() == QAbstractAnimation::Running; }

void SpinnerRing::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  paintRing(painter, QRectF(rect()), _color, _stroke, _angle);
}

ButtonSpinner::ButtonSpinner(QAbstractButton* button, QColor color, int size, double stroke)
    : QObject(button), _button(button), _color(color), _size(size), _stroke(stroke) {
  setObjectName(QStringLiteral("button-spinner"));
  _idleIcon = button->icon();
  _turn = makeTurn(this, [this](double angle) {
    _angle = angle;
    _showFrame();
  });
}

void ButtonSpinner::setIdleIcon(const QIcon& icon) {
  _idleIcon = icon;
  if (!spinning() && _button) _button->setIcon(icon);
}

void ButtonSpinner::setSpinning(bool on) {
  if (on == spinning()) return;
  if (on) {
    _turn->start();
    _showFrame();
  } else {
    _turn->stop();
    if (_button) _button->setIcon(_idleIcon);
  }
}

bool ButtonSpinner::spinning() const { return _turn->state() == QAbstractAnimation::Running; }

void ButtonSpinner::_showFrame() {
  if (!_button) return;
  const QSize area = _button->iconSize().expandedTo(QSize(_size, _size));
  const qreal ratio = _button->devicePixelRatioF();
  QPixmap frame(area * ratio);
  frame.setDevicePixelRatio(ratio);
  frame.fill(Qt::transparent);
  QPainter painter(&frame);
  const QRectF box((area.width() - _size) / 2.0, (area.height() - _size) / 2.0, _size, _size);
  paintRing(painter, box, _color, _stroke, _angle);
  painter.end();
  _button->setIcon(QIcon(frame));
}

}  // namespace halvyn
