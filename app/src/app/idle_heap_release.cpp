/*
 * Turns shell state changes into heap releases: observe compares each state with the one seen
 * last, and noteLargeChange restarts the quiet timer.
 */
#include "app/idle_heap_release.h"

namespace halvyn {

void IdleHeapRelease::observe(const DesktopShellState& state) {
  // An emptied label is stored too, so a later run with the same label still counts as new.
  if (state._nodeLatencyTestLabel != _latencyRun) {
    _latencyRun = state._nodeLatencyTestLabel;
    if (!_latencyRun.empty()) {
      ++_releases;
      if (_release) _release();
    }
  }
  const std::vector<NodeInfo>* nodes = state._nodes.empty() ? nullptr : &state._nodes.get();
  if (nodes == _nodes && state._page == _page) return;
  _nodes = nodes;
  _page = state._page;
  noteLargeChange();
}

void IdleHeapRelease::noteLargeChange() {
  if (!_timers) return;
  _timer = _timers->start(kQuietPeriod, [this] {
    ++_releases;
    if (_release) _release();
    if (_settle) _settle();
  });
}

}  // namespace halvyn
