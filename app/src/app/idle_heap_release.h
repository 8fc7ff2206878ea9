#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/async/clock.h"
#include "models/node_info.h"
#include "shell/desktop_shell_state.h"

namespace halvyn {

// Gives freed heap memory back once the app has been quiet for a moment after a large change:
// a new node list (a load, a grant, a latency run's results) or another page on screen (a page
// and its rows were torn down). A change inside the quiet period starts it again, so a run of
// changes ends in one release. The traffic tick and other small changes never arm it.
// A latency run that starts gives memory back at once: what chose its nodes (the fetched
// manifest, its cache write) is freed by then, and the run's results, which keep the list
// changing for as long as the slowest nodes take, would put off a quiet-period release to its end.
// Only a release at the end of a quiet period also calls `settle` (the working set's trim): a
// latency run that just started is about to run through its code again.
class IdleHeapRelease {
 public:
  static constexpr Millis kQuietPeriod{2000};

  IdleHeapRelease(TimerService* timers, std::function<void()> release,
                  std::function<void()> settle = {})
      : _timers(timers), _release(std::move(release)), _settle(std::move(settle)) {}

  // Looks at the shell after one of its changes.
  void observe(const DesktopShellState& state);
  // Arms (or starts again) the quiet period before a release.
  void noteLargeChange();

  int releaseCount() const { return _releases; }

 private:
  TimerService* _timers;
  std::function<void()> _release;
  std::function<void()> _settle;
  std::unique_ptr<Timer> _timer;
  // The list seen last, by identity only: holding it would keep a replaced list alive.
  const std::vector<NodeInfo>* _nodes = nullptr;
  MonoPageId _page = MonoPageId::overview;
  std::string _latencyRun;  // the label of the latency run seen last
  int _releases = 0;
};

}  // namespace halvyn
