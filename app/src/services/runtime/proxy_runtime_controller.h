#pragma once

#include <QCoro/QCoroTask>
#include <QThreadPool>
#include <QUrl>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/clock.h"
#include "base/async/serial_queue.h"
#include "base/async/shared.h"
#include "base/platform/file_system.h"
#include "models/app_enums.h"
#include "models/client_manifest.h"
#include "models/lan_sharing_credentials.h"
#include "models/node_info.h"
#include "models/routing_rules.h"
#include "models/runtime_usage_counters.h"
#include "models/traffic_snapshot.h"
#include "services/http/http_client.h"
#include "services/platform/system_paths.h"
#include "services/runtime/connection_events.h"
#include "services/runtime/connection_probe.h"
#include "services/runtime/runtime_config_writer.h"
#include "services/runtime/service_supervisor.h"
#include "services/runtime/windows_tun_route_inspector.h"

namespace halvyn {

struct ServiceConfigInputs;

struct RuntimeControllerOptions {
  TimerService* timers = nullptr;
  // The one client of every controller request.
  std::shared_ptr<HttpClient> httpClient;
  std::shared_ptr<HALVYNServiceSupervisor> supervisor;
  std::shared_ptr<RuntimeConfigWriter> configWriter;
  LanSharingCredentials* lanCredentials = nullptr;
  EnvironmentLookup environment = processEnvironment;
  // Where the service's controller listens; the address written into the configuration.
  QUrl controllerBaseUrl = QUrl(QStringLiteral("http://127.0.0.1:19090"));
  // The physical interface that carries the default route ("" or nothing: none known).
  std::function<QCoro::Task<std::optional<std::string>>()> resolveOutboundInterface;
  // The route table: a competing TUN before a start with TUN, the capture routes after it.
  std::shared_ptr<WindowsTunRouteInspector> routeInspector;
  // The two connectivity-check pages of the proxied delay test, tried in this order.
  std::vector<std::string> delayTestUrls = {"http://www.gstatic.com/generate_204",
                                            "http://cp.cloudflare.com/generate_204"};
  // The pages the connection check fetches, in this order (connection_probe.h).
  std::vector<std::string> connectionProbeUrls = defaultConnectionProbeUrls();
  // The limit of one health-check request.
  Millis healthProbeLimit{7000};
  // Renames and removals of the configuration's sibling files (the system's own when empty).
  std::shared_ptr<FileSystem> files;
  // Where the configuration is rendered (within the calls without one): at tens of thousands of
  // nodes it is tens of megabytes of text.
  QThreadPool* bulkWork = nullptr;
};

// The settings one configuration is rendered from, held by value (the node list shared and never
// changed), so that the rendering can run away from the event loop's thread while the caller's
// state moves on.
struct RuntimeConfigSettings {
  std::string controllerAddress;
  std::string controllerSecret;
  bool allowLan = false;
  std::string lanPassword;
  std::shared_ptr<const ClientManifest> manifest;
  std::int64_t mixedPort = 0;
  ProxyMode mode = ProxyMode::rule;
  std::string outboundInterfaceName;
  AccountRoutingSnapshot routingSnapshot;
  ProtocolScene scene = ProtocolScene::automatic;
  std::string selectedNodeName;
  bool tunEnabled = false;
};

// The app's owner of the running proxy: renders and writes the core configuration, has the
// supervisor start HALVYNService, drives the core through the service's controller address, and
// stops it all again. Callers issue start, stop and the live changes one at a time; readers
// (traffic, usage, selection, latency) may overlap them and are fenced by the runtime generation
// and the busy flag.
class HALVYNRuntimeController {
 public:
  static constexpr int kStartPollCount = 100;
  static constexpr Millis kStartPollInterval{200};
  static constexpr Millis kControllerRequestTimeout{12000};
  static constexpr Millis kReadinessTimeout{350};
  static constexpr Millis kShutdownTimeout{2000};
  static constexpr Millis kTrafficWait{3000};
  static constexpr Millis kTrafficReuse{1500};
  static constexpr Millis kTrafficIdle{5000};

  explicit HALVYNRuntimeController(RuntimeControllerOptions options);
  ~HALVYNRuntimeController();
  HALVYNRuntimeController(const HALVYNRuntimeController&) = delete;
  HALVYNRuntimeController& operator=(const HALVYNRuntimeController&) = delete;

  // Completes once the service's controller answers; throws otherwise (nothing is left running
  // then, and the active settings keep their earlier values). A stop while the configuration is
  // being rendered wins: the start then writes and starts nothing and throws.
  QCoro::Task<void> start(bool isAdministrator, bool lanSharing,
                          std::shared_ptr<const ClientManifest> manifest, std::int64_t mixedPort,
                          ProxyMode mode, NodeInfo node, AccountRoutingSnapshot routingSnapshot,
                          ProtocolScene scene, bool tunEnabled);
  // Completes once the runtime is gone; throws when the earlier runtime was not released.
  QCoro::Task<void> stop();

  // Live changes of a running core.
  QCoro::Task<void> setProxyMode(ProxyMode mode, bool applicationRulesPresent);
  QCoro::Task<void> applyMixedPort(std::int64_t port);
  QCoro::Task<void> switchProtocolScene(ProtocolScene scene, std::string nodeName);
  QCoro::Task<std::optional<std::string>> selectedProxyName(std::string group);
  QCoro::Task<void> refreshOutboundInterface();
  QCoro::Task<std::optional<std::int64_t>> measureProxyNodeLatency(std::string name);
  // Direct latency of a node's server through the service's "/latency/test": nothing when the
  // controller is not ready (unless `required`, which then fails), for a service without the
  // endpoint, or when the service measured nothing. Throws NodeLatencyRejectedException when
  // the service refuses to test the target again so soon.
  QCoro::Task<std::optional<std::int64_t>> measureNodeLatency(std::string host, std::int64_t port,
                                                              bool required, Millis budget);

  // The current transfer rate, nothing when the controller does not answer or the stream ended.
  QCoro::Task<std::optional<TrafficSnapshot>> fetchTrafficSnapshot();
  // Called with each rate of the open stream that no fetch was waiting for, after it became the
  // reading the next fetch reuses; an empty function ends the calls.
  void setTrafficSampleListener(std::function<void()> listener) {
    _trafficSampleListener = std::move(listener);
  }
  // Transfer totals of this start, rising across core restarts; reads run in call order.
  QCoro::Task<RuntimeUsageCounters> fetchUsageCounters();

  // After a start in tunnel mode: waits until our adapter holds the capture routes. Throws
  // TunRouteConflictException, TunRouteReadinessTimeoutException or
  // TunRouteInspectionException.
  QCoro::Task<void> waitForTunnelRouteReady();

  // The check of a fresh or changed connection: the node's selected proxy (its scene group while
  // a manifest is active, else the trimmed name) must answer a delay test through the core, else
  // "Node failed, unable to connect"; then an HTTP probe of 4 s per target passes the mixed port,
  // or in tunnel mode, once the capture routes are in place, goes straight out.
  QCoro::Task<void> verifyConnection(std::int64_t mixedPort, ProxyMode mode, std::string nodeName);
  // The health check of a running connection: `probeUrl` and its fallback pages through the
  // mixed port, or straight while our tunnel holds the capture routes (checked before and after).
  QCoro::Task<void> checkConnectionHealth(std::string probeUrl, ProxyMode mode,
                                          std::int64_t mixedPort);

  // Reload and TUN switch. A new routing snapshot, manifest, node, scene or LAN setting is
  // rendered to ".candidate" and loaded by the running core, with ".previous" to go back to;
  // switching TUN changes the running core, or restarts the service with the elevation the
  // switch needs. When the earlier runtime cannot be brought back the runtime is stopped and
  // RoutingRuntimeUnhealthyException says so. A reload that a stop overtook while it was being
  // rendered ends without touching anything.
  QCoro::Task<void> applyRoutingSnapshot(bool lanSharing,
                                         std::shared_ptr<const ClientManifest> manifest,
                                         std::int64_t mixedPort, ProxyMode mode, NodeInfo node,
                                         AccountRoutingSnapshot routingSnapshot,
                                         ProtocolScene scene, bool tunEnabled);
  QCoro::Task<void> applyTun(bool tunEnabled, bool isAdministrator);
  // Has the core load `path`; "HALVYNService rejected routing config (<status>)" otherwise.
  QCoro::Task<void> _reloadConfig(std::string path);
  // Moves `source` over `target`.
  void _replaceConfig(const std::string& source, const std::string& target);
  QCoro::Task<void> _restartWithTun(bool elevated, bool tunEnabled, std::string outbound);

  // The connections the core reports in its log, while the returned stream is listened to.
  std::shared_ptr<ConnectionEventStream> watchConnectionEvents();

  // State, for the shell and for tests.
  const std::string& configFile() const { return _configFilePath; }
  const std::string& controllerSecret() const { return _controllerSecret; }
  std::string controllerAddress() const;
  bool hasService() const { return _serviceHandle != nullptr; }
  bool runningElevated() const { return _runningElevated; }
  bool runtimeBusy() const { return _runtimeBusy; }
  std::int64_t runtimeGeneration() const { return _runtimeGeneration; }
  std::int64_t startCount() const { return _startCount; }
  ProxyMode activeMode() const { return _activeMode; }
  std::int64_t activeMixedPort() const { return _activeMixedPort; }
  ProtocolScene activeScene() const { return _activeScene; }
  const std::string& activeNodeName() const { return _activeNodeName; }
  const std::string& outboundInterfaceName() const { return _outboundInterfaceName; }
  bool activeTunEnabled() const { return _activeTunEnabled; }

  // The configuration of the active settings, nothing when none are active.
  std::optional<std::string> _renderActiveConfig(
      std::optional<std::string> outboundInterfaceName = std::nullopt,
      std::optional<bool> tunEnabled = std::nullopt) const;
  // The active settings with these changes, nothing when none are active.
  std::optional<RuntimeConfigSettings> _activeConfigSettings(
      std::optional<std::string> outboundInterfaceName = std::nullopt,
      std::optional<bool> tunEnabled = std::nullopt) const;
  // The configuration of `settings`, rendered in the bulk-work pool.
  QCoro::Task<std::string> _renderConfig(RuntimeConfigSettings settings) const;
  // The name to select in "PROXY" for a node and scene.
  std::string _proxySelectionNameForNode(const std::string& nodeName, ProtocolScene scene) const;
  // The start-up failure text of a service that exited with `exitCode`: the log tail, read
  // leniently and with every secret taken out.
  std::string _formatStartupFailure(const std::string& configPath, int exitCode) const;
  QCoro::Task<bool> _isControllerReady();

 private:
  struct TrafficSubscription;

  QCoro::Task<bool> _ensureReady(bool required);
  QCoro::Task<void> _requireTunRoute();
  // Throws TunRouteConflictException when another TUN holds the system route.
  QCoro::Task<void> _ensureTunRouteAvailable(std::string outboundInterfaceName);
  QCoro::Task<std::string> _prepareServiceStart();
  // The system's outbound interface, "" when unknown or when nothing resolves it.
  QCoro::Task<std::string> _outboundInterface();
  // The configuration settings of these values, with this controller's address and secret.
  RuntimeConfigSettings _configSettings(bool lanSharing, std::string lanPassword,
                                        std::shared_ptr<const ClientManifest> manifest,
                                        std::int64_t mixedPort, ProxyMode mode,
                                        std::string nodeName,
                                        AccountRoutingSnapshot routingSnapshot, ProtocolScene scene,
                                        bool tunEnabled, std::string outboundInterfaceName) const;
  // Remembers the settings the running core was given.
  void _rememberActive(const RuntimeConfigSettings& settings);
  QCoro::Task<void> _ensureServiceRunning(std::string configPath, bool elevated,
                                          std::optional<std::string> preparedServiceFile);
  QCoro::Task<void> _stopHandle(std::shared_ptr<HALVYNServiceHandle> handle);
  std::string _ensureConfigFile();
  // Ends the service after asking it to shut down, giving it the release grace when it agreed.
  QCoro::Task<void> _shutDownService();
  void _removeQuietly(const std::string& path);

  HttpRequest _request(std::string method, QUrl url,
                       std::optional<std::string> jsonBody = {}) const;
  QUrl _endpoint(const std::string& encodedPath) const;
  QCoro::Task<HttpResponse> _sendControllerRequest(HttpRequest request);
  QCoro::Task<void> _patchConfig(Json changes);
  QCoro::Task<void> _putProxy(std::string group, std::string member);
  QCoro::Task<void> _deleteConnections();
  // Whether the service agreed to shut down (204); never fails.
  QCoro::Task<bool> _requestServiceShutdown();

  void _failTrafficStream(std::exception_ptr error = nullptr);
  void _closeTrafficStream();
  void _releaseTrafficWaiter(const Shared<std::optional<TrafficSnapshot>>& waiter);
  void _armTrafficStreamIdleTimer();
  QCoro::Task<void> _openTrafficStream(std::int64_t generation);
  static QCoro::Task<void> _pumpTraffic(HALVYNRuntimeController* self,
                                        std::shared_ptr<TrafficSubscription> subscription);
  void _onTrafficLine(const std::string& line);
  QCoro::Task<RuntimeUsageCounters> _fetchUsageCountersOnce();

  RuntimeControllerOptions _options;
  TimerService* _timers;
  std::string _controllerSecret;
  std::string _configFilePath;

  std::shared_ptr<HALVYNServiceHandle> _serviceHandle;
  bool _runningElevated = false;
  bool _runtimeBusy = false;
  bool _skipStaleCleanupOnce = false;
  std::int64_t _runtimeGeneration = 0;
  std::int64_t _startCount = 0;
  std::string _outboundInterfaceName;
  bool _outboundRefreshInFlight = false;

  std::shared_ptr<TrafficSubscription> _trafficSubscription;
  std::int64_t _trafficStreamGeneration = -1;
  std::optional<TrafficSnapshot> _lastTraffic;
  std::optional<std::int64_t> _lastTrafficAt;
  std::optional<Shared<std::optional<TrafficSnapshot>>> _trafficWaiter;
  std::unique_ptr<Timer> _trafficIdleTimer;
  std::function<void()> _trafficSampleListener;

  RuntimeUsageCounters _usageBase;
  RuntimeUsageCounters _lastRawUsage;
  SerialQueue _usageQueue;

  std::shared_ptr<const ClientManifest> _activeManifest;
  std::string _activeNodeName;
  ProxyMode _activeMode = ProxyMode::rule;
  std::int64_t _activeMixedPort = 0;
  bool _activeLanSharing = false;
  std::string _activeLanPassword;
  // The LAN password of the configuration a start wrote; it is in force before the start
  // succeeds and the active settings take it.
  std::string _startingLanPassword;
  bool _activeTunEnabled = false;
  AccountRoutingSnapshot _activeRoutingSnapshot;
  ProtocolScene _activeScene = ProtocolScene::automatic;

  std::shared_ptr<bool> _alive;
  std::shared_ptr<FileSystem> _files;
};

// The delay a controller or latency answer reports: the first of "latencyMs", "latency_ms",
// "delayMs" and "delay" that is present and not null, as an integer; 0 when none is.
std::int64_t _controllerLatencyMs(const Json& answer);

}  // namespace halvyn
