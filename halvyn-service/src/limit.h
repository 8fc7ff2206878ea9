#pragma once

// A cancellable time limit for the latency work, and the small awaitable helpers it runs with.
// Everything here lives on one io_context thread; the limit is not thread-safe.

// clang-format off
#include <utility>  // Boost 1.74's awaitable.hpp uses std::exchange without including it
// clang-format on

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace halvyn::service {

namespace asio = boost::asio;

inline constexpr const char* kDeadlineExceeded = "deadline exceeded";
inline constexpr const char* kCanceled = "canceled";

// Ends at its deadline, when cancelled, or when its parent ends (with the parent's error). Hooks
// run once when it ends; a hook added after the end runs at once.
class Limit : public std::enable_shared_from_this<Limit> {
 public:
  using Clock = std::chrono::steady_clock;
  using HookId = std::uint64_t;

  static std::shared_ptr<Limit> create(asio::any_io_executor executor,
                                       std::optional<Clock::time_point> deadline,
                                       std::shared_ptr<Limit> parent = nullptr);
  static std::shared_ptr<Limit> withTimeout(asio::any_io_executor executor, Clock::duration timeout,
                                            std::shared_ptr<Limit> parent = nullptr);
  ~Limit();

  bool ended() const { return !_error.empty(); }
  // "deadline exceeded" or "canceled" once ended, else empty.
  const std::string& error() const { return _error; }
  // The earliest deadline of this limit and its parents.
  std::optional<Clock::time_point> deadline() const { return _deadline; }
  void cancel() { end(kCanceled); }

  HookId onEnd(std::function<void()> hook);
  void removeHook(HookId id);

  asio::any_io_executor executor() const { return _executor; }

 private:
  Limit(asio::any_io_executor executor, std::optional<Clock::time_point> deadline);
  void end(const std::string& error);

  asio::any_io_executor _executor;
  asio::steady_timer _timer;
  std::optional<Clock::time_point> _deadline;
  std::string _error;
  std::map<HookId, std::function<void()>> _hooks;
  HookId _nextHook = 1;
  std::shared_ptr<Limit> _parent;
  HookId _parentHook = 0;
};

// Removes its hook when it goes out of scope.
class ScopedHook {
 public:
  ScopedHook(std::shared_ptr<Limit> limit, std::function<void()> hook)
      : _limit(std::move(limit)), _id(_limit->onEnd(std::move(hook))) {}
  ~ScopedHook() { _limit->removeHook(_id); }
  ScopedHook(const ScopedHook&) = delete;
  ScopedHook& operator=(const ScopedHook&) = delete;

 private:
  std::shared_ptr<Limit> _limit;
  Limit::HookId _id;
};

// Results of parallel tasks, taken by one consumer in the order they arrive. Pushing never waits.
template <typename T>
class ResultQueue {
 public:
  explicit ResultQueue(asio::any_io_executor executor)
      : _signal(executor, asio::steady_timer::time_point::max()) {}

  void push(T value) {
    _items.push_back(std::move(value));
    _signal.cancel();
  }

  asio::awaitable<T> pop() {
    while (_items.empty()) {
      boost::system::error_code ignored;
      _signal.expires_at(asio::steady_timer::time_point::max());
      co_await _signal.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    T value = std::move(_items.front());
    _items.pop_front();
    co_return value;
  }

 private:
  asio::steady_timer _signal;
  std::deque<T> _items;
};

// Runs a blocking call on a thread of its own and resumes the awaiting coroutine with its result
// on the coroutine's executor. The io_context keeps running (work guard) until the call is back.
template <typename Result, typename Function>
auto asyncBlocking(asio::any_io_executor executor, Function function) {
  auto initiation = [](auto handler, asio::any_io_executor ex, Function fn) {
    auto work = asio::make_work_guard(ex);
    std::thread([handler = std::move(handler), fn = std::move(fn),
                 work = std::move(work)]() mutable {
      Result result = fn();
      auto target = work.get_executor();
      asio::post(target, [handler = std::move(handler), result = std::move(result)]() mutable {
        handler(std::move(result));
      });
    }).detach();
  };
  return asio::async_initiate<decltype(asio::use_awaitable), void(Result)>(
      initiation, asio::use_awaitable, executor, std::move(function));
}

}  // namespace halvyn::service
