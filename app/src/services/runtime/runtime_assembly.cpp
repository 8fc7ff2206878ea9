/*
 * Builds the runtime controller, the system settings controller and the network diagnostics from
 * one set of inputs, joining platform layers with objects that talk to the runner. The messenger
 * is dereferenced in each factory, so it has to be set; the other raw pointers are only passed on,
 * and the inputs' maker keeps owning them.
 */
#include "services/runtime/runtime_assembly.h"

#include "services/runtime/runner_runtime_channel.h"

namespace halvyn {

std::unique_ptr<HALVYNRuntimeController> createHALVYNRuntimeController(
    const RuntimeAssemblyInputs& inputs) {
  const RuntimePlatformLayers layers = createRuntimePlatformLayers(inputs);
  auto runtimeChannel = std::make_shared<MethodChannel>(*inputs.messenger, kRuntimeChannelName);
  // One reader serves both the interface resolver and the route inspector below.
  const NativeRouteStateReader routes = runnerRouteStateReader(runtimeChannel);

  ServiceSupervisorOptions supervisor;
  supervisor.timers = inputs.timers;
  supervisor.environment = inputs.environment;
  supervisor.executableDirectory = inputs.executableDirectory;
  supervisor.ownProcessId = inputs.ownProcessId;
  supervisor.releaseWaiter = layers.releaseWaiter;
  supervisor.elevatedChannel = std::make_shared<RunnerElevatedServiceChannel>(*inputs.messenger);

  RuntimeControllerOptions options;
  options.timers = inputs.timers;
  options.httpClient = inputs.httpClient;
  options.supervisor = std::make_shared<DefaultHALVYNServiceSupervisor>(supervisor);
  options.configWriter = layers.configWriter;
  options.lanCredentials = inputs.lanCredentials;
  options.environment = inputs.environment;
  options.bulkWork = inputs.bulkWork;
  // Without an address in the inputs the default in RuntimeControllerOptions stands.
  if (inputs.controllerBaseUrl) options.controllerBaseUrl = *inputs.controllerBaseUrl;
  auto resolver = std::make_shared<OutboundInterfaceResolver>(layers.windows, routes,
                                                              inputs.processes, inputs.environment);
  // The lambda holds a share of the resolver, which keeps it alive as long as the options'
  // callback exists.
  options.resolveOutboundInterface = [resolver]() { return resolver->resolve(); };
  options.routeInspector = std::make_shared<DefaultWindowsTunRouteInspector>(
      routes, inputs.processes, inputs.timers, inputs.environment);
  return std::make_unique<HALVYNRuntimeController>(std::move(options));
}

std::unique_ptr<SystemSettingsController> createSystemSettingsController(
    const RuntimeAssemblyInputs& inputs) {
  // All layers are built here, and this function keeps none but the two it passes on.
  const RuntimePlatformLayers layers = createRuntimePlatformLayers(inputs);
  return std::make_unique<SystemSettingsController>(*inputs.messenger, layers.startOnBoot,
                                                    layers.administrator);
}

std::shared_ptr<NetworkDiagnostics> createNetworkDiagnostics(const RuntimeAssemblyInputs& inputs) {
  auto runtimeChannel = std::make_shared<MethodChannel>(*inputs.messenger, kRuntimeChannelName);
  // A route reader and inspector of its own, separate from the controller's.
  auto routes = std::make_shared<DefaultWindowsTunRouteInspector>(
      runnerRouteStateReader(runtimeChannel), inputs.processes, inputs.timers, inputs.environment);
  return std::make_shared<DefaultNetworkDiagnostics>(inputs.processes, std::move(routes));
}

}  // namespace halvyn
