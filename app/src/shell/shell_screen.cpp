// The shell's side of the window: the environment and the operations that the composed screen's
// callbacks reach, and the few operations of the screen itself.
#include "shell/desktop_shell.h"

namespace halvyn {

namespace {

constexpr const char* kHomeNodeCardModeKey = "halvyn.home_node_card_mode";
constexpr const char* kAutoCheckUpdateKey = "halvyn.auto_check_update";

// Gives callbacks a finished task when the shell is gone, so a waiting view goes on instead of
// hanging. The value is T's default: false for bool, an empty optional for an optional. A void
// task has no value to build and needs its own branch.
template <typename T>
QCoro::Task<T> shellGone() {
  if constexpr (std::is_void_v<T>) {
    co_return;
  } else {
    co_return T{};
  }
}

}  // namespace

// Takes a snapshot of the configuration for one composition of the screen. Services that may be
// absent get a neutral value, an empty address or time 0, so views need no test for them.
ScreenEnvironment DesktopShell::screenEnvironment(CallerContext context) const {
  ScreenEnvironment env;
  env.languageCode = _config.languageCode;
  env.themeMode = _config.themeMode;
  env.onLanguageChanged = _config.onLanguageChanged;
  env.onThemeModeChanged = _config.onThemeModeChanged;
  env.apiBaseUrl = _config.api ? _config.api->baseUrl() : "";
  env.nowMs = _config.timers ? _config.timers->nowMs() : 0;
  env.context = std::move(context);
  env.diagnostics = _config.diagnostics;
  env.ipTestService = _config.ipTestService;
  // The callback owns its own reference to the credentials and asks for the password at each call,
  // so a rotated one is seen and the shell need not be alive. Without credentials the callback
  // stays empty.
  if (std::shared_ptr<LanSharingCredentials> credentials = _config.lanSharingCredentials) {
    env.lanPassword = [credentials] { return credentials->current(); };
  }
  return env;
}

OverviewFigures DesktopShell::overviewFigures() const {
  return overviewFiguresOf(_state, _config.languageCode);
}

// Combines the present state, a fresh environment and a fresh set of callbacks. The context is
// moved into the environment, so the caller's copy is used up.
ShellScreen DesktopShell::screen(CallerContext context) {
  return composeScreen(_state, screenEnvironment(std::move(context)), screenActions());
}

// Ties the views' callbacks to the shell's operations. Some return the task, so the view can wait
// for the end and see a failure; others start it through _run under a label and return at once.
// Either way the weak pointer is tested at the moment of the call, not when the callback is made.
ShellActions DesktopShell::screenActions() {
  // The views may hold their callbacks a moment longer than the shell lives.
  QPointer<DesktopShell> self(this);
  ShellActions a;
  a.showPage = [self](MonoPageId page) {
    if (self) self->_showPage(page);
  };
  // Also asks whether the shell is mounted, which the general page callback above does not test
  // here.
  a.openPackages = [self] {
    if (self && self->mounted()) self->_showPage(MonoPageId::package);
  };
  // The context is taken by value and moved into the operation, because the task may still need it
  // after this callback has returned.
  a.toggleConnection = [self](CallerContext context) {
    if (self) self->_run(self->_toggleConnection(std::move(context)), "toggle connection");
  };
  // Both branches must have the same task type, which is why shellGone is given the operation's
  // result type explicitly.
  a.setLiveTrafficEnabled = [self](bool enabled) {
    return self ? self->_setLiveTrafficEnabled(enabled) : shellGone<void>();
  };
  a.saveConnectionMode = [self](ProxyMode mode) {
    return self ? self->_saveConnectionMode(mode) : shellGone<bool>();
  };
  // Enters the scene switch, which resolves to false for a refusal as well as for a failure. A
  // destroyed shell answers false too, so the view never takes it for a change made.
  a.saveProtocolScene = [self](ProtocolScene scene) {
    return self ? self->_saveProtocolScene(scene) : shellGone<bool>();
  };
  a.setHomeNodeCardMode = [self](HomeNodeCardMode mode) {
    if (self) self->_run(self->_setHomeNodeCardMode(mode), "home node card mode");
  };
  a.refreshNodes = [self] { return self ? self->_refreshNodes() : shellGone<void>(); };
  a.clearLogs = [self](CallerContext context) {
    if (self) self->_clearLogs(std::move(context));
  };
  a.copyLogs = [self](CallerContext context, std::string text) {
    if (self) self->_copyLogs(std::move(context), text);
  };
  a.saveHealthProbeUrl = [self](std::string url) {
    return self ? self->_saveHealthProbeUrl(std::move(url)) : shellGone<void>();
  };
  a.setStartOnBoot = [self](CallerContext context, bool enabled) {
    return self ? self->_setStartOnBoot(std::move(context), enabled) : shellGone<void>();
  };
  // The operation answers with an optional text. With the shell gone the optional is empty, the
  // same as an operation that had no text to give.
  a.saveMixedPort = [self](int port) {
    return self ? self->_saveMixedPort(port) : shellGone<std::optional<std::string>>();
  };
  a.setLanSharing = [self](bool enabled) {
    if (self) self->_run(self->_setLanSharing(enabled), "LAN sharing");
  };
  a.rotateLanSharingPassword = [self] {
    return self ? self->_rotateLanSharingPassword() : shellGone<void>();
  };
  a.setAutoConnect = [self](bool enabled) {
    if (self) self->_run(self->_setAutoConnect(enabled), "auto connect");
  };
  // Returns the task so that the view can wait for the stored setting; _setAutoCheckUpdate changes
  // the state after the write.
  a.setAutoCheckUpdate = [self](bool enabled) {
    return self ? self->_setAutoCheckUpdate(enabled) : shellGone<void>();
  };
  a.setShowLogs = [self](bool show) {
    if (self) self->_run(self->_setShowLogs(show), "show logs");
  };
  a.setTelemetryEnabled = [self](bool enabled) {
    if (self) self->_run(self->_setTelemetryEnabled(enabled), "telemetry");
  };
  a.dismissReleaseUpdate = [self](std::string identity) {
    if (self) self->_dismissReleaseUpdate(std::move(identity));
  };
  a.openReleaseNotes = [self](ScreenContext context) {
    if (self) self->_openReleaseNotes(std::move(context));
  };
  // With the shell gone the answer is an empty optional, so no release is reported.
  a.checkReleaseUpdate = [self] {
    return self ? self->_checkReleaseUpdate() : shellGone<std::optional<ReleaseUpdateInfo>>();
  };
  a.openDownloadCenter = [self](CallerContext context) {
    if (self) self->_openDownloadCenter(std::move(context));
  };
  a.cancelReleaseInstall = [self] {
    if (self) self->_cancelReleaseInstall();
  };
  // Without an installer no install is offered anywhere.
  if (_config.releaseInstaller) {
    // Assigned under the condition alone, so both install callbacks stay empty without an
    // installer and have to be tested before they are called.
    a.installRelease = [self](ReleaseUpdateInfo release) {
      return self ? self->_installRelease(std::move(release)) : shellGone<void>();
    };
    a.startReleaseInstall = [self](ReleaseUpdateInfo release) {
      if (self) self->_startReleaseInstall(std::move(release));
    };
  }
  // Account: sign-in and the account's actions. An empty e-mail code is no code.
  a.login = [self](std::string account, std::string password, std::string code) {
    return self ? self->_login(std::move(account), std::move(password),
                               code.empty() ? std::nullopt : std::optional(code))
                : shellGone<void>();
  };
  // Does the same with the code as the plain sign-in and also carries the device to be revoked,
  // whole and by value, so it does not depend on the list the view took it from.
  a.loginRevokingDevice = [self](std::string account, std::string password, std::string code,
                                 DeviceSessionInfo device) {
    return self ? self->_loginRevokingDevice(std::move(account), std::move(password),
                                             code.empty() ? std::nullopt : std::optional(code),
                                             std::move(device))
                : shellGone<void>();
  };
  // A gone shell yields a default-built status here, so its fields hold whatever that type starts
  // with.
  a.checkRegistrationEmail = [self](std::string email) {
    return self ? self->_checkRegistrationEmail(std::move(email))
                : shellGone<RegistrationEmailStatus>();
  };
  a.sendLoginCode = [self](std::string email) {
    return self ? self->_sendLoginCode(std::move(email)) : shellGone<void>();
  };
  a.sendRegistrationCode = [self](std::string email) {
    return self ? self->_sendRegistrationCode(std::move(email)) : shellGone<void>();
  };
  // (e-mail, password, code, invite code)
  a.registerAccount = [self](std::string email, std::string password, std::string code,
                             std::string invite) {
    return self ? self->_register(std::move(email), std::move(password), std::move(code),
                                  std::move(invite))
                : shellGone<void>();
  };
  a.changePassword = [self](std::string current, std::string next) {
    return self ? self->_changePassword(std::move(current), std::move(next)) : shellGone<void>();
  };
  a.logout = [self](bool notifyServer) {
    return self ? self->_logout(notifyServer) : shellGone<void>();
  };
  // The registration method is fixed to e-mail here, and nothing is returned for the view to wait
  // on.
  a.reportRegistrationStarted = [self] {
    if (self) {
      self->_reportGuestLifecycle(GuestLifecycleEvent::registrationStarted,
                                  {{"registration_method", "email"}});
    }
  };
  a.openAccountDeletionInfo = [self](ScreenContext context) {
    if (self) self->_openAccountDeletionInfo(std::move(context));
  };
  a.openPasswordReset = [self](ScreenContext context) {
    if (self) self->_run(self->_openPasswordReset(std::move(context)), "password reset");
  };
  a.deleteAccount = [self](std::string password, std::string confirmation) {
    return self ? self->_deleteAccount(std::move(password), std::move(confirmation))
                : shellGone<void>();
  };
  // Node selection and latency tests.
  a.selectNode = [self](ScreenContext context, std::string nodeId) {
    if (!self) return;
    NodeInfo node;
    node.id = nodeId;
    for (const auto& listed : self->_state._nodes) {
      if (listed.id == nodeId) {
        node = listed;
        break;
      }
    }
    self->_run(self->_selectNode(std::move(context), std::move(node)), "node selection");
  };
  a.retestHomeNodeLatencies = [self](ScreenContext context) {
    if (self) self->_run(self->_retestHomeNodeLatencies(std::move(context)), "latency test");
  };
  a.goNodesAndRetest = [self] {
    if (self) self->_goNodesAndRetest();
  };
  a.retestNodeLatencies = [self] {
    return self ? self->_retestNodeLatencies() : shellGone<void>();
  };
  a.retestSingleNodeLatency = [self](std::string nodeId) {
    return self ? self->_retestSingleNodeLatency(std::move(nodeId)) : shellGone<void>();
  };
  // Called directly and not through _run, because cancelling is an ordinary function with no task
  // to follow.
  a.cancelNodeLatencyTest = [self] {
    if (self) self->_cancelNodeLatencyTest();
  };
  a.toggleFavoriteNode = [self](std::string nodeId) {
    return self ? self->_toggleFavoriteNode(std::move(nodeId)) : shellGone<void>();
  };
  // Routing rules: each change reports its own failures.
  a.upsertRoutingRule = [self](std::string domain, RoutingAction action) {
    if (self) self->_run(self->_upsertRoutingRule(std::move(domain), action), "routing rule");
  };
  a.deleteRoutingRule = [self](AccountDomainRule rule) {
    if (self) self->_run(self->_deleteRoutingRule(std::move(rule)), "routing rule");
  };
  a.moveRoutingRule = [self](AccountDomainRule rule) {
    if (self) self->_run(self->_moveRoutingRule(std::move(rule)), "routing rule");
  };
  a.setRoutingDefault = [self](RoutingAction action) {
    if (self) self->_run(self->_setRoutingDefault(action), "routing default");
  };
  a.addRoutingRule = [self](ScreenContext context, RoutingAction action) {
    if (self) self->_run(self->_addRoutingRule(std::move(context), action), "routing rule");
  };
  a.addApplicationRoutingRule = [self](ScreenContext context, RoutingAction action) {
    if (self) {
      self->_run(self->_addApplicationRoutingRule(std::move(context), action), "application rule");
    }
  };
  a.moveApplicationRoutingRule = [self](ApplicationRoutingRule rule) {
    if (self) self->_run(self->_moveApplicationRoutingRule(std::move(rule)), "application rule");
  };
  a.deleteApplicationRoutingRule = [self](ApplicationRoutingRule rule) {
    if (self) self->_run(self->_deleteApplicationRoutingRule(std::move(rule)), "application rule");
  };
  // These helpers receive the same structure by reference and add to it, so they have to run
  // before it is returned. A callback they assign twice would replace the one set above.
  _accountActions(a);
  _ownNodeActions(a);
  _planActions(a);
  return a;
}

// Shows the new mode at once and stores it afterwards. A failed write leaves through the task and
// does not undo the mode on screen. After the first wait it uses just the local store pointer, so
// it needs no test for a destroyed shell.
QCoro::Task<void> DesktopShell::_setHomeNodeCardMode(HomeNodeCardMode mode) {
  // Choosing the mode already shown causes neither an update nor a write.
  if (mode == _state._homeNodeCardMode) co_return;
  _update([mode](DesktopShellState& s) { s._homeNodeCardMode = mode; });
  auto preferences = _config.preferences;
  co_await preferences->open();
  co_await preferences->set(kHomeNodeCardModeKey, std::string(nameOf(mode)));
}

// Goes the other way round from the card mode: the preference is written first and the state
// follows, so the switch never shows a value that was not stored.
QCoro::Task<void> DesktopShell::_setAutoCheckUpdate(bool enabled) {
  QPointer<DesktopShell> self(this);
  auto preferences = _config.preferences;
  try {
    co_await preferences->open();
    co_await preferences->set(kAutoCheckUpdateKey, enabled);
  } catch (const std::exception&) {
    // A failed write leaves the switch as it was.
    co_return;
  }
  // The setting is already stored at this point; a shell that has gone or been unmounted has no
  // state left to bring into line.
  if (!self || !mounted()) co_return;
  _update([enabled](DesktopShellState& s) { s._settings.autoCheckUpdate = enabled; });
}

// The lambda moves from the parameter through a reference, so it relies on _update running it
// before this function returns.
void DesktopShell::_dismissReleaseUpdate(std::string identity) {
  _update([&identity](DesktopShellState& s) { s._dismissedReleaseIdentity = std::move(identity); });
}

}  // namespace halvyn
