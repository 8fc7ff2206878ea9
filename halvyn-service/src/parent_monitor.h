#pragma once

// Ends the service together with the program that started it, and delivers console interrupts.
//
// This header uses the standard library only: the Windows sources include it.

#include <functional>
#include <memory>
#include <vector>

namespace halvyn::service {

// Watches one process; `onExit` runs once, on a thread of the watch, when the process has ended
// or cannot be opened at all (already gone, or a wrong pid). A pid of 0 or less is never watched.
// Dropping the watch stops it without calling `onExit`.
class ParentWatch {
 public:
  virtual ~ParentWatch() = default;
};

// pidfd on Linux, a SYNCHRONIZE handle on Windows (parent_monitor_linux.cpp / _windows.cpp).
std::unique_ptr<ParentWatch> waitForParentExit(long pid, std::function<void()> onExit);

// The signal numbers that stand for a console interrupt (Ctrl+C and Ctrl+Break on Windows;
// SIGINT and SIGTERM on Linux).
std::vector<int> interruptSignals();

// Process-wide signal settings of the service: a closed output pipe must not end it (Linux
// ignores SIGPIPE; nothing to do on Windows).
void prepareProcessSignals();

}  // namespace halvyn::service
