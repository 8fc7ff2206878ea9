/*
 * Adapts one shared controller to two shell interfaces, so connection control and node operations
 * act on the same runtime. Its coroutines pass their arguments on and hand back the controller's
 * answer; the port keeps no connection state of its own. The traffic listener is set by a plain
 * call, and an event subscription closes its stream in a task tracker that the port supplies.
 * VaqProxyApp obtains the node interface by a dynamic cast from the control interface, so node
 * work depends on one object implementing both.
 */
#pragma once

#include <memory>

#include "base/async/task_tracker.h"
#include "services/runtime/proxy_runtime_controller.h"
#include "shell/shell_ports.h"

namespace halvyn {

// The shell's view of the app's one runtime controller.
class RuntimeControllerPort final : public ShellRuntimeControl, public ShellNodeRuntime {
 public:
  // The controller must not be null: the forwarding methods dereference it without a test.
  explicit RuntimeControllerPort(std::shared_ptr<HALVYNRuntimeController> controller)
      : _controller(std::move(controller)) {}

  QCoro::Task<void> stop() override;

  // Connection.
  QCoro::Task<void> start(RuntimeStartRequest request) override;
  QCoro::Task<void> verifyConnection(std::int64_t mixedPort, ProxyMode mode,
                                     std::string nodeName) override;
  QCoro::Task<void> waitForTunnelRouteReady() override;
  QCoro::Task<std::optional<TrafficSnapshot>> fetchTrafficSnapshot() override;
  // A plain call, not a coroutine: the listener has been handed over by the time this returns.
  void followTrafficSamples(std::function<void()> onSample) override {
    _controller->setTrafficSampleListener(std::move(onSample));
  }
  QCoro::Task<void> checkConnectionHealth(std::string probeUrl, ProxyMode mode,
                                          std::int64_t mixedPort) override;
  // Returns a reference to the member, valid only as long as the port; copy the pointer to keep
  // the controller longer.
  const std::shared_ptr<HALVYNRuntimeController>& controller() const { return _controller; }

  // Connection steps: the connection tick, the network log and the usage counters.
  QCoro::Task<void> refreshOutboundInterface() override;
  std::shared_ptr<ConnectionEventSubscription> watchConnectionEvents(
      std::function<void(RuntimeConnectionInfo)> onEvent) override;
  QCoro::Task<RuntimeUsageCounters> fetchUsageCounters() override;
  QCoro::Task<void> applyRouting(RuntimeStartRequest request) override;
  QCoro::Task<void> applyTun(bool tunEnabled, bool isAdministrator) override;
  QCoro::Task<void> setProxyMode(ProxyMode mode, bool applicationRulesPresent) override;
  QCoro::Task<void> applyMixedPort(std::int64_t port) override;
  QCoro::Task<std::optional<std::string>> selectedProxyName(std::string group) override;
  // The stream closes still running after their cancel (tests wait for them).
  TaskTracker& background() { return _background; }

  // Node switch and latency tests.
  QCoro::Task<void> applyRoutingSnapshot(bool lanSharing, SharedClientManifest manifest,
                                         std::int64_t mixedPort, ProxyMode mode, NodeInfo node,
                                         AccountRoutingSnapshot routing, ProtocolScene scene,
                                         bool tunEnabled) override;
  QCoro::Task<void> switchProtocolScene(ProtocolScene scene, std::string nodeName) override;
  // Differs from the three-argument overload only by the trailing timeout, and ends in that
  // overload.
  QCoro::Task<void> verifyConnection(std::int64_t mixedPort, ProxyMode mode, std::string nodeName,
                                     Millis timeout) override;
  QCoro::Task<std::optional<std::int64_t>> measureNodeLatency(std::string host, std::int64_t port,
                                                              bool required,
                                                              Millis budget) override;

 private:
  std::shared_ptr<HALVYNRuntimeController> _controller;
  // Copied into each subscription, so that a subscription can start its stream's close without
  // reaching back to the port.
  TaskTracker _background;
};

}  // namespace halvyn
