#pragma once

#include <QObject>
#include <QtGlobal>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/async/task_tracker.h"
#include "shell/app_root_view.h"
#include "shell/desktop_shell.h"
#include "theme/theme_mode.h"

class QThreadPool;

namespace halvyn {

// How the root makes the services it owns. The entry point hands the real ones; each factory
// is called at most once, on the first build.
struct AppRootServices {
  std::function<std::shared_ptr<HALVYNApiClient>()> makeApi;
  // Starts the client's endpoint maintenance; called once right after makeApi.
  std::function<void(HALVYNApiClient&)> startEndpointMaintenance;
  std::function<std::shared_ptr<ShellRuntimeControl>()> makeRuntimeController;
  // The release installer (download, verification and hand-off); without one, releases are
  // offered for a manual download only.
  std::function<std::shared_ptr<ReleaseInstaller>()> makeReleaseInstaller;

  // Stateless services and process-wide objects, handed to the shell as they are.
  std::shared_ptr<ShellSystemSettings> systemSettings;
  std::shared_ptr<ApplicationRoutingRuleStore> applicationRoutingRuleStore;
  // The runner's application list and picker, made when the application picker first opens.
  std::function<std::shared_ptr<WindowsApplicationService>()> makeApplications;
  std::shared_ptr<PreferencesStore> preferences;
  std::shared_ptr<LanSharingCredentials> lanSharingCredentials;
  TimerService* timers = nullptr;
  QThreadPool* bulkWork = nullptr;  // see ShellConfig
  TrayChannel* tray = nullptr;
  ShellUi* ui = nullptr;
  std::function<std::shared_ptr<ClientActivationReporter>(HALVYNApiClient&)> makeActivationReporter;
  // The stored sign-in and the cached guest grant, handed to the shell.
  std::shared_ptr<PersistedAuthStorage> authStorage;
  std::shared_ptr<GuestAccessCache> guestCache;
  std::shared_ptr<const HALVYNLinks> links;
  // Network diagnostics: the test page's checks and the connection health check.
  std::shared_ptr<NetworkDiagnostics> networkDiagnostics;
  // The health check's address while none is saved; empty for the built-in one.
  std::string defaultHealthProbeUrl;
  // The network test page's exit-IP test.
  std::shared_ptr<IpTestService> ipTestService;
  // Connection steps: the usage outbox and the backend hosts the resolver may pick.
  std::shared_ptr<UsageOutboxStore> usageOutbox;
  std::function<std::vector<std::string>()> candidateApiHosts;

  // Node list and latency tests.
  std::shared_ptr<SecretStore> secrets;
  std::shared_ptr<SecretStore> nodeCache;  // none: the manifest cache lives in `secrets`
  std::shared_ptr<NodeLatencyProbe> latencyProbe;
  // Own-node subscriptions: a fresh client for each download (none: the system's trust).
  std::function<std::shared_ptr<HttpClient>()> makeSubscriptionClient;
};

struct VaqProxyAppConfig {
  bool smokeTest = false;
  std::shared_ptr<WindowsUpdateReadiness> updateReadiness;  // none in verification mode
  AppRootServices services;
};

// The root of the app (it keeps the name the product gives its root): it owns the UI language,
// the theme mode and the accent colour, makes the stateful services once, and holds the one
// desktop shell. The window frame draws from it and rebuilds when it reports a change.
class VaqProxyApp final : public AppRootView {
  Q_OBJECT

 public:
  static constexpr const char* kLanguageKey = "language_code";
  static constexpr const char* kThemeModeKey = "halvyn.theme_mode";
  static constexpr const char* kAccentColorKey = "halvyn.accent_color";

  explicit VaqProxyApp(VaqProxyAppConfig config, QObject* parent = nullptr);
  ~VaqProxyApp() override;

  // Start: the three restores, unless this is a verification start. Then the first build.
  void initState();
  // Makes what does not exist yet (the services and the shell) and hands the shell the current
  // language and theme mode. Later builds reuse every service.
  void build();
  // Tear-down: the shell first, then the backend client is closed.
  void dispose();

  const std::string& languageCode() const override { return _languageCode; }
  ThemeMode themeMode() const override { return _themeMode; }
  std::uint32_t accentColor() const override { return _accentColor; }
  bool smokeTest() const { return _config.smokeTest; }
  const std::shared_ptr<WindowsUpdateReadiness>& updateReadiness() const override {
    return _config.updateReadiness;
  }

  DesktopShell* shell() const override { return _shell.get(); }
  const std::shared_ptr<HALVYNApiClient>& api() const { return _api; }
  const std::shared_ptr<ShellRuntimeControl>& runtimeController() const {
    return _runtimeController;
  }
  const std::shared_ptr<ReleaseInstaller>& releaseInstaller() const { return _releaseInstaller; }
  TaskTracker tasks() const { return _tasks; }

  void _setLanguage(std::string code);
  void _setThemeMode(ThemeMode mode);

 private:
  QCoro::Task<void> _restoreLanguage();
  QCoro::Task<void> _restoreThemeMode();
  QCoro::Task<void> _restoreAccentColor();
  QCoro::Task<void> _store(std::string key, Json value);
  void _rebuild();

  VaqProxyAppConfig _config;
  std::string _languageCode = "en";
  ThemeMode _themeMode = ThemeMode::system;
  std::uint32_t _accentColor = 0xFF2563EB;
  std::shared_ptr<HALVYNApiClient> _api;
  std::shared_ptr<ShellRuntimeControl> _runtimeController;
  std::shared_ptr<ReleaseInstaller> _releaseInstaller;
  std::unique_ptr<DesktopShell> _shell;
  TaskTracker _tasks;
  bool _disposed = false;
};

// The accent colours a stored value may name; anything else gives the default.
std::uint32_t accentFromStored(std::optional<std::int64_t> stored, std::uint32_t current);

}  // namespace halvyn
