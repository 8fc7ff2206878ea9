#include "shell/desktop_shell.h"

#include <QLoggingCategory>

namespace halvyn {

Q_LOGGING_CATEGORY(lcShell, "halvyn.shell")

namespace {

// Ends `task` whatever its outcome and then completes `done`.
QCoro::Task<void> settleInto(QCoro::Task<void> task, Shared<void> done) {
  try {
    co_await task;
  } catch (const std::exception& error) {
    qCInfo(lcShell) << "Exit stop failed:" << error.what();
  } catch (...) {
  }
  done.setValue();
}

// The stop when the app goes away: it holds only what it needs, so it may outlive the shell.
// While the shell is there the stop keeps the usage counted since the last collection. Every
// failure is ignored; the runner restores the user's proxy settings on its own when its window
// goes away.
QCoro::Task<void> clientExitSteps(QPointer<DesktopShell> shell,
                                  std::shared_ptr<ShellRuntimeControl> runtime,
                                  std::shared_ptr<ShellSystemSettings> systemSettings, int port) {
  try {
    if (shell) {
      co_await shell->_stopRuntimePreservingUsage();
    } else if (runtime) {
      co_await runtime->stop();
    }
  } catch (const std::exception& error) {
    qCInfo(lcShell) << "Runtime stop at exit failed:" << error.what();
  } catch (...) {
  }
  if (systemSettings) {
    try {
      co_await systemSettings->setSystemProxy(false, port);
    } catch (...) {
    }
  }
}

}  // namespace

DesktopShell::DesktopShell(DesktopShellConfig config, QObject* parent)
    : QObject(parent), _config(std::move(config)), _state(_config.timers) {}

DesktopShell::~DesktopShell() {
  if (!_state._disposed) dispose();
}

void DesktopShell::initState() {
  if (_initialised) return;
  _initialised = true;
  // A page control whose operation is not bound would do nothing: a debug build stops here.
  for (const ShellActionEntry& entry : shellActionEntries(screenActions())) {
    if (entry.bound || entry.optional) continue;
    qCCritical(lcShell).noquote() << "Screen operation not bound:"
                                  << QString::fromUtf8(entry.name.data(), entry.name.size());
    Q_ASSERT_X(false, "DesktopShell::initState", "a screen operation is not bound");
  }
  _state._connectionReviewPromptController.reset();
  if (_config.smokeTest) {
    // A verification start shows the pages empty and starts nothing.
    _update([](DesktopShellState& s) {
      s._nodesLoading = false;
      s._plansLoading = false;
    });
    return;
  }
  _run(_reportActivation(ClientActivationMilestone::firstLaunch), "first launch milestone");
  _run(_restoreRuntimeSettings(), "settings restore");
  _run(_restoreAdministratorState(), "administrator check");
  _run(_bootstrapAuthAndNodes(), "session restore");
  _run(_loadPlans(), "plans");
  _run(_loadHomepageAnnouncement(), "announcement");
  _run(_showEarlierUpdateFailures(), "earlier update outcome");
  _state._subscriptionSyncTimer = _config.timers->start(
      kSubscriptionSyncInterval, [this] { _run(_synchronizeSubscription(), "subscription sync"); },
      true);
  _state._sessionValidationTimer = _config.timers->start(
      kSessionValidationInterval, [this] { _run(_validateCurrentSession(), "session validation"); },
      true);
  _configureTrayChannel();
  _run(_publishTrayState(), "tray state");
  _state._startupReleaseCheckTimer = _config.timers->start(
      kStartupReleaseCheckDelay, [this] { _run(_checkReleaseUpdateIfDue(), "release check"); });
}

void DesktopShell::didChangeAppLifecycleState(AppLifecycleState lifecycle) {
  if (!mounted() || _config.smokeTest) return;
  switch (lifecycle) {
    case AppLifecycleState::hidden:
    case AppLifecycleState::paused:
      _setWindowVisible(false);
      break;
    case AppLifecycleState::resumed:
    case AppLifecycleState::inactive:
      _setWindowVisible(true);
      break;
    case AppLifecycleState::detached:
      break;
  }
  if (lifecycle == AppLifecycleState::resumed) {
    _run(_synchronizeSubscription(), "subscription sync");
    _run(_validateCurrentSession(), "session validation");
    _run(_loadHomepageAnnouncement(), "announcement");
    _run(_checkReleaseUpdateIfDue(), "release check");
    if (_state._recoveryWanted && !_state._connected) _scheduleConnectionRecovery(true);
  }
  if (lifecycle == AppLifecycleState::detached && _state._connected) {
    _run(_stopRuntimeForClientExit(), "client exit stop");
  }
}

void DesktopShell::didUpdateConfiguration(std::string languageCode, ThemeMode themeMode) {
  const bool languageChanged = languageCode != _config.languageCode;
  _config.languageCode = std::move(languageCode);
  _config.themeMode = themeMode;
  if (!mounted()) return;
  Q_EMIT changed();
  // The tray menu follows the language.
  if (languageChanged) _run(_publishTrayState(), "tray state");
}

void DesktopShell::dispose() {
  if (_state._disposed) return;
  _closePaymentSession();
  // A running download ends with the shell.
  if (auto install = std::move(_state._releaseInstallCancellation)) install->cancel();
  if (auto ownNodes = std::move(_state._ownNodeImportCancellation)) ownNodes->cancel();
  ++_state._latencyTestGeneration;
  if (_state._nodeLatencyCacheWriter) _state._nodeLatencyCacheWriter->dispose();
  // A node-list save still queued would decode and encode the whole offline copy after the exit.
  if (_state._clientManifestCacheStore) _state._clientManifestCacheStore->close();
  if (_initialised && !_config.smokeTest && _config.tray) _config.tray->setHandler({});
  if (_state._connected) _run(_stopRuntimeForClientExit(), "client exit stop");
  _cancelTimers();
  ++_state._initialLatencyRefreshGeneration;
  _cancelConnectionRecovery();
  if (auto session = std::move(_state._nodeLatencyTestSession)) session->cancel();
  _state._disposed = true;
}

void DesktopShell::_cancelTimers() {
  _state._trafficPollTimer.reset();
  _state._subscriptionSyncTimer.reset();
  _state._connectionEventSubscription.reset();
  _state._connectionEventFlushTimer.reset();
  _state._connectionTimer.reset();
  _state._autoConnectTimer.reset();
  _state._initialLatencyRefreshTimer.reset();
  _state._latencyCooldownTimer.reset();
  _state._latencyResultTimer.reset();
  _state._routingSyncTimer.reset();
  _state._sessionValidationTimer.reset();
  _state._guestRefreshTimer.reset();
  _state._guestToastTimer.reset();
  _state._startupReleaseCheckTimer.reset();
  _state._healthCheckTimer.reset();
}

QCoro::Task<void> DesktopShell::exitStop() const {
  if (!_exitStop) co_return;
  Shared<void> stop = *_exitStop;
  co_await stop;
}

QCoro::Task<void> DesktopShell::_stopRuntimeForClientExit() {
  if (_exitStop) co_return;
  Shared<void> done;
  _exitStop = done;
  _cancelConnectionRecovery();
  // Every attempt and switch in flight gives up.
  ++_state._connectionAttemptGeneration;
  ++_state._runtimeGeneration;
  ++_state._automaticProtocolGeneration;
  _state._automaticProtocolMonitoringActive = false;
  // No rebuild: the shell may be leaving.
  const std::int64_t stopOwner = _beginStopping();
  _state._connected = false;
  auto stop = _state._mutationGate.runExclusive(
      [shell = QPointer<DesktopShell>(this), runtime = _config.runtimeController,
       systemSettings = _config.systemSettings,
       port = _state._settings.mixedPort](ProtocolSceneMutationLease) {
        return clientExitSteps(shell, runtime, systemSettings, port);
      });
  // From here on nothing of the shell is touched unless it is still there: it may be gone
  // before the stop ends.
  QPointer<DesktopShell> self(this);
  co_await settleInto(std::move(stop), done);
  if (self) _endStopping(stopOwner);
}

QCoro::Task<void> DesktopShell::_reportActivation(ClientActivationMilestone milestone,
                                                  std::string accessToken) {
  if (!_config.makeActivationReporter) co_return;
  QPointer<DesktopShell> self(this);
  try {
    auto preferences = _config.preferences;
    co_await preferences->open();
    if (!self) co_return;
    if (!_state._activationReporter) _state._activationReporter = _config.makeActivationReporter();
    auto reporter = _state._activationReporter;
    co_await reporter->record(milestone, std::move(accessToken));
  } catch (const std::exception& error) {
    qCInfo(lcShell) << "Activation report failed:" << error.what();
  }
}

QCoro::Task<void> DesktopShell::_restoreAdministratorState() {
  QPointer<DesktopShell> self(this);
  auto systemSettings = _config.systemSettings;
  if (!systemSettings) co_return;
  const bool administrator = co_await systemSettings->isAdministrator();
  if (!self || !mounted()) co_return;
  _state._isAdministrator = administrator;
}

void DesktopShell::_showPage(MonoPageId page) {
  // A guest who opens the account page enters the sign-in.
  const bool loginEntry = page == MonoPageId::account && _state._page != MonoPageId::account &&
                          _state._guestAuthorization && !_state._authState.signedIn;
  if (page != MonoPageId::overview) _cancelPendingInitialNodeLatencyRefresh();
  _update([page](DesktopShellState& s) { s._page = page; });
  if (loginEntry) {
    _reportGuestLifecycle(GuestLifecycleEvent::loginEntryView,
                          {{"entry_point", "windows-account-page"}});
  }
  if (page == MonoPageId::overview && mounted() && !_config.smokeTest) {
    _run(_loadHomepageAnnouncement(), "announcement");
  }
}

}  // namespace halvyn
