#pragma once

#include <memory>

#include "services/system/system_settings_controller.h"
#include "shell/shell_ports.h"

namespace halvyn {

// The shell's view of the system settings: the runner's system proxy, start on boot and the
// administrator test, as the controller answers them.
class SystemSettingsPort final : public ShellSystemSettings {
 public:
  explicit SystemSettingsPort(std::shared_ptr<SystemSettingsController> controller)
      : _controller(std::move(controller)) {}

  QCoro::Task<bool> setSystemProxy(bool enabled, int port) override;
  QCoro::Task<bool> setStartOnBoot(bool enabled) override;
  QCoro::Task<bool> isAdministrator() override;

 private:
  std::shared_ptr<SystemSettingsController> _controller;
};

}  // namespace halvyn
