#pragma once

#include <QObject>
#include <QPointer>
#include <QVariant>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/theme_mode.h"
#include "l10n/translations.h"
#include "models/application_routing_rule.h"
#include "models/lan_sharing_credentials.h"
#include "services/api/halvyn_api.h"
#include "services/async/task_tracker.h"
#include "services/store/preferences_store.h"
#include "services/update/windows_update_readiness.h"
#include "shell/compose_screen.h"
#include "shell/desktop_shell_state.h"
#include "shell/shell_ports.h"

namespace halvyn {

// What the root hands the shell. The shell reads it and never replaces a service in it.
struct DesktopShellConfig {
  std::string languageCode = "en";
  ThemeMode themeMode = ThemeMode::system;
  std::function<void(std::string)> onLanguageChanged;
  std::function<void(ThemeMode)> onThemeModeChanged;

  std::shared_ptr<HALVYNApiClient> api;
  std::shared_ptr<ShellRuntimeControl> runtimeController;
  std::shared_ptr<ShellSystemSettings> systemSettings;
  std::shared_ptr<ApplicationRoutingRuleStore> applicationRoutingRuleStore;
  bool smokeTest = false;
  std::shared_ptr<WindowsUpdateReadiness> updateReadiness;

  // Process-wide objects the root owns for the life of the app.
  std::shared_ptr<PreferencesStore> preferences;
  std::shared_ptr<LanSharingCredentials> lanSharingCredentials;
  TimerService* timers = nullptr;
  TrayChannel* tray = nullptr;
  ShellUi* ui = nullptr;
  // Makes the install telemetry reporter on first use; without it nothing is reported.
  std::function<std::shared_ptr<ClientActivationReporter>()> makeActivationReporter;
};

// The states of the app's life the shell reacts to.
enum class AppLifecycleState { resumed, inactive, hidden, paused, detached };

// Where an operation was started from: the shell itself or a page. A page that went away while
// the operation waited leaves a null pointer behind, and the rest of the operation is dropped.
using CallerContext = QPointer<const QObject>;

// The app's one stateful screen object: it owns the user's session and runs every operation on
// the app's single event loop. It has no widget; pages read its state and call its operations,
// and everything it shows goes through the ShellUi it was given.
class DesktopShell final : public QObject {
  Q_OBJECT

 public:
  static constexpr std::size_t kMaxRuntimeLogs = 500;
  static constexpr Millis kSubscriptionSyncInterval{60'000};
  static constexpr Millis kSessionValidationInterval{60'000};
  static constexpr Millis kStartupReleaseCheckDelay{2'000};
  // A plain-HTTP connectivity check that older builds used as the health probe.
  static constexpr const char* kFormerHealthProbeUrl =
      "http://connectivitycheck.gstatic.com/generate_204";

  explicit DesktopShell(DesktopShellConfig config, QObject* parent = nullptr);
  ~DesktopShell() override;

  const DesktopShellState& state() const { return _state; }
  const DesktopShellConfig& config() const { return _config; }
  // Work the shell started without waiting for it. A copy stays usable after the shell is gone.
  TaskTracker tasks() const { return _tasks; }
  bool mounted() const { return _initialised && !_state._disposed; }

  // Start-up: the independent steps of a start, each running until its first wait.
  void initState();
  // The app went to the background, came back, or is going away.
  void didChangeAppLifecycleState(AppLifecycleState lifecycle);
  // The root rebuilt with another language or theme mode.
  void didUpdateConfiguration(std::string languageCode, ThemeMode themeMode);
  // Tear-down: cancels the shell's timers and work. A running proxy is stopped in the
  // background; exitStop() gives that stop to whoever must wait for it.
  void dispose();
  // The stop that dispose() or the detached state started (done when there was none).
  QCoro::Task<void> exitStop() const;

  // Runtime settings switches.
  QCoro::Task<void> _setStartOnBoot(CallerContext context, bool enabled);
  QCoro::Task<void> _setTelemetryEnabled(bool enabled);
  QCoro::Task<void> _setShowLogs(bool show);
  QCoro::Task<void> _setAutoConnect(bool enabled);
  QCoro::Task<void> _setLiveTrafficEnabled(bool enabled);
  QCoro::Task<void> _saveHealthProbeUrl(std::string text);
  QCoro::Task<void> _restoreRuntimeSettings();

  // Runtime log and toasts.
  void _addLog(const std::string& level, const std::string& message, bool detailedOnly = false);
  void _showToast(CallerContext context, const std::string& message, const std::string& tone,
                  const TranslationArgs& variables = {});
  void _showStateToast(const std::string& message, const std::string& type = "info");
  void _showRuntimeToast(CallerContext context, const std::string& title,
                         const std::exception_ptr& failure);
  void _showStateRuntimeToast(const std::string& title, const std::exception_ptr& failure);
  void _copyLogs(CallerContext context, const std::string& text);
  void _clearLogs(CallerContext context);

  // Switches the proxy mode; true when the mode is in force afterwards.
  QCoro::Task<bool> _saveConnectionMode(ProxyMode mode);

  // Tray channel and window visibility.
  QCoro::Task<void> _handleTrayCall(std::string method, QVariant argument);
  QCoro::Task<void> _publishTrayState();
  void _syncTrayState();
  void _setWindowVisible(bool visible);
  std::string _traySignature() const;

  void _showPage(MonoPageId page);

  // Screen composition: what the window shows and the operations behind its callbacks.
  ShellScreen screen(CallerContext context);
  ScreenEnvironment screenEnvironment(CallerContext context) const;
  ShellActions screenActions();
  QCoro::Task<void> _setHomeNodeCardMode(HomeNodeCardMode mode);
  QCoro::Task<void> _setAutoCheckUpdate(bool enabled);
  void _dismissReleaseUpdate(std::string identity);

 Q_SIGNALS:
  // After every state update while the shell is mounted.
  void changed();

 private:
  // Writes the state; while mounted it is one update that the pages rebuild from.
  template <typename F>
  void _update(F&& mutate) {
    mutate(_state);
    if (!mounted()) return;
    Q_EMIT changed();
    _syncTrayState();
  }
  CallerContext _ownContext() const { return CallerContext(this); }
  void _run(QCoro::Task<void> task, std::string label) {
    _tasks.start(std::move(task), std::move(label));
  }

  QCoro::Task<void> _reportActivation(ClientActivationMilestone milestone,
                                      std::string accessToken = "");
  QCoro::Task<void> _restoreAdministratorState();
  QCoro::Task<void> _stopRuntimeForClientExit();
  void _configureTrayChannel();
  static QCoro::Task<bool> _switchStoredMode(QPointer<DesktopShell> self, ProxyMode mode,
                                             std::shared_ptr<PreferencesStore> preferences);
  void _cancelTimers();

  // Steps of areas that build on this skeleton.
  QCoro::Task<void> _bootstrapAuth();
  QCoro::Task<void> _loadNodes();
  QCoro::Task<void> _loadPlans();
  QCoro::Task<void> _loadHomepageAnnouncement();
  QCoro::Task<void> _synchronizeSubscription();
  QCoro::Task<void> _validateCurrentSession();
  QCoro::Task<void> _checkReleaseUpdateIfDue();
  QCoro::Task<void> _toggleConnection(CallerContext context);
  QCoro::Task<void> _refreshNodes();
  QCoro::Task<void> _refreshPlan();
  QCoro::Task<void> _refreshTrafficSnapshot();
  void _maybeScheduleAutoConnect();
  void _scheduleConnectionRecovery(bool immediately);
  void _cancelConnectionRecovery();
  void _rescheduleConnectionEventFlush();
  void _flushConnectionEvents();
  void _restartHealthMonitoring();

  DesktopShellConfig _config;
  DesktopShellState _state;
  TaskTracker _tasks;
  bool _initialised = false;
  std::optional<Shared<void>> _exitStop;
};

}  // namespace halvyn
