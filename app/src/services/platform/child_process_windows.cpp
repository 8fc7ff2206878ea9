// Short-lived children on Windows: CreateProcessW with the three standard handles alone
// inherited (input from NUL, both outputs into pipes), no console window, read to their end on
// the calling thread and one more for the error output.
#include <windows.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "services/platform/child_process.h"
#include "services/platform/windows_child_start.h"

namespace halvyn {

namespace {

constexpr DWORD kStoppedReapMs = 5000;

void readAll(HANDLE read, std::string* into) {
  char buffer[4096];
  DWORD count = 0;
  while (ReadFile(read, buffer, sizeof buffer, &count, nullptr) && count > 0) {
    into->append(buffer, count);
  }
}

// A stop terminates the child once it runs, or keeps it from starting.
class TerminatingStopSignal final : public ChildStopSignal {
 public:
  void stop() override {
    std::lock_guard lock(_mutex);
    _stopped = true;
    if (_process) _terminated = TerminateProcess(_process, 1) != 0;
  }
  // False when a stop came first: the child must not start.
  bool attach(HANDLE process) {
    std::lock_guard lock(_mutex);
    _process = process;
    if (_stopped && process) _terminated = TerminateProcess(process, 1) != 0;
    return !_stopped;
  }
  bool terminated() {
    std::lock_guard lock(_mutex);
    return _terminated;
  }

 private:
  std::mutex _mutex;
  bool _stopped = false;
  bool _terminated = false;
  HANDLE _process = nullptr;
};

class Win32ChildRun final : public ChildProcessRun {
 public:
  ChildStopSignal& stopSignal() override { return _stop; }

  ProcessResult runToEnd(const std::string& program,
                         const std::vector<std::string>& arguments) override {
    // Started suspended, so that a stop that came first keeps it from running at all.
    const WindowsChildStart started =
        startWindowsChild(program, arguments, CREATE_SUSPENDED, false);
    if (started.failure != WindowsChildStart::Failure::none) {
      throw ProcessError("cannot start " + program + " (error " + std::to_string(started.error) +
                         ")");
    }
    HANDLE process = started.process.get();
    if (!_stop.attach(process)) {
      // Stopped before it ran: terminated while suspended, it has nothing to read, and its ends
      // of the pipes need not close before it is gone.
      WaitForSingleObject(process, kStoppedReapMs);
      ProcessResult stopped;
      stopped.crashed = true;
      stopped.exitCode = 1;
      return stopped;
    }
    ResumeThread(started.thread.get());

    ProcessResult result;
    std::thread errors(readAll, started.errorOutput.get(), &result.standardError);
    readAll(started.output.get(), &result.standardOutput);
    errors.join();
    WaitForSingleObject(process, INFINITE);
    _stop.attach(nullptr);
    DWORD code = 0;
    GetExitCodeProcess(process, &code);
    result.exitCode = static_cast<int>(code);
    // A child stopped here or one that ended on an unhandled exception (NTSTATUS error codes).
    result.crashed = _stop.terminated() || (code & 0xC0000000u) == 0xC0000000u;
    return result;
  }

 private:
  TerminatingStopSignal _stop;
};

}  // namespace

std::unique_ptr<ChildProcessRun> createChildProcessRun() {
  return std::make_unique<Win32ChildRun>();
}

}  // namespace halvyn
