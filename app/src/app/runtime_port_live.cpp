// The live changes of a running core (mode, TUN, port) and the automatic group's selection,
// handed straight to the controller.
#include "app/runtime_port.h"

namespace halvyn {

QCoro::Task<void> RuntimeControllerPort::applyTun(bool tunEnabled, bool isAdministrator) {
  auto controller = _controller;
  co_await controller->applyTun(tunEnabled, isAdministrator);
}

QCoro::Task<void> RuntimeControllerPort::setProxyMode(ProxyMode mode,
                                                      bool applicationRulesPresent) {
  auto controller = _controller;
  co_await controller->setProxyMode(mode, applicationRulesPresent);
}

QCoro::Task<void> RuntimeControllerPort::applyMixedPort(std::int64_t port) {
  auto controller = _controller;
  co_await controller->applyMixedPort(port);
}

QCoro::Task<std::optional<std::string>> RuntimeControllerPort::selectedProxyName(
    std::string group) {
  auto controller = _controller;
  co_return co_await controller->selectedProxyName(std::move(group));
}

}  // namespace halvyn
