// Short-lived children on Windows: CreateProcessW with the three standard handles alone
// inherited (input from NUL, both outputs into pipes), no console window, each output read to
// its end on a thread of its own. The child is answered when it ends: a process it left behind
// (or the console host) can keep a pipe's write end open, so the reads get a short grace after
// the child's end and are then cancelled with what they have.
#include <windows.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "services/platform/child_process.h"
#include "services/platform/windows_child_start.h"

namespace halvyn {

namespace {

constexpr DWORD kStoppedReapMs = 5000;
constexpr DWORD kOutputGraceMs = 2000;

struct OutputRead {
  HANDLE pipe = nullptr;
  std::string text;
};

DWORD WINAPI readAll(void* argument) {
  auto* read = static_cast<OutputRead*>(argument);
  char buffer[4096];
  DWORD count = 0;
  while (ReadFile(read->pipe, buffer, sizeof buffer, &count, nullptr) && count > 0) {
    read->text.append(buffer, count);
  }
  return 0;
}

// Reads both outputs until the child has ended and its pipes are closed, or, when something
// else still holds them, until a short grace after its end.
void readUntilEnded(HANDLE process, OutputRead* output, OutputRead* errors) {
  HANDLE readers[2] = {CreateThread(nullptr, 0, readAll, output, 0, nullptr),
                       CreateThread(nullptr, 0, readAll, errors, 0, nullptr)};
  WaitForSingleObject(process, INFINITE);
  DWORD grace = kOutputGraceMs;  // one grace for both
  for (HANDLE reader : readers) {
    if (!reader) continue;
    if (WaitForSingleObject(reader, grace) == WAIT_TIMEOUT) {
      grace = 0;
      // A read cancelled between two calls is not seen: keep cancelling until it ends.
      while (WaitForSingleObject(reader, 50) == WAIT_TIMEOUT) CancelSynchronousIo(reader);
    }
    CloseHandle(reader);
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

    OutputRead output{started.output.get(), {}};
    OutputRead errors{started.errorOutput.get(), {}};
    readUntilEnded(process, &output, &errors);
    _stop.attach(nullptr);
    ProcessResult result;
    result.standardOutput = std::move(output.text);
    result.standardError = std::move(errors.text);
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
