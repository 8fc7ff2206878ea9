#pragma once

// The core process and the kill-on-close group it runs in.
//
// Windows: a job object with JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE; the core is created suspended,
// assigned to the job and only then resumed, so it never runs outside the job.
// Linux: the core leads its own process group and gets SIGKILL when the service dies
// (PR_SET_PDEATHSIG); it waits for the resume before it executes, and closing the manager kills
// the whole group, the core's children included.
//
// This header uses the standard library only: the Windows sources include it.

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/windows_command_line.h"

namespace halvyn::service {

struct CoreLaunch {
  std::string executable;
  std::vector<std::string> arguments;  // without the program name
  std::string workingDirectory;        // empty: the service's own
};

// Receives the core's combined standard output and error, chunk by chunk, on a copying thread.
using CoreOutputSink = std::function<void(std::string_view)>;

class CoreProcess {
 public:
  virtual ~CoreProcess() = default;
  virtual long pid() const = 0;
  // Lets a process started suspended run.
  virtual void resume() = 0;
  // Ends the process at once; errors are ignored.
  virtual void kill() = 0;
  // Blocks until the process has ended: "" for exit code 0, else "exit status N" (or the signal).
  virtual std::string wait() = 0;
  // After the process has ended: hands the sink what the process wrote and is still in the pipe,
  // then stops copying. Without it the last words of a core that failed could reach the sink
  // after the log was closed. A second call does nothing.
  virtual void finishOutput() = 0;
};

class ProcessManager {
 public:
  virtual ~ProcessManager() = default;
  // Starts the process suspended with its output going to `sink` and the service's standard
  // input. Throws std::runtime_error when it cannot be started.
  virtual std::unique_ptr<CoreProcess> startSuspended(const CoreLaunch& launch,
                                                      std::shared_ptr<CoreOutputSink> sink) = 0;
  // Puts the process into the group. Throws std::runtime_error; does nothing for a closed manager.
  virtual void assign(CoreProcess& process) = 0;
  // Closes the group, which ends every process still in it. A second call does nothing.
  virtual void close() = 0;
};

// The platform's manager (process_manager_windows.cpp / process_manager_linux.cpp). Throws
// std::runtime_error when the group cannot be created.
std::unique_ptr<ProcessManager> newCoreProcessManager();

// The file name of one of the product's programs: ".exe" appended on Windows, none on Linux.
std::string executableName(std::string_view base);

// The full path of the running program. Throws std::runtime_error.
std::string ownExecutablePath();

long currentProcessId();

// The arguments after the program name as UTF-8. On Windows they are read from the wide command
// line: argv holds them in the ANSI code page, which cannot name every path.
std::vector<std::string> commandLineArguments(int argc, char** argv);

// Runs a program with this process's own standard input, output and error and returns its exit
// code. Throws std::runtime_error when it cannot be started.
int runInForeground(const std::string& executable, const std::vector<std::string>& arguments);

// Starts, assigns and resumes in the order above; when the assignment fails the process is killed
// and waited for. Throws StartError or AttachError so that callers can word the failure.
struct CoreStartError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
struct CoreAttachError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
std::unique_ptr<CoreProcess> startCoreInGroup(ProcessManager& manager, const CoreLaunch& launch,
                                              std::shared_ptr<CoreOutputSink> sink);

// One Windows command line from an argument list: each argument quoted as the C runtime's parser
// reads it back (spaces, tabs and quotes inside quotes, backslashes doubled before a quote).
std::string windowsCommandLine(const std::string& program, const std::vector<std::string>& args);

}  // namespace halvyn::service
