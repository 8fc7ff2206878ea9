/*
 * Draws a turning ring, as a widget of its own or as a button's icon. Both forms share one turn,
 * which holds the angle and runs its animation only while it is busy and its widget is on screen.
 * At each step it calls its owner, which paints the ring at the new angle.
 */
#include "components/busy_spinner.h"

#include <QEvent>
#include <QPainter>
#include <QPixmap>
#include <QVariantAnimation>

namespace halvyn {

namespace {

constexpr int kRingPeriodMs = 900;

}  // namespace

// Without an `owner` the turn is a child of the widget it watches. Visibility is read once at the
// start because the event filter reports only later changes.
SpinnerTurn::SpinnerTurn(QWidget* shownIn, int periodMs, std::function<void()> onFrame,
                         QObject* owner)
    : QObject(owner ? owner : shownIn), _shownIn(shownIn), _onFrame(std::move(onFrame)) {
  _turn = new QVariantAnimation(this);
  _turn->setStartValue(0.0);
  // 360 looks the same as 0, so the endless loop shows no jump where it starts over.
  _turn->setEndValue(360.0);
  _turn->setDuration(periodMs);
  _turn->setLoopCount(-1);
  connect(_turn, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
    _angle = value.toDouble();
    if (_onFrame) _onFrame();
  });
  if (shownIn) {
    _onScreen = shownIn->isVisible();
    shownIn->installEventFilter(this);
  }
}

SpinnerTurn::~SpinnerTurn() {
  // No step may reach an owner that is going away.
  _onFrame = nullptr;
  _turn->stop();
}

void SpinnerTurn::setBusy(bool busy) {
  if (busy == _busy) return;
  _busy = busy;
  _sync();
}

bool SpinnerTurn::turning() const { return _turn->state() == QAbstractAnimation::Running; }

bool SpinnerTurn::eventFilter(QObject* watched, QEvent* event) {
  if (watched == _shownIn) {
    // A hidden ancestor, a window closed to the tray or minimised: each reaches the widget as
    // a hide event, and its return as a show event.
    if (event->type() == QEvent::Show) {
      _onScreen = _shownIn->isVisible();
      _sync();
    } else if (event->type() == QEvent::Hide) {
      _onScreen = false;
      _sync();
    }
  }
  return QObject::eventFilter(watched, event);
}

// Brings the animation in line with the two flags. Off screen it is paused, not stopped, so the
// ring goes on from the same angle when the widget returns; the end of the work stops it and the
// next start begins at 0.
void SpinnerTurn::_sync() {
  if (!_busy) {
    _turn->stop();
    // Upright again as soon as the work ends.
    _angle = 0;
    return;
  }
  if (!_onScreen || !_shownIn) {
    if (_turn->state() == QAbstractAnimation::Running) _turn->pause();
    return;
  }
  if (_turn->state() == QAbstractAnimation::Paused) {
    _turn->resume();
  } else if (_turn->state() == QAbstractAnimation::Stopped) {
    _turn->start();
  }
}

void paintSpinnerRing(QPainter& painter, QRectF box, const QColor& color, double stroke,
                      double angle) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(color, stroke, Qt::SolidLine, Qt::RoundCap));
  painter.setBrush(Qt::NoBrush);
  // The pen is centred on its path, so half its width would fall outside the box: a stroke of 2
  // moves the arc in by 1.
  const double inset = stroke / 2;
  // Qt counts arc angles in sixteenths of a degree, counter-clockwise. The minus makes the ring
  // turn clockwise: at 90 the arc starts at -1440 and spans 4320, three quarters of the circle.
  painter.drawArc(box.adjusted(inset, inset, -inset, -inset), static_cast<int>(-angle * 16),
                  270 * 16);
  painter.restore();
}

SpinnerRing::SpinnerRing(QColor color, int size, double stroke, QWidget* parent)
    : QWidget(parent), _color(color), _stroke(stroke) {
  setObjectName(QStringLiteral("busy-spinner"));
  setFixedSize(size, size);
  setAttribute(Qt::WA_TransparentForMouseEvents);
  _turn = new SpinnerTurn(this, kRingPeriodMs, [this] { update(); });
  hide();
}

void SpinnerRing::setColor(const QColor& color) {
  if (color == _color) return;
  _color = color;
  update();
}

void SpinnerRing::setSpinning(bool on) {
  // Shown first, so that the turn starts on screen.
  setVisible(on);
  _turn->setBusy(on);
}

void SpinnerRing::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  paintSpinnerRing(painter, QRectF(rect()), _color, _stroke, _turn->angle());
}

ButtonSpinner::ButtonSpinner(QAbstractButton* button, QColor color, int size, double stroke)
    : QObject(button), _button(button), _color(color), _size(size), _stroke(stroke) {
  setObjectName(QStringLiteral("button-spinner"));
  _idleIcon = button->icon();
  _turn = new SpinnerTurn(
      button, kRingPeriodMs, [this] { _showFrame(); }, this);
}

void ButtonSpinner::setIdleIcon(const QIcon& icon) {
  // While the ring turns the icon is only remembered; setSpinning(false) puts it on the button.
  _idleIcon = icon;
  if (!spinning() && _button) _button->setIcon(icon);
}

void ButtonSpinner::setColor(const QColor& color) {
  if (color == _color) return;
  _color = color;
  if (spinning()) _showFrame();
}

void ButtonSpinner::setSpinning(bool on) {
  if (on == spinning()) return;
  _turn->setBusy(on);
  if (on) {
    // Draws the ring at once, even when the button is hidden and the animation does not start yet.
    _showFrame();
  } else if (_button) {
    _button->setIcon(_idleIcon);
  }
}

void ButtonSpinner::_showFrame() {
  if (!_button) return;
  // At least the ring's size, with the ring centred: a 24 pixel icon area and a ring of 16 leave 4
  // on each side.
  const QSize area = _button->iconSize().expandedTo(QSize(_size, _size));
  const qreal ratio = _button->devicePixelRatioF();
  // Sized in device pixels to stay sharp: 24 at a ratio of 1.5 gives 36, while the painter still
  // works in logical units.
  QPixmap frame(area * ratio);
  frame.setDevicePixelRatio(ratio);
  frame.fill(Qt::transparent);
  QPainter painter(&frame);
  const QRectF box((area.width() - _size) / 2.0, (area.height() - _size) / 2.0, _size, _size);
  paintSpinnerRing(painter, box, _color, _stroke, _turn->angle());
  painter.end();
  // A busy button is mostly disabled: the ring keeps its colour there instead of the greyed
  // copy Qt would make.
  QIcon icon;
  icon.addPixmap(frame, QIcon::Normal);
  icon.addPixmap(frame, QIcon::Disabled);
  _button->setIcon(icon);
}

}  // namespace halvyn
