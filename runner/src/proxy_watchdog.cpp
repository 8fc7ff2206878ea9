/*
 * Turns the child's command line into four handle numbers and builds the callable with which the
 * runner starts that child. Both sides must agree on the argument order, because the numbers are
 * assigned by position.
 */
#include "proxy_watchdog.h"

namespace halvyn::runner {

std::optional<WatchdogHandles> parseWatchdogArguments(const std::vector<std::string>& arguments) {
  if (arguments.size() != 5 || arguments[0] != kProxyWatchdogSwitch) return std::nullopt;
  std::uint64_t values[4] = {};
  for (int i = 0; i < 4; ++i) {
    const std::string& text = arguments[i + 1];
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
      if (c < '0' || c > '9') return std::nullopt;
      const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
      // Tests for overflow before multiplying: after 1844674407370955161 a digit 5 still fits, but
      // a 6 is refused.
      if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
      value = value * 10 + digit;
    }
    if (value == 0 || value == UINT64_MAX) return std::nullopt;
    values[i] = value;
  }
  return WatchdogHandles{values[0], values[1], values[2], values[3]};
}

WatchdogLauncher makeWatchdogLauncher(std::shared_ptr<ProxyWatchdog> watchdog,
                                      std::shared_ptr<const InstanceHandle> instanceMutex) {
  // Both pointers are dereferenced on each call, so neither may be null.
  return [watchdog = std::move(watchdog), instanceMutex = std::move(instanceMutex)] {
    return watchdog->ensureRunning(*instanceMutex);
  };
}

}  // namespace halvyn::runner
