#pragma once

#include <QCoro/QCoroTask>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/async/clock.h"
#include "base/async/shared.h"
#include "services/local_stores/node_latency_cache.h"

namespace halvyn {

struct _QueuedNodeLatencyCacheEntry {
  NodeLatencyCacheEntry entry;
  std::function<bool()> isCurrent;  // false once the entry must no longer be written
};

// Collects latency results and writes them in batches: results that arrive within 250 ms of the
// first queued one go to the store together, one load and one save per scope. Batches run one
// after another, each on top of what the previous one saved.
class NodeLatencyCacheWriter {
 public:
  static constexpr Millis kDebounceDelay{250};
  using ErrorCallback = std::function<void(std::exception_ptr)>;

  // `onError` receives the failure of a flush that the timer started.
  NodeLatencyCacheWriter(NodeLatencyCacheStorage* storage, TimerService* timers,
                         ErrorCallback onError);
  ~NodeLatencyCacheWriter();
  NodeLatencyCacheWriter(const NodeLatencyCacheWriter&) = delete;
  NodeLatencyCacheWriter& operator=(const NodeLatencyCacheWriter&) = delete;

  // Queues the entry unless the writer is disposed or `isCurrent` already answers false (an empty
  // function counts as always current). A later
  // entry for the same node (same id, else same server, port and name) replaces the queued one.
  void add(std::string scope, NodeLatencyCacheEntry entry, std::function<bool()> isCurrent);
  // Writes what is queued now; completes when that batch is written, with its failure.
  QCoro::Task<void> flush();
  // Drops what is queued and the timer; a batch already taken goes on.
  void discardPending();
  // Stops the writer for good: nothing is queued any more and a running batch stops at its next
  // scope.
  void dispose();

  bool isDisposed() const { return _state->disposed; }
  bool hasPending() const { return !_state->pending.empty(); }

 private:
  struct ScopeQueue {
    std::string scope;
    // A deque: a run queues tens of thousands of entries, which a vector would move on growing.
    std::deque<std::pair<std::string, _QueuedNodeLatencyCacheEntry>> entries;
    std::unordered_map<std::string, std::size_t> positions;
  };
  using Batch = std::vector<ScopeQueue>;

  struct State {
    NodeLatencyCacheStorage* storage;
    TimerService* timers;
    ErrorCallback onError;
    Batch pending;
    Shared<void> flushTail;  // never fails
    std::unique_ptr<Timer> timer;
    bool disposed = false;
  };

  static QCoro::Task<void> flushState(std::shared_ptr<State> state);
  static QCoro::Task<void> flushFromTimer(std::shared_ptr<State> state);
  static QCoro::Task<void> writeBatch(std::shared_ptr<State> state, Batch batch);

  std::shared_ptr<State> _state;
};

}  // namespace halvyn
