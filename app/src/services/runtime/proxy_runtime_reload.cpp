// Configuration reloads of the running core and the TUN switch, each with a way back to what ran
// before.
#include <QFile>
#include <QLoggingCategory>

#include "base/async/with_timeout.h"
#include "models/json_readers.h"
#include "models/runtime_errors.h"
#include "services/runtime/config/core_config.h"
#include "services/runtime/proxy_runtime_controller.h"

namespace halvyn {

namespace {

Q_LOGGING_CATEGORY(lcReload, "halvyn.runtime.reload")

constexpr Millis kUsageCarryWait{3000};

// Built outside the coroutines (GCC 12 mis-compiles brace-initialised JSON inside them).
Json reloadBody(const std::string& path) {
  Json body = Json::object();
  body["path"] = path;
  return body;
}

Json tunChanges(bool enabled) {
  Json tun = Json::object();
  tun["enable"] = enabled;
  Json changes = Json::object();
  changes["tun"] = std::move(tun);
  return changes;
}

std::string errorText(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "unknown error";
}

bool fileExists(const std::string& path) { return QFile::exists(QString::fromStdString(path)); }

}  // namespace

QCoro::Task<void> HALVYNRuntimeController::_reloadConfig(std::string path) {
  QUrl url = _endpoint("/configs");
  url.setQuery(QStringLiteral("force=true"));
  const HttpResponse response =
      co_await _sendControllerRequest(_request("PUT", url, reloadBody(path).dump()));
  if (response.statusCode < 200 || response.statusCode > 299) {
    throw RuntimeStateError("HALVYNService rejected routing config (" +
                            std::to_string(response.statusCode) + ")");
  }
}

void HALVYNRuntimeController::_replaceConfig(const std::string& source, const std::string& target) {
  // The source was restricted before anything went into it, and a rename keeps its access list:
  // the target is never readable by others, not even between the rename and a later fix-up.
  _files->renameFile(source, target);
}

void HALVYNRuntimeController::_removeQuietly(const std::string& path) {
  try {
    _files->removeFile(path);
  } catch (const std::exception& e) {
    qCWarning(lcReload) << "could not remove" << path.c_str() << ":" << e.what();
  }
}

QCoro::Task<void> HALVYNRuntimeController::applyRoutingSnapshot(
    bool lanSharing, std::shared_ptr<const ClientManifest> manifest, std::int64_t mixedPort,
    ProxyMode mode, NodeInfo node, AccountRoutingSnapshot routingSnapshot, ProtocolScene scene,
    bool tunEnabled) {
  if (!manifest) throw RuntimeStateError("HALVYNService active runtime state is missing");
  // A stop moves the generation on: the runtime this reload was for is gone then.
  const std::int64_t generation = _runtimeGeneration;
  std::string lanPassword;
  if (lanSharing) lanPassword = co_await _options.lanCredentials->ensureLoaded();
  const bool lanPasswordChanged = lanPassword != _activeLanPassword;
  const std::optional<RuntimeConfigSettings> previousSettings = _activeConfigSettings();

  const std::string active = _configFilePath;
  if (!fileExists(active)) throw RuntimeStateError("HALVYNService active config is missing");
  const std::string outbound = co_await _outboundInterface();

  const bool tunWanted = tunEnabled || mode == ProxyMode::tunnel;
  const RuntimeConfigSettings settings =
      _configSettings(lanSharing, std::move(lanPassword), std::move(manifest), mixedPort, mode,
                      node.name.str(), std::move(routingSnapshot), scene, tunWanted, outbound);
  std::optional<std::string> previousText;
  if (previousSettings) previousText = co_await _renderConfig(*previousSettings);
  std::string text = co_await _renderConfig(settings);
  if (_runtimeGeneration != generation) {
    qCInfo(lcReload) << "a stop overtook the reload; nothing was changed";
    co_return;
  }

  const std::string candidate = active + ".candidate";
  const std::string previous = active + ".previous";
  _files->removeFile(candidate);
  _files->removeFile(previous);
  // A runtime started before any settings were remembered goes back to the file it runs.
  if (!previousText) previousText = _files->readFile(active).value_or("");
  co_await _options.configWriter->writeSecured(previous, std::move(*previousText));
  co_await _options.configWriter->writeSecured(candidate, std::move(text));

  std::exception_ptr refused;
  try {
    co_await _reloadConfig(candidate);
  } catch (...) {
    refused = std::current_exception();
  }
  if (refused) {
    // The core still runs the old configuration and the active file was not touched.
    _removeQuietly(candidate);
    _removeQuietly(previous);
    std::rethrow_exception(refused);
  }

  std::exception_ptr replaceFailure;
  try {
    _replaceConfig(candidate, active);
  } catch (...) {
    replaceFailure = std::current_exception();
  }
  if (replaceFailure) {
    // The core runs a file that is not the active one: take it back to the previous one.
    std::exception_ptr rollbackFailure;
    try {
      co_await _reloadConfig(previous);
    } catch (...) {
      rollbackFailure = std::current_exception();
    }
    if (fileExists(previous)) {
      try {
        _replaceConfig(previous, active);
      } catch (const std::exception& e) {
        qCWarning(lcReload) << "could not restore the previous configuration file:" << e.what();
      }
    }
    if (fileExists(candidate)) _removeQuietly(candidate);
    if (!rollbackFailure) std::rethrow_exception(replaceFailure);
    auto handle = std::move(_serviceHandle);
    _serviceHandle.reset();
    _runningElevated = false;
    co_await _options.supervisor->stopService(std::move(handle));
    throw RoutingRuntimeUnhealthyException("Routing rollback reload failed; runtime was stopped: " +
                                           errorText(rollbackFailure));
  }
  _removeQuietly(previous);

  _rememberActive(settings);

  if (!lanPasswordChanged) co_return;
  // No connection made under the old LAN credentials may outlive them.
  std::exception_ptr closeFailure;
  try {
    co_await _deleteConnections();
  } catch (...) {
    closeFailure = std::current_exception();
  }
  if (!closeFailure) co_return;
  try {
    co_await stop();
  } catch (const std::exception& e) {
    qCWarning(lcReload) << "stop after a failed LAN credential change:" << e.what();
  }
  throw RoutingRuntimeUnhealthyException(
      "LAN credential change could not close existing connections: " + errorText(closeFailure));
}

QCoro::Task<void> HALVYNRuntimeController::applyTun(bool tunEnabled, bool isAdministrator) {
  if (tunEnabled) {
    std::string outbound = _outboundInterfaceName;
    if (outbound.empty()) outbound = co_await _outboundInterface();
    co_await _ensureTunRouteAvailable(outbound);
    if (!isAdministrator && !_runningElevated) {
      co_await _restartWithTun(true, true, outbound);
      co_return;
    }
  }
  if (tunEnabled || isAdministrator || !_runningElevated) {
    co_await _ensureReady(true);
    co_await _patchConfig(tunChanges(tunEnabled));
    _activeTunEnabled = tunEnabled;
    co_return;
  }
  // Switching off in a service that runs elevated for a user who is not an administrator: the
  // service is started again without the elevation.
  co_await _restartWithTun(false, false, _outboundInterfaceName);
}

QCoro::Task<void> HALVYNRuntimeController::_shutDownService() {
  const bool shutdownAccepted = co_await _requestServiceShutdown();
  if (shutdownAccepted && _serviceHandle) {
    // The service removes its pid file and its temporary core configuration on the way out; a
    // kill right after it agreed to go would leave both behind. It gets the release grace first.
    try {
      co_await withTimeout(_serviceHandle->exitCode().task(), Millis(kReleaseGraceMs), _timers);
    } catch (const TimeoutError&) {
    }
  }
  co_await _options.supervisor->stopService(_serviceHandle);
}

QCoro::Task<void> HALVYNRuntimeController::_restartWithTun(bool elevated, bool tunEnabled,
                                                           std::string outbound) {
  const std::string active = _configFilePath;
  if (!fileExists(active)) throw RuntimeStateError("HALVYNService active config is missing");
  const std::optional<RuntimeConfigSettings> currentSettings = _activeConfigSettings();
  const std::optional<RuntimeConfigSettings> nextSettings =
      _activeConfigSettings(outbound, tunEnabled);
  if (!currentSettings || !nextSettings) {
    throw RuntimeStateError("HALVYNService active runtime state is missing");
  }
  std::optional<std::string> currentText = co_await _renderConfig(*currentSettings);
  std::optional<std::string> nextText = co_await _renderConfig(*nextSettings);
  const bool wasElevated = _runningElevated;
  const std::string tunCandidate = active + ".tun-candidate";
  co_await _options.configWriter->writeSecured(tunCandidate, std::move(*nextText));

  // The connection's usage so far, so that the totals go on from it on the new process.
  RuntimeUsageCounters carried;
  try {
    carried = co_await withTimeout(fetchUsageCounters(), kUsageCarryWait, _timers);
  } catch (...) {
    carried = RuntimeUsageCounters{_usageBase.uploadTotal + _lastRawUsage.uploadTotal,
                                   _usageBase.downloadTotal + _lastRawUsage.downloadTotal, 0};
  }

  _runtimeBusy = true;
  _runtimeGeneration += 1;
  _skipStaleCleanupOnce = false;
  std::exception_ptr releaseFailure;
  try {
    co_await _shutDownService();
  } catch (...) {
    releaseFailure = std::current_exception();
  }
  if (releaseFailure) {
    _runtimeBusy = false;
    if (fileExists(tunCandidate)) _removeQuietly(tunCandidate);
    std::rethrow_exception(releaseFailure);
  }
  _usageBase = carried;
  _lastRawUsage = RuntimeUsageCounters{};
  _skipStaleCleanupOnce = true;
  _serviceHandle.reset();
  _runningElevated = false;

  std::exception_ptr failure;
  try {
    _replaceConfig(tunCandidate, active);
    co_await _ensureServiceRunning(active, elevated, std::nullopt);
    _activeTunEnabled = tunEnabled;
    _outboundInterfaceName = trimText(outbound);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) {
    if (fileExists(tunCandidate)) _removeQuietly(tunCandidate);
    co_return;
  }

  // Back to the configuration and the elevation that ran before.
  std::exception_ptr rollbackFailure;
  try {
    co_await _options.configWriter->writeSecured(active, std::move(*currentText));
    co_await _ensureServiceRunning(active, wasElevated, std::nullopt);
  } catch (...) {
    rollbackFailure = std::current_exception();
  }
  if (fileExists(tunCandidate)) _removeQuietly(tunCandidate);
  if (rollbackFailure) {
    throw RoutingRuntimeUnhealthyException(
        "TUN restart failed and the previous runtime could not be restored: " +
        errorText(rollbackFailure));
  }
  std::rethrow_exception(failure);
}

}  // namespace halvyn
