#pragma once

#include <QAnimationDriver>
#include <QCoreApplication>
#include <algorithm>

namespace halvyn::test {

// Qt's animations on a clock the test moves: while one of these lives, every QAbstractAnimation
// advances only by step(), never by real time.
class AnimationClock final : public QAnimationDriver {
 public:
  AnimationClock() { install(); }
  ~AnimationClock() override {
    settle();
    uninstall();
  }

  // Moves the clock by `ms` in frames of at most 16 ms, as a screen's refresh would.
  void step(qint64 ms) {
    settle();
    while (ms > 0) {
      const qint64 frame = std::min<qint64>(ms, 16);
      _elapsed += frame;
      ms -= frame;
      advance();
    }
    settle();
  }
  // Time since Qt last started the clock, which is how Qt reads a driver's time.
  qint64 elapsed() const override { return _elapsed; }
  // Whether any animation still runs on this clock.
  bool ticking() {
    settle();
    return isRunning();
  }

 protected:
  void start() override {
    _elapsed = 0;
    QAnimationDriver::start();
  }

 private:
  // Qt starts and stops its animation timer on later turns of the event loop, each turn posting
  // the next step.
  static void settle() {
    for (int i = 0; i < 4; ++i) QCoreApplication::processEvents();
  }

  qint64 _elapsed = 0;
};

}  // namespace halvyn::test
