#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

namespace halvyn {

// A one-shot signal that aborts one HTTP exchange. Firing it a second time does nothing.
class AbortTrigger {
  struct Listeners {
    std::uint64_t nextId = 1;
    std::map<std::uint64_t, std::function<void()>> byId;
  };

 public:
  // Removes its listener when destroyed.
  class Subscription {
   public:
    Subscription(std::weak_ptr<Listeners> listeners, std::uint64_t id)
        : _listeners(std::move(listeners)), _id(id) {}
    ~Subscription() {
      if (auto listeners = _listeners.lock()) listeners->byId.erase(_id);
    }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

   private:
    std::weak_ptr<Listeners> _listeners;
    std::uint64_t _id;
  };

  AbortTrigger() : _listeners(std::make_shared<Listeners>()) {}

  bool fired() const { return _fired; }

  void fire() {
    if (_fired) return;
    _fired = true;
    auto listeners = std::move(_listeners->byId);
    _listeners->byId.clear();
    for (auto& [id, listener] : listeners) listener();
  }

  // Calls `listener` once when the trigger fires, or at once when it already has.
  [[nodiscard]] std::unique_ptr<Subscription> subscribe(std::function<void()> listener) {
    if (_fired) {
      listener();
      return nullptr;
    }
    const auto id = _listeners->nextId++;
    _listeners->byId.emplace(id, std::move(listener));
    return std::make_unique<Subscription>(_listeners, id);
  }

 private:
  bool _fired = false;
  std::shared_ptr<Listeners> _listeners;
};

}  // namespace halvyn
