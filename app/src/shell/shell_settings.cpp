// The user's runtime settings: the restore at start, with the repairs of damaged values, and the
// switches of the settings page that store one value each.
#include <QUrl>

#include "l10n/runtime_error_text.h"
#include "models/json_readers.h"
#include "services/diagnostics/diagnostic_url.h"
#include "services/system/start_on_boot_error.h"
#include "shell/desktop_shell.h"
#include "shell/selected_node_key.h"

namespace halvyn {

namespace {

// These names tie the setters in this file to the restore. A renamed key makes the restore find
// nothing under the new name, so the user's earlier choice gives way to the fallback.
constexpr const char* kConnectionModeKey = "halvyn.connection_mode";
constexpr const char* kProtocolSceneKey = "halvyn.protocol_scene";
constexpr const char* kHomeNodeCardModeKey = "halvyn.home_node_card_mode";
constexpr const char* kMixedPortKey = "halvyn.mixed_port";
constexpr const char* kTunEnabledKey = "halvyn.tun_enabled";
constexpr const char* kStartOnBootKey = "halvyn.start_on_boot";
constexpr const char* kAutoConnectKey = "halvyn.auto_connect";
constexpr const char* kAutoCheckUpdateKey = "halvyn.auto_check_update";
constexpr const char* kLanSharingKey = "halvyn.lan_sharing";
constexpr const char* kShowLogsKey = "halvyn.show_logs";
constexpr const char* kLiveTrafficKey = "halvyn.live_traffic_enabled";
constexpr const char* kHealthProbeUrlKey = "halvyn.health_probe_url";
constexpr const char* kRecentNodesKey = "halvyn.recent_nodes";
constexpr const char* kFavoriteNodesKey = "halvyn.favorite_nodes";
constexpr const char* kDismissedQueuedPlanNoticesKey = "halvyn.dismissed_queued_plan_notices";
constexpr const char* kSystemProxyGuardKey = "halvyn.system_proxy_guard";

const char* onOff(bool value) { return value ? "On" : "Off"; }

// Takes the 64-bit value so that the range is checked before the cast to int. 65535 passes, while
// 0, -1 and 65536 are refused.
bool isPort(std::int64_t value) { return value >= 1 && value <= 65535; }

// Cuts the URL down to its host for the log, so path, query and any user info stay out of it. Text
// that QUrl can't parse gives an empty string.
std::string urlHost(const std::string& url) {
  return QUrl(QString::fromStdString(url)).host().toStdString();
}

}  // namespace

// Works in two phases. First every stored value is read into a local, and damaged ones are
// repaired in the store on the way. Then a single update puts them all into the state. Exceptions
// from the preferences store are not caught, so one of them ends the restore before that update
// and leaves _settingsRestored as it was.
QCoro::Task<void> DesktopShell::_restoreRuntimeSettings() {
  // Only shared objects are used across waits: the shell may go away while the store answers.
  QPointer<DesktopShell> self(this);
  auto preferences = _config.preferences;
  auto ruleStore = _config.applicationRoutingRuleStore;
  auto lanCredentials = _config.lanSharingCredentials;
  // Read before the first wait, because _config and _state belong to the shell. The port fallback
  // is therefore the value at the start of the restore, while the fallbacks inside the update are
  // read when it runs.
  const bool startedByInstaller = _config.updateReadiness != nullptr;
  const int currentPort = _state._settings.mixedPort;
  const std::string defaultHealthProbeUrl =
      _config.defaultHealthProbeUrl.empty() ? std::string(ClientSettings::kDefaultHealthProbeUrl)
                                            : _config.defaultHealthProbeUrl;

  // The store has to be open before the reads below, and each setter in this file waits for the
  // same call before it writes.
  co_await preferences->open();

  std::vector<ApplicationRoutingRule> applicationRules;
  if (ruleStore) {
    // Losing the rules must not cost the user the other settings: a failing load leaves the list
    // empty, logs a warning and lets the restore go on. A configuration with no rule store gives
    // the same empty list.
    try {
      applicationRules = co_await ruleStore->load();
    } catch (const std::exception& error) {
      applicationRules.clear();
      if (self) {
        self->_addLog("Warning",
                      "Application routing restore failed: " + formatRuntimeError(error));
      }
    }
  }

  const auto modeText = preferences->getString(kConnectionModeKey);
  // The comparison ignores case, so a stored "Direct" or "DIRECT" is rewritten as well. modeText
  // keeps the text read before the rewrite, and that is what the codec receives in this run.
  if (modeText &&
      QString::fromStdString(trimText(*modeText)).toLower() == QLatin1String("direct")) {
    co_await preferences->set(kConnectionModeKey, "rule");
  }
  const auto sceneText = preferences->getString(kProtocolSceneKey);
  const auto cardModeText = preferences->getString(kHomeNodeCardModeKey);

  int mixedPort = currentPort;
  // get tells whether anything is stored, getInt whether it can be used as a number. Nothing
  // stored keeps currentPort and leaves the store alone. A stored 8080 is taken over, while 70000
  // or a value that is no number is removed and currentPort stays.
  if (preferences->get(kMixedPortKey)) {
    const auto port = preferences->getInt(kMixedPortKey);
    if (port && isPort(*port)) {
      mixedPort = static_cast<int>(*port);
    } else {
      co_await preferences->remove(kMixedPortKey);
    }
  }

  // These stay optional so that "never stored" can be told from a stored false. Only the former
  // falls back to the current setting in the update.
  const auto tunEnabled = preferences->getBool(kTunEnabledKey);
  const auto startOnBoot = preferences->getBool(kStartOnBootKey);
  const auto autoConnect = preferences->getBool(kAutoConnectKey);

  const auto resume = co_await UpdateConnectionResume::take(preferences.get(), startedByInstaller);

  std::set<std::string> dismissedNotices;
  if (const auto stored = preferences->get(kDismissedQueuedPlanNoticesKey)) {
    for (auto& notice : _stringList(*stored)) dismissedNotices.insert(std::move(notice));
  }

  // Whatever is stored under this key is dropped at start without its value being used.
  if (preferences->get(kSystemProxyGuardKey)) co_await preferences->remove(kSystemProxyGuardKey);

  auto lanSharing = preferences->getBool(kLanSharingKey);
  // Sharing comes back on only if its credentials load. A missing credentials object and any
  // exception count alike. The setting is then turned off in the store too, so the next start does
  // not try again.
  if (lanSharing.value_or(false)) {
    // The flag carries the outcome out of the try block, because C++ does not allow co_await
    // inside a catch handler and the repair has to wait for the store.
    bool loaded = false;
    try {
      if (lanCredentials) {
        co_await lanCredentials->ensureLoaded();
        loaded = true;
      }
    } catch (...) {
    }
    if (!loaded) {
      lanSharing = false;
      co_await preferences->set(kLanSharingKey, false);
      if (self) self->_addLog("Warning", "LAN sharing credentials are unavailable");
    }
  }

  const auto showLogs = preferences->getBool(kShowLogsKey);
  const auto telemetryEnabled = preferences->getBool(ClientActivationReporter::kEnabledKey);
  const auto liveTraffic = preferences->getBool(kLiveTrafficKey);
  const auto autoCheckUpdate = preferences->getBool(kAutoCheckUpdateKey);

  std::string healthProbeUrl = defaultHealthProbeUrl;
  if (const auto stored = preferences->getString(kHealthProbeUrlKey)) {
    // Stays empty when the stored text is no acceptable URL. That case and the former default
    // address are treated alike: the key is removed and the current default applies, so users who
    // never picked another address move on to the new one.
    std::optional<std::string> normalized;
    try {
      normalized = diagnosticHttpUrlFromInput(*stored);
    } catch (const DiagnosticUrlFormatError&) {
    }
    if (!normalized || *normalized == kFormerHealthProbeUrl) {
      co_await preferences->remove(kHealthProbeUrlKey);
    } else {
      // The store keeps the text as the user wrote it.
      healthProbeUrl = *normalized;
    }
  }

  const auto selectedNode = preferences->getString(kSelectedNodeKey);
  const auto recentNodes = preferences->getString(kRecentNodesKey);
  const auto favoriteNodes = preferences->getString(kFavoriteNodesKey);

  // Placed after the last store access, so the repairs are completed even if the shell has gone.
  // Everything below touches members and needs it alive.
  if (!self || !mounted()) co_return;

  _update([&](DesktopShellState& s) {
    s._mode = ProxyModeCodec::parse(modeText);
    s._protocolScene = ProtocolSceneCodec::parse(sceneText);
    s._homeNodeCardMode = HomeNodeCardModeCodec::parse(cardModeText);
    s._selectedNodeId = selectedNode;
    s._pendingUpdateResume = resume;
    // A resume outranks the stored selection, so this block has to follow the assignment of
    // selectedNode. It also ends the wait for a first node choice, since the node is already
    // known.
    if (resume) {
      s._selectedNodeId = resume->nodeId;
      s._awaitingInitialNodeChoice = false;
      ++s._nodeSelectionGeneration;
    }
    s._dismissedQueuedPlanNotices = dismissedNotices;
    s._settingsRestored = true;
    s._recentNodeUsages = decodeRecentNodeUsages(recentNodes.value_or(""));
    s._favoriteNodeIds = decodeFavoriteNodeIds(favoriteNodes.value_or(""));
    s._applicationRoutingRules = applicationRules;
    // With nothing stored, live traffic and the update check are on, whatever the current state
    // says. The other switches keep their current value.
    s._liveTrafficEnabled = liveTraffic.value_or(true);
    const ClientSettings& current = s._settings;
    // The right side is built in full before the assignment, so each fallback still reads the old
    // settings through current. Designated initialisers must follow the order in which the members
    // are declared. After a failed credentials load, lanSharing holds false rather than nothing,
    // so its fallback is not used.
    s._settings = current.copyWith({
        .mixedPort = mixedPort,
        .tunEnabled = tunEnabled.value_or(current.tunEnabled),
        .startOnBoot = startOnBoot.value_or(current.startOnBoot),
        .autoConnect = autoConnect.value_or(current.autoConnect),
        .autoCheckUpdate = autoCheckUpdate.value_or(true),
        .lanSharing = lanSharing.value_or(current.lanSharing),
        .showLogs = showLogs.value_or(current.showLogs),
        .telemetryEnabled = telemetryEnabled.value_or(current.telemetryEnabled),
        .healthProbeUrl = healthProbeUrl,
    });
  });
  // Comes after the update so that it works on the restored settings and node.
  _maybeScheduleAutoConnect();
  co_await _publishTrayState();
}

// Asks the system first, then writes the store, then changes the state, so a refusal leaves both
// stored value and switch as they were. With no system settings object, or a plain false as the
// answer, the general failure text is shown; a StartOnBootError brings its own.
QCoro::Task<void> DesktopShell::_setStartOnBoot(CallerContext context, bool enabled) {
  QPointer<DesktopShell> self(this);
  auto systemSettings = _config.systemSettings;
  auto preferences = _config.preferences;
  bool applied = false;
  std::string failure = "Startup setting failed";
  if (systemSettings) {
    try {
      auto setting = systemSettings->setStartOnBoot(enabled);
      applied = co_await std::move(setting);
    } catch (const StartOnBootError& refused) {
      failure = refused.what();
    }
  }
  if (!self) co_return;
  if (!applied) {
    // Nothing changed: a page that went away meanwhile hears nothing.
    if (!context) co_return;
    _showToast(context, failure, "error");
    _addLog("Error", failure);
    co_return;
  }
  // The system's entry changed: the switch follows it even when the page that asked has gone
  // meanwhile, or the two would disagree from the next start on.
  co_await preferences->open();
  co_await preferences->set(kStartOnBootKey, enabled);
  if (!self) co_return;
  _update([enabled](DesktopShellState& s) { s._settings.startOnBoot = enabled; });
  // Started through _run instead of being awaited, so the log entry does not wait for the tray.
  _run(_publishTrayState(), "tray state");
  _addLog("Info", std::string("Start on boot: ") + onOff(enabled));
}

// The reporter is created on first use and kept in the state. If there is one, it takes the new
// value; otherwise the key that the restore reads is written directly. The switch changes only
// after that step has succeeded.
QCoro::Task<void> DesktopShell::_setTelemetryEnabled(bool enabled) {
  QPointer<DesktopShell> self(this);
  auto preferences = _config.preferences;
  co_await preferences->open();
  if (!self) co_return;
  if (!_state._activationReporter && _config.makeActivationReporter) {
    _state._activationReporter = _config.makeActivationReporter();
  }
  if (auto reporter = _state._activationReporter) {
    co_await reporter->setEnabled(enabled);
  } else {
    co_await preferences->set(ClientActivationReporter::kEnabledKey, enabled);
  }
  if (!self || !mounted()) co_return;
  _update([enabled](DesktopShellState& s) { s._settings.telemetryEnabled = enabled; });
}

QCoro::Task<void> DesktopShell::_setShowLogs(bool show) {
  QPointer<DesktopShell> self(this);
  auto preferences = _config.preferences;
  co_await preferences->open();
  co_await preferences->set(kShowLogsKey, show);
  if (!self || !mounted()) co_return;
  _update([show](DesktopShellState& s) {
    s._settings.showLogs = show;
    // The logs page can't stay open once logs are hidden, so the same update moves the user to the
    // settings page. Any other page stays as it is.
    if (!show && s._page == MonoPageId::logs) s._page = MonoPageId::settings;
  });
}

QCoro::Task<void> DesktopShell::_setAutoConnect(bool enabled) {
  QPointer<DesktopShell> self(this);
  // Dropped before the first wait, so the timer can't fire while the store is being written. This
  // happens when turning the option on as well, and no new timer is set here.
  _state._autoConnectTimer.reset();
  auto preferences = _config.preferences;
  co_await preferences->open();
  co_await preferences->set(kAutoConnectKey, enabled);
  if (!self || !mounted()) co_return;
  _update([enabled](DesktopShellState& s) { s._settings.autoConnect = enabled; });
  _addLog("Info", std::string("Auto connect: ") + onOff(enabled));
}

// Changes the state first and the store afterwards, the reverse of the other setters, so the
// display reacts at once. A call with the value already in force does nothing, not even a write.
QCoro::Task<void> DesktopShell::_setLiveTrafficEnabled(bool enabled) {
  if (enabled == _state._liveTrafficEnabled || !mounted()) co_return;
  QPointer<DesktopShell> self(this);
  _update([enabled](DesktopShellState& s) {
    ++s._trafficSampleGeneration;
    s._trafficRefreshToken.reset();
    s._accountLiveTrafficToken.reset();
    s._lastAccountLiveTrafficAt.reset();
    s._localTrafficSnapshot.reset();
    s._accountTrafficSnapshot.reset();
    s._liveTrafficEnabled = enabled;
    // Both directions reset the sampling data above. Only turning off also clears the displayed
    // snapshot, the points and the peaks.
    if (!enabled) {
      s._trafficSnapshot.reset();
      s._trafficPoints.clear();
      s._peakDownloadRate = 0;
      s._peakUploadRate = 0;
    }
  });
  auto preferences = _config.preferences;
  co_await preferences->open();
  co_await preferences->set(kLiveTrafficKey, enabled);
  if (!self || !mounted()) co_return;
  // The connection is checked after the waits, so one that ended meanwhile triggers no refresh.
  if (enabled && _state._connected) co_await _refreshTrafficSnapshot();
}

QCoro::Task<void> DesktopShell::_saveHealthProbeUrl(std::string text) {
  QPointer<DesktopShell> self(this);
  // Stands outside the try block, so the error for malformed input reaches the caller as it is and
  // can be told from a failed save.
  const std::string url = diagnosticHttpUrlFromInput(text);
  auto preferences = _config.preferences;
  bool saved = true;
  try {
    co_await preferences->open();
    co_await preferences->set(kHealthProbeUrlKey, url);
  } catch (...) {
    saved = false;
  }
  // Replaces whatever the store threw with one fixed message. The state still holds the former URL
  // at this point.
  if (!saved) throw std::runtime_error("Health probe URL could not be saved");
  // Saving the URL already in use still writes the store, but does not restart monitoring or add a
  // log entry.
  if (!self || !mounted() || url == _state._settings.healthProbeUrl) co_return;
  _update([&url](DesktopShellState& s) { s._settings.healthProbeUrl = url; });
  // Follows the update so that monitoring restarts with the new URL in place. Without a
  // connection, or while one is stopping, the URL is only kept in the settings.
  if (_state._connected && !_state._stopping) _restartHealthMonitoring();
  _addLog("Info", "Connection health target: " + urlHost(url));
}

}  // namespace halvyn
