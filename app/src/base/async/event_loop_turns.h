#pragma once

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QElapsedTimer>
#include <QMetaObject>
#include <cstdint>
#include <deque>

#include "base/async/clock.h"
#include "base/async/shared.h"

namespace halvyn {

namespace event_loop_turns_detail {

// The loops waiting for their next slice on this thread, resumed one per pass of the event loop:
// loops resumed together in one pass would run their slices back to back and hold the window up
// for all of them.
//
// The slice is the thread's, not each loop's: loops that start or go on in the same pass share
// it, so that many loops started together (say, one per server whose results came in) never run
// a full slice each back to back. A slice ends at the next pass.
struct Waiting {
  std::deque<Shared<void>> loops;
  bool passAsked = false;
  bool sliceOpen = false;
  std::uint64_t sliceNumber = 0;
  QElapsedTimer sliceStart;
};

inline Waiting& waiting() {
  static thread_local Waiting state;
  return state;
}

inline void askForPass();

// Starts the thread's slice now; it closes when the event loop next gets round to its posted
// events.
inline void openSlice() {
  Waiting& state = waiting();
  state.sliceOpen = true;
  state.sliceStart.start();
  const std::uint64_t number = ++state.sliceNumber;
  QMetaObject::invokeMethod(
      QCoreApplication::instance(),
      [number] {
        Waiting& current = waiting();
        if (current.sliceNumber == number) current.sliceOpen = false;
      },
      Qt::QueuedConnection);
}

// How long the thread has run in this pass, as far as the loops on it know.
inline qint64 sliceElapsed() {
  Waiting& state = waiting();
  if (!state.sliceOpen) openSlice();
  return state.sliceStart.elapsed();
}

// Resumes the loop that has waited longest; the next one waits for a later pass, asked for once
// this slice has run, so that the events the slice posted go first.
inline void resumeNext() {
  Waiting& state = waiting();
  state.passAsked = false;
  if (state.loops.empty()) return;
  Shared<void> next = std::move(state.loops.front());
  state.loops.pop_front();
  next.setValue();
  if (!waiting().loops.empty()) askForPass();
}

// Events posted while the loop delivers earlier ones wait for its next pass: timers and input
// get their turn in between.
inline void askForPass() {
  Waiting& state = waiting();
  if (state.passAsked) return;
  state.passAsked = true;
  QMetaObject::invokeMethod(
      QCoreApplication::instance(), [] { resumeNext(); }, Qt::QueuedConnection);
}

}  // namespace event_loop_turns_detail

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
      : _enabled(enabled), _slice(slice.count()) {}

  // True once this pass of the event loop has run for a slice, counting the other loops of the
  // thread that ran in it before this one.
  bool due() const { return _enabled && event_loop_turns_detail::sliceElapsed() >= _slice; }

  // Resumes from a later pass of the event loop, after the events already waiting, and after the
  // other loops of this thread that asked for a turn first (one slice per pass); the next slice
  // starts then.
  QCoro::Task<void> take() {
    Shared<void> turn;
    event_loop_turns_detail::waiting().loops.push_back(turn);
    event_loop_turns_detail::askForPass();
    co_await turn;
    ++_taken;
    event_loop_turns_detail::openSlice();
  }

  int taken() const { return _taken; }

 private:
  bool _enabled;
  qint64 _slice;
  int _taken = 0;
};

}  // namespace halvyn
