#pragma once

#include <QPointer>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/screen_props.h"

namespace halvyn {

// Where an operation was started from (see DesktopShell).
using ScreenContext = QPointer<const QObject>;

// The shell operations that the views reach through their callbacks. The shell fills it once
// (DesktopShell::_screenActions); tests fill it with recorders. An operation that is left empty
// is not offered yet: its callbacks do nothing and its tasks complete with the empty value.
struct ShellActions {
  // Navigation, title bar and strips.
  Callback<MonoPageId> showPage;
  Callback<ScreenContext> openNotifications;
  Action openPackages;

  // Overview.
  Callback<ScreenContext> toggleConnection;
  AsyncCallback<void, bool> setLiveTrafficEnabled;
  AsyncCallback<bool, ProxyMode> saveConnectionMode;
  AsyncCallback<bool, ProtocolScene> saveProtocolScene;
  Callback<ScreenContext, std::string> selectNode;
  Callback<ScreenContext> retestHomeNodeLatencies;
  Callback<HomeNodeCardMode> setHomeNodeCardMode;
  Action goNodesAndRetest;
  Action dismissHomepageAnnouncement;
  Action dismissQueuedNotice;

  // Nodes.
  AsyncCallback<void> retestNodeLatencies;
  AsyncCallback<void> refreshNodes;
  AsyncCallback<void, std::string> retestSingleNodeLatency;
  Action cancelNodeLatencyTest;
  AsyncCallback<void, std::string> toggleFavoriteNode;
  Callback<ScreenContext, std::string> openWebsite;  // the redirect path
  AsyncCallback<int, OwnNodeImportRequest> importOwnNodes;
  Action cancelOwnNodeImport;
  AsyncCallback<int> refreshOwnNodes;
  AsyncCallback<void> clearOwnNodes;

  // Plans.
  Callback<ScreenContext, PlanInfo> choosePlan;
  Action refreshPlan;
  Callback<ScreenContext, std::string> redeemPackageCode;
  Action resumePayment;
  AsyncCallback<void, std::int64_t, std::string> activateQueuedPlan;

  // Account.
  AsyncCallback<void, std::string, std::string, std::string> login;
  AsyncCallback<void, std::string, std::string, std::string, DeviceSessionInfo> loginRevokingDevice;
  AsyncCallback<RegistrationEmailStatus, std::string> checkRegistrationEmail;
  AsyncCallback<void, std::string> sendLoginCode;
  AsyncCallback<void, std::string> sendRegistrationCode;
  AsyncCallback<void, std::string, std::string, std::string, std::string> registerAccount;
  Action reportRegistrationStarted;
  Callback<ScreenContext> openPasswordReset;
  AsyncCallback<void, std::string, std::string> changePassword;
  AsyncCallback<void, bool> logout;  // whether the backend is told
  AsyncCallback<void, std::string, std::string> deleteAccount;
  Callback<ScreenContext> openPrivacyPolicy;
  Callback<ScreenContext> openAccountDeletionInfo;
  Callback<ScreenContext> copyInviteLink;
  Callback<ScreenContext, std::string> copyInviteCode;
  Callback<ScreenContext, DeviceSessionInfo> revokeDeviceSession;
  AsyncCallback<void> refreshInviteCard;
  AsyncCallback<void> refreshDeviceSessionsCard;
  AsyncCallback<void> refreshSharingCard;
  Callback<ScreenContext> createLink;
  Callback<ScreenContext, std::string> copyLink;
  Callback<ScreenContext, SubscriptionLinkInfo> deleteLink;
  Callback<ScreenContext, SubscriptionLinkInfo> toggleLink;
  Callback<ScreenContext, SubscriptionLinkInfo> editLink;
  Callback<ScreenContext, SubscriptionLinkInfo> resetLink;
  Callback<ScreenContext, SubscriptionLinkInfo> showLinkQr;

  // Logs and routing.
  Callback<std::string, RoutingAction> upsertRoutingRule;
  Callback<AccountDomainRule> deleteRoutingRule;
  Callback<ScreenContext> clearLogs;
  Callback<ScreenContext, std::string> copyLogs;
  Callback<RoutingAction> setRoutingDefault;
  Callback<ScreenContext, RoutingAction> addRoutingRule;
  Callback<AccountDomainRule> moveRoutingRule;
  Callback<ScreenContext, RoutingAction> addApplicationRoutingRule;
  Callback<ApplicationRoutingRule> moveApplicationRoutingRule;
  Callback<ApplicationRoutingRule> deleteApplicationRoutingRule;

  // Network test.
  AsyncCallback<void, std::string> saveHealthProbeUrl;
  Callback<ScreenContext> showSubscriptionAccessToast;

  // Settings.
  AsyncCallback<std::optional<std::string>, int> saveMixedPort;
  AsyncCallback<void, ScreenContext, bool> setStartOnBoot;
  Callback<bool> setAutoConnect;
  AsyncCallback<void, bool> setAutoCheckUpdate;
  Callback<bool> setLanSharing;
  AsyncCallback<void> rotateLanSharingPassword;
  Callback<bool> setShowLogs;
  Callback<bool> setTelemetryEnabled;

  // Release updates.
  AsyncCallback<std::optional<ReleaseUpdateInfo>> checkReleaseUpdate;
  AsyncCallback<void, ReleaseUpdateInfo> installRelease;
  Callback<ReleaseUpdateInfo> startReleaseInstall;
  Callback<ScreenContext> openDownloadCenter;
  Action cancelReleaseInstall;
  Callback<std::string> dismissReleaseUpdate;  // the release's identity
  Callback<ScreenContext> openReleaseNotes;
};

// One operation of ShellActions: its field name, whether it is bound, and whether the shell may
// leave it empty on purpose (the release install, offered only with an installer).
struct ShellActionEntry {
  std::string_view name;
  bool bound = false;
  bool optional = false;
};
// Every operation, in declaration order.
std::vector<ShellActionEntry> shellActionEntries(const ShellActions& actions);

// What the shell's build reads besides its state: what the app root hands it and the services
// some pages run themselves.
struct ScreenEnvironment {
  std::string languageCode = "en";
  ThemeMode themeMode = ThemeMode::system;
  Callback<std::string> onLanguageChanged;
  Callback<ThemeMode> onThemeModeChanged;
  std::string apiBaseUrl;
  std::int64_t nowMs = 0;
  // Handed to the operations that report on the page that started them.
  ScreenContext context;
  std::shared_ptr<NetworkDiagnostics> diagnostics;
  std::shared_ptr<IpTestService> ipTestService;
  // The LAN password held in memory, for the settings page.
  std::function<std::string()> lanPassword;
};

// The navigation entries in order; the logs entry only while the Logs page is shown.
std::vector<MonoNavItem> visibleMonoNavItems(bool showLogs);

// Hours (not wrapped at a day), minutes and seconds, each at least two digits: "100:05:03".
std::string formatConnectionDuration(Millis duration);

// The ticker's session scope of an access token: "guest", "user:<claim>:<value>" or
// "user:token:<hash>".
std::string tickerSessionScope(std::optional<std::string_view> accessToken);
// The overview's running figures, as the composed screen holds them.
OverviewFigures overviewFiguresOf(const DesktopShellState& state, std::string_view language);

// Derived values of the state that several pages read.
std::optional<NodeInfo> selectedNodeOf(const DesktopShellState& state);
std::vector<NodeInfo> favoriteNodesOf(const DesktopShellState& state);
std::vector<NodeInfo> frequentNodesOf(const DesktopShellState& state);
bool isGuestSession(const DesktopShellState& state);
// The account's access, or for a guest the access of its grant (never blocked).
SubscriptionAccessState subscriptionAccessOf(const DesktopShellState& state);
bool routingRulesUsable(const DesktopShellState& state);
bool tunInUse(const DesktopShellState& state);
std::string connectionDurationLabel(const DesktopShellState& state, std::string_view language);

// The window for the shell's state.
ShellScreen composeScreen(const DesktopShellState& state, const ScreenEnvironment& environment,
                          const ShellActions& actions);

}  // namespace halvyn
