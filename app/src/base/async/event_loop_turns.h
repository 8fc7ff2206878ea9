#pragma once

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QElapsedTimer>
#include <QMetaObject>

#include "base/async/clock.h"
#include "base/async/shared.h"

namespace halvyn {

// Lets a long loop on the event loop's thread give the loop a turn each time it has run for a
// slice, so that walking a list of tens of thousands of records never holds the window up for
// longer than that: the loop asks `due()` as it goes and awaits `take()` when it is. Whatever the
// loop reads must stay valid over a turn (hold the list by a handle), and what the turn may have
// changed is checked again after it. Off for code that runs without an event loop of its own
// (tests on the virtual clock): then `due()` is never true and the loop runs in one go.
class EventLoopTurns {
 public:
  static constexpr Millis kSlice{8};

  explicit EventLoopTurns(bool enabled, Millis slice = kSlice)
      : _enabled(enabled), _slice(slice.count()) {
    _since.start();
  }

  bool due() const { return _enabled && _since.elapsed() >= _slice; }

  // Resumes from a later event of the loop, after the events already waiting; the next slice
  // starts then.
  QCoro::Task<void> take() {
    Shared<void> turn;
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [turn]() mutable { turn.setValue(); },
        Qt::QueuedConnection);
    co_await turn;
    ++_taken;
    _since.restart();
  }

  int taken() const { return _taken; }

 private:
  bool _enabled;
  qint64 _slice;
  QElapsedTimer _since;
  int _taken = 0;
};

}  // namespace halvyn
