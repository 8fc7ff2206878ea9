#pragma once

#include <memory>
#include <string>
#include <vector>

#include "services/platform/process_result.h"

namespace halvyn {

// Ends one child's wait early from another thread: the child is killed and reaped.
class ChildStopSignal {
 public:
  virtual ~ChildStopSignal() = default;
  virtual void stop() = 0;  // any thread, any number of times
};

// One short-lived child, run to its end on the calling (non-UI) thread: started by absolute path
// without a shell, its standard input empty, both outputs collected. Throws ProcessError when it
// cannot be started. After `stop` it kills the child, reaps it and returns what it had.
class ChildProcessRun {
 public:
  virtual ~ChildProcessRun() = default;
  virtual ProcessResult runToEnd(const std::string& program,
                                 const std::vector<std::string>& arguments) = 0;
  virtual ChildStopSignal& stopSignal() = 0;
};

// Linux starts the child with posix_spawn, which does not copy the parent's address space (a
// fork of a large GUI process costs milliseconds each); Windows uses CreateProcess through Qt.
std::unique_ptr<ChildProcessRun> createChildProcessRun();

}  // namespace halvyn
