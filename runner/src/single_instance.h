#pragma once

// One runner per user session. The first start owns the instance mutex; a later start asks the
// first one to show its window and exits.
//
// The first instance listens on an activation channel with ActivationListener
// (activation_listener.h, a QLocalServer); a later start sends "HALVYN.ShowMainWindow" and a line
// feed there and takes the answer "1" as reached.
// Windows: the mutex "Local\<name>"; the channel is the named pipe of activationChannelName(),
// open to this user only (single_instance_windows.cpp).
// Linux: an exclusive lock on "<name>.lock" and the local socket "<name>.socket" in the user's
// runtime folder (single_instance_linux.cpp).
//
// This header uses the standard library only: the Windows sources include it.

#include <cstdint>
#include <memory>
#include <string>

#include "proxy_watchdog.h"

namespace halvyn::runner {

inline constexpr const char* kShowMainWindowMessage = "HALVYN.ShowMainWindow";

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

  // `failure` receives the reason of a Failed outcome.
  static Outcome create(const std::string& name, std::unique_ptr<InstanceMutex>& mutex,
                        std::string* failure = nullptr);
  // Releases the mutex and closes this handle.
  ~InstanceMutex();
  InstanceMutex(const InstanceMutex&) = delete;
  InstanceMutex& operator=(const InstanceMutex&) = delete;

  InstanceHandle handle() const { return _handle; }
  // A second, non-inheritable handle of the same mutex, closed when its last holder lets go.
  std::shared_ptr<const InstanceHandle> duplicate() const;

  // Linux: the folder of the lock and the activation socket: "$XDG_RUNTIME_DIR/HALVYN", else
  // "<home>/.local/state/HALVYN/run"; created 0700 and checked to be the user's own.
  static std::string runtimeFolder();

 private:
  explicit InstanceMutex(InstanceHandle handle) : _handle(handle) {}
  InstanceHandle _handle;
};

// Where the first instance listens for the show request. Windows: the pipe
// "\\.\pipe\HALVYN.Windows.SingleInstance.<session id>" (one per logon session, as the mutex);
// Linux: "<runtimeFolder()>/HALVYN.Windows.SingleInstance.socket".
std::string activationChannelName();

// Asks the first instance to show its main window; true when it was reached. Waits at most
// `waitMs` (2 s) in all.
bool activateRunningInstance(int waitMs = 2000);

}  // namespace halvyn::runner
