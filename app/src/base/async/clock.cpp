#include "base/async/clock.h"

#include <QTimer>

namespace halvyn {

namespace {

class QtTimer final : public Timer {
 public:
  QtTimer(Millis delay, std::function<void()> onFire, bool repeating)
      : _onFire(std::move(onFire)), _repeating(repeating) {
    _timer.setSingleShot(!repeating);
    // Ticks of whole seconds (the connection's, the traffic's, countdowns) keep to the second
    // boundaries, so that they all wake the process together instead of each at its own phase.
    // Everything else fires when asked.
    _timer.setTimerType(repeating && delay.count() % 1000 == 0 ? Qt::VeryCoarseTimer
                                                               : Qt::PreciseTimer);
    // The callback runs from its own event so that it may destroy this timer (a sleeping
    // coroutine that resumes and finishes) without deleting the QTimer inside its own signal.
    // Destroying the timer drops a callback still queued; stop() makes it do nothing.
    QObject::connect(&_timer, &QTimer::timeout, &_guard, [this] {
      QMetaObject::invokeMethod(
          &_guard,
          [this] {
            if (_stopped) return;
            if (!_repeating) _stopped = true;
            auto callback = _onFire;
            callback();
          },
          Qt::QueuedConnection);
    });
    _timer.start(delay);
  }
  void stop() override {
    _stopped = true;
    _timer.stop();
  }
  bool isActive() const override { return !_stopped; }

 private:
  std::function<void()> _onFire;
  bool _repeating;
  bool _stopped = false;
  QObject _guard;
  QTimer _timer;
};

}  // namespace

std::int64_t QtTimerService::nowMs() const { return QDateTime::currentMSecsSinceEpoch(); }

std::unique_ptr<Timer> QtTimerService::start(Millis delay, std::function<void()> onFire,
                                             bool repeating) {
  return std::make_unique<QtTimer>(delay, std::move(onFire), repeating);
}

}  // namespace halvyn
