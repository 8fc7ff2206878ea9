// The connection operations of the shell's runtime port, handed straight to the controller.
#include "app/runtime_port.h"

namespace halvyn {

// The request is taken by value and lives in the coroutine frame, so its manifest, node and
// routing snapshot can be moved out without touching the caller's copy.
QCoro::Task<void> RuntimeControllerPort::start(RuntimeStartRequest request) {
  auto controller = _controller;
  co_await controller->start(request.isAdministrator, request.lanSharing,
                             std::move(request.manifest), request.mixedPort, request.mode,
                             std::move(request.node), std::move(request.routingSnapshot),
                             request.scene, request.tunEnabled);
}

QCoro::Task<void> RuntimeControllerPort::verifyConnection(std::int64_t mixedPort, ProxyMode mode,
                                                          std::string nodeName) {
  // Read before the first suspension; after it the port, and with it the member, may be gone.
  auto controller = _controller;
  co_await controller->verifyConnection(mixedPort, mode, std::move(nodeName));
}

QCoro::Task<void> RuntimeControllerPort::waitForTunnelRouteReady() {
  auto controller = _controller;
  co_await controller->waitForTunnelRouteReady();
}

QCoro::Task<std::optional<TrafficSnapshot>> RuntimeControllerPort::fetchTrafficSnapshot() {
  auto controller = _controller;
  // The optional is passed on unchanged, so an empty answer from the controller reaches the caller
  // as empty.
  co_return co_await controller->fetchTrafficSnapshot();
}

// The mode comes before the port here, while verifyConnection takes the port first.
QCoro::Task<void> RuntimeControllerPort::checkConnectionHealth(std::string probeUrl, ProxyMode mode,
                                                               std::int64_t mixedPort) {
  auto controller = _controller;
  co_await controller->checkConnectionHealth(std::move(probeUrl), mode, mixedPort);
}

}  // namespace halvyn
