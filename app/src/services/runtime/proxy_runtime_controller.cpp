/*
 * Starts and stops the core service and remembers the settings the running core was given. A start
 * gathers its inputs, refuses a competing tunnel route, renders and writes the configuration,
 * launches the service and polls its controller; only when that answers do the settings become
 * active. A stop asks a ready core for direct mode, shuts the service down and clears the state
 * that marks settings as active. The generation counter ties the two together: launch and stop
 * both advance it, and a start compares it after rendering and after writing to learn whether it
 * was overtaken.
 */
#include "services/runtime/proxy_runtime_controller.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QRegularExpression>

#include "base/async/off_thread.h"
#include "base/async/with_timeout.h"
#include "base/crypto/crypto.h"
#include "models/json_readers.h"
#include "models/runtime_errors.h"
#include "models/runtime_exceptions.h"
#include "services/runtime/config/core_config.h"
#include "services/runtime/limited_request.h"
#include "services/runtime/runtime_paths.h"

namespace halvyn {

namespace {

Q_LOGGING_CATEGORY(lcRuntime, "halvyn.runtime")

constexpr int kStartupLogTailChars = 4096;
constexpr const char* kStartSupersededText = "HALVYNService start was superseded by a stop";
const std::string kServiceBaseName = "HALVYNService";

// The change that makes the core stop proxying and let go of the TUN device.
Json directModeChanges() {
  Json tun = Json::object();
  tun["enable"] = false;
  Json changes = Json::object();
  changes["mode"] = "direct";
  changes["tun"] = std::move(tun);
  return changes;
}

// Dereferences the manifest, so the settings must hold one: start rejects a null manifest and
// _activeConfigSettings returns nothing without one.
ServiceConfigInputs inputsOf(const RuntimeConfigSettings& settings) {
  return ServiceConfigInputs{
      .controllerAddress = settings.controllerAddress,
      .controllerSecret = settings.controllerSecret,
      .allowLan = settings.allowLan,
      .lanPassword = settings.lanPassword,
      .manifest = *settings.manifest,
      .mixedPort = settings.mixedPort,
      .mode = settings.mode,
      .outboundInterfaceName = settings.outboundInterfaceName,
      .routingSnapshot = settings.routingSnapshot,
      .scene = settings.scene,
      .selectedNodeName = settings.selectedNodeName,
      .tunEnabled = settings.tunEnabled,
  };
}

}  // namespace

// The secret is drawn once per controller object, 32 random bytes as 64 hex digits, and goes into
// each configuration built by _configSettings, so it stays the same across restarts of the
// service.
HALVYNRuntimeController::HALVYNRuntimeController(RuntimeControllerOptions options)
    : _options(std::move(options)),
      _timers(_options.timers),
      _controllerSecret(crypto::toHex(crypto::secureRandomBytes(32))),
      _alive(std::make_shared<bool>(true)),
      _files(_options.files ? _options.files
                            : std::shared_ptr<FileSystem>(createNativeFileSystem())) {
  _configFilePath =
      joinNativePath(runtimeStateDirectory(_options.environment), "halvynservice.yaml");
}

HALVYNRuntimeController::~HALVYNRuntimeController() {
  *_alive = false;
  _closeTrafficStream();
}

std::string HALVYNRuntimeController::controllerAddress() const {
  const QUrl& base = _options.controllerBaseUrl;
  return base.host().toStdString() + ":" + std::to_string(base.port(80));
}

// Creates the folder only, not the file; a folder that already exists is no failure.
std::string HALVYNRuntimeController::_ensureConfigFile() {
  const QString folder = QFileInfo(QString::fromStdString(_configFilePath)).absolutePath();
  if (!QDir().mkpath(folder)) {
    throw RuntimeFileError("Unable to create runtime config folder", folder.toStdString());
  }
  return _configFilePath;
}

// A refused connection, a timeout and a status outside 200 to 299 all read as "not ready", so the
// start's polling can simply go on. One try waits at most 350 ms.
QCoro::Task<bool> HALVYNRuntimeController::_isControllerReady() {
  try {
    const HttpResponse response = co_await sendWithin(
        _options.httpClient, _request("GET", _endpoint("/configs")), kReadinessTimeout, _timers);
    co_return response.statusCode >= 200 && response.statusCode <= 299;
  } catch (const std::exception&) {
  }
  co_return false;
}

QCoro::Task<bool> HALVYNRuntimeController::_ensureReady(bool required) {
  const bool ready = co_await _isControllerReady();
  if (!ready && required) throw RuntimeStateError("HALVYNService controller is not ready");
  co_return ready;
}

QCoro::Task<void> HALVYNRuntimeController::start(bool isAdministrator, bool lanSharing,
                                                 std::shared_ptr<const ClientManifest> manifest,
                                                 std::int64_t mixedPort, ProxyMode mode,
                                                 NodeInfo node,
                                                 AccountRoutingSnapshot routingSnapshot,
                                                 ProtocolScene scene, bool tunEnabled) {
  if (!manifest) throw RuntimeStateError("HALVYNService active runtime state is missing");
  // A stop moves the generation on: a start it overtook must leave its runtime alone.
  const std::int64_t generation = _runtimeGeneration;
  std::string lanPassword;
  // This is the first point where the start can be suspended, so the generation had to be read
  // before it. Without LAN sharing the password stays empty.
  if (lanSharing) lanPassword = co_await _options.lanCredentials->ensureLoaded();
  // Tunnel mode implies TUN even when tunEnabled is false, and the combined value is what gets
  // rendered and later remembered.
  const bool tunWanted = tunEnabled || mode == ProxyMode::tunnel;

  const std::string outbound = co_await _outboundInterface();
  // Another tunnel on the system route would capture the core's own traffic: refuse before
  // anything is written or started.
  if (tunWanted) co_await _ensureTunRouteAvailable(outbound);

  const std::string configPath = _ensureConfigFile();
  const RuntimeConfigSettings settings =
      _configSettings(lanSharing, std::move(lanPassword), std::move(manifest), mixedPort, mode,
                      node.name.str(), std::move(routingSnapshot), scene, tunWanted, outbound);
  // A copy is passed, because the same settings are needed again below once the service runs.
  std::string text = co_await _renderConfig(settings);
  // A stop during the waits so far ends the start here, before stale services are cleaned up or
  // the file is written.
  if (_runtimeGeneration != generation) throw RuntimeStateError(kStartSupersededText);
  const std::string serviceFile = co_await _prepareServiceStart();
  co_await _options.configWriter->writeSecured(configPath, std::move(text));
  // Catches a stop that came during the cleanup or the write; the file may be new by then, but no
  // service is launched. The comparison has to come before _ensureServiceRunning, which advances
  // the generation itself.
  if (_runtimeGeneration != generation) throw RuntimeStateError(kStartSupersededText);

  _startCount += 1;
  // The base is cleared here, while _ensureServiceRunning clears only the raw reading, so
  // launching the service again does not by itself lose the totals of this start.
  _usageBase = RuntimeUsageCounters{};
  // An app that is already an administrator needs no elevated launch, so runningElevated() stays
  // false for it even with TUN.
  const bool elevated = tunWanted && !isAdministrator;
  // Set before the launch so that _formatStartupFailure can take the new password out of the log;
  // _activeLanPassword still holds the earlier one.
  _startingLanPassword = settings.lanPassword;
  co_await _ensureServiceRunning(configPath, elevated, serviceFile);

  _rememberActive(settings);
}

QCoro::Task<void> HALVYNRuntimeController::_ensureTunRouteAvailable(
    std::string outboundInterfaceName) {
  // Without an inspector the start goes on unchecked, whereas waitForTunnelRouteReady treats a
  // missing one as a failure.
  if (!_options.routeInspector) co_return;
  const WindowsTunRouteSnapshot snapshot = co_await _options.routeInspector->inspect();
  const auto competitor = snapshot.findCompetingInterface(outboundInterfaceName);
  if (competitor) throw TunRouteConflictException(*competitor);
}

QCoro::Task<void> HALVYNRuntimeController::waitForTunnelRouteReady() {
  if (!_options.routeInspector) throw TunRouteReadinessTimeoutException();
  // The qualification picks the free function; the plain name would find this member, which takes
  // no arguments.
  co_await halvyn::waitForTunnelRouteReady(_options.routeInspector.get(), _outboundInterfaceName);
}

QCoro::Task<std::string> HALVYNRuntimeController::_prepareServiceStart() {
  const std::string fileName = programFileName(kServiceBaseName);
  // The program is looked up before the cleanup, so a missing file fails the start without
  // touching services that are running.
  const auto serviceFile = _options.supervisor->findServiceFile(fileName);
  if (!serviceFile) {
    throw RuntimeStateError(
        "HALVYNService.exe was not found. Please reinstall the complete HALVYN Windows package");
  }
  // The flag is used up before the wait: after a completed stop the next launch skips the cleanup,
  // and the one after that does it again.
  const bool skip = _skipStaleCleanupOnce;
  _skipStaleCleanupOnce = false;
  if (!skip) co_await _options.supervisor->cleanupStaleServices();
  co_return std::string(*serviceFile);
}

QCoro::Task<void> HALVYNRuntimeController::_stopHandle(
    std::shared_ptr<HALVYNServiceHandle> handle) {
  co_await _options.supervisor->stopService(std::move(handle));
}

QCoro::Task<void> HALVYNRuntimeController::_ensureServiceRunning(
    std::string configPath, bool elevated, std::optional<std::string> preparedServiceFile) {
  std::string serviceFile;
  if (preparedServiceFile) {
    serviceFile = *preparedServiceFile;
  } else {
    serviceFile = co_await _prepareServiceStart();
  }
  _runningElevated = false;
  _runtimeBusy = true;
  _lastRawUsage = RuntimeUsageCounters{};
  _runtimeGeneration += 1;

  _serviceHandle =
      co_await _options.supervisor->startService(serviceFile, configPath, elevated, true);
  const Shared<int> exit = _serviceHandle->exitCode();

  // The sleeps alone add up to 100 x 200 ms = 20 s; with each readiness try using its full 350 ms
  // the wait approaches 55 s.
  for (int poll = 0; poll < kStartPollCount; ++poll) {
    co_await _timers->sleep(kStartPollInterval);
    // The exit is looked at before readiness, so a service that died is reported with its code and
    // log tail instead of being polled to the end.
    if (exit.isDone()) {
      const int code = co_await exit;
      // The member is emptied before the wait, so hasService() is already false while the
      // supervisor stops the handle.
      auto handle = std::move(_serviceHandle);
      _serviceHandle.reset();
      co_await _stopHandle(std::move(handle));
      throw RuntimeStartupFailure(_formatStartupFailure(configPath, code), code);
    }
    if (co_await _isControllerReady()) {
      _runningElevated = elevated;
      _runtimeBusy = false;
      co_return;
    }
  }
  auto handle = std::move(_serviceHandle);
  _serviceHandle.reset();
  co_await _stopHandle(std::move(handle));
  throw RuntimeStateError("HALVYNService controller is not ready");
}

std::string HALVYNRuntimeController::_formatStartupFailure(const std::string& configPath,
                                                           int exitCode) const {
  const QString logPath = QDir(QFileInfo(QString::fromStdString(configPath)).absolutePath())
                              .filePath(QStringLiteral("startup.log"));
  QString text;
  QFile file(logPath);
  if (file.open(QIODevice::ReadOnly)) {
    // Read leniently: a byte that is not UTF-8 becomes U+FFFD rather than losing the whole tail.
    text = QString::fromUtf8(file.readAll());
  }
  static const QRegularExpression kSecret(QStringLiteral("(secret\\s*:\\s*)\\S+"),
                                          QRegularExpression::CaseInsensitiveOption);
  static const QRegularExpression kBearer(QStringLiteral("(bearer\\s+)\\S+"),
                                          QRegularExpression::CaseInsensitiveOption);
  // The first group is kept, so "secret: abc123" becomes "secret: [redacted]" and "Bearer abc123"
  // becomes "Bearer [redacted]".
  text.replace(kSecret, QStringLiteral("\\1[redacted]"));
  text.replace(kBearer, QStringLiteral("\\1[redacted]"));
  // Whatever form the core printed them in, the secrets this app wrote never reach the text.
  for (const std::string& secret : {_controllerSecret, _activeLanPassword, _startingLanPassword}) {
    if (!secret.empty()) text.replace(QString::fromStdString(secret), QStringLiteral("[redacted]"));
  }
  text = text.trimmed();
  // Cut only after the redaction: cutting first could split a secret at the edge and leave a piece
  // that no longer matches. Of 5000 characters the first 904 are dropped.
  if (text.size() > kStartupLogTailChars) text = text.right(kStartupLogTailChars);
  std::string message =
      "HALVYNService exited with exit code " + std::to_string(exitCode) + " during startup";
  // An unreadable or blank log leaves just the sentence with the exit code.
  if (!text.isEmpty()) message += ": " + text.toStdString();
  return message;
}

QCoro::Task<void> HALVYNRuntimeController::stop() {
  _runtimeBusy = true;
  // Advanced before the first wait, so a start that is still rendering or writing finds itself
  // superseded.
  _runtimeGeneration += 1;
  _failTrafficStream();
  // Lowered now and raised only after _shutDownService has returned; if that throws, the next
  // launch still cleans up stale services.
  _skipStaleCleanupOnce = false;
  // Lowers the busy flag however the coroutine ends, also when the shutdown throws.
  struct ClearBusy {
    bool* busy;
    ~ClearBusy() { *busy = false; }
  } clearBusy{&_runtimeBusy};

  std::exception_ptr directFailure;
  if (co_await _isControllerReady()) {
    try {
      co_await _patchConfig(directModeChanges());
    } catch (...) {
      // Kept rather than thrown, so that a core refusing direct mode is still shut down.
      directFailure = std::current_exception();
    }
  }
  // A throw here skips the clearing below, so the handle and the active settings stay as they
  // were.
  co_await _shutDownService();

  _skipStaleCleanupOnce = true;
  _serviceHandle.reset();
  _runningElevated = false;
  _outboundInterfaceName.clear();
  // Without a manifest _activeConfigSettings reports nothing active, so the mode, port, LAN values
  // and routing snapshot can keep their last values.
  _activeManifest.reset();
  _activeNodeName.clear();
  _activeTunEnabled = false;
  _activeScene = ProtocolScene::automatic;
  if (directFailure) {
    // The service, the core and the adapter are gone, so the stop is done: failing it here would
    // leave the caller treating the connection as up, with the system proxy on a dead port.
    try {
      std::rethrow_exception(directFailure);
    } catch (const std::exception& e) {
      qCWarning(lcRuntime) << "direct mode before the stop failed:" << e.what();
    }
  }
}

std::optional<RuntimeConfigSettings> HALVYNRuntimeController::_activeConfigSettings(
    std::optional<std::string> outboundInterfaceName, std::optional<bool> tunEnabled) const {
  if (!_activeManifest || _activeNodeName.empty() || _activeMixedPort <= 0) return std::nullopt;
  const bool tun = tunEnabled.value_or(_activeTunEnabled);
  // Tunnel mode cannot go without TUN, so switching TUN off there renders global mode; rule mode
  // stays rule either way.
  const ProxyMode mode = _activeMode == ProxyMode::tunnel && !tun ? ProxyMode::global : _activeMode;
  return _configSettings(_activeLanSharing, _activeLanPassword, _activeManifest, _activeMixedPort,
                         mode, _activeNodeName, _activeRoutingSnapshot, _activeScene, tun,
                         outboundInterfaceName.value_or(_outboundInterfaceName));
}

std::optional<std::string> HALVYNRuntimeController::_renderActiveConfig(
    std::optional<std::string> outboundInterfaceName, std::optional<bool> tunEnabled) const {
  const auto settings = _activeConfigSettings(std::move(outboundInterfaceName), tunEnabled);
  if (!settings) return std::nullopt;
  // Renders within the call on the caller's thread, unlike _renderConfig.
  return renderHALVYNServiceConfig(inputsOf(*settings));
}

QCoro::Task<std::string> HALVYNRuntimeController::_renderConfig(
    RuntimeConfigSettings settings) const {
  // The job holds its own reference to the settings, so they stay valid for as long as the
  // rendering runs.
  auto held = std::make_shared<const RuntimeConfigSettings>(std::move(settings));
  // Only the held settings are read there: the node list is shared and never changed.
  // Built outside the co_await: GCC 12 mishandles temporaries inside one.
  auto rendering = runOffThread(_options.bulkWork,
                                [held] { return renderHALVYNServiceConfig(inputsOf(*held)); });
  co_return co_await std::move(rendering);
}

QCoro::Task<std::string> HALVYNRuntimeController::_outboundInterface() {
  if (!_options.resolveOutboundInterface) co_return std::string();
  const std::optional<std::string> resolved = co_await _options.resolveOutboundInterface();
  // An unknown interface and a missing resolver both come out as an empty name.
  co_return resolved.value_or("");
}

RuntimeConfigSettings HALVYNRuntimeController::_configSettings(
    bool lanSharing, std::string lanPassword, std::shared_ptr<const ClientManifest> manifest,
    std::int64_t mixedPort, ProxyMode mode, std::string nodeName,
    AccountRoutingSnapshot routingSnapshot, ProtocolScene scene, bool tunEnabled,
    std::string outboundInterfaceName) const {
  return RuntimeConfigSettings{
      .controllerAddress = controllerAddress(),
      .controllerSecret = _controllerSecret,
      .allowLan = lanSharing,
      .lanPassword = std::move(lanPassword),
      .manifest = std::move(manifest),
      .mixedPort = mixedPort,
      .mode = mode,
      .outboundInterfaceName = std::move(outboundInterfaceName),
      .routingSnapshot = std::move(routingSnapshot),
      .scene = scene,
      .selectedNodeName = std::move(nodeName),
      .tunEnabled = tunEnabled,
  };
}

void HALVYNRuntimeController::_rememberActive(const RuntimeConfigSettings& settings) {
  // These fields are what _activeConfigSettings rebuilds the settings from; a setting added to one
  // has to be added to the other, or a later rendering would lose it.
  _activeManifest = settings.manifest;
  _activeNodeName = settings.selectedNodeName;
  _activeMode = settings.mode;
  _activeMixedPort = settings.mixedPort;
  _activeLanSharing = settings.allowLan;
  _activeLanPassword = settings.lanPassword;
  _activeTunEnabled = settings.tunEnabled;
  _activeRoutingSnapshot = settings.routingSnapshot;
  _activeScene = settings.scene;
  _outboundInterfaceName = trimText(settings.outboundInterfaceName);
}

std::shared_ptr<ConnectionEventStream> HALVYNRuntimeController::watchConnectionEvents() {
  // Each call makes a separate stream, which gets the same secret the configuration was rendered
  // with.
  return std::make_shared<ConnectionEventStream>(_options.controllerBaseUrl, _controllerSecret,
                                                 _timers);
}

}  // namespace halvyn
