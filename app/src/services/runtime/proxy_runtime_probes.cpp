// The checks of a connection: the probe right after it is made, and the periodic health check.
#include "models/json_readers.h"
#include "models/runtime_errors.h"
#include "services/runtime/connection_probe.h"
#include "services/runtime/proxy_runtime_controller.h"

namespace halvyn {

namespace {

constexpr Millis kConnectionProbeBudget{4000};
constexpr const char* kTunRouteInactive =
    "HALVYN TUN route is not active. Connect in Tunnel mode and retry.";

}  // namespace

QCoro::Task<void> HALVYNRuntimeController::verifyConnection(std::int64_t mixedPort, ProxyMode mode,
                                                            std::string nodeName) {
  // With a manifest loaded, the node name is translated into the name the core selects by in the
  // current scene; without one, the trimmed name is used as it is.
  const std::string proxyName =
      _activeManifest ? _proxySelectionNameForNode(nodeName, _activeScene) : trimText(nodeName);
  // Declared outside the try, so that a thrown error and an empty result both end in the same
  // check below.
  std::optional<std::int64_t> delay;
  try {
    delay = co_await measureProxyNodeLatency(proxyName);
  } catch (...) {
    // The cause stays behind the one message the user can act on.
  }
  if (!delay || *delay <= 0) throw RuntimeStateError("Node failed, unable to connect");
  if (mode == ProxyMode::tunnel) {
    // The route has to be up before the probe, which in tunnel mode is given no proxy port; the
    // other modes probe with the mixed port.
    co_await waitForTunnelRouteReady();
    co_await probeConnectionHttp(_timers, _options.connectionProbeUrls, kConnectionProbeBudget,
                                 std::nullopt);
    co_return;
  }
  co_await probeConnectionHttp(_timers, _options.connectionProbeUrls, kConnectionProbeBudget,
                               mixedPort);
}

QCoro::Task<void> HALVYNRuntimeController::_requireTunRoute() {
  if (!_options.routeInspector) throw RuntimeStateError(kTunRouteInactive);
  // The copy lives in the coroutine frame, so the call does not depend on the option keeping its
  // value during the wait.
  auto inspector = _options.routeInspector;
  const WindowsTunRouteSnapshot snapshot = co_await inspector->inspect();
  // A route that is missing or not owned fails with the same message as a missing inspector.
  if (!snapshot.hasOwnedCaptureRoute()) throw RuntimeStateError(kTunRouteInactive);
}

QCoro::Task<void> HALVYNRuntimeController::checkConnectionHealth(std::string probeUrl,
                                                                 ProxyMode mode,
                                                                 std::int64_t mixedPort) {
  const auto targets = healthProbeTargets(probeUrl, _options.connectionProbeUrls);
  if (mode != ProxyMode::tunnel) {
    co_await checkHttpReachable(_timers, targets, _options.healthProbeLimit, mixedPort);
    co_return;
  }
  // Checked first, so that with no route the health check fails before a request is sent.
  co_await _requireTunRoute();
  co_await checkHttpReachable(_timers, targets, _options.healthProbeLimit, std::nullopt);
  // An answer that came while the tunnel went away does not count.
  co_await _requireTunRoute();
}

}  // namespace halvyn
