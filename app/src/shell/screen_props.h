#pragma once

// The plain values and callbacks that the shell hands each view of the window on every build.
// They hold no logic: `composeScreen` fills them from the shell's state, the views read them.
// A callback that returns a task completes when the shell's operation has finished and fails with
// its exception; one that returns nothing runs the whole action (toasts, logs) itself.

#include <QCoro/QCoroTask>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/async/clock.h"
#include "components/ticker_props.h"
#include "models/account_records.h"
#include "models/app_enums.h"
#include "models/application_routing_rule.h"
#include "models/auth_session.h"
#include "models/client_settings.h"
#include "models/device_session_info.h"
#include "models/invite_info.h"
#include "models/network_log_entry.h"
#include "models/node_id_set.h"
#include "models/node_info.h"
#include "models/node_list.h"
#include "models/plan_info.h"
#include "models/release_update_info.h"
#include "models/routing_rules.h"
#include "models/runtime_connection_info.h"
#include "models/subscription_access.h"
#include "models/subscription_link_info.h"
#include "models/traffic_point.h"
#include "models/traffic_snapshot.h"
#include "services/own_nodes/own_node_import.h"
#include "shell/desktop_shell_state.h"
#include "theme/theme_mode.h"

namespace halvyn {

class NetworkDiagnostics;
class IpTestService;

using Action = std::function<void()>;
template <typename... Args>
using Callback = std::function<void(Args...)>;
template <typename T, typename... Args>
using AsyncCallback = std::function<QCoro::Task<T>(Args...)>;

// One entry of the page navigation. Both texts are English translation keys.
struct MonoNavItem {
  MonoPageId pageId = MonoPageId::overview;
  std::string icon;  // the name of our icon asset
  std::string navLabel;
  std::string pageTitle;

  bool operator==(const MonoNavItem&) const = default;
};

// The navigation bar: brand, page buttons, theme and language menus, profile button.
struct MonoTopNavProps {
  std::vector<MonoNavItem> items;
  int selectedIndex = 0;
  std::string languageCode = "en";
  ThemeMode themeMode = ThemeMode::system;
  AuthState authState;
  Callback<int> onSelect;
  Action onProfile;
  Callback<std::string> onLanguage;
  Callback<ThemeMode> onTheme;
};

// The title bar of the page on screen.
struct MonoTopBarProps {
  MonoNavItem item;
  bool connected = false;
  std::string languageCode = "en";
  std::int64_t unreadCount = 0;
  Action onNotifications;
  Action onStatus;
  std::optional<TickerBarProps> ticker;
};

// The figures of a running connection that move at every tick: the shown duration, the rates
// and the chart's points.
struct OverviewFigures {
  std::string connectionDurationLabel;
  Millis connectionDuration{0};
  std::optional<TrafficSnapshot> trafficSnapshot;
  std::shared_ptr<const std::vector<TrafficPoint>> trafficPoints;
};

struct OverviewPageProps {
  std::string languageCode = "en";
  AuthState authState;
  bool connected = false;
  bool busy = false;
  std::string connectionDurationLabel;
  Millis connectionDuration{0};
  ProxyMode proxyMode = ProxyMode::rule;
  ProtocolScene protocolScene = ProtocolScene::automatic;
  bool sceneChangeLocked = false;
  bool nodesLoading = false;
  std::optional<NodeInfo> selectedNode;
  std::optional<std::string> selectedNodeId;
  std::optional<TrafficSnapshot> trafficSnapshot;
  // Shared so that a view can tell a new list from the one it already drew.
  std::shared_ptr<const std::vector<TrafficPoint>> trafficPoints;
  bool liveTrafficEnabled = true;
  std::optional<DeviceSessionsInfo> deviceSessions;
  NodeList nodes;
  std::vector<NodeInfo> frequentNodes;
  std::vector<NodeInfo> favoriteNodes;
  HomeNodeCardMode homeNodeCardMode = HomeNodeCardMode::recommended;
  std::vector<PlanInfo> plans;
  bool tunInUse = false;
  Action onToggleConnection;
  AsyncCallback<void, bool> onLiveTrafficChanged;
  AsyncCallback<bool, ProxyMode> onProxyModeSelected;
  AsyncCallback<bool, ProtocolScene> onProtocolSceneSelected;
  Callback<NodeInfo> onSelectNode;
  Action onRetestHomeNodes;
  Callback<HomeNodeCardMode> onHomeNodeCardModeChanged;
  Action onOpenCustomRules;
  Action onViewAllNodes;
  Callback<std::string> onLanguageChanged;
  NodeIdSet testingNodeIds;
  int testDone = 0;
  int testTotal = 0;
  int cooldownSeconds = 0;
  SubscriptionAccessState subscriptionAccess;
  bool guestAccessActive = false;
  Action onOpenPackages;
  std::string homepageAnnouncement;
  Action onDismissAnnouncement;
  bool queuedNoticeDismissed = false;
  Action onDismissQueuedNotice;
};

struct NodesPageProps {
  std::string language = "en";
  NodeList nodes;
  std::string selectedNodeId;  // empty for none
  Callback<NodeInfo> onSelectNode;
  AsyncCallback<void> onRetestAll;
  AsyncCallback<void> onRefresh;
  AsyncCallback<void, std::string> onRetestNode;
  Action onCancelTest;
  NodeIdSet testingNodeIds;
  int testDone = 0;
  int testTotal = 0;
  int testFailed = 0;  // nodes of the last run that failed or timed out
  Callback<std::string> onLanguageChanged;
  std::set<std::string> favoriteNodeIds;
  AsyncCallback<void, std::string> onToggleFavorite;
  bool refreshing = false;
  SubscriptionAccessState subscriptionAccess;
  Action onOpenPackages;
  Action onCreatePrivateNode;  // empty when the account may not create private nodes
  bool ownNodesAllowed = false;
  // None: the empty import (nothing imported, or the plan allows no own nodes).
  std::shared_ptr<const OwnNodeImportState> ownNodeImport;
  bool importingOwnNodes = false;
  // Connected (or connecting) through one of the own nodes: an import or refresh that replaces
  // them stops that connection first.
  bool connectedThroughOwnNode = false;
  AsyncCallback<int, OwnNodeImportRequest> onImportOwnNodes;
  Action onCancelOwnNodeImport;
  AsyncCallback<int> onRefreshOwnNodes;
  AsyncCallback<void> onClearOwnNodes;
  bool guestLatencySortOnly = false;
  bool signedIn = false;  // a guest or a signed-out user is asked to sign in for own nodes
};

// The banner of an unpaid order on the plans page.
struct PendingPlanPaymentBannerProps {
  std::shared_ptr<PlanPaymentSession> session;
  std::string languageCode = "en";
  Action onResume;
};

struct PackagePageProps {
  std::string languageCode = "en";
  AuthState auth;
  std::vector<PlanInfo> plans;
  bool loadingPlans = false;
  Callback<PlanInfo> onChoosePlan;
  bool refreshingPlan = false;
  Action onRefreshPlan;
  bool redeeming = false;
  Callback<std::string> onRedeem;
  Callback<std::string> onLanguageChanged;
  std::optional<PendingPlanPaymentBannerProps> pendingPaymentBanner;
  Action onOpenOrders;
  bool queuedNoticeDismissed = false;
  Action onDismissQueuedNotice;
  AsyncCallback<void, std::int64_t, std::string> onActivateQueuedPlan;
};

struct AccountPageProps {
  std::string languageCode = "en";
  AuthState auth;
  std::vector<SubscriptionLinkInfo> shareLinks;
  std::optional<InviteInfo> invite;
  std::optional<DeviceSessionsInfo> deviceSessions;
  AsyncCallback<void, std::string, std::string, std::string> onLogin;
  AsyncCallback<void, std::string, std::string, std::string, DeviceSessionInfo>
      onLoginRevokingDevice;
  AsyncCallback<RegistrationEmailStatus, std::string> onCheckRegistrationEmail;
  AsyncCallback<void, std::string> onSendLoginCode;
  AsyncCallback<void, std::string> onSendRegistrationCode;
  AsyncCallback<void, std::string, std::string, std::string, std::string> onRegister;
  Action onRegistrationStarted;
  Action onOpenPasswordReset;
  AsyncCallback<void, std::string, std::string> onChangePassword;
  Action onOpenWebsite;
  AsyncCallback<void> onLogout;
  AsyncCallback<void, std::string, std::string> onDeleteAccount;
  Action onOpenPrivacyPolicy;
  Action onOpenAccountDeletionInfo;
  Action onCopyInviteLink;
  Callback<std::string> onCopyInviteCode;
  Callback<DeviceSessionInfo> onRevokeDevice;
  AsyncCallback<void> onRefreshInvite;
  AsyncCallback<void> onRefreshDevices;
  AsyncCallback<void> onRefreshShareLinks;
  Action onCreateShareLink;
  Callback<std::string> onCopyShareLink;
  Callback<SubscriptionLinkInfo> onDeleteShareLink;
  Callback<SubscriptionLinkInfo> onToggleShareLink;
  Callback<SubscriptionLinkInfo> onEditShareLink;
  Callback<SubscriptionLinkInfo> onResetShareLink;
  Callback<SubscriptionLinkInfo> onShowShareLinkQr;
  Callback<std::string> onLanguageChanged;
};

struct LogsPageProps {
  std::string language = "en";
  bool rulesUsable = false;
  std::vector<RuntimeLogEntry> runtimeLogs;  // newest first
  std::vector<NetworkLogEntry> networkLogs;  // newest first
  AccountRoutingSnapshot routingSnapshot;
  Callback<std::string, RoutingAction> onUpsertRule;
  Callback<AccountDomainRule> onDeleteRule;
  Action onClear;
  Callback<std::string> onCopy;
  Callback<std::string> onLanguageChanged;
  ProxyMode mode = ProxyMode::rule;
  bool tunActive = false;
};

struct NetworkTestPageProps {
  std::string languageCode = "en";
  int mixedPort = ClientSettings::kDefaultMixedPort;
  ProxyMode mode = ProxyMode::rule;
  bool connected = false;
  Callback<std::string> onLanguageChanged;
  std::string healthProbeUrl;
  AsyncCallback<void, std::string> onSaveHealthProbeUrl;
  std::shared_ptr<NetworkDiagnostics> diagnostics;
  std::shared_ptr<IpTestService> ipTestService;
  SubscriptionAccessState subscriptionAccess;
  Action onOpenPackages;
  Action onAccessProblem;
  std::string apiBaseUrl;
};

struct SettingsPageProps {
  std::string languageCode = "en";
  ClientSettings settings;
  // None on success, else the error text.
  AsyncCallback<std::optional<std::string>, int> onSaveMixedPort;
  AsyncCallback<void, bool> onStartOnBootChanged;
  Callback<bool> onAutoConnectChanged;
  AsyncCallback<void, bool> onAutoCheckUpdateChanged;
  Callback<bool> onLanSharingChanged;
  AsyncCallback<void> onRotateLanSharingPassword;
  // The LAN password held in memory ("" until loaded); read when shown, never kept in props.
  std::function<std::string()> lanPassword;
  Callback<bool> onShowLogsChanged;
  Callback<bool> onTelemetryChanged;
  Callback<std::string> onLanguageChanged;
  AsyncCallback<std::optional<ReleaseUpdateInfo>> onCheckReleaseUpdate;
  std::optional<ReleaseUpdateInfo> releaseUpdate;
  bool releaseInstalling = false;
  std::shared_ptr<const ReleaseInstallProgress> releaseInstallProgress;
  std::optional<std::string> releaseInstallError;
  AsyncCallback<void, ReleaseUpdateInfo> onInstallRelease;  // none: no installer
  Action onOpenDownloadCenter;
  Action onViewReleaseNotes;  // the website's release notes
  AccountRoutingSnapshot routingSnapshot;
  std::string routingStatus;
  bool routingEditable = false;
  Callback<RoutingAction> onSetRoutingDefault;
  Callback<RoutingAction> onAddWebsiteRule;
  Callback<AccountDomainRule> onMoveWebsiteRule;
  Callback<AccountDomainRule> onDeleteWebsiteRule;
  std::vector<ApplicationRoutingRule> applicationRules;
  bool applicationRulesBusy = false;
  Callback<RoutingAction> onAddApplicationRule;
  Callback<ApplicationRoutingRule> onMoveApplicationRule;
  Callback<ApplicationRoutingRule> onDeleteApplicationRule;
};

// The only screen while a required update is pending.
struct RequiredReleaseUpdatePageProps {
  std::string languageCode = "en";
  ReleaseUpdateInfo release;
  bool checking = false;
  std::optional<std::string> checkError;
  bool installing = false;
  std::shared_ptr<const ReleaseInstallProgress> progress;
  std::optional<std::string> installError;
  Action onCheck;
  Action onInstall;
  Action onManualDownload;
  Action onCancel;
  Action onViewReleaseNotes;  // the website's release notes
};

// The strip under the top bar for a recommended update.
struct RecommendedReleaseUpdateBannerProps {
  std::string languageCode = "en";
  ReleaseUpdateInfo release;
  bool installing = false;
  std::shared_ptr<const ReleaseInstallProgress> progress;
  Action onInstall;
  Action onManualDownload;
  Action onDismiss;  // "Remind me later"
  Action onCancel;
  Action onViewReleaseNotes;  // the website's release notes
};

// The band shown while the app runs on a guest grant.
struct GuestStripProps {
  std::string languageCode = "en";
  Action onSignIn;
};

// The whole window for one state of the shell: either the required-update page alone, or the
// navigation, the title bar, the optional strips and the page on screen. Every page is composed
// on each build; only `pageOnScreen` is shown.
struct ShellScreen {
  // The name under which the first paint is reported to the update readiness.
  std::string contentName;
  std::optional<RequiredReleaseUpdatePageProps> requiredUpdate;

  MonoTopNavProps topNav;
  MonoTopBarProps topBar;
  std::optional<RecommendedReleaseUpdateBannerProps> updateBanner;
  std::optional<GuestStripProps> guestStrip;
  MonoPageId pageOnScreen = MonoPageId::overview;

  OverviewPageProps overview;
  NodesPageProps nodes;
  PackagePageProps package;
  AccountPageProps account;
  LogsPageProps logs;
  NetworkTestPageProps test;
  SettingsPageProps settings;
};

}  // namespace halvyn
