/*
 * Forwards stopping, routing, protocol scene, timed verification and latency measurement to the
 * shared controller. A forwarding coroutine first copies the controller's shared pointer into its
 * own frame, so a suspended call keeps the controller alive even when the port is destroyed
 * meanwhile. The timed verification takes no copy of its own; it delegates to the overload that
 * does.
 */
#include "app/runtime_port.h"

#include "models/runtime_errors.h"

namespace halvyn {

QCoro::Task<void> RuntimeControllerPort::stop() {
  auto controller = _controller;
  co_await controller->stop();
}

QCoro::Task<void> RuntimeControllerPort::applyRoutingSnapshot(
    bool lanSharing, SharedClientManifest manifest, std::int64_t mixedPort, ProxyMode mode,
    NodeInfo node, AccountRoutingSnapshot routing, ProtocolScene scene, bool tunEnabled) {
  auto controller = _controller;
  co_await controller->applyRoutingSnapshot(lanSharing, std::move(manifest), mixedPort, mode,
                                            std::move(node), std::move(routing), scene, tunEnabled);
}

QCoro::Task<void> RuntimeControllerPort::switchProtocolScene(ProtocolScene scene,
                                                             std::string nodeName) {
  auto controller = _controller;
  co_await controller->switchProtocolScene(scene, std::move(nodeName));
}

// The controller's check keeps its own 4 s per probe.
QCoro::Task<void> RuntimeControllerPort::verifyConnection(std::int64_t mixedPort, ProxyMode mode,
                                                          std::string nodeName, Millis) {
  // Three arguments select the overload without a timeout, so this does not call itself.
  co_await verifyConnection(mixedPort, mode, std::move(nodeName));
}

QCoro::Task<std::optional<std::int64_t>> RuntimeControllerPort::measureNodeLatency(
    std::string host, std::int64_t port, bool required, Millis budget) {
  auto controller = _controller;
  // The budget does reach the controller here, unlike the timeout of the verification above.
  co_return co_await controller->measureNodeLatency(std::move(host), port, required, budget);
}

}  // namespace halvyn
