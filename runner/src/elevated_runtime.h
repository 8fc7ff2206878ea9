#pragma once

// Starting the runtime service with raised rights, and the handle the runner keeps of it.
//
// This header uses the standard library only: the Windows sources include it.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/windows_command_line.h"

namespace halvyn::runner {

// A started process that the runner owns. Destroying it releases the handle; the process keeps
// running.
class ElevatedProcess {
 public:
  enum class State { Running, Exited, QueryFailed };
  struct Status {
    State state = State::Running;
    std::uint32_t exitCode = 0;  // Exited
    std::int32_t error = 0;      // QueryFailed: the system's error number
  };

  virtual ~ElevatedProcess() = default;
  virtual std::uint32_t pid() const = 0;
  // Looks at the process without waiting.
  virtual Status poll() = 0;
  // Ends the process with `exitCode`; true when the system accepted it.
  virtual bool terminate(std::uint32_t exitCode) = 0;
  // Waits up to `milliseconds` for the process to end.
  virtual void waitForExit(int milliseconds) = 0;
};

class ElevatedLauncher {
 public:
  struct Result {
    std::unique_ptr<ElevatedProcess> process;  // null when the start failed
    std::int32_t error = 0;                    // the system's error number of a failed start
  };

  virtual ~ElevatedLauncher() = default;
  // Starts `executable` (UTF-8, absolute) with `arguments` and raised rights, hidden, and returns
  // once the process exists or the start failed (on Windows after the user's elevation prompt).
  virtual Result launch(const std::string& executable,
                        const std::vector<std::string>& arguments) = 0;
};

// The platform's launcher: the "runas" verb on Windows, a plain start elsewhere.
std::unique_ptr<ElevatedLauncher> makeElevatedLauncher();

// The parameter text of an elevated start: the arguments joined by blanks, each quoted by the
// rules above; arguments that are paths (after "-f") are always quoted.
inline std::string windowsParameters(const std::vector<std::string>& arguments) {
  std::string out;
  bool pathNext = false;
  for (const auto& argument : arguments) {
    if (!out.empty()) out += ' ';
    out += quoteWindowsArgument(argument, pathNext);
    pathNext = argument == "-f";
  }
  return out;
}

}  // namespace halvyn::runner
