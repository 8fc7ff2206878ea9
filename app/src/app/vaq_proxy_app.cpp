/*
 * Holds the app's language, theme mode and accent colour, and makes the services and the one
 * desktop shell on demand. initState() starts the restores and then builds; a later change goes
 * through _rebuild(), which emits changed() and builds again. A repeated build keeps what exists
 * and only passes language and theme on to the shell. Preference reads and writes run as tracked
 * coroutines that first await open(). dispose() sets a flag that turns later builds into no-ops.
 */
#include "app/vaq_proxy_app.h"

#include <QPointer>
#include <array>

#include "l10n/translations.h"

namespace halvyn {

namespace {

// Equal to the initial value of _accentColor and itself a palette entry; keep the three in step.
constexpr std::uint32_t kDefaultAccent = 0xFF2563EB;
constexpr std::array<std::uint32_t, 6> kAccentPalette = {0xFF0EA5E9, 0xFF2563EB, 0xFF10B981,
                                                         0xFF7C3AED, 0xFFEF4444, 0xFFF59E0B};

}  // namespace

std::uint32_t accentFromStored(std::optional<std::int64_t> stored, std::uint32_t current) {
  // With nothing stored the caller's own colour comes back, which the accent restore sees as no
  // change and so skips the rebuild.
  if (!stored) return current;
  for (std::uint32_t accent : kAccentPalette) {
    // Compared as 64-bit values, so the stored number is never narrowed. 4279286145 matches
    // 0xFF10B981, while -15681151, which has the same low 32 bits, matches nothing and gives the
    // default.
    if (static_cast<std::int64_t>(accent) == *stored) return accent;
  }
  return kDefaultAccent;
}

VaqProxyApp::VaqProxyApp(VaqProxyAppConfig config, QObject* parent)
    : AppRootView(parent), _config(std::move(config)) {}

// dispose() returns at once when it has already run, so an explicit tear-down before destruction
// is fine.
VaqProxyApp::~VaqProxyApp() { dispose(); }

void VaqProxyApp::initState() {
  // A smoke test keeps the built-in appearance and starts no preference reads here.
  if (!_config.smokeTest) {
    _tasks.start(_restoreLanguage(), "language restore");
    _tasks.start(_restoreThemeMode(), "theme restore");
    _tasks.start(_restoreAccentColor(), "accent restore");
  }
  // A restore that finishes without suspending may have built already; this call then merely
  // updates the shell.
  build();
}

void VaqProxyApp::build() {
  if (_disposed) return;
  auto& services = _config.services;
  if (!_api && services.makeApi) {
    _api = services.makeApi();
    // Nested under the creation of the client, so later builds do not start maintenance again.
    if (_api && services.startEndpointMaintenance) services.startEndpointMaintenance(*_api);
  }
  if (!_runtimeController && services.makeRuntimeController) {
    _runtimeController = services.makeRuntimeController();
  }
  if (!_releaseInstaller && services.makeReleaseInstaller) {
    _releaseInstaller = services.makeReleaseInstaller();
  }
  // Past this point everything is wiring for the first build. The accent colour is not handed
  // over; it is read through accentColor().
  if (_shell) {
    _shell->didUpdateConfiguration(_languageCode, _themeMode);
    return;
  }
  DesktopShellConfig shell;
  shell.languageCode = _languageCode;
  shell.themeMode = _themeMode;
  // Both callbacks capture this without a guard, relying on the shell, which this object owns, not
  // to call them after the root is gone.
  shell.onLanguageChanged = [this](std::string code) { _setLanguage(std::move(code)); };
  shell.onThemeModeChanged = [this](ThemeMode mode) { _setThemeMode(mode); };
  shell.api = _api;
  shell.runtimeController = _runtimeController;
  shell.releaseInstaller = _releaseInstaller;
  shell.systemSettings = services.systemSettings;
  shell.applicationRoutingRuleStore = services.applicationRoutingRuleStore;
  shell.makeApplications = services.makeApplications;
  shell.smokeTest = _config.smokeTest;
  shell.updateReadiness = _config.updateReadiness;
  shell.preferences = services.preferences;
  shell.lanSharingCredentials = services.lanSharingCredentials;
  shell.timers = services.timers;
  shell.bulkWork = services.bulkWork;
  shell.tray = services.tray;
  shell.ui = services.ui;
  shell.authStorage = services.authStorage;
  shell.guestCache = services.guestCache;
  shell.links = services.links;
  shell.diagnostics = services.networkDiagnostics;
  shell.ipTestService = services.ipTestService;
  shell.defaultHealthProbeUrl = services.defaultHealthProbeUrl;
  shell.usageOutbox = services.usageOutbox;
  shell.candidateApiHosts = services.candidateApiHosts;
  // Binds the client into the factory so the shell can call it without arguments. The captured
  // shared pointer keeps the client alive as long as the factory; without a client the shell gets
  // an empty factory.
  if (services.makeActivationReporter && _api) {
    shell.makeActivationReporter = [make = services.makeActivationReporter, api = _api] {
      return make(*api);
    };
  }
  shell.secrets = services.secrets;
  shell.nodeCache = services.nodeCache;
  shell.latencyProbe = services.latencyProbe;
  shell.makeSubscriptionClient = services.makeSubscriptionClient;
  // Gives null when there is no controller or it does not implement the node interface; otherwise
  // both pointers share ownership of one object.
  shell.nodeRuntime = std::dynamic_pointer_cast<ShellNodeRuntime>(_runtimeController);
  _shell = std::make_unique<DesktopShell>(std::move(shell));
  // Runs after _shell is assigned, so a language or theme callback during the shell's start takes
  // the update branch above instead of making a second shell.
  _shell->initState();
}

void VaqProxyApp::dispose() {
  if (_disposed) return;
  // Set before the shell is torn down, so a rebuild triggered meanwhile stops at the test in
  // build().
  _disposed = true;
  // The shell was given the same client, so it is shut down while that client is still open.
  if (_shell) _shell->dispose();
  if (_api) _api->close();
}

void VaqProxyApp::_rebuild() {
  // Directly connected listeners run before build() and see the new values before the shell is
  // updated.
  Q_EMIT changed();
  build();
}

QCoro::Task<void> VaqProxyApp::_restoreLanguage() {
  QPointer<VaqProxyApp> self(this);
  auto preferences = _config.services.preferences;
  co_await preferences->open();
  const std::string code = normalizeAppLanguage(preferences->getString(kLanguageKey));
  // The pointer is tested first, because reading _disposed or _languageCode needs a living root.
  // An unchanged language needs no rebuild.
  if (!self || _disposed || code == _languageCode) co_return;
  _languageCode = code;
  _rebuild();
}

QCoro::Task<void> VaqProxyApp::_restoreThemeMode() {
  QPointer<VaqProxyApp> self(this);
  auto preferences = _config.services.preferences;
  co_await preferences->open();
  const ThemeMode mode = parseThemeMode(preferences->getString(kThemeModeKey));
  // There is no comparison with the current mode here, so this restore rebuilds even when the mode
  // stays the same.
  if (!self || _disposed) co_return;
  _themeMode = mode;
  _rebuild();
}

QCoro::Task<void> VaqProxyApp::_restoreAccentColor() {
  QPointer<VaqProxyApp> self(this);
  auto preferences = _config.services.preferences;
  co_await preferences->open();
  const std::uint32_t accent = accentFromStored(preferences->getInt(kAccentColorKey), _accentColor);
  if (!self || _disposed || accent == _accentColor) co_return;
  _accentColor = accent;
  _rebuild();
}

void VaqProxyApp::_setLanguage(std::string code) {
  // Normalised as in the restore, so equal languages compare equal and the stored code has the
  // same form.
  const std::string normalized = normalizeAppLanguage(code);
  if (normalized != _languageCode) {
    _languageCode = normalized;
    _rebuild();
  }
  // Stored also when unchanged, without waiting.
  _tasks.start(_store(kLanguageKey, normalized), "language store");
}

void VaqProxyApp::_setThemeMode(ThemeMode mode) {
  if (mode != _themeMode) {
    _themeMode = mode;
    _rebuild();
  }
  // Stored by name, the text form that the restore passes to parseThemeMode. An unchanged mode is
  // written too.
  _tasks.start(_store(kThemeModeKey, std::string(nameOf(mode))), "theme store");
}

// Key and value are held in the coroutine frame, and after the next line nothing of the root is
// used, so the write does not depend on the root while it waits.
QCoro::Task<void> VaqProxyApp::_store(std::string key, Json value) {
  auto preferences = _config.services.preferences;
  co_await preferences->open();
  co_await preferences->set(std::move(key), std::move(value));
}

}  // namespace halvyn
