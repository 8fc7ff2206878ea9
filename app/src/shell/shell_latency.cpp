// Node latency tests: which nodes to measure, the results on the list and in the latency cache,
// cancelling, the overview's cooldown, and the automatic tests after a sign-in or a guest grant.
#include <QPointer>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "base/async/event_loop_turns.h"
#include "base/async/off_thread.h"
#include "l10n/runtime_error_text.h"
#include "l10n/translations.h"
#include "models/json_readers.h"
#include "models/runtime_errors.h"
#include "shell/desktop_shell.h"
#include "shell/node_list_rules.h"
#include "shell/selected_node_key.h"

namespace halvyn {

namespace {

constexpr Millis kCooldown{10'000};
constexpr Millis kCooldownTick{1'000};
constexpr Millis kInitialRefreshDelay{3'000};

using EndpointMap = std::map<std::string, _NodeLatencyEndpoint>;

// Where a node pointed when a latency run started, and the latency it showed then.
struct StartEndpoint {
  RecordText server;
  std::int64_t port = 0;
  std::int64_t latencyMs = 0;
};

// True while the listed node with this id still points where it did when the run started.
bool startEndpointUnchanged(const NodeList& nodes, std::string_view id,
                            const StartEndpoint& start) {
  return nodeEndpointStillAt(nodes, id, start.server, start.port);
}

// Gives back the storage of each value (moved-from and emptied, not merely cleared).
template <typename... Values>
void releaseStorage(Values&... values) {
  ((values = Values()), ...);
}

EndpointMap nodeEndpointMap(const std::vector<ManifestNode>& nodes) {
  EndpointMap map;
  for (const auto& node : nodes) {
    const std::string server = trimText(node.server);
    if (server.empty() || node.port < 1) continue;
    const _NodeLatencyEndpoint endpoint{server, node.port};
    for (const RecordText* key : {&node.id, &node.logicalId, &node.name}) {
      const std::string k = _nodeEndpointKey(*key);
      if (!k.empty()) map[k] = endpoint;
    }
  }
  return map;
}

NodeLatencyTestTarget targetForNode(const NodeInfo& node, const EndpointMap& map) {
  auto endpoint = DesktopShell::_endpointFromNode(node);
  if (!endpoint) {
    auto found = map.find(_nodeEndpointKey(node.id));
    if (found == map.end()) found = map.find(_nodeEndpointKey(node.name));
    if (found != map.end()) endpoint = found->second;
  }
  return {node.id, node.name, endpoint ? endpoint->host : std::string(),
          endpoint ? endpoint->port : 0};
}

// A run that is asked for counts from nothing.
void resetLatencyProgress(DesktopShellState& s) {
  s._latencyTestDone = 0;
  s._latencyTestTotal = 0;
  s._latencyTestFailed = 0;
}

}  // namespace

std::string _nodeLatencyFailureList(const NodeLatencyTestSummary& summary) {
  // One line per run, whatever the node count: a message that several nodes gave (a refusal
  // of the whole run, a dead network) is said once, where it first came, with how many gave it.
  if (summary.errorMessages.size() != summary.errors.size()) {
    std::string list;
    for (const std::string& error : summary.errors) list += (list.empty() ? "" : " | ") + error;
    return list;
  }
  std::vector<std::pair<std::size_t, int>> firstAndCount;  // index of the first error, count
  std::unordered_map<std::string_view, std::size_t> indexOf;
  for (std::size_t i = 0; i < summary.errorMessages.size(); ++i) {
    auto [found, added] = indexOf.try_emplace(summary.errorMessages[i], firstAndCount.size());
    if (added) firstAndCount.push_back({i, 0});
    ++firstAndCount[found->second].second;
  }
  std::string list;
  for (const auto& [first, count] : firstAndCount) {
    if (!list.empty()) list += " | ";
    list += count == 1 ? summary.errors[first]
                       : std::to_string(count) + " nodes: " + summary.errorMessages[first];
  }
  return list;
}

std::string _nodeLatencyErrorMessage(std::string_view language, const std::exception_ptr& failure) {
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const NodeLatencyRejectedException& rejected) {
    return t(language, NodeLatencyRejectedException::kMessage,
             {{"seconds", std::to_string(rejected.retryAfterSeconds())}});
  } catch (...) {
  }
  return t(language, "Speed test failed") + ": " + t(language, formatRuntimeError(failure));
}

bool DesktopShell::_nodeLatencyTesting() const {
  return _state._nodeLatencyTestRunning || !_state._latencyTestingNodeIds.empty();
}

int DesktopShell::_nodeLatencyCooldownSeconds() const {
  if (!_state._latencyCooldownUntil) return 0;
  const std::int64_t remaining =
      _state._latencyCooldownUntil->toMSecsSinceEpoch() - _config.timers->nowMs();
  if (remaining <= 0) return 0;
  return static_cast<int>((remaining + 999) / 1000);
}

std::string DesktopShell::_latencyCacheScope() const {
  const std::string id = _manifestCacheUserId();
  return id.empty() ? std::string("device-local") : id;
}

std::optional<_NodeLatencyEndpoint> DesktopShell::_endpointFromNode(const NodeInfo& node) {
  const std::string host = trimText(node.server);
  if (host.empty() || node.port <= 0) return std::nullopt;
  return _NodeLatencyEndpoint{host, node.port};
}

bool DesktopShell::_nodeEndpointUnchanged(const NodeInfo& node,
                                          const std::optional<NodeInfo>& current) const {
  const NodeInfo* listed = current ? &*current : _state._nodes.find(node.id);
  if (!listed) return false;
  return _nodeEndpointKey(listed->server) == _nodeEndpointKey(node.server) &&
         listed->port == node.port;
}

bool DesktopShell::_ownsLatencyTest(std::int64_t generation, std::int64_t authGeneration,
                                    const std::function<bool()>& canContinue) const {
  return mounted() && _state._latencyTestGeneration == generation &&
         _state._authGeneration == authGeneration && (!canContinue || canContinue());
}

NodeLatencyCacheWriter& DesktopShell::_latencyCacheWriter() {
  if (!_state._nodeLatencyCacheWriter) {
    QPointer<DesktopShell> self(this);
    _state._nodeLatencyCacheWriter = std::make_unique<NodeLatencyCacheWriter>(
        &_latencyCacheStorage(), _config.timers, [self](std::exception_ptr error) {
          if (self)
            self->_addLog("Warning",
                          "Save node latency cache failed: " + formatRuntimeError(error));
        });
  }
  return *_state._nodeLatencyCacheWriter;
}

QCoro::Task<void> DesktopShell::_retestSingleNodeLatency(std::string nodeId) {
  NodeLatencyRetestOptions options;
  options.nodeIds = std::unordered_set<std::string>{std::move(nodeId)};
  co_await _retestNodeLatencySet(std::move(options));
}

QCoro::Task<void> DesktopShell::_retestNodeLatencies() { co_await _retestNodeLatencySet(); }

void DesktopShell::_goNodesAndRetest() { _showPage(MonoPageId::nodes); }

QCoro::Task<void> DesktopShell::_retestHomeNodeLatencies(CallerContext context) {
  QPointer<DesktopShell> self(this);
  const bool accessGranted = co_await _requireSubscriptionAccess(context);
  if (!self || !accessGranted) co_return;
  std::unordered_set<std::string> ids;
  ids.reserve(_state._nodes.size());
  for (const auto& node : _state._nodes) {
    if (node.available) ids.insert(node.id);
  }
  if (ids.empty()) {
    _showToast(context, "No testable nodes", "warning");
    co_return;
  }
  NodeLatencyRetestOptions options;
  options.nodeIds = std::move(ids);
  std::exception_ptr failure;
  try {
    co_await _retestNodeLatencySet(std::move(options));
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure || !self || !context || !_config.ui) co_return;
  std::string text;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    text = error.what();
  } catch (...) {
  }
  _config.ui->showToast(_nodeLatencyErrorMessage(_config.languageCode, failure),
                        "home-recommended-latency:" + text, "error");
}

QCoro::Task<void> DesktopShell::_retestNodeLatencySet(NodeLatencyRetestOptions options) {
  QPointer<DesktopShell> self(this);
  // The page reads as testing from the moment the test is asked for, and the targets take a
  // while (the access check, the cache, the endpoints): the last run's count goes now.
  if (!_nodeLatencyTesting() && (_state._latencyTestDone != 0 || _state._latencyTestTotal != 0 ||
                                 _state._latencyTestFailed != 0)) {
    _update(resetLatencyProgress);
  }
  const bool accessGranted = co_await _requireSubscriptionAccess(_ownContext());
  if (!self || !accessGranted) co_return;
  if (_nodeLatencyTesting()) co_return;
  _state._nodeLatencyTestRunning = true;
  const std::int64_t generation = ++_state._latencyTestGeneration;
  const std::int64_t authGeneration = _state._authGeneration;
  // Again: another run may have ended while access was checked.
  _update(resetLatencyProgress);

  std::exception_ptr failure;
  const auto canContinue = options.canContinue;
  try {
    co_await _performNodeLatencyRetest(std::move(options), generation, authGeneration);
    if (self && _ownsLatencyTest(generation, authGeneration, canContinue)) {
      std::exception_ptr flushFailure;
      try {
        co_await _latencyCacheWriter().flush();
      } catch (...) {
        flushFailure = std::current_exception();
      }
      if (self && flushFailure) {
        _addLog("Warning", "Save node latency cache failed: " + formatRuntimeError(flushFailure));
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (self && _state._latencyTestGeneration == generation) {
    _state._nodeLatencyTestRunning = false;
    _update([](DesktopShellState&) {});
  }
  if (failure) std::rethrow_exception(failure);
}

QCoro::Task<void> DesktopShell::_performNodeLatencyRetest(NodeLatencyRetestOptions options,
                                                          std::int64_t generation,
                                                          std::int64_t authGeneration) {
  QPointer<DesktopShell> self(this);
  const auto owns = [&] {
    return self && _ownsLatencyTest(generation, authGeneration, options.canContinue);
  };
  if (_state._nodes.empty()) co_return;
  // Walks over every node give the event loop a turn after each slice: for tens of thousands of
  // nodes one walk held the window up for longer than a frame.
  EventLoopTurns turns(_config.bulkWork != nullptr, _config.workSlice);
  // The candidates are the listed records themselves, not copies (for tens of thousands of nodes
  // the copies held the window up): `listed` keeps that list alive whatever the shell's list
  // becomes meanwhile; only latency results change its records in place, and only their latency
  // and endpoint, which the checks below compare.
  const NodeList listed = _state._nodes;
  // Each candidate's endpoint when the test started: a result only counts for an unchanged node.
  // (Only the endpoint: the run keeps these for as long as its slowest nodes take.)
  auto startCopies = std::make_shared<std::unordered_map<std::string, StartEndpoint>>();
  startCopies->reserve(listed.size());
  std::vector<const NodeInfo*> candidates;
  for (const auto& node : listed) {
    if (turns.due()) {
      co_await turns.take();
      if (!owns()) co_return;
    }
    if (!node.available) continue;
    if (options.nodeIds && options.nodeIds->count(node.id) == 0) continue;
    candidates.push_back(&node);
    startCopies->emplace(node.id, StartEndpoint{node.server, node.port, node.latencyMs});
  }
  // The chosen ids are in the candidates now; the run need not keep a thousand of them besides.
  options.nodeIds.reset();
  if (candidates.empty()) co_return;
  // While the shell's list is the very one the copies were taken from, unchanged since, every
  // candidate is unchanged: no look-up per node.
  auto unchangedAt = std::make_shared<std::optional<NodeList::Stamp>>();
  if (_state._nodes.stamp() == listed.stamp()) *unchangedAt = listed.stamp();
  const auto unchangedSinceStart = [this, startCopies, unchangedAt](const NodeInfo& node) {
    if (*unchangedAt && _state._nodes.stamp() == **unchangedAt) return true;
    const auto start = startCopies->find(node.id);
    return start != startCopies->end() &&
           startEndpointUnchanged(_state._nodes, start->first, start->second);
  };

  const QDateTime now = _config.timers->nowUtc();
  auto* storage = &_latencyCacheStorage();
  std::vector<NodeLatencyCacheEntry> cached = co_await storage->load(_latencyCacheScope());
  if (!owns()) co_return;

  std::map<std::string, NodeLatencyCacheEntry> reused;
  const NodeLatencyCacheLookup cachedLookup(cached);
  for (const NodeInfo* node : candidates) {
    if (turns.due()) {
      co_await turns.take();
      if (!owns()) co_return;
    }
    const NodeLatencyCacheEntry* entry = cachedLookup.find(*node);
    if (!entry || !nodeLatencyCacheIsFresh(*entry, now)) continue;
    const bool success = entry->status == NodeLatencyTestStatus::success && entry->latencyMs > 0;
    if (options.retryFailedCache && !success) continue;
    reused.emplace(node->id, *entry);
  }
  if (!reused.empty() && mounted()) {
    const bool wasUnchanged = *unchangedAt && _state._nodes.stamp() == **unchangedAt;
    // Only latencies change: in the list every holder shares, not in a copy of it.
    _update([&](DesktopShellState& s) {
      for (const auto& [id, entry] : reused) {
        auto start = startCopies->find(id);
        if (start == startCopies->end() || !startEndpointUnchanged(s._nodes, id, start->second)) {
          continue;
        }
        s._nodes.editNodeShared(id, [&entry = entry](NodeInfo& node) {
          node.latencyMs = entry.latencyMs > 0 ? entry.latencyMs : -1;
        });
      }
      // Latencies only: the endpoints are still those of the start.
      if (wasUnchanged) *unchangedAt = s._nodes.stamp();
    });
  }
  std::vector<const NodeInfo*> toTest;
  for (const NodeInfo* node : candidates) {
    if (turns.due()) {
      co_await turns.take();
      if (!owns()) co_return;
    }
    if (reused.count(node->id) == 0 && unchangedSinceStart(*node)) toTest.push_back(node);
  }
  if (toTest.empty()) co_return;

  SharedClientManifest manifest;
  const auto token = _state._authState.accessToken;
  if (token && !token->empty()) {
    std::exception_ptr fetchFailure;
    try {
      // The run's set-up, sliced on the event loop's thread, would share the allocator and the
      // memory peak with a cache write of the whole list: the write goes first.
      manifest = co_await _fetchManifestWithOwnNodes(std::nullopt, /*awaitCacheWrite=*/true);
    } catch (...) {
      fetchFailure = std::current_exception();
    }
    if (!self) co_return;
    if (fetchFailure) {
      _addLog("Warning", "Load node endpoints failed: " + formatRuntimeError(fetchFailure));
      manifest.reset();
    }
  }
  if (!owns()) co_return;
  if (!mounted() || _nodeAccessBlocked(false)) co_return;

  // The endpoints by every name of a node, made off the event loop's thread from the manifest,
  // which nobody changes: for tens of thousands of nodes the map held the window up.
  SharedClientManifest fetched =
      manifest ? std::move(manifest) : std::make_shared<const ClientManifest>();
  auto mapping =
      runOffThread(_config.bulkWork, [fetched] { return nodeEndpointMap(fetched->nodes); });
  EndpointMap endpoints = co_await std::move(mapping);
  if (!owns()) co_return;
  if (!mounted() || _nodeAccessBlocked(false)) co_return;
  std::vector<NodeLatencyTestTarget> targets;
  targets.reserve(toTest.size());
  for (const NodeInfo* node : toTest) {
    if (turns.due()) {
      co_await turns.take();
      if (!owns()) co_return;
    }
    if (unchangedSinceStart(*node)) targets.push_back(targetForNode(*node, endpoints));
  }
  if (targets.empty()) co_return;
  // The run lasts as long as its slowest nodes: the copies and the manifest that only chose the
  // targets (for a thousand nodes with their protocols, megabytes) go before it is shown to
  // start, when the app gives freed memory back. The manifest and the endpoints are taken apart
  // off the event loop's thread: for tens of thousands of nodes that alone held the window up.
  releaseOffThread(_config.bulkWork, std::move(fetched), std::move(endpoints));
  releaseStorage(candidates, toTest, endpoints, cached, reused);

  // The set of awaited ids is built off the event loop's thread: for tens of thousands of ids it
  // held the window up.
  auto targetList = std::make_shared<std::vector<NodeLatencyTestTarget>>(std::move(targets));
  auto collecting = runOffThread(_config.bulkWork, [targetList] {
    std::set<std::string> ids;
    for (const auto& target : *targetList) ids.insert(target.nodeId);
    return NodeIdSet(std::move(ids));
  });
  NodeIdSet targetIds = co_await std::move(collecting);
  if (!owns()) co_return;
  if (!mounted() || _nodeAccessBlocked(false)) co_return;
  targets = std::move(*targetList);  // the work that read them has ended

  // The run's nodes go back to untested in the list every holder shares, in slices: for tens of
  // thousands of nodes, finding each one held the window up. The screens take the change with
  // the run's start below. A run that stops before it starts (a cancel, a refusal) puts back
  // what the nodes showed, instead of leaving them untested with no run to test them.
  std::size_t untested = 0;
  const auto putBack = [&] {
    if (!self || !mounted()) return;
    _update([&](DesktopShellState& s) {
      for (std::size_t i = 0; i < untested; ++i) {
        const std::string& id = targets[i].nodeId;
        const auto start = startCopies->find(id);
        // A later run may have taken the node meanwhile.
        if (start == startCopies->end() || s._latencyTestingNodeIds.count(id) != 0 ||
            !startEndpointUnchanged(s._nodes, id, start->second)) {
          continue;
        }
        s._nodes.editNodeShared(id, [&](NodeInfo& node) {
          if (node.latencyMs == 0) node.latencyMs = start->second.latencyMs;
        });
      }
    });
  };
  for (const auto& target : targets) {
    if (turns.due()) {
      co_await turns.take();
      if (!owns()) {
        putBack();
        co_return;
      }
    }
    _state._nodes.editNodeShared(target.nodeId, [](NodeInfo& node) { node.latencyMs = 0; });
    ++untested;
  }
  if (!mounted() || _nodeAccessBlocked(false)) {
    putBack();
    co_return;
  }

  const std::string label = "node-latency-" + std::to_string(++_state._nodeLatencyTestSequence);
  _startNodeLatencyCooldown();
  _update([&](DesktopShellState& s) {
    s._nodeLatencyTestLabel = label;
    s._latencyTestingNodeIds = targetIds;
    s._latencyTestDone = 0;
    s._latencyTestTotal = static_cast<int>(targets.size());
    s._latencyTestFailed = 0;
  });

  releaseStorage(targetIds);

  const auto canContinue = options.canContinue;
  // A run whose caller no longer owns it, though nobody cancelled it (the initial refresh after
  // the page changed, the list reloads or a connection starts), ends as a cancel at its next
  // result or its summary: no further node starts, and its awaited nodes and progress do not stay
  // behind, where they would show a test that never ends and refuse every later one.
  const auto abandon = [self, generation] {
    if (self && self->_state._latencyTestGeneration == generation) self->_cancelNodeLatencyTest();
  };
  NodeLatencyTester tester(
      [self](NodeLatencyTestTarget target, Millis budget) {
        return _measureNodeLatencyTarget(self, std::move(target), budget);
      },
      _config.timers, NodeLatencyTester::kConcurrency, NodeLatencyTester::kBudget,
      /*giveTurns=*/_config.bulkWork != nullptr);
  auto session = tester.start(
      [self, generation, authGeneration, canContinue,
       abandon](const NodeLatencyTestSummary& summary) {
        if (self && self->_ownsLatencyTest(generation, authGeneration, canContinue)) {
          self->_recordNodeLatencyTestSummary(summary);
        } else {
          abandon();
        }
      },
      [self, generation, authGeneration, canContinue, startCopies,
       abandon](const NodeLatencyTestResult& result) {
        if (!self) return;
        if (!self->_ownsLatencyTest(generation, authGeneration, canContinue)) {
          abandon();
          return;
        }
        auto start = startCopies->find(result.nodeId);
        if (start == startCopies->end() ||
            !startEndpointUnchanged(self->_state._nodes, start->first, start->second)) {
          return;
        }
        if (result.refused) {
          // Not a result of the node: it goes back to what it showed before the run.
          NodeLatencyTestResult before = result;
          before.latencyMs = start->second.latencyMs;
          self->_applyNodeLatencyTestResult(before, start->second.server, start->second.port);
          return;
        }
        self->_applyNodeLatencyTestResult(result, start->second.server, start->second.port);
      },
      std::move(targets), label);
  if (!session->isComplete() && _state._latencyTestGeneration == generation) {
    _state._nodeLatencyTestSession = session;
  }
  co_await session->done();
}

QCoro::Task<std::optional<std::int64_t>> DesktopShell::_measureNodeLatencyTarget(
    QPointer<DesktopShell> self, NodeLatencyTestTarget target, Millis budget) {
  if (!self) co_return std::nullopt;
  _NodeLatencyEndpoint endpoint;
  endpoint.host = std::move(target.host);
  endpoint.port = target.port;
  auto measuring = self->_measureDirectNodeLatency(std::move(endpoint), budget);
  co_return co_await std::move(measuring);
}

QCoro::Task<std::optional<std::int64_t>> DesktopShell::_measureDirectNodeLatency(
    _NodeLatencyEndpoint endpoint, Millis timeout) {
  QPointer<DesktopShell> self(this);
  const bool busy = _state._connected || _state._connecting;
  if (!busy) {
    auto probe = _config.latencyProbe;
    if (!probe) co_return std::nullopt;
    auto measuring = probe->measure(endpoint.host, endpoint.port, timeout);
    co_return co_await std::move(measuring);
  }
  const bool tun = _state._settings.tunEnabled || _state._mode == ProxyMode::tunnel;
  const bool required = tun || _state._connecting;
  auto runtime = _config.nodeRuntime;
  std::optional<std::int64_t> latency;
  std::exception_ptr failure;
  try {
    if (!runtime) throw RuntimeStateError("HALVYNService is not running");
    auto measuring = runtime->measureNodeLatency(endpoint.host, endpoint.port, required, timeout);
    latency = co_await std::move(measuring);
  } catch (const NodeLatencyRejectedException&) {
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) {
    if (latency && *latency > 0) co_return latency;
    co_return std::nullopt;
  }
  const std::string text = formatRuntimeError(failure);
  if (text == "HALVYNService is not running") {
    if (self) {
      _addLog("Warning",
              "Node latency service test failed: Please connect before testing node latency");
    }
    throw RuntimeStateError("Please connect before testing node latency");
  }
  if (self) _addLog("Warning", "Node latency service test failed: " + text);
  co_return std::nullopt;
}

// The connect road's second look at a node whose last test failed: through the running service
// while connected, else the one-shot probe; any failure counts as no result.
QCoro::Task<std::optional<std::int64_t>> DesktopShell::_measureNodeLatencyBeforeConnection(
    NodeInfo node) {
  const auto endpoint = _endpointFromNode(node);
  if (!endpoint) co_return std::nullopt;
  constexpr Millis kBudget{4'000};
  std::optional<std::int64_t> latency;
  try {
    if (_state._connected) {
      latency = co_await _measureDirectNodeLatency(*endpoint, kBudget);
    } else if (auto probe = _config.latencyProbe) {
      latency = co_await probe->measure(endpoint->host, endpoint->port, kBudget);
    }
  } catch (...) {
    latency.reset();
  }
  co_return latency;
}

void DesktopShell::_queueNodeLatencyCacheWrite(const NodeLatencyTestResult& result) {
  const std::int64_t authGeneration = _state._authGeneration;
  NodeLatencyCacheEntry entry;
  entry.nodeId = result.nodeId;
  entry.nodeName = result.nodeName;
  entry.server = result.server;
  entry.port = result.port;
  if (const NodeInfo* node = _state._nodes.find(result.nodeId)) entry.region = node->region;
  entry.latencyMs =
      result.status == NodeLatencyTestStatus::success ? result.latencyMs.value_or(0) : -1;
  entry.status = result.status;
  entry.errorMessage = result.errorMessage;
  entry.testedAt = result.testedAt.toUTC();
  QPointer<DesktopShell> self(this);
  _latencyCacheWriter().add(_latencyCacheScope(), std::move(entry), [self, authGeneration] {
    return self && self->mounted() && self->_state._authGeneration == authGeneration;
  });
}

void DesktopShell::_recordNodeLatencyTestSummary(const NodeLatencyTestSummary& summary) {
  if (summary.label != _state._nodeLatencyTestLabel || !mounted()) return;
  // The results still held back go on first: the summary's count ends the run.
  _flushNodeLatencyResults();
  _state._latencyResultTimer.reset();
  _update([&](DesktopShellState& s) {
    s._latencyTestingNodeIds.clear();
    s._latencyTestDone = summary.total;
    s._latencyTestFailed = summary.failed + summary.timedOut;
    s._nodeLatencyTestSession.reset();
  });
  std::string line = "Node latency test completed: total=" + std::to_string(summary.total) +
                     ", concurrency=" + std::to_string(summary.concurrency) +
                     ", success=" + std::to_string(summary.succeeded) +
                     ", timeout=" + std::to_string(summary.timedOut) +
                     ", failed=" + std::to_string(summary.failed) +
                     ", cancelled=" + std::to_string(summary.notRun) +
                     ", elapsed=" + std::to_string(summary.elapsed.count()) + "ms";
  if (!summary.errors.empty()) line += " failures=" + _nodeLatencyFailureList(summary);
  _addLog("Info", line);
}

void DesktopShell::_cancelNodeLatencyTest() {
  // Results that arrived before the cancel still count; only the nodes left waiting are marked.
  _flushNodeLatencyResults();
  _state._latencyResultTimer.reset();
  const NodeIdSet awaited = _state._latencyTestingNodeIds;
  const bool wasTesting = _nodeLatencyTesting();
  ++_state._latencyTestGeneration;
  if (auto session = std::move(_state._nodeLatencyTestSession)) session->cancel();
  _state._nodeLatencyTestSession.reset();
  _state._nodeLatencyTestLabel.clear();
  _state._nodeLatencyTestRunning = false;
  if (!mounted()) return;
  _update([&](DesktopShellState& s) {
    for (auto& node : s._nodes.edit()) {
      if (awaited.count(node.id) != 0) node.latencyMs = -2;
    }
    s._latencyTestingNodeIds.clear();
    s._latencyTestDone = s._latencyTestTotal;
  });
  if (wasTesting) _addLog("Info", "Node latency test cancelled");
}

void DesktopShell::_startNodeLatencyCooldown() {
  _state._latencyCooldownUntil =
      QDateTime::fromMSecsSinceEpoch(_config.timers->nowMs() + kCooldown.count(), Qt::UTC);
  _state._latencyCooldownTimer.reset();
  _state._latencyCooldownTimer = _config.timers->start(
      kCooldownTick,
      [this] {
        if (!mounted()) {
          _state._latencyCooldownTimer->stop();
          return;
        }
        if (_nodeLatencyCooldownSeconds() > 0) {
          _update([](DesktopShellState&) {});
          return;
        }
        _state._latencyCooldownTimer->stop();
        _update([](DesktopShellState& s) { s._latencyCooldownUntil.reset(); });
      },
      true);
}

// --- Automatic tests after a sign-in and for a guest grant.

bool DesktopShell::_availableNodesNeedInitialLatencyRefresh() const {
  // True only with an available node, since only those are looked at.
  for (const auto& node : _state._nodes) {
    if (node.available && !latencyIsMeasured(latencyStatusOf(node.latencyMs))) return true;
  }
  return false;
}

void DesktopShell::_maybeScheduleInitialNodeLatencyRefresh() {
  const auto& token = _state._authState.accessToken;
  if (_state._initialLatencyRefreshConsumed || _state._initialLatencyRefreshTimer ||
      _state._page != MonoPageId::overview || _state._nodesLoading || _nodeLatencyTesting() ||
      _state._connecting || _state._connected || !_state._authState.signedIn || !token ||
      token->empty() || !_availableNodesNeedInitialLatencyRefresh()) {
    return;
  }
  const std::int64_t refresh = ++_state._initialLatencyRefreshGeneration;
  const std::int64_t authGeneration = _state._authGeneration;
  _state._initialLatencyRefreshTimer =
      _config.timers->start(kInitialRefreshDelay, [this, refresh, authGeneration] {
        _state._initialLatencyRefreshTimer.reset();
        if (!_ownsInitialNodeLatencyRefresh(refresh, authGeneration) || _nodeLatencyTesting() ||
            _state._initialLatencyRefreshConsumed) {
          return;
        }
        _state._initialLatencyRefreshConsumed = true;
        _run(_runInitialNodeLatencyRefresh(refresh, authGeneration), "initial latency refresh");
      });
}

void DesktopShell::_cancelPendingInitialNodeLatencyRefresh() {
  if (_state._initialLatencyRefreshTimer) _state._initialLatencyRefreshTimer->stop();
  _state._initialLatencyRefreshTimer.reset();
  ++_state._initialLatencyRefreshGeneration;
  _state._initialLatencyRefreshConsumed = true;
}

bool DesktopShell::_ownsInitialNodeLatencyRefresh(std::int64_t refresh,
                                                  std::int64_t authGeneration) const {
  const auto& token = _state._authState.accessToken;
  return refresh == _state._initialLatencyRefreshGeneration &&
         _ownsAuthGeneration(authGeneration) && _state._authState.signedIn && token &&
         !token->empty() && _state._page == MonoPageId::overview && !_state._nodesLoading &&
         !_state._connecting && !_state._connected;
}

QCoro::Task<void> DesktopShell::_runInitialNodeLatencyRefresh(std::int64_t refresh,
                                                              std::int64_t authGeneration) {
  QPointer<DesktopShell> self(this);
  const std::int64_t selection = _state._nodeSelectionGeneration;
  // The ids of the nodes available now, gathered off the event loop's thread: the handle keeps
  // this list alive, and nothing changes a listed node's id or availability in place.
  auto gathering = runOffThread(_config.bulkWork, [listed = _state._nodes] {
    std::unordered_set<std::string> available;
    available.reserve(listed.size());
    for (const auto& node : listed.get()) {
      if (node.available) available.insert(node.id);
    }
    return available;
  });
  std::unordered_set<std::string> ids = co_await std::move(gathering);
  if (!self || ids.empty()) co_return;
  std::exception_ptr failure;
  try {
    NodeLatencyRetestOptions options;
    options.nodeIds = std::move(ids);
    options.retryFailedCache = true;
    options.canContinue = [self, refresh, authGeneration] {
      return self && self->_ownsInitialNodeLatencyRefresh(refresh, authGeneration);
    };
    co_await _retestNodeLatencySet(std::move(options));
    if (self) co_await _selectFastestNodeAfterInitialRefresh(authGeneration, refresh, selection);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return;
  if (failure) {
    _addLog("Warning", "Initial node latency refresh failed: " + formatRuntimeError(failure));
  }
  if (mounted() && _ownsAuthGeneration(authGeneration)) {
    _update([](DesktopShellState& s) { s._awaitingInitialNodeChoice = false; });
  }
  _maybeScheduleAutoConnect();
}

QCoro::Task<void> DesktopShell::_selectFastestNodeAfterInitialRefresh(std::int64_t authGeneration,
                                                                      std::int64_t refresh,
                                                                      std::int64_t selection) {
  QPointer<DesktopShell> self(this);
  const auto owns = [&] {
    return self && _ownsInitialNodeLatencyRefresh(refresh, authGeneration) &&
           _state._nodeSelectionGeneration == selection;
  };
  if (!owns()) co_return;
  const auto fastest = fastestMeasuredAvailableNode(_state._nodes);
  if (!fastest || fastest->id == _state._selectedNodeId) co_return;
  auto preferences = _config.preferences;
  co_await preferences->open();
  if (!owns()) co_return;
  co_await preferences->set(kSelectedNodeKey, fastest->id);
  if (!owns() || !mounted()) co_return;
  _update([&](DesktopShellState& s) { s._selectedNodeId = fastest->id; });
  _addLog("Info", "Automatically selected fastest node: " + fastest->name + " (" +
                      std::to_string(fastest->latencyMs) + "ms)");
}

bool DesktopShell::_ownsGuestNodeLatencyRefresh(std::int64_t authGeneration) const {
  return mounted() && _state._authGeneration == authGeneration && !_state._authState.signedIn &&
         _state._guestAuthorization.has_value();
}

void DesktopShell::_maybeStartGuestNodeLatencyRefresh(std::int64_t authGeneration) {
  if (_state._guestLatencyRefreshStarted || _nodeLatencyTesting() ||
      !_ownsGuestNodeLatencyRefresh(authGeneration)) {
    return;
  }
  auto ids = guestNodeIdsNeedingLatencyRefresh(_state._nodes);
  _state._guestLatencyRefreshStarted = true;
  if (!ids.empty()) {
    _run(_refreshGuestNodeLatencies(authGeneration, std::move(ids)), "guest latency refresh");
  }
}

QCoro::Task<void> DesktopShell::_refreshGuestNodeLatencies(std::int64_t authGeneration,
                                                           std::set<std::string> ids) {
  QPointer<DesktopShell> self(this);
  std::exception_ptr failure;
  try {
    NodeLatencyRetestOptions options;
    options.nodeIds.emplace(ids.begin(), ids.end());
    options.retryFailedCache = true;
    options.canContinue = [self, authGeneration] {
      return self && self->_ownsGuestNodeLatencyRefresh(authGeneration);
    };
    co_await _retestNodeLatencySet(std::move(options));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && self && _ownsGuestNodeLatencyRefresh(authGeneration)) {
    _addLog("Warning", "Guest node latency refresh failed: " + formatRuntimeError(failure));
  }
}

}  // namespace halvyn
