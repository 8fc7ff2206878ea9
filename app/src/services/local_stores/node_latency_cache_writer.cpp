/*
 * Gathers latency results per scope in memory and writes them to the store in batches. add()
 * queues an entry and starts the timer if none runs; the timer or flush() then hands the queue to
 * flushState(), which waits for the batch before it and lets writeBatch() load, merge and save
 * scope by scope. All of this works on a shared State, so a batch under way can outlive the writer
 * and learns of its disposal from the disposed flag.
 */
#include "services/local_stores/node_latency_cache_writer.h"

#include <algorithm>

#include "base/async/off_thread.h"

namespace halvyn {

namespace {

// The id alone decides when there is one; otherwise server s1, port 443 and name n give s1:443:n.
std::string queueKey(const NodeLatencyCacheEntry& entry) {
  if (!entry.nodeId.empty()) return entry.nodeId;
  return entry.server + ":" + std::to_string(entry.port) + ":" + entry.nodeName;
}

}  // namespace

NodeLatencyCacheWriter::NodeLatencyCacheWriter(NodeLatencyCacheStorage* storage,
                                               TimerService* timers, ErrorCallback onError)
    : _state(std::make_shared<State>()) {
  _state->storage = storage;
  _state->timers = timers;
  _state->onError = std::move(onError);
  // The first flush waits on this tail too, so it starts out completed.
  _state->flushTail.setValue();
}

NodeLatencyCacheWriter::~NodeLatencyCacheWriter() { dispose(); }

void NodeLatencyCacheWriter::add(std::string scope, NodeLatencyCacheEntry entry,
                                 std::function<bool()> isCurrent) {
  // writeBatch() calls isCurrent without a check, and calling an empty std::function throws.
  if (!isCurrent) isCurrent = [] { return true; };
  if (_state->disposed || !isCurrent()) return;
  auto& pending = _state->pending;
  auto queue = std::find_if(pending.begin(), pending.end(),
                            [&scope](const ScopeQueue& q) { return q.scope == scope; });
  if (queue == pending.end()) {
    pending.push_back(ScopeQueue{scope, {}, {}});
    queue = std::prev(pending.end());
  }
  std::string key = queueKey(entry);
  _QueuedNodeLatencyCacheEntry queued{std::move(entry), std::move(isCurrent)};
  if (auto found = queue->positions.find(key); found != queue->positions.end()) {
    queue->entries[found->second].second = std::move(queued);
  } else {
    // The size before the append is the new entry's index: with two queued, the third gets 2. The
    // key is copied here because the next line moves it.
    queue->positions.emplace(key, queue->entries.size());
    queue->entries.emplace_back(std::move(key), std::move(queued));
  }

  // A running timer is not restarted: results at 0, 100 and 240 ms all go out at 250 ms.
  if (!_state->timer) {
    // State owns the timer, so a strong pointer in the callback would keep State alive through
    // itself.
    std::weak_ptr<State> weak = _state;
    _state->timer = _state->timers->start(kDebounceDelay, [weak] {
      if (auto state = weak.lock()) flushFromTimer(state);
    });
  }
}

QCoro::Task<void> NodeLatencyCacheWriter::flush() { return flushState(_state); }

void NodeLatencyCacheWriter::discardPending() {
  _state->timer.reset();
  _state->pending.clear();
}

void NodeLatencyCacheWriter::dispose() {
  _state->disposed = true;
  discardPending();
}

QCoro::Task<void> NodeLatencyCacheWriter::flushState(std::shared_ptr<State> state) {
  // The batch and the place in the chain are taken within the call.
  state->timer.reset();
  Batch batch = std::move(state->pending);
  state->pending.clear();
  // Each flush waits on the tail it found and leaves its own for the next, which keeps two
  // load-merge-save runs from overlapping and losing results.
  Shared<void> previous = state->flushTail;
  Shared<void> done;
  state->flushTail = done;

  co_await previous;
  std::exception_ptr failure;
  try {
    co_await writeBatch(state, std::move(batch));
  } catch (...) {
    failure = std::current_exception();
  }
  // Signalled before the failure is rethrown, or the next flush would wait for ever.
  done.setValue();
  if (failure) std::rethrow_exception(failure);
}

QCoro::Task<void> NodeLatencyCacheWriter::flushFromTimer(std::shared_ptr<State> state) {
  try {
    co_await flushState(state);
  } catch (...) {
    // Nobody is left to tell once the writer was disposed.
    if (!state->disposed && state->onError) state->onError(std::current_exception());
  }
}

QCoro::Task<void> NodeLatencyCacheWriter::writeBatch(std::shared_ptr<State> state, Batch batch) {
  for (auto& queue : batch) {
    if (state->disposed) continue;
    const bool anyCurrent = std::any_of(queue.entries.begin(), queue.entries.end(),
                                        [](const auto& item) { return item.second.isCurrent(); });
    if (!anyCurrent) continue;
    std::vector<NodeLatencyCacheEntry> stored = co_await state->storage->load(queue.scope);
    if (state->disposed) co_return;
    std::vector<NodeLatencyCacheEntry> current;
    current.reserve(queue.entries.size());
    for (auto& [key, queued] : queue.entries) {
      // Asked again, since an entry may have gone stale while the load was awaited.
      if (queued.isCurrent()) current.push_back(std::move(queued.entry));  // the batch is ours
    }
    if (current.empty()) continue;
    // The merge walks every stored entry: off the event loop's thread as well.
    auto joined = std::make_shared<
        std::pair<std::vector<NodeLatencyCacheEntry>, std::vector<NodeLatencyCacheEntry>>>(
        std::move(stored), std::move(current));
    auto merging = runOffThread(state->storage->bulkWork(), [joined] {
      return _mergeNodeLatencyCacheEntries(joined->first, joined->second);
    });
    std::vector<NodeLatencyCacheEntry> merged = co_await std::move(merging);
    if (state->disposed) co_return;
    co_await state->storage->save(queue.scope, std::move(merged));
  }
}

}  // namespace halvyn
