/*
 * Builds the whole screen as plain property structs from the shell's state, an environment and the
 * shell's actions. composeScreen first looks for a required update, which takes the place of all
 * else; otherwise it fills the pages, then the navigation, top bar, update banner and guest strip.
 * The page helpers copy values out of the state and wrap the operations so that calling an unbound
 * one is reported by name. The state is read and not changed, and the callbacks hold copies of the
 * actions and values they need rather than references to the arguments.
 */
#include "shell/compose_screen.h"

#include <QLoggingCategory>
#include <QString>
#include <algorithm>
#include <cstdio>
#include <map>
#include <type_traits>

#include "base/codec/base64.h"
#include "common/json_parse.h"
#include "l10n/translations.h"
#include "models/json.h"
#include "models/messages_info.h"
#include "services/own_nodes/own_node_merge.h"

namespace halvyn {

Q_LOGGING_CATEGORY(lcScreen, "halvyn.screen")

namespace {

// The empty answer of an operation that is not bound.
template <typename T>
QCoro::Task<T> emptyResult() {
  // A void operation has no value to give; for others T must be default constructible, so an
  // unbound bool operation answers false.
  if constexpr (std::is_void_v<T>) {
    co_return;
  } else {
    co_return T{};
  }
}

// Tolerates an empty action in silence, where bound below reports it. It is used for the
// environment's callbacks, such as the language change, which are not among the shell's actions.
Action safe(const Action& action) {
  return [action] {
    if (action) action();
  };
}

template <typename... A>
Callback<A...> safe(const Callback<A...>& action) {
  return [action](A... args) {
    if (action) action(std::move(args)...);
  };
}

// Every operation a view calls is bound by the shell (DesktopShell::screenActions); one that is
// not would leave a control that does nothing. A debug build stops at once, a release build says
// so in the log and the control does nothing.
void reportUnboundOperation(const char* name) {
  qCCritical(lcScreen, "The screen operation \"%s\" was called but the shell does not bind it",
             name);
  Q_ASSERT_X(false, "composeScreen", name);
}

// Reports as a side effect, so it belongs at the moment an operation is about to run. To find out
// whether an optional action exists, test the action itself, as composeScreen does with
// startReleaseInstall.
template <typename F>
bool isBound(const F& action, const char* name) {
  if (action) return true;
  reportUnboundOperation(name);
  return false;
}

// The check happens when the control is used, not when the screen is composed, so composing with
// missing actions reports nothing. The name is kept as a bare pointer and must outlive the
// callback; the callers pass string literals.
Action bound(const Action& action, const char* name) {
  return [action, name] {
    if (isBound(action, name)) action();
  };
}

template <typename... A>
Callback<A...> bound(const Callback<A...>& action, const char* name) {
  return [action, name](A... args) {
    if (isBound(action, name)) action(std::move(args)...);
  };
}

// The form for operations that return a task. A bound operation's own task is handed back
// unchanged, and an unbound one gives a task with an empty T, so the caller can await the result
// in both cases.
template <typename T, typename... A>
AsyncCallback<T, A...> bound(const AsyncCallback<T, A...>& action, const char* name) {
  return [action, name](A... args) -> QCoro::Task<T> {
    if (isBound(action, name)) return action(std::move(args)...);
    return emptyResult<T>();
  };
}

// Binds the page's context into an operation that reports on it.
template <typename... A>
Callback<A...> withContext(const Callback<ScreenContext, A...>& action, ScreenContext context,
                           const char* name) {
  // The context is fixed when the screen is composed; the view supplies the remaining arguments
  // alone and needs no knowledge of it. The operation's result, if it has one, is not passed on.
  return [action, context, name](A... args) {
    if (isBound(action, name)) action(context, std::move(args)...);
  };
}

Action withContext(const Callback<ScreenContext>& action, ScreenContext context, const char* name) {
  return [action, context, name] {
    if (isBound(action, name)) action(context);
  };
}

Action showing(const ShellActions& actions, MonoPageId page) {
  // Copies the one callback it needs instead of the whole ShellActions, and fixes the page, so the
  // control calls it without arguments.
  return [show = actions.showPage, page] {
    if (isBound(show, "showPage")) show(page);
  };
}

std::uint64_t stableHash(std::string_view text) {
  // FNV-1a: the same value for the same token in every run.
  std::uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

std::string trimmed(std::string_view text) {
  // Trims by Qt's idea of white space, which includes Unicode blanks. The text is read as UTF-8,
  // and bytes that are not valid come back as replacement characters.
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()))
      .trimmed()
      .toStdString();
}

// The claim's value in its text form, as the ticker keys its dismissals.
std::string claimText(const Json& value) {
  // A string is taken without the quotes that dump would add, so the text "42" and the number 42
  // give the same result. Arrays and objects fall through to their compact JSON.
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  if (value.is_number_integer()) return value.dump();
  if (value.is_number_float()) return value.dump();
  return value.dump();
}

int cooldownSeconds(const DesktopShellState& state, std::int64_t nowMs) {
  if (!state._latencyCooldownUntil) return 0;
  const std::int64_t left = state._latencyCooldownUntil->toMSecsSinceEpoch() - nowMs;
  if (left <= 0) return 0;
  // Rounds up, so the countdown does not reach 0 while time is left: 1 ms and 1000 ms both give 1,
  // and 1001 ms gives 2.
  return static_cast<int>((left + 999) / 1000);
}

const UserInfo* userOf(const DesktopShellState& state) {
  // Points into the state, so it must not be kept beyond it. Null means that no user is known,
  // which the callers have to check.
  return state._authState.user ? &*state._authState.user : nullptr;
}

bool canCreatePrivateNodes(const DesktopShellState& state) {
  const UserInfo* user = userOf(state);
  return user && user->allowCreatePrivateNodes && !user->subscription.isBlocked();
}

bool queuedNoticeDismissed(const DesktopShellState& state) {
  // Dismissals are stored by identity and looked up for the current user, so a notice with another
  // identity shows again.
  const std::string identity = QueuedSubscriptionNoticePreferences::identity(state._authState.user);
  return state._dismissedQueuedPlanNotices.count(identity) > 0;
}

OverviewPageProps overviewProps(const DesktopShellState& state, const ScreenEnvironment& env,
                                const ShellActions& actions) {
  OverviewPageProps p;
  p.languageCode = env.languageCode;
  p.authState = state._authState;
  p.connected = state._connected;
  p.busy = state._connecting;
  // Label, duration and traffic come from one call and so describe the same moment. The label,
  // snapshot and points are moved out below, so figures must not be read after that.
  OverviewFigures figures = overviewFiguresOf(state, env.languageCode);
  p.connectionDurationLabel = std::move(figures.connectionDurationLabel);
  p.connectionDuration = figures.connectionDuration;
  p.proxyMode = state._mode;
  p.protocolScene = state._protocolScene;
  p.sceneChangeLocked = state._connecting;
  p.nodesLoading = state._nodesLoading;
  p.selectedNode = selectedNodeOf(state);
  p.selectedNodeId = state._selectedNodeId;
  p.trafficSnapshot = std::move(figures.trafficSnapshot);
  p.trafficPoints = std::move(figures.trafficPoints);
  p.liveTrafficEnabled = state._liveTrafficEnabled;
  p.deviceSessions = state._deviceSessions;
  p.nodes = state._nodes;
  p.frequentNodes = frequentNodesOf(state);
  p.favoriteNodes = favoriteNodesOf(state);
  p.homeNodeCardMode = state._homeNodeCardMode;
  p.plans = state._plans;
  p.tunInUse = tunInUse(state);
  // The wrapper follows from the action's type: withContext where the first parameter is the
  // ScreenContext, bound where there is none. The string has to repeat the member's name, as it is
  // what the log shows to tell which binding is missing.
  p.onToggleConnection = withContext(actions.toggleConnection, env.context, "toggleConnection");
  p.onLiveTrafficChanged = bound(actions.setLiveTrafficEnabled, "setLiveTrafficEnabled");
  p.onProxyModeSelected = bound(actions.saveConnectionMode, "saveConnectionMode");
  p.onProtocolSceneSelected = bound(actions.saveProtocolScene, "saveProtocolScene");
  // The view hands over a whole node but the operation takes an id, so nothing else from the
  // view's copy, which may have aged, reaches the shell.
  p.onSelectNode = [select = actions.selectNode, context = env.context](NodeInfo node) {
    if (isBound(select, "selectNode")) select(context, node.id);
  };
  p.onRetestHomeNodes =
      withContext(actions.retestHomeNodeLatencies, env.context, "retestHomeNodeLatencies");
  p.onHomeNodeCardModeChanged = bound(actions.setHomeNodeCardMode, "setHomeNodeCardMode");
  // The overview has no rule editor of its own; the routing rules get their editing operations in
  // settingsProps, so this control just changes the page.
  p.onOpenCustomRules = showing(actions, MonoPageId::settings);
  p.onViewAllNodes = bound(actions.goNodesAndRetest, "goNodesAndRetest");
  p.onLanguageChanged = safe(env.onLanguageChanged);
  p.testingNodeIds = state._latencyTestingNodeIds;
  p.testDone = state._latencyTestDone;
  p.testTotal = state._latencyTestTotal;
  p.cooldownSeconds = cooldownSeconds(state, env.nowMs);
  p.subscriptionAccess = subscriptionAccessOf(state);
  p.guestAccessActive = isGuestSession(state);
  p.onOpenPackages = bound(actions.openPackages, "openPackages");
  p.homepageAnnouncement = state._homepageAnnouncement;
  p.onDismissAnnouncement =
      bound(actions.dismissHomepageAnnouncement, "dismissHomepageAnnouncement");
  p.queuedNoticeDismissed = queuedNoticeDismissed(state);
  p.onDismissQueuedNotice = bound(actions.dismissQueuedNotice, "dismissQueuedNotice");
  return p;
}

NodesPageProps nodesProps(const DesktopShellState& state, const ScreenEnvironment& env,
                          const ShellActions& actions) {
  NodesPageProps p;
  p.language = env.languageCode;
  p.nodes = state._nodes;
  // With no selection the id is empty. This differs from selectedNodeOf, which falls back to the
  // first node, so the two can disagree about whether a node is selected.
  p.selectedNodeId = state._selectedNodeId.value_or("");
  p.onSelectNode = [select = actions.selectNode, context = env.context](NodeInfo node) {
    if (isBound(select, "selectNode")) select(context, node.id);
  };
  p.onRetestAll = bound(actions.retestNodeLatencies, "retestNodeLatencies");
  p.onRefresh = bound(actions.refreshNodes, "refreshNodes");
  p.onRetestNode = bound(actions.retestSingleNodeLatency, "retestSingleNodeLatency");
  p.onCancelTest = bound(actions.cancelNodeLatencyTest, "cancelNodeLatencyTest");
  p.testingNodeIds = state._latencyTestingNodeIds;
  p.testDone = state._latencyTestDone;
  p.testTotal = state._latencyTestTotal;
  p.testFailed = state._latencyTestFailed;
  p.onLanguageChanged = safe(env.onLanguageChanged);
  p.favoriteNodeIds = {state._favoriteNodeIds.begin(), state._favoriteNodeIds.end()};
  p.onToggleFavorite = bound(actions.toggleFavoriteNode, "toggleFavoriteNode");
  p.refreshing = state._nodesLoading;
  p.subscriptionAccess = subscriptionAccessOf(state);
  p.onOpenPackages = bound(actions.openPackages, "openPackages");
  // Without the permission, or with a blocked subscription, the callback stays unset rather than
  // becoming one that refuses, so the page can tell the two cases apart.
  if (canCreatePrivateNodes(state)) {
    p.onCreatePrivateNode = [open = actions.openWebsite, context = env.context] {
      if (isBound(open, "openWebsite")) open(context, "/nodes?private=create");
    };
  }
  p.ownNodesAllowed = canUseOwnNodes(userOf(state));
  // The import state is passed on just to users who may have own nodes. For the others the field
  // keeps its default even if the state still holds an earlier import.
  if (p.ownNodesAllowed) p.ownNodeImport = state._ownNodeImportState;
  p.importingOwnNodes = state._ownNodeImportBusy;
  // While disconnected the field keeps its default. The answer goes by selectedNodeOf, so when the
  // stored id is not in the list the first node decides.
  if (state._connected) {
    const std::optional<NodeInfo> selected = selectedNodeOf(state);
    p.connectedThroughOwnNode = selected && selected->isImported;
  }
  p.onImportOwnNodes = bound(actions.importOwnNodes, "importOwnNodes");
  p.onCancelOwnNodeImport = bound(actions.cancelOwnNodeImport, "cancelOwnNodeImport");
  p.onRefreshOwnNodes = bound(actions.refreshOwnNodes, "refreshOwnNodes");
  p.onClearOwnNodes = bound(actions.clearOwnNodes, "clearOwnNodes");
  p.guestLatencySortOnly = isGuestSession(state);
  p.signedIn = state._authState.signedIn;
  return p;
}

PackagePageProps packageProps(const DesktopShellState& state, const ScreenEnvironment& env,
                              const ShellActions& actions) {
  PackagePageProps p;
  p.languageCode = env.languageCode;
  p.auth = state._authState;
  p.plans = state._plans;
  p.loadingPlans = state._plansLoading;
  p.onChoosePlan = withContext(actions.choosePlan, env.context, "choosePlan");
  p.refreshingPlan = state._planRefreshing;
  p.onRefreshPlan = bound(actions.refreshPlan, "refreshPlan");
  // A redemption counts as running if it began under the current auth generation. One started at
  // generation 4 no longer marks the page as busy once the state is at 5, even though its sequence
  // is still set.
  p.redeeming = state._activeRedeemSequence.has_value() &&
                state._activeRedeemAuthGeneration == state._authGeneration;
  p.onRedeem = withContext(actions.redeemPackageCode, env.context, "redeemPackageCode");
  p.onLanguageChanged = safe(env.onLanguageChanged);
  if (state._paymentSession) {
    p.pendingPaymentBanner = PendingPlanPaymentBannerProps{
        state._paymentSession, env.languageCode, bound(actions.resumePayment, "resumePayment")};
  }
  p.onOpenOrders = [open = actions.openWebsite, context = env.context] {
    if (isBound(open, "openWebsite")) open(context, "/shop/orders");
  };
  p.queuedNoticeDismissed = queuedNoticeDismissed(state);
  p.onDismissQueuedNotice = bound(actions.dismissQueuedNotice, "dismissQueuedNotice");
  p.onActivateQueuedPlan = bound(actions.activateQueuedPlan, "activateQueuedPlan");
  return p;
}

AccountPageProps accountProps(const DesktopShellState& state, const ScreenEnvironment& env,
                              const ShellActions& actions) {
  AccountPageProps p;
  const ScreenContext context = env.context;
  p.languageCode = env.languageCode;
  p.auth = state._authState;
  p.shareLinks = state._subscriptionLinks;
  p.invite = state._invite;
  p.deviceSessions = state._deviceSessions;
  p.onLogin = bound(actions.login, "login");
  p.onLoginRevokingDevice = bound(actions.loginRevokingDevice, "loginRevokingDevice");
  p.onCheckRegistrationEmail = bound(actions.checkRegistrationEmail, "checkRegistrationEmail");
  p.onSendLoginCode = bound(actions.sendLoginCode, "sendLoginCode");
  p.onSendRegistrationCode = bound(actions.sendRegistrationCode, "sendRegistrationCode");
  p.onRegister = bound(actions.registerAccount, "registerAccount");
  p.onRegistrationStarted = bound(actions.reportRegistrationStarted, "reportRegistrationStarted");
  p.onOpenPasswordReset = withContext(actions.openPasswordReset, context, "openPasswordReset");
  p.onChangePassword = bound(actions.changePassword, "changePassword");
  p.onOpenWebsite = [open = actions.openWebsite, context] {
    if (isBound(open, "openWebsite")) open(context, "/");
  };
  // The page's control takes no argument while the operation takes a flag, which is true for this
  // control. bound is applied first, so the result can be returned as it is even when logout is
  // missing.
  p.onLogout = [logout = bound(actions.logout, "logout")] { return logout(true); };
  p.onDeleteAccount = bound(actions.deleteAccount, "deleteAccount");
  p.onOpenPrivacyPolicy = withContext(actions.openPrivacyPolicy, context, "openPrivacyPolicy");
  p.onOpenAccountDeletionInfo =
      withContext(actions.openAccountDeletionInfo, context, "openAccountDeletionInfo");
  p.onCopyInviteLink = withContext(actions.copyInviteLink, context, "copyInviteLink");
  p.onCopyInviteCode = withContext(actions.copyInviteCode, context, "copyInviteCode");
  p.onRevokeDevice = withContext(actions.revokeDeviceSession, context, "revokeDeviceSession");
  p.onRefreshInvite = bound(actions.refreshInviteCard, "refreshInviteCard");
  p.onRefreshDevices = bound(actions.refreshDeviceSessionsCard, "refreshDeviceSessionsCard");
  p.onRefreshShareLinks = bound(actions.refreshSharingCard, "refreshSharingCard");
  p.onCreateShareLink = withContext(actions.createLink, context, "createLink");
  p.onCopyShareLink = withContext(actions.copyLink, context, "copyLink");
  p.onDeleteShareLink = withContext(actions.deleteLink, context, "deleteLink");
  p.onToggleShareLink = withContext(actions.toggleLink, context, "toggleLink");
  p.onEditShareLink = withContext(actions.editLink, context, "editLink");
  p.onResetShareLink = withContext(actions.resetLink, context, "resetLink");
  p.onShowShareLinkQr = withContext(actions.showLinkQr, context, "showLinkQr");
  p.onLanguageChanged = safe(env.onLanguageChanged);
  return p;
}

LogsPageProps logsProps(const DesktopShellState& state, const ScreenEnvironment& env,
                        const ShellActions& actions) {
  LogsPageProps p;
  p.language = env.languageCode;
  // This page can add and delete routing rules, so it needs the same condition that settingsProps
  // passes on as routingEditable. If the two differed, a rule could be edited on one page and not
  // on the other.
  p.rulesUsable = routingRulesUsable(state);
  p.runtimeLogs = state._runtimeLogs;
  p.networkLogs = state._networkLogs;
  p.routingSnapshot = state._routingSnapshot;
  p.onUpsertRule = bound(actions.upsertRoutingRule, "upsertRoutingRule");
  p.onDeleteRule = bound(actions.deleteRoutingRule, "deleteRoutingRule");
  p.onClear = withContext(actions.clearLogs, env.context, "clearLogs");
  p.onCopy = withContext(actions.copyLogs, env.context, "copyLogs");
  p.onLanguageChanged = safe(env.onLanguageChanged);
  p.mode = state._mode;
  p.tunActive = tunInUse(state);
  return p;
}

NetworkTestPageProps testProps(const DesktopShellState& state, const ScreenEnvironment& env,
                               const ShellActions& actions) {
  NetworkTestPageProps p;
  p.languageCode = env.languageCode;
  p.mixedPort = state._settings.mixedPort;
  p.mode = state._mode;
  p.connected = state._connected;
  p.onLanguageChanged = safe(env.onLanguageChanged);
  p.healthProbeUrl = state._settings.healthProbeUrl;
  p.onSaveHealthProbeUrl = bound(actions.saveHealthProbeUrl, "saveHealthProbeUrl");
  p.diagnostics = env.diagnostics;
  p.ipTestService = env.ipTestService;
  p.subscriptionAccess = subscriptionAccessOf(state);
  p.onOpenPackages = bound(actions.openPackages, "openPackages");
  p.onAccessProblem =
      withContext(actions.showSubscriptionAccessToast, env.context, "showSubscriptionAccessToast");
  p.apiBaseUrl = env.apiBaseUrl;
  return p;
}

SettingsPageProps settingsProps(const DesktopShellState& state, const ScreenEnvironment& env,
                                const ShellActions& actions) {
  SettingsPageProps p;
  p.languageCode = env.languageCode;
  p.settings = state._settings;
  p.onSaveMixedPort = bound(actions.saveMixedPort, "saveMixedPort");
  // withContext would drop the operation's result, so the context is put in by hand here and what
  // the operation returns goes back to the page.
  p.onStartOnBootChanged = [start = bound(actions.setStartOnBoot, "setStartOnBoot"),
                            context = env.context](bool enabled) {
    return start(context, enabled);
  };
  p.onAutoConnectChanged = bound(actions.setAutoConnect, "setAutoConnect");
  p.onAutoCheckUpdateChanged = bound(actions.setAutoCheckUpdate, "setAutoCheckUpdate");
  p.onLanSharingChanged = bound(actions.setLanSharing, "setLanSharing");
  p.onRotateLanSharingPassword =
      bound(actions.rotateLanSharingPassword, "rotateLanSharingPassword");
  p.lanPassword = env.lanPassword;
  p.onShowLogsChanged = bound(actions.setShowLogs, "setShowLogs");
  p.onTelemetryChanged = bound(actions.setTelemetryEnabled, "setTelemetryEnabled");
  p.onLanguageChanged = safe(env.onLanguageChanged);
  p.onCheckReleaseUpdate = bound(actions.checkReleaseUpdate, "checkReleaseUpdate");
  p.releaseUpdate = state._releaseUpdate;
  p.releaseInstalling = state._releaseInstallInFlight.has_value();
  p.releaseInstallProgress = state._releaseInstallProgress;
  p.releaseInstallError = state._releaseInstallError;
  // Left empty without an installer: the page then offers the manual download only.
  p.onInstallRelease = actions.installRelease;
  p.onOpenDownloadCenter =
      withContext(actions.openDownloadCenter, env.context, "openDownloadCenter");
  p.onViewReleaseNotes = withContext(actions.openReleaseNotes, env.context, "openReleaseNotes");
  p.routingSnapshot = state._routingSnapshot;
  p.routingStatus = state._routingSyncStatus;
  // This covers the default and the website rules, which depend on the sync status. The
  // application rules further down come with a busy flag of their own and are not tied to that
  // status.
  p.routingEditable = routingRulesUsable(state);
  p.onSetRoutingDefault = bound(actions.setRoutingDefault, "setRoutingDefault");
  p.onAddWebsiteRule = withContext(actions.addRoutingRule, env.context, "addRoutingRule");
  p.onMoveWebsiteRule = bound(actions.moveRoutingRule, "moveRoutingRule");
  p.onDeleteWebsiteRule = bound(actions.deleteRoutingRule, "deleteRoutingRule");
  p.applicationRules = state._applicationRoutingRules;
  p.applicationRulesBusy = state._applicationRoutingBusy;
  p.onAddApplicationRule =
      withContext(actions.addApplicationRoutingRule, env.context, "addApplicationRoutingRule");
  p.onMoveApplicationRule = bound(actions.moveApplicationRoutingRule, "moveApplicationRoutingRule");
  p.onDeleteApplicationRule =
      bound(actions.deleteApplicationRoutingRule, "deleteApplicationRoutingRule");
  return p;
}

Action checkIgnoringFailure(const ShellActions& actions) {
  // Fits the asynchronous check to a control that expects no answer. The task is neither awaited
  // nor kept: a QCoro task starts with the call and goes on after its Task object is gone.
  return [check = actions.checkReleaseUpdate] {
    if (!isBound(check, "checkReleaseUpdate")) return;
    // The page shows the check's own state; a failure only ends this attempt.
    auto task = check();
    static_cast<void>(task);
  };
}

}  // namespace

std::vector<MonoNavItem> visibleMonoNavItems(bool showLogs) {
  // The order here is the order on screen, and positions shift when the logs are hidden: test
  // moves from index 4 + 1 = 5 to 4 and settings from 6 to 5. An index is therefore valid just for
  // the list it was taken from.
  static const std::vector<MonoNavItem> kItems = {
      {MonoPageId::overview, "overview", "Overview", "Overview"},
      {MonoPageId::nodes, "nodes", "Nodes", "Nodes"},
      {MonoPageId::package, "package", "Package", "Packages"},
      {MonoPageId::account, "account", "Account", "Account"},
      {MonoPageId::logs, "logs", "Logs", "Logs"},
      {MonoPageId::test, "test", "Test", "Test"},
      {MonoPageId::settings, "settings", "Settings", "Settings"},
  };
  std::vector<MonoNavItem> items;
  for (const auto& item : kItems) {
    if (item.pageId == MonoPageId::logs && !showLogs) continue;
    items.push_back(item);
  }
  return items;
}

std::string formatConnectionDuration(Millis duration) {
  // Whole seconds, rounded down, with a negative duration shown as zero. A count of 3725000 gives
  // 3725 seconds and "01:02:05".
  const std::int64_t total = std::max<std::int64_t>(0, duration.count() / 1000);
  char text[48];
  // Two digits are a minimum and hours do not roll over into days, so 100 hours read "100:00:00".
  // Even the largest 64-bit count gives 13 digits of hours, which the buffer holds.
  std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld", static_cast<long long>(total / 3600),
                static_cast<long long>(total / 60 % 60), static_cast<long long>(total % 60));
  return text;
}

namespace {

std::string sessionScopeOf(const std::string& token) {
  // Finds the middle of exactly three parts separated by dots, the shape of a JWT. With "a.b" the
  // second dot is missing and with "a.b.c.d" there is a third; both go to the hash at the end, as
  // does a middle part that does not decode or is not a JSON object.
  const auto first = token.find('.');
  const auto second = first == std::string::npos ? first : token.find('.', first + 1);
  if (second != std::string::npos && token.find('.', second + 1) == std::string::npos) {
    std::string payload = token.substr(first + 1, second - first - 1);
    // Tokens may carry the padding that base64url leaves out.
    while (!payload.empty() && payload.back() == '=') payload.pop_back();
    if (const auto bytes = base64UrlDecode(payload)) {
      const Json claims = parseJson<Json>(*bytes).value_or(Json());
      if (claims.is_object()) {
        // The first claim with a non-blank value wins, so {"sid": "", "sub": "42"} gives
        // "user:sub:42". The claim's name is part of the result, which keeps equal values of
        // different claims apart. Reordering the list would change the scope of tokens that carry
        // several of them.
        for (const char* name : {"logout_sid", "sid", "sub", "email"}) {
          const auto it = claims.find(name);
          if (it == claims.end() || it->is_null()) continue;
          const std::string value = trimmed(claimText(*it));
          if (!value.empty()) return std::string("user:") + name + ":" + value;
        }
      }
    }
  }
  // Used when no claim could be read. The hash keeps the token's text out of the scope, but a
  // renewed token then gets a new scope, whereas claims can stay the same across tokens.
  return "user:token:" + std::to_string(stableHash(token));
}

}  // namespace

std::string tickerSessionScope(std::optional<std::string_view> accessToken) {
  // A missing token and one made of blanks both count as a guest. Trimming comes before hashing,
  // so the same token with stray blanks around it keeps its scope.
  const std::string token = trimmed(accessToken.value_or(""));
  if (token.empty()) return "guest";
  // The screen is composed at every tick of a connection, the token changes rarely: its claims
  // are read once per token (remembered by its hash, not the token itself).
  thread_local std::optional<std::pair<std::uint64_t, std::string>> last;
  // One result is remembered per thread, so no lock is needed. A different hash replaces it, and
  // going back to the earlier token reads its claims again.
  const std::uint64_t key = stableHash(token);
  if (!last || last->first != key) last.emplace(key, sessionScopeOf(token));
  return last->second;
}

std::optional<NodeInfo> selectedNodeOf(const DesktopShellState& state) {
  // An empty list is the one case without a result. An id that is missing from the list is treated
  // like no selection and gives the first node, while the selection stored in the state stays as
  // it is.
  if (state._nodes.empty()) return std::nullopt;
  if (state._selectedNodeId) {
    if (const NodeInfo* node = state._nodes.find(*state._selectedNodeId)) return *node;
  }
  return state._nodes.front();
}

std::vector<NodeInfo> favoriteNodesOf(const DesktopShellState& state) {
  std::vector<NodeInfo> result;
  if (state._nodes.empty() || state._favoriteNodeIds.empty()) return result;
  // The result follows the order of the favourite ids, not that of the node list. An id without a
  // node is left out here but stays in the state, so the favourite returns when its node does.
  for (const auto& id : state._favoriteNodeIds) {
    if (const NodeInfo* node = state._nodes.find(id)) result.push_back(*node);
  }
  return result;
}

std::vector<NodeInfo> frequentNodesOf(const DesktopShellState& state) {
  std::vector<NodeInfo> result;
  if (state._nodes.empty() || state._recentNodeUsages.empty()) return result;
  // The screen is composed at every tick of a connection: look the few used ids up in the
  // list's index instead of mapping every node. Of several nodes with one id the last available
  // one counts.
  const NodeList& nodes = state._nodes;
  const auto availableWithId = [&nodes](const std::string& id) -> const NodeInfo* {
    const NodeInfo* found = nullptr;
    const std::size_t first = nodes.indexOf(id);
    if (first == NodeList::npos) return found;
    // Runs to the end instead of stopping at a match, because a later available node replaces an
    // earlier one. With the id at 2 and 7 available and at 9 unavailable, the node at 7 is
    // returned.
    for (std::size_t at = first; at < nodes.size(); ++at) {
      if (nodes[at].available && nodes[at].id == id) found = &nodes[at];
    }
    return found;
  };
  // Sorts a copy, since the state is read-only here. The latest use comes first and the higher
  // count decides between equal times; entries equal in both keep their stored order, so the cards
  // do not swap places from one tick to the next.
  std::vector<RecentNodeUsage> usages = state._recentNodeUsages;
  std::stable_sort(usages.begin(), usages.end(), [](const auto& a, const auto& b) {
    if (a.lastUsedAt != b.lastUsedAt) return a.lastUsedAt > b.lastUsedAt;
    return a.useCount > b.useCount;
  });
  std::set<std::string> seen;
  for (const auto& usage : usages) {
    // After the sort, the first entry of an id is its most recent one, so repeats can be skipped.
    // An id is marked as seen even when no node is available for it, as a repeat would find none
    // either.
    if (usage.nodeId.empty() || !seen.insert(usage.nodeId).second) continue;
    if (const NodeInfo* node = availableWithId(usage.nodeId)) {
      result.push_back(*node);
      // The limit counts nodes found, not entries looked at. If the second most recent node is
      // unavailable, the sixth can still take the fifth place.
      if (result.size() == 5) break;
    }
  }
  return result;
}

SubscriptionAccessState subscriptionAccessOf(const DesktopShellState& state) {
  // Without a guest session the answer comes from the user, or is the empty state when there is
  // none. Past this block isGuestSession has held, which is what allows the authorization to be
  // dereferenced below.
  if (!isGuestSession(state)) {
    const UserInfo* user = userOf(state);
    return user ? user->subscriptionAlertState() : SubscriptionAccessState::empty();
  }
  const GuestAuthorization& grant = *state._guestAuthorization;
  SubscriptionAccessState access;
  // Set without looking at the figures, so a guest whose traffic is used up still has this kind;
  // the byte counts carry that information.
  access.kind = SubscriptionAccessKind::available;
  access.totalBytes = grant.trafficLimitBytes();
  access.trafficQuota = grant.trafficQuota();
  access.usedBytes = grant.trafficUsedBytes();
  // For an unlimited quota 0 does not mean used up, so readers must look at the quota's mode
  // first. With a limit of 500 and 620 used the result is 0, not -120.
  access.remainingBytes = access.trafficQuota.mode == TrafficMode::unlimited
                              ? 0
                              : std::max<std::int64_t>(0, access.totalBytes - access.usedBytes);
  access.endAt = grant.entitlementExpiresAt().toString(Qt::ISODateWithMs).toStdString();
  return access;
}

bool isGuestSession(const DesktopShellState& state) {
  // Being signed in takes precedence: an authorization still held after signing in does not make a
  // guest session. Callers rely on a true result to mean that the authorization is present.
  return state._guestAuthorization.has_value() && !state._authState.signedIn;
}

bool routingRulesUsable(const DesktopShellState& state) {
  // Each kind of session has its own valid status. "local" is not enough for a signed-in user,
  // "synced" is not enough for a guest, and without either session the rules are not usable.
  if (state._authState.signedIn) return state._routingSyncStatus == "synced";
  return isGuestSession(state) && state._routingSyncStatus == "local";
}

bool tunInUse(const DesktopShellState& state) {
  // Either one is enough: the setting counts in any proxy mode, and tunnel mode counts with the
  // setting switched off.
  return state._settings.tunEnabled || state._mode == ProxyMode::tunnel;
}

OverviewFigures overviewFiguresOf(const DesktopShellState& state, std::string_view language) {
  OverviewFigures figures;
  figures.connectionDurationLabel = connectionDurationLabel(state, language);
  figures.connectionDuration = state._connectedDurationNotifier;
  figures.trafficSnapshot = state._trafficSnapshot;
  // The points are copied once and then shared as const, so passing the figures on does not copy
  // them again, and points added to the state later do not change what a page is drawing.
  figures.trafficPoints = std::make_shared<const std::vector<TrafficPoint>>(state._trafficPoints);
  return figures;
}

std::string connectionDurationLabel(const DesktopShellState& state, std::string_view language) {
  // The stored duration is ignored while disconnected, so a value left from the last connection
  // does not show. Once connected, 65 seconds read "00:01:05".
  if (!state._connected) return t(language, "Not connected");
  return formatConnectionDuration(state._connectedDurationNotifier);
}

std::vector<ShellActionEntry> shellActionEntries(const ShellActions& a) {
  // Each entry holds the action's name, whether it is bound and whether it may be missing. The
  // last flag is true for installRelease and startReleaseInstall, which are passed on or left out
  // without a report when empty. The list is written by hand, so a new member of ShellActions
  // needs an entry here and the same name in its wrapper.
  return {
      {"showPage", bool(a.showPage), false},
      {"openNotifications", bool(a.openNotifications), false},
      {"openPackages", bool(a.openPackages), false},
      {"toggleConnection", bool(a.toggleConnection), false},
      {"setLiveTrafficEnabled", bool(a.setLiveTrafficEnabled), false},
      {"saveConnectionMode", bool(a.saveConnectionMode), false},
      {"saveProtocolScene", bool(a.saveProtocolScene), false},
      {"selectNode", bool(a.selectNode), false},
      {"retestHomeNodeLatencies", bool(a.retestHomeNodeLatencies), false},
      {"setHomeNodeCardMode", bool(a.setHomeNodeCardMode), false},
      {"goNodesAndRetest", bool(a.goNodesAndRetest), false},
      {"dismissHomepageAnnouncement", bool(a.dismissHomepageAnnouncement), false},
      {"dismissQueuedNotice", bool(a.dismissQueuedNotice), false},
      {"retestNodeLatencies", bool(a.retestNodeLatencies), false},
      {"refreshNodes", bool(a.refreshNodes), false},
      {"retestSingleNodeLatency", bool(a.retestSingleNodeLatency), false},
      {"cancelNodeLatencyTest", bool(a.cancelNodeLatencyTest), false},
      {"toggleFavoriteNode", bool(a.toggleFavoriteNode), false},
      {"openWebsite", bool(a.openWebsite), false},
      {"importOwnNodes", bool(a.importOwnNodes), false},
      {"cancelOwnNodeImport", bool(a.cancelOwnNodeImport), false},
      {"refreshOwnNodes", bool(a.refreshOwnNodes), false},
      {"clearOwnNodes", bool(a.clearOwnNodes), false},
      {"choosePlan", bool(a.choosePlan), false},
      {"refreshPlan", bool(a.refreshPlan), false},
      {"redeemPackageCode", bool(a.redeemPackageCode), false},
      {"resumePayment", bool(a.resumePayment), false},
      {"activateQueuedPlan", bool(a.activateQueuedPlan), false},
      {"login", bool(a.login), false},
      {"loginRevokingDevice", bool(a.loginRevokingDevice), false},
      {"checkRegistrationEmail", bool(a.checkRegistrationEmail), false},
      {"sendLoginCode", bool(a.sendLoginCode), false},
      {"sendRegistrationCode", bool(a.sendRegistrationCode), false},
      {"registerAccount", bool(a.registerAccount), false},
      {"reportRegistrationStarted", bool(a.reportRegistrationStarted), false},
      {"openPasswordReset", bool(a.openPasswordReset), false},
      {"changePassword", bool(a.changePassword), false},
      {"logout", bool(a.logout), false},
      {"deleteAccount", bool(a.deleteAccount), false},
      {"openPrivacyPolicy", bool(a.openPrivacyPolicy), false},
      {"openAccountDeletionInfo", bool(a.openAccountDeletionInfo), false},
      {"copyInviteLink", bool(a.copyInviteLink), false},
      {"copyInviteCode", bool(a.copyInviteCode), false},
      {"revokeDeviceSession", bool(a.revokeDeviceSession), false},
      {"refreshInviteCard", bool(a.refreshInviteCard), false},
      {"refreshDeviceSessionsCard", bool(a.refreshDeviceSessionsCard), false},
      {"refreshSharingCard", bool(a.refreshSharingCard), false},
      {"createLink", bool(a.createLink), false},
      {"copyLink", bool(a.copyLink), false},
      {"deleteLink", bool(a.deleteLink), false},
      {"toggleLink", bool(a.toggleLink), false},
      {"editLink", bool(a.editLink), false},
      {"resetLink", bool(a.resetLink), false},
      {"showLinkQr", bool(a.showLinkQr), false},
      {"upsertRoutingRule", bool(a.upsertRoutingRule), false},
      {"deleteRoutingRule", bool(a.deleteRoutingRule), false},
      {"clearLogs", bool(a.clearLogs), false},
      {"copyLogs", bool(a.copyLogs), false},
      {"setRoutingDefault", bool(a.setRoutingDefault), false},
      {"addRoutingRule", bool(a.addRoutingRule), false},
      {"moveRoutingRule", bool(a.moveRoutingRule), false},
      {"addApplicationRoutingRule", bool(a.addApplicationRoutingRule), false},
      {"moveApplicationRoutingRule", bool(a.moveApplicationRoutingRule), false},
      {"deleteApplicationRoutingRule", bool(a.deleteApplicationRoutingRule), false},
      {"saveHealthProbeUrl", bool(a.saveHealthProbeUrl), false},
      {"showSubscriptionAccessToast", bool(a.showSubscriptionAccessToast), false},
      {"saveMixedPort", bool(a.saveMixedPort), false},
      {"setStartOnBoot", bool(a.setStartOnBoot), false},
      {"setAutoConnect", bool(a.setAutoConnect), false},
      {"setAutoCheckUpdate", bool(a.setAutoCheckUpdate), false},
      {"setLanSharing", bool(a.setLanSharing), false},
      {"rotateLanSharingPassword", bool(a.rotateLanSharingPassword), false},
      {"setShowLogs", bool(a.setShowLogs), false},
      {"setTelemetryEnabled", bool(a.setTelemetryEnabled), false},
      {"checkReleaseUpdate", bool(a.checkReleaseUpdate), false},
      {"installRelease", bool(a.installRelease), true},
      {"startReleaseInstall", bool(a.startReleaseInstall), true},
      {"openDownloadCenter", bool(a.openDownloadCenter), false},
      {"cancelReleaseInstall", bool(a.cancelReleaseInstall), false},
      {"dismissReleaseUpdate", bool(a.dismissReleaseUpdate), false},
      {"openReleaseNotes", bool(a.openReleaseNotes), false},
  };
}

ShellScreen composeScreen(const DesktopShellState& state, const ScreenEnvironment& env,
                          const ShellActions& actions) {
  ShellScreen screen;
  const std::string& language = env.languageCode;

  // A required update takes the whole screen. The function returns before a page, the navigation
  // or the top bar is filled, so those parts keep their defaults and must not be drawn in this
  // case.
  if (state._releaseUpdate && state._releaseUpdate->isRequired()) {
    // This name and "desktop-shell" below are the two contents that receiptJson in
    // windows_update_readiness.h lists, so a change to either has to be made in both places.
    screen.contentName = "required-update";
    RequiredReleaseUpdatePageProps page;
    page.languageCode = language;
    page.release = *state._releaseUpdate;
    page.checking = state._releaseCheckInFlight.has_value();
    page.checkError = state._releaseCheckError;
    page.installing = state._releaseInstallInFlight.has_value();
    page.progress = state._releaseInstallProgress;
    page.installError = state._releaseInstallError;
    page.onCheck = checkIgnoringFailure(actions);
    // Without an installer the callback stays empty and the manual download remains. The release
    // is captured by value, so the install starts the one shown here even if the state has moved
    // on to another before the click.
    if (actions.startReleaseInstall) {
      page.onInstall = [install = actions.startReleaseInstall, release = *state._releaseUpdate] {
        install(release);
      };
    }
    page.onManualDownload =
        withContext(actions.openDownloadCenter, env.context, "openDownloadCenter");
    page.onCancel = bound(actions.cancelReleaseInstall, "cancelReleaseInstall");
    page.onViewReleaseNotes =
        withContext(actions.openReleaseNotes, env.context, "openReleaseNotes");
    screen.requiredUpdate = std::move(page);
    return screen;
  }

  screen.contentName = "desktop-shell";
  // All pages are filled on each call, not just the one on screen. As the screen is composed at
  // every tick of a connection, work added to these helpers is repeated that often and should stay
  // cheap.
  screen.overview = overviewProps(state, env, actions);
  screen.nodes = nodesProps(state, env, actions);
  screen.package = packageProps(state, env, actions);
  screen.account = accountProps(state, env, actions);
  screen.logs = logsProps(state, env, actions);
  screen.test = testProps(state, env, actions);
  screen.settings = settingsProps(state, env, actions);

  const std::vector<MonoNavItem> items = visibleMonoNavItems(state._settings.showLogs);
  // Stays 0 when the state's page is not among the items. With the logs page open and showLogs
  // turned off, the overview is shown although state._page still says logs.
  int selected = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (items[i].pageId == state._page) {
      selected = static_cast<int>(i);
      break;
    }
  }
  const MonoNavItem& current = items[static_cast<std::size_t>(selected)];
  // The page really shown, which can differ from state._page after the fallback above. The ticker
  // and the banner below go by this one, so that they match what the user sees.
  screen.pageOnScreen = current.pageId;

  MonoTopNavProps& nav = screen.topNav;
  nav.items = items;
  nav.selectedIndex = selected;
  nav.languageCode = language;
  nav.themeMode = env.themeMode;
  nav.authState = state._authState;
  // Holds its own copy of the items, so an index is resolved against the list it was shown with
  // even if the logs entry has since come or gone. An index outside the list, such as -1, is
  // ignored.
  nav.onSelect = [show = actions.showPage, items](int index) {
    if (!isBound(show, "showPage") || index < 0 || index >= static_cast<int>(items.size())) return;
    show(items[static_cast<std::size_t>(index)].pageId);
  };
  nav.onProfile = showing(actions, MonoPageId::account);
  nav.onLanguage = safe(env.onLanguageChanged);
  nav.onTheme = safe(env.onThemeModeChanged);

  MonoTopBarProps& bar = screen.topBar;
  bar.item = current;
  bar.connected = state._connected;
  bar.languageCode = language;
  bar.unreadCount = state._messages ? state._messages->unreadCount : 0;
  bar.onNotifications = withContext(actions.openNotifications, env.context, "openNotifications");
  bar.onStatus = showing(actions, MonoPageId::overview);
  if (screen.pageOnScreen == MonoPageId::overview) {
    const auto& token = state._authState.accessToken;
    // A token counts only together with signedIn, so one left over after signing out gives the
    // guest scope. The view passed below points into the state; tickerSessionScope returns a
    // string of its own, so nothing refers to the state afterwards.
    const bool signedIn = state._authState.signedIn && token;
    bar.ticker = TickerBarProps{
        env.apiBaseUrl, language,
        tickerSessionScope(signedIn ? std::optional<std::string_view>(*token) : std::nullopt)};
  }

  const auto& release = state._releaseUpdate;
  // The settings page is left out because settingsProps already gives it the same release. A
  // dismissal is compared by identity, so putting one release away does not hide a later one with
  // another identity.
  if (screen.pageOnScreen != MonoPageId::settings && state._settings.autoCheckUpdate && release &&
      release->isRecommended() && release->identity() != state._dismissedReleaseIdentity) {
    RecommendedReleaseUpdateBannerProps banner;
    banner.languageCode = language;
    banner.release = *release;
    banner.installing = state._releaseInstallInFlight.has_value();
    banner.progress = state._releaseInstallProgress;
    if (actions.startReleaseInstall) {
      banner.onInstall = [install = actions.startReleaseInstall, info = *release] {
        install(info);
      };
    }
    banner.onManualDownload =
        withContext(actions.openDownloadCenter, env.context, "openDownloadCenter");
    // The identity is fixed when the banner is composed, so the dismissal applies to the release
    // the user was looking at and not to one found in the meantime.
    banner.onDismiss = [dismiss = actions.dismissReleaseUpdate, identity = release->identity()] {
      if (isBound(dismiss, "dismissReleaseUpdate")) dismiss(identity);
    };
    banner.onCancel = bound(actions.cancelReleaseInstall, "cancelReleaseInstall");
    banner.onViewReleaseNotes =
        withContext(actions.openReleaseNotes, env.context, "openReleaseNotes");
    screen.updateBanner = std::move(banner);
  }

  if (isGuestSession(state)) {
    // Shown on whichever page is open, as it depends on the session alone; its control leads to
    // the account page, where login and registration are.
    screen.guestStrip = GuestStripProps{language, showing(actions, MonoPageId::account)};
  }
  return screen;
}

}  // namespace halvyn
