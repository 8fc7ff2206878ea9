/*
 * Links time limits into a tree: a child takes over the earlier of its own and its parent's
 * deadline and registers a hook on the parent. Expiry, cancellation and the parent's end all go
 * through end, which stores the error and runs the hooks.
 */
#include "limit.h"

namespace halvyn::service {

Limit::Limit(asio::any_io_executor executor, std::optional<Clock::time_point> deadline)
    : _executor(executor), _timer(executor), _deadline(deadline) {}

Limit::~Limit() {
  if (_parent && _parentHook != 0) _parent->removeHook(_parentHook);
}

std::shared_ptr<Limit> Limit::create(asio::any_io_executor executor,
                                     std::optional<Clock::time_point> deadline,
                                     std::shared_ptr<Limit> parent) {
  // With a parent due in 2 s and a requested 5 s, the child gets 2 s; with no deadline of its own
  // it takes the parent's.
  if (parent && parent->deadline() && (!deadline || *parent->deadline() < *deadline)) {
    deadline = parent->deadline();
  }
  std::shared_ptr<Limit> limit(new Limit(executor, deadline));
  if (parent) {
    limit->_parent = parent;
    std::weak_ptr<Limit> weak = limit;
    limit->_parentHook = parent->onEnd([weak, parent = parent.get()] {
      if (auto child = weak.lock()) child->end(parent->error());
    });
    // A parent that has already ended runs the hook inside onEnd, so the timer must not be armed.
    if (limit->ended()) return limit;
  }
  if (deadline) {
    if (*deadline <= Clock::now()) {
      limit->end(kDeadlineExceeded);
    } else {
      std::weak_ptr<Limit> weak = limit;
      limit->_timer.expires_at(*deadline);
      // The weak pointer keeps a pending wait from prolonging the limit's life.
      limit->_timer.async_wait([weak](const boost::system::error_code& error) {
        if (error) return;
        if (auto self = weak.lock()) self->end(kDeadlineExceeded);
      });
    }
  }
  return limit;
}

std::shared_ptr<Limit> Limit::withTimeout(asio::any_io_executor executor, Clock::duration timeout,
                                          std::shared_ptr<Limit> parent) {
  return create(executor, Clock::now() + timeout, std::move(parent));
}

Limit::HookId Limit::onEnd(std::function<void()> hook) {
  HookId id = _nextHook++;
  if (ended()) {
    hook();
    return id;
  }
  _hooks.emplace(id, std::move(hook));
  return id;
}

void Limit::removeHook(HookId id) { _hooks.erase(id); }

void Limit::end(const std::string& error) {
  if (ended()) return;
  _error = error.empty() ? kCanceled : error;
  _timer.cancel();
  auto self = shared_from_this();  // a hook may drop the last other owner
  // Hooks may call removeHook, so the loop walks a moved-out map that such calls cannot change.
  auto hooks = std::move(_hooks);
  _hooks.clear();
  for (auto& [id, hook] : hooks) hook();
}

}  // namespace halvyn::service
