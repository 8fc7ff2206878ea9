#pragma once

#include <QCoro/QCoroTask>
#include <QVariant>
#include <functional>
#include <string>

namespace halvyn {

// What the shell needs of the window: everything it shows or hands to the desktop goes through
// here, so the shell runs in tests without one.
class ShellUi {
 public:
  virtual ~ShellUi() = default;

  // The app-wide toast. `message` is already translated; `key` and `tone` ("info", "success",
  // "warning", "error") tell a repeat from a new message.
  virtual void showToast(const std::string& message, const std::string& key,
                         const std::string& tone) = 0;
  virtual void copyToClipboard(const std::string& text) = 0;
};

// The app's end of the runner's tray channel. Arguments and states travel as Qt values: a null
// QVariant for none, a bool, a text or a map of them.
class TrayChannel {
 public:
  // Handles one call of the runner; the call is answered when the task ends (an exception
  // answers it with an error).
  using Handler = std::function<QCoro::Task<void>(std::string method, QVariant argument)>;

  virtual ~TrayChannel() = default;

  // Installs the handler of incoming calls; an empty handler removes it.
  virtual void setHandler(Handler handler) = 0;
  // Calls a method of the runner and waits for its answer; a refusal or a missing runner throws.
  virtual QCoro::Task<void> invoke(std::string method, QVariant argument) = 0;
};

// The running proxy, as far as the shell's own life needs it.
class ShellRuntimeControl {
 public:
  virtual ~ShellRuntimeControl() = default;

  // Stops the service and the core and waits until the runtime is released.
  virtual QCoro::Task<void> stop() = 0;
};

// System proxy, start on boot and the administrator test.
class ShellSystemSettings {
 public:
  virtual ~ShellSystemSettings() = default;

  // False when the runner refused or could not be asked; never throws.
  virtual QCoro::Task<bool> setSystemProxy(bool enabled, int port) = 0;
  // Adds or removes the start-on-boot entry; false when that failed.
  virtual QCoro::Task<bool> setStartOnBoot(bool enabled) = 0;
  virtual QCoro::Task<bool> isAdministrator() = 0;
};

}  // namespace halvyn
