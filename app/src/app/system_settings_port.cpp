#include "app/system_settings_port.h"

namespace halvyn {

// Each call holds the controller for its whole wait: the port may go before the answer comes.

QCoro::Task<bool> SystemSettingsPort::setSystemProxy(bool enabled, int port) {
  auto controller = _controller;
  co_return co_await controller->setSystemProxy(SystemProxyRequest{enabled, port});
}

QCoro::Task<bool> SystemSettingsPort::setStartOnBoot(bool enabled) {
  auto controller = _controller;
  co_return co_await controller->setStartOnBoot(enabled);
}

QCoro::Task<bool> SystemSettingsPort::isAdministrator() {
  auto controller = _controller;
  co_return co_await controller->isAdministrator();
}

}  // namespace halvyn
