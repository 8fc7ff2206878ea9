#pragma once

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QMetaObject>
#include <QThreadPool>
#include <exception>
#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>

#include "base/async/shared.h"

namespace halvyn {

namespace off_thread_detail {
// What the work gave: its value (true for work without one) or its exception.
template <typename T>
struct Outcome {
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
  std::exception_ptr failure;
};
}  // namespace off_thread_detail

// Runs `work` on a thread of `pool` and completes on the event loop's thread with its value or its
// exception; without a pool (tests on the virtual clock) it runs within the call. Meant for bulk
// work on values that the work alone owns (encoding and decoding large records): `work` must touch
// nothing that the event loop's thread may change meanwhile. `work` is copied into the pool, so it
// holds large inputs through shared pointers.
template <typename F, typename T = std::invoke_result_t<F&>>
QCoro::Task<T> runOffThread(QThreadPool* pool, F work) {
  if (!pool) {
    if constexpr (std::is_void_v<T>) {
      work();
      co_return;
    } else {
      co_return work();
    }
  }
  auto outcome = std::make_shared<off_thread_detail::Outcome<T>>();
  Shared<void> done;
  QObject* receiver = QCoreApplication::instance();
  pool->start([work = std::move(work), outcome, done, receiver]() mutable {
    try {
      if constexpr (std::is_void_v<T>) {
        work();
        outcome->value.emplace(true);
      } else {
        outcome->value.emplace(work());
      }
    } catch (...) {
      outcome->failure = std::current_exception();
    }
    // `done` is completed on the event loop's thread, which alone touches it.
    QMetaObject::invokeMethod(
        receiver, [done]() mutable { done.setValue(); }, Qt::QueuedConnection);
  });
  co_await done;
  if (outcome->failure) std::rethrow_exception(outcome->failure);
  if constexpr (!std::is_void_v<T>) co_return std::move(*outcome->value);
}

// Takes the values apart on a thread of `pool` (within the call without one): freeing a record of
// tens of thousands of nodes costs as much as building it. The values must share nothing that
// the event loop's thread changes.
template <typename... Values>
void releaseOffThread(QThreadPool* pool, Values&&... values) {
  static_assert((!std::is_lvalue_reference_v<Values> && ...), "pass the values to release by move");
  auto held = std::make_shared<std::tuple<std::decay_t<Values>...>>(std::move(values)...);
  if (!pool) return;
  // The last reference goes with the work, on its thread.
  pool->start([held = std::move(held)]() mutable { held.reset(); });
}

// `value` shared and never changed from here on; the last owner to let go hands it to a thread of
// `pool` to be taken apart (within that call without one), so a record of tens of thousands of
// nodes shared by several holders never ends on the event loop's thread.
template <typename T>
std::shared_ptr<const T> shareReleasedOffThread(QThreadPool* pool, T value) {
  return std::shared_ptr<const T>(new T(std::move(value)), [pool](const T* held) {
    if (!pool) {
      delete held;
      return;
    }
    pool->start([held] { delete held; });
  });
}

}  // namespace halvyn
