// Latency results on the node list. A run over tens of thousands of nodes delivers a hundred
// results a second; each state update hands the pages a new list and rebuilds them, which costs
// in proportion to the list. So the first result after a quiet spell goes on at once and the
// ones arriving within the next window wait and go on together in one update: the pages rebuild
// at most once per window, and the window grows with the list so that the rebuilds never take
// the better part of the time. The summary and a cancel put what waits on first.
#include <algorithm>

#include "shell/desktop_shell.h"
#include "shell/node_list_rules.h"

namespace halvyn {

namespace {

// One frame: below it a person sees no difference.
constexpr Millis kResultFrame{16};
// Nodes per millisecond of window beyond the frame (50,000 nodes: 100 ms).
constexpr std::size_t kNodesPerWindowMs = 500;

}  // namespace

Millis DesktopShell::_nodeLatencyResultWindow() const {
  return std::max(kResultFrame,
                  Millis(static_cast<std::int64_t>(_state._nodes.size() / kNodesPerWindowMs)));
}

void DesktopShell::_applyNodeLatencyTestResult(const NodeLatencyTestResult& result,
                                               const RecordText& startServer,
                                               std::int64_t startPort) {
  if (result.label != _state._nodeLatencyTestLabel) return;
  // A refusal measured nothing: caching it as a failure would show the node failed on reuse.
  if (!result.refused) _queueNodeLatencyCacheWrite(result);
  if (!mounted()) return;
  _state._latencyResultsWaiting.push_back({result, startServer, startPort});
  if (_state._latencyResultTimer) return;  // the window's end takes it
  _flushNodeLatencyResults();
  // The window: results until its end wait for it; a window without any lets the timer go.
  _state._latencyResultTimer = _config.timers->start(
      _nodeLatencyResultWindow(),
      [this] {
        if (_state._latencyResultsWaiting.empty() || !mounted()) {
          _state._latencyResultTimer.reset();
          return;
        }
        _flushNodeLatencyResults();
      },
      true);
}

void DesktopShell::_flushNodeLatencyResults() {
  if (_state._latencyResultsWaiting.empty()) return;
  std::vector<WaitingLatencyResult> results;
  results.swap(_state._latencyResultsWaiting);
  if (!mounted()) return;
  // In place: the pages hold the list and the set too, and a copy of either per window would
  // cost as much as the rebuild (the pages see the change through the handles' revisions).
  _update([&](DesktopShellState& s) {
    for (const auto& [result, startServer, startPort] : results) {
      // The list may have been loaded anew while the result waited: a node that points
      // elsewhere now keeps its new endpoint and latency, as it does when the result comes then.
      if (!nodeEndpointStillAt(s._nodes, result.nodeId, startServer, startPort)) continue;
      s._nodes.editNodeShared(result.nodeId, [&](NodeInfo& node) {
        node.latencyMs = result.refused || result.status == NodeLatencyTestStatus::success
                             ? result.latencyMs.value_or(0)
                             : -1;
        if (!result.server.empty()) node.server = result.server;
        if (result.port >= 1) node.port = result.port;
      });
      s._latencyTestingNodeIds.eraseShared(result.nodeId);
      s._latencyTestDone = std::min(s._latencyTestTotal, s._latencyTestDone + 1);
    }
  });
}

}  // namespace halvyn
