// Parent monitoring on Windows: a handle opened with SYNCHRONIZE only is signalled when the
// process ends.

#include <windows.h>

#include <csignal>
#include <thread>

#include "parent_monitor.h"

namespace halvyn::service {

namespace {

class WindowsParentWatch final : public ParentWatch {
 public:
  WindowsParentWatch(long pid, std::function<void()> onExit) {
    _stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr) {
      // Gone already, or never there: the service must not outlive a parent it cannot watch.
      _thread = std::thread(std::move(onExit));
      return;
    }
    _thread = std::thread([process, stop = _stop, onExit = std::move(onExit)] {
      HANDLE handles[2] = {process, stop};
      DWORD which = WaitForMultipleObjects(stop != nullptr ? 2 : 1, handles, FALSE, INFINITE);
      CloseHandle(process);
      if (which == WAIT_OBJECT_0) onExit();
    });
  }

  ~WindowsParentWatch() override {
    if (_stop != nullptr) SetEvent(_stop);
    if (_thread.joinable()) _thread.join();
    if (_stop != nullptr) CloseHandle(_stop);
  }

 private:
  std::thread _thread;
  HANDLE _stop = nullptr;
};

class NeverWatch final : public ParentWatch {};

}  // namespace

std::unique_ptr<ParentWatch> waitForParentExit(long pid, std::function<void()> onExit) {
  if (pid <= 0) return std::make_unique<NeverWatch>();
  return std::make_unique<WindowsParentWatch>(pid, std::move(onExit));
}

// The C runtime turns the console's Ctrl+C and Ctrl+Break into these two signals.
std::vector<int> interruptSignals() { return {SIGINT, SIGBREAK}; }

void prepareProcessSignals() {}

}  // namespace halvyn::service
