#pragma once

#include <QEasingCurve>
#include <QPointer>
#include <QVariantAnimation>
#include <functional>

namespace halvyn {

// A number that moves to its target over a fixed time along a curve. A new target takes over
// from wherever the number stands, so an interrupted move still ends on the latest target. The
// animation behind it is made on the first move and runs only while the number moves: a widget
// at rest keeps no timer going.
class Tween {
 public:
  Tween(QObject* owner, int durationMs, QEasingCurve::Type curve, std::function<void()> onStep,
        double value = 0)
      : _owner(owner),
        _durationMs(durationMs),
        _curve(curve),
        _onStep(std::move(onStep)),
        _value(value),
        _target(value) {}
  // The animation's steps reach this object; it goes with it.
  ~Tween() { delete _animation.data(); }
  Tween(const Tween&) = delete;
  Tween& operator=(const Tween&) = delete;

  double value() const { return _value; }
  double target() const { return _target; }
  bool moving() const { return _animation && _animation->state() == QAbstractAnimation::Running; }

  // Animates from the current value; a target equal to the one in force changes nothing.
  void moveTo(double target) {
    if (target == _target) return;
    _target = target;
    if (!_animation) {
      _animation = new QVariantAnimation(_owner);
      _animation->setDuration(_durationMs);
      _animation->setEasingCurve(_curve);
      QObject::connect(_animation, &QVariantAnimation::valueChanged, _owner,
                       [this](const QVariant& value) {
                         _value = value.toDouble();
                         if (_onStep) _onStep();
                       });
    }
    _animation->stop();
    // The curve runs over the whole way left, from where the value stands now.
    _animation->setStartValue(_value);
    _animation->setEndValue(target);
    _animation->start();
  }

  // Sets the value at once, stopping a move.
  void jumpTo(double value) {
    if (_animation) _animation->stop();
    _target = value;
    if (value == _value) return;
    _value = value;
    if (_onStep) _onStep();
  }

 private:
  QObject* _owner;
  int _durationMs;
  QEasingCurve::Type _curve;
  std::function<void()> _onStep;
  double _value;
  double _target;
  QPointer<QVariantAnimation> _animation;
};

}  // namespace halvyn
