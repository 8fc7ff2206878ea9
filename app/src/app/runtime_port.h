#pragma once

#include <memory>

#include "services/runtime/proxy_runtime_controller.h"
#include "shell/shell_ports.h"

namespace halvyn {

// The shell's view of the app's one runtime controller.
class RuntimeControllerPort final : public ShellRuntimeControl {
 public:
  explicit RuntimeControllerPort(std::shared_ptr<HALVYNRuntimeController> controller)
      : _controller(std::move(controller)) {}

  QCoro::Task<void> stop() override;
  const std::shared_ptr<HALVYNRuntimeController>& controller() const { return _controller; }

 private:
  std::shared_ptr<HALVYNRuntimeController> _controller;
};

}  // namespace halvyn
