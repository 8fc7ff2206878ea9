#pragma once

#include <QCoro/QCoroTask>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/async/shared.h"

namespace halvyn {

// Writes of one key run one after another in call order; writes of different keys are
// independent. A write starts once the previous write of its key has ended, whether that one
// succeeded or failed, and its caller alone gets its failure. A key is forgotten when its last
// queued write ends.
class KeyedWriteChain {
  using Tails = std::map<std::string, Shared<void>>;

 public:
  KeyedWriteChain() : _tails(std::make_shared<Tails>()) {}

  // Writes queued or running under `key`.
  bool busy(const std::string& key) const { return _tails->count(key) > 0; }

  // The place in the queue is taken within this call, before the caller's first wait.
  template <typename F>
  QCoro::Task<void> run(std::string key, F action) {
    return chain(_tails, std::move(key), std::function<QCoro::Task<void>()>(std::move(action)));
  }

 private:
  static QCoro::Task<void> chain(std::shared_ptr<Tails> tails, std::string key,
                                 std::function<QCoro::Task<void>()> action) {
    std::optional<Shared<void>> previous;
    if (auto found = tails->find(key); found != tails->end()) previous = found->second;
    Shared<void> mine;
    (*tails)[key] = mine;
    if (previous) co_await *previous;  // never fails: every slot is released with setValue

    std::exception_ptr failure;
    try {
      co_await action();
    } catch (...) {
      failure = std::current_exception();
    }
    if (auto found = tails->find(key); found != tails->end() && found->second.sameAs(mine)) {
      tails->erase(found);
    }
    mine.setValue();
    if (failure) std::rethrow_exception(failure);
  }

  std::shared_ptr<Tails> _tails;
};

}  // namespace halvyn
