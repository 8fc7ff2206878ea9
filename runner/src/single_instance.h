#pragma once

// One runner per user session. The first start owns the instance mutex; a later start asks the
// first one to show its window and exits.
//
// Windows: the mutex "Local\<name>", and the registered message "HALVYN.ShowMainWindow" sent to
// the top-level window of class kMainWindowClass titled "HALVYN" (single_instance_windows.cpp).
// Linux: an exclusive lock on "<name>.lock" and a local socket "<name>.socket" in the user's
// runtime folder (single_instance_linux.cpp); the first instance listens with
// ActivationListener (activation_listener.h).
//
// This header uses the standard library only: the Windows sources include it.

#include <cstdint>
#include <memory>
#include <string>

#include "proxy_watchdog.h"

namespace halvyn::runner {

inline constexpr const char* kShowMainWindowMessage = "HALVYN.ShowMainWindow";
inline constexpr const wchar_t* kMainWindowClass = L"HALVYN.MainWindow";
inline constexpr const char* kMainWindowTitle = "HALVYN";

// "HALVYN.Windows.SingleInstance"; in smoke mode "HALVYN.Windows.Smoke.<pid>", so that a
// verification start never meets a real instance.
std::string instanceMutexName(bool smokeTest, std::int64_t processId);

class InstanceMutex {
 public:
  enum class Outcome {
    Acquired,       // this process owns the mutex
    HeldElsewhere,  // another process has it (or may not let this one open it)
    Failed,
  };

  static Outcome create(const std::string& name, std::unique_ptr<InstanceMutex>& mutex);
  // Releases the mutex and closes this handle.
  ~InstanceMutex();
  InstanceMutex(const InstanceMutex&) = delete;
  InstanceMutex& operator=(const InstanceMutex&) = delete;

  InstanceHandle handle() const { return _handle; }
  // A second, non-inheritable handle of the same mutex, closed when its last holder lets go.
  std::shared_ptr<const InstanceHandle> duplicate() const;

  // Linux: the folder of the lock and the activation socket.
  static std::string runtimeFolder();

 private:
  explicit InstanceMutex(InstanceHandle handle) : _handle(handle) {}
  InstanceHandle _handle;
};

// Windows: the number of the registered show message, registered once per process; the main
// window brings itself to the front when it receives it.
unsigned showMainWindowMessage();

// Asks the first instance to show its main window; true when it was reached. Waits at most 2 s.
bool activateRunningInstance();

}  // namespace halvyn::runner
