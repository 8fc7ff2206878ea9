#pragma once

#include <QObject>
#include <QPointer>
#include <QVariant>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/async/event_loop_turns.h"
#include "base/async/task_tracker.h"
#include "base/store/preferences_store.h"
#include "base/store/secret_store.h"
#include "l10n/translations.h"
#include "models/application_routing_rule.h"
#include "models/lan_sharing_credentials.h"
#include "services/api/halvyn_api.h"
#include "services/auth/persisted_auth_storage.h"
#include "services/guest/guest_cache.h"
#include "services/latency/node_latency_probe.h"
#include "services/latency/node_latency_tester.h"
#include "services/links/halvyn_links.h"
#include "services/own_nodes/own_node_import.h"
#include "services/own_nodes/own_node_store.h"
#include "services/update/release_install_types.h"
#include "services/update/windows_update_readiness.h"
#include "services/usage/usage_outbox.h"
#include "shell/compose_screen.h"
#include "shell/connection_log_rules.h"
#include "shell/desktop_shell_state.h"
#include "shell/shell_ports.h"
#include "theme/theme_mode.h"

class QThreadPool;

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
  // The runner's application list and executable picker, made when the picker first opens.
  std::function<std::shared_ptr<WindowsApplicationService>()> makeApplications;
  bool smokeTest = false;
  std::shared_ptr<WindowsUpdateReadiness> updateReadiness;
  // Downloads and hands over a found release; none: releases are only offered for a manual
  // download, and no install control is shown.
  std::shared_ptr<ReleaseInstaller> releaseInstaller;

  // Process-wide objects the root owns for the life of the app.
  std::shared_ptr<PreferencesStore> preferences;
  std::shared_ptr<LanSharingCredentials> lanSharingCredentials;
  TimerService* timers = nullptr;
  // Where the caches' large lists are encoded and decoded; without a pool, within the calls.
  QThreadPool* bulkWork = nullptr;
  // With a pool: how long a walk over a long list runs before the event loop gets a turn.
  Millis workSlice = EventLoopTurns::kSlice;
  TrayChannel* tray = nullptr;
  ShellUi* ui = nullptr;
  // Makes the install telemetry reporter on first use; without it nothing is reported.
  std::function<std::shared_ptr<ClientActivationReporter>()> makeActivationReporter;

  // Session: the stored sign-in and the cached guest grant. Without them nothing is restored
  // and nothing is kept.
  std::shared_ptr<PersistedAuthStorage> authStorage;
  std::shared_ptr<GuestAccessCache> guestCache;
  // The website's pages in the default browser.
  std::shared_ptr<const HALVYNLinks> links;

  // Network diagnostics: the test page's checks and the connection health check (without them
  // the runtime controller's own health probe runs).
  std::shared_ptr<NetworkDiagnostics> diagnostics;
  // The health check's address while none is saved; empty for the built-in one.
  std::string defaultHealthProbeUrl;
  // The network test page's exit-IP test (none: the page shows the test failing).
  std::shared_ptr<IpTestService> ipTestService;
  // Connection steps: the usage outbox of signed-in connections (none: usage is not metered),
  // and the backend hosts the endpoint resolver may pick (left out of the network log).
  std::shared_ptr<UsageOutboxStore> usageOutbox;
  std::function<std::vector<std::string>()> candidateApiHosts;

  // Node list and latency tests: the secret store of the manifest cache and the own nodes, the
  // direct latency probe used while nothing runs, and the running proxy's node operations.
  std::shared_ptr<SecretStore> secrets;
  // The encrypted store of the offline manifest and node-list cache, apart from the secrets (it
  // grows with the node list); none keeps it in `secrets`.
  std::shared_ptr<SecretStore> nodeCache;
  std::shared_ptr<NodeLatencyProbe> latencyProbe;
  std::shared_ptr<ShellNodeRuntime> nodeRuntime;
  // Own nodes: a fresh client for each subscription download (none: the system's trust, no
  // proxy).
  std::function<std::shared_ptr<HttpClient>()> makeSubscriptionClient;
};

// Settings a change hands the running core before the state holds them (a mode switch, a LAN
// sharing change): none keeps the state's value. A caller that took its own monitoring
// generation passes it on; none takes a new one.
struct RuntimeSettingsOverride {
  std::optional<ProxyMode> mode;
  std::optional<bool> lanSharing;
  std::optional<std::int64_t> monitoring;
};

// The states of the app's life the shell reacts to.
enum class AppLifecycleState { resumed, inactive, hidden, paused, detached };

// Where an operation was started from: the shell itself or a page. A page that went away while
// the operation waited leaves a null pointer behind, and the rest of the operation is dropped.
using CallerContext = QPointer<const QObject>;

// How a node-list load behaves (the refresh after a node failure keeps the list on failure).
struct NodeLoadOptions {
  bool preserveExistingOnError = false;
  bool scheduleAutoConnect = true;
  bool throwOnError = false;
};

// One latency test operation over a set of nodes.
struct NodeLatencyRetestOptions {
  std::optional<std::unordered_set<std::string>> nodeIds;  // none: every available node
  bool retryFailedCache = false;      // fresh cached failures count as untested
  std::function<bool()> canContinue;  // an extra ownership test of the caller
};

// The address a node's latency is measured at.
struct _NodeLatencyEndpoint {
  std::string host;
  std::int64_t port = 0;
};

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
  // The port and LAN sharing of a running proxy: none on success, else "Port save failed", or
  // kPortInUse (its "{port}" the port asked for) when another program holds the port.
  QCoro::Task<std::optional<std::string>> _saveMixedPort(int port);
  QCoro::Task<void> _restoreMixedPortAfterSaveFailure(int previous);
  // Failures are reported (toast and log), not passed on.
  QCoro::Task<void> _setLanSharing(bool enabled);
  // Fails with "LAN sharing could not be saved. Check available storage." when refused.
  static QCoro::Task<void> _persistLanSharing(std::shared_ptr<PreferencesStore> store,
                                              bool enabled);
  // A failure to load the current password reaches the caller; later ones are reported.
  QCoro::Task<void> _rotateLanSharingPassword();

  // Runtime log and toasts.
  void _addLog(const std::string& level, const std::string& message, bool detailedOnly = false);
  // A line made from the catalogue text `key`: kept in English and filled in the reader's
  // language where it is shown. `values` are shown as they are, `localizedValues` (English
  // texts: a scene's name, a failure's reason) are put into that language too.
  void _addLogText(const std::string& level, const std::string& key, TranslationArgs values,
                   TranslationArgs localizedValues = {}, bool detailedOnly = false);
  void _addLogEntry(RuntimeLogEntry entry);
  void _showToast(CallerContext context, const std::string& message, const std::string& tone,
                  const TranslationArgs& variables = {});
  void _showStateToast(const std::string& message, const std::string& type = "info");
  void _showRuntimeToast(CallerContext context, const std::string& title,
                         const std::exception_ptr& failure);
  void _showStateRuntimeToast(const std::string& title, const std::exception_ptr& failure);
  void _copyLogs(CallerContext context, const std::string& text);
  void _clearLogs(CallerContext context);

  // The review of a connection that ended normally: asked of a signed-in user after enough long
  // sessions (the prompt controller's rule); completes when the question is over.
  QCoro::Task<void> _maybeShowConnectionReview(ConnectionReviewSession session);
  ConnectionReviewPromptController& _loadConnectionReviewPromptController();
  // Sends a review with a fresh access token; fails when the backend did not take it.
  QCoro::Task<void> _submitConnectionFeedback(ClientFeedbackSubmission submission);

  // Switches the proxy mode; true when the mode is in force afterwards.
  QCoro::Task<bool> _saveConnectionMode(ProxyMode mode);
  // Switches the protocol scene; true when the scene is in force afterwards.
  QCoro::Task<bool> _saveProtocolScene(ProtocolScene scene);
  // The stop after a scene change whose rollback failed too: true when the runtime stop and the
  // system-proxy switch were both confirmed.
  QCoro::Task<bool> _forceDisconnectedAfterSceneRollbackFailure(std::exception_ptr rollback);
  std::string _protocolSceneLabel(ProtocolScene scene) const;
  // The watch over the automatic group: every traffic tick may start one look, 3 s apart.
  void _maybeObserveAutomaticProtocolSelection();
  QCoro::Task<void> _monitorAutomaticProtocolSelection();

  // Website routing rules (an account's on the backend, a guest's on the device), changed one
  // after another; and the device's per-application rules.
  QCoro::Task<void> _addRoutingRule(CallerContext context, RoutingAction action);
  // What a website dialog of `_addRoutingRule` checks before it closes (see there).
  QCoro::Task<std::optional<std::string>> _checkRoutingDomainInput(
      std::string text, std::string known, std::string language,
      std::optional<std::pair<std::int64_t, std::int64_t>> guest,
      std::optional<std::pair<std::string, std::int64_t>> account,
      std::shared_ptr<std::optional<RoutingDomainPreview>> previewed);
  QCoro::Task<void> _upsertRoutingRule(std::string domain, RoutingAction action);
  QCoro::Task<void> _deleteRoutingRule(AccountDomainRule rule);
  QCoro::Task<void> _moveRoutingRule(AccountDomainRule rule);
  QCoro::Task<void> _setRoutingDefault(RoutingAction action);
  QCoro::Task<void> _addApplicationRoutingRule(CallerContext context, RoutingAction action);
  QCoro::Task<void> _deleteApplicationRoutingRule(ApplicationRoutingRule rule);
  QCoro::Task<void> _moveApplicationRoutingRule(ApplicationRoutingRule rule);
  QCoro::Task<void> _replaceApplicationRoutingRules(std::vector<ApplicationRoutingRule> rules);
  bool _routingEditingEnabled() const;

  // Tray channel and window visibility.
  QCoro::Task<void> _handleTrayCall(std::string method, QVariant argument);
  QCoro::Task<void> _publishTrayState();
  void _syncTrayState();
  bool _trayCanConnect() const;
  void _setWindowVisible(bool visible);
  std::string _traySignature() const;

  void _showPage(MonoPageId page);

  // Screen composition: what the window shows and the operations behind its callbacks.
  ShellScreen screen(CallerContext context);
  ScreenEnvironment screenEnvironment(CallerContext context) const;
  ShellActions screenActions();
  // The account page's, the title bar's and the announcement's operations.
  void _accountActions(ShellActions& actions);
  void _ownNodeActions(ShellActions& actions);
  QCoro::Task<void> _setHomeNodeCardMode(HomeNodeCardMode mode);
  QCoro::Task<void> _setAutoCheckUpdate(bool enabled);
  void _dismissReleaseUpdate(std::string identity);

  // Release checks and the install. The check and the install are single flight: a second
  // caller shares the one in flight. A required release blocks connecting until it is installed.
  static constexpr Millis kReleaseCheckInterval{900'000};
  static constexpr Millis kUpdateExitDelay{3'000};
  // The manual check (settings page), also the worker of the automatic one; none when the shell
  // went away meanwhile.
  QCoro::Task<std::optional<ReleaseUpdateInfo>> _checkReleaseUpdate();
  QCoro::Task<void> _enforceRequiredReleaseUpdate(ReleaseUpdateInfo release);
  std::optional<UpdateConnectionResume> _currentUpdateConnection() const;
  // A user's own choice of mode, node or scene ends a resume after an update that is pending.
  QCoro::Task<void> _cancelPendingUpdateRecovery();
  QCoro::Task<void> _saveConnectionForUpdate();
  // Fails with the install's failure (a cancellation ends normally).
  QCoro::Task<void> _installRelease(ReleaseUpdateInfo release);
  // The install for buttons: its failure is reported by the install itself.
  void _startReleaseInstall(ReleaseUpdateInfo release);
  void _cancelReleaseInstall();
  // At start: an update that failed after the app had handed off and ended is told once (log,
  // the install error and its toast).
  QCoro::Task<void> _showEarlierUpdateFailures();
  // The website's download centre and release-notes page; a browser that does not start is
  // reported on the caller as "Unable to open HALVYN website: {error}".
  void _openDownloadCenter(CallerContext context);
  void _openReleaseNotes(CallerContext context);
  void _showWebsiteOpenFailure(CallerContext context, const std::exception_ptr& failure);

  // Session: sign-in state, authorised calls, guest access and the account's own actions.
  using MutationLease = ProtocolSceneMutationLease;
  using MutationLeaseProvider = std::function<std::optional<MutationLease>()>;

  // Runs an authorised backend call with the current access token. An expired token is renewed
  // once for every caller that meets it (one refresh in flight) and the call is tried once more.
  // `mutationLease` (or the provider's) is the gate lease of a caller that holds the gate, handed
  // to the refresh so that a stop it causes runs inside that caller. Fails with "authentication
  // session changed" when the session owner changed meanwhile and with "missing bearer token"
  // without a signed-in user.
  template <typename T>
  QCoro::Task<T> _withFreshAuth(std::function<QCoro::Task<T>(std::string)> operation,
                                std::optional<MutationLease> mutationLease = std::nullopt,
                                MutationLeaseProvider mutationLeaseProvider = {});
  bool _ownsAuthGeneration(std::int64_t generation) const;
  bool _ownsAuthSession(std::int64_t generation, const std::string& accessToken) const;
  static bool _isExpiredAuthError(const std::exception_ptr& failure);
  // True when the backend or the network was unreachable or failed on its side; false when the
  // backend answered about the account.
  static bool _isOfflineControlFailure(const std::exception_ptr& failure);
  // Fetches, stores and adopts the signed-in user; fails with "authentication session changed"
  // when the session changed while it waited.
  QCoro::Task<UserInfo> _refreshCurrentUser();
  // The renewed session of the refresh in flight, or of a new one.
  Shared<AuthSession> _refreshAuthSession(std::int64_t generation, std::string accessToken,
                                          std::optional<MutationLease> mutationLease = {});
  QCoro::Task<void> _retryPendingAuthCredentialSave();
  QCoro::Task<void> _clearRejectedPersistedAuth(std::int64_t generation);
  // The access state the pages and the connect road read.
  SubscriptionAccessState _subscriptionAccess() const;
  QCoro::Task<void> _handleSubscriptionAccessTransition(
      SubscriptionAccessState previous, SubscriptionAccessState next,
      std::optional<MutationLease> mutationLease = std::nullopt);

  // Sign-in, registration and the account's actions (the account page's callbacks). Failures
  // of the backend pass to the caller unchanged, as HALVYNApiError.
  QCoro::Task<void> _login(std::string account, std::string password,
                           std::optional<std::string> code = std::nullopt);
  QCoro::Task<void> _loginRevokingDevice(std::string account, std::string password,
                                         std::optional<std::string> code, DeviceSessionInfo device);
  QCoro::Task<void> _register(std::string email, std::string password, std::string code,
                              std::string invite);
  QCoro::Task<void> _sendLoginCode(std::string email);
  QCoro::Task<void> _sendRegistrationCode(std::string email);
  QCoro::Task<RegistrationEmailStatus> _checkRegistrationEmail(std::string email);
  QCoro::Task<void> _changePassword(std::string currentPassword, std::string newPassword);
  // Fails with AccountDeletionFailure.
  QCoro::Task<void> _deleteAccount(std::string password, std::string confirmation);
  QCoro::Task<void> _logout(bool notifyServer = true);
  QCoro::Task<void> _applyAuthSession(AuthSession session, std::int64_t signInGeneration,
                                      std::int64_t authGeneration);
  // The guard of account actions: true when signed in, else the account page and a warning.
  bool _requireLogin(CallerContext context, const std::string& message);
  // The stop when the session owner goes away. A proxy-off that the runner refuses leaves
  // `_sessionEndCleanupIncomplete` set, and the clean-up is tried again later.
  QCoro::Task<void> _stopRuntimeAfterSignOut(std::function<bool()> canContinue = {});
  QCoro::Task<void> _retrySessionEndCleanup();
  void _openAccountDeletionInfo(CallerContext context);
  // Password reset: the dialog over the window; completes when it closes.
  QCoro::Task<void> _openPasswordReset(CallerContext context);
  // The website signed in through a one-time hand-off, and the privacy policy.
  QCoro::Task<void> _openWebsite(CallerContext context, std::string redirectTo = "/");
  void _openPrivacyPolicy(CallerContext context);

  // Account data: loads never fail towards the caller unless asked to; the card refreshes
  // report their own failures.
  QCoro::Task<void> _loadAccountData(std::optional<std::string> accessToken,
                                     bool throwOnError = false);
  QCoro::Task<void> _loadPlans(bool throwOnError = false);
  QCoro::Task<void> _loadHomepageAnnouncement();
  QCoro::Task<void> _dismissHomepageAnnouncement();
  QCoro::Task<void> _refreshSharingCard();
  QCoro::Task<void> _refreshDeviceSessionsCard();
  QCoro::Task<void> _refreshInviteCard();
  // Notifications: the list, the dialog (completes when it closes) and mark-all-read.
  QCoro::Task<void> _loadMessages(std::string accessToken);
  QCoro::Task<void> _openNotifications(CallerContext context);
  QCoro::Task<bool> _markMessagesRead(CallerContext context);
  // Share links: each action reports its own outcome and never fails towards the page.
  QCoro::Task<void> _loadSubscriptionLinks(std::optional<std::string> accessToken);
  QCoro::Task<void> _showLinkQr(CallerContext context, SubscriptionLinkInfo link);
  void _copyLink(CallerContext context, std::string url);
  QCoro::Task<void> _createLink(CallerContext context);
  QCoro::Task<void> _editLink(CallerContext context, SubscriptionLinkInfo link);
  QCoro::Task<std::optional<SubscriptionLinkUpdateInput>> _promptShareLinkInput(
      CallerContext context, std::optional<SubscriptionLinkInfo> link);
  QCoro::Task<void> _toggleLink(CallerContext context, SubscriptionLinkInfo link);
  QCoro::Task<void> _resetLink(CallerContext context, SubscriptionLinkInfo link);
  QCoro::Task<void> _deleteLink(CallerContext context, SubscriptionLinkInfo link);
  // Devices and invitations.
  QCoro::Task<void> _revokeDeviceSession(CallerContext context, DeviceSessionInfo device);
  QCoro::Task<void> _copyInviteCode(CallerContext context, std::string code);
  void _copyInviteLink(CallerContext context);

  // Subscription synchronisation: single flight per auth generation, never fails.
  QCoro::Task<void> _synchronizeSubscription();
  // Plans: purchase, payment, refresh, queued plans and redeem codes. None of them fails towards
  // the page except _resumePayment, through which a payment failure the session did not handle
  // passes unchanged.
  QCoro::Task<std::shared_ptr<PlanPaymentSession>> _ensurePaymentSession();
  void _closePaymentSession();
  QCoro::Task<void> _choosePlan(CallerContext context, PlanInfo plan);
  QCoro::Task<void> _resumePayment(std::optional<PlanInfo> plan = std::nullopt,
                                   std::optional<PlanCheckoutQuote> quote = std::nullopt);
  QCoro::Task<void> _refreshPlan();
  QCoro::Task<void> _activateQueuedPlan(std::int64_t queueId, std::string planName);
  QCoro::Task<void> _dismissQueuedNotice();
  bool _queuedNoticeDismissed() const;
  QCoro::Task<void> _redeemPackageCode(CallerContext context, std::string code);
  void _planActions(ShellActions& actions);

  // Guest access.
  void _applyGuestAuthorization(GuestAuthorization grant, std::int64_t generation);
  QCoro::Task<void> _refreshGuestAuthorization(std::int64_t generation);
  void _reportGuestLifecycle(GuestLifecycleEvent event, GuestEventMetadata metadata = {});

  // Connection: connect and disconnect, the stop paths, health checks and reconnection, traffic.
  static constexpr Millis kHealthCheckInterval{60'000};
  static constexpr Millis kHealthCheckRetryDelay{10'000};
  static constexpr Millis kTrafficTick{1'000};
  static constexpr Millis kTrafficWindow{300'000};
  static constexpr Millis kAccountLiveTrafficInterval{5'000};
  static constexpr Millis kFinalUsageCollectionLimit{3'000};
  static constexpr const char* kSubscriptionBlockStopReason =
      "Proxy stopped because subscription access is blocked";
  // Connects when not connected, disconnects when connected (the power button and the tray).
  QCoro::Task<void> _toggleConnection(CallerContext context, bool automaticRecovery = false);
  // The stop with a reason (blocked access, own-node changes, updates): true when the runtime
  // stop and the system-proxy switch were both confirmed.
  QCoro::Task<bool> _stopRuntimeForSubscriptionBlock(
      std::string reason = kSubscriptionBlockStopReason, bool mutationGateAlreadyHeld = false,
      std::optional<ProtocolSceneMutationLease> reentrantLease = std::nullopt);
  // Stops the runtime, keeping the counted usage; fails when the runtime was not released.
  QCoro::Task<void> _stopRuntimePreservingUsage();
  // Tears a lost connection down and arms the reconnection.
  QCoro::Task<void> _disconnectAfterConnectionLoss(std::exception_ptr error);
  // The system proxy on (at `port`, default the settings' port) or off; false when refused.
  QCoro::Task<bool> _applySystemProxy(bool enabled, std::optional<int> port = std::nullopt);
  // Health checks of a running connection.
  void _startConnectionHealthMonitoring();
  void _stopConnectionHealthMonitoring();
  void _invalidateConnectionHealthCheck();
  void _scheduleConnectionHealthCheck(Millis delay);
  QCoro::Task<void> _verifyConnectionHealth();
  // Traffic polling and the live traffic chart.
  void _startTrafficPolling();
  void _stopTrafficPolling();
  void _resetTrafficStats();
  static std::optional<TrafficSnapshot> _combineTrafficSnapshots(
      const std::optional<TrafficSnapshot>& local, const std::optional<TrafficSnapshot>& account);

  // Automatic connection after start-up: arms the 3 s timer when everything it needs is known;
  // connects, or resumes the connection saved before an update.
  void _maybeScheduleAutoConnect();
  QCoro::Task<void> _connectAfterStartup();
  // Delivers the signed-in user's stored usage batches (after a sign-in or a restore).
  QCoro::Task<void> _retryPersistedUsageReports();

  // Node list, selection and latency tests.
  QCoro::Task<void> _loadNodes(NodeLoadOptions options = {});
  QCoro::Task<std::optional<ClientManifestCacheEntry>> _loadUsableManifestCache();
  // The manifest of the account (with its own nodes), or of the guest grant. A fetched manifest
  // is saved in the node cache while the caller goes on, or before the call ends with
  // `awaitCacheWrite` (bulk work that would otherwise run beside the caller's own).
  QCoro::Task<SharedClientManifest> _fetchManifestWithOwnNodes(
      std::optional<ProtocolSceneMutationLease> mutationLease = std::nullopt,
      bool awaitCacheWrite = false);
  std::string _manifestCacheUserId() const;
  // The own-node state in force (an empty one when nothing is imported).
  QCoro::Task<OwnNodeImportState> _loadOwnNodeStateForCurrentUser();
  // Own nodes for the nodes page: import (the node count), refresh from the stored subscription
  // (0 when there is none), removal and the cancellation of the one operation in flight. Each
  // fails with OwnNodeImportException (the cancelled kind when superseded or cancelled).
  QCoro::Task<int> _importOwnNodes(OwnNodeImportRequest request);
  QCoro::Task<int> _refreshOwnNodes();
  QCoro::Task<void> _clearOwnNodes();
  void _cancelOwnNodeImport();
  // The visible list's own entries become those of `ownNodes` (none without the entitlement).
  void _replaceVisibleOwnNodes(const OwnNodeImportState& ownNodes);
  bool _canUseOwnNodes() const;
  // A user record that lost the own-node entitlement: the own nodes leave the list, and a
  // proxy through one of them (or a connection attempt) stops inside the caller's gate lease.
  QCoro::Task<void> _handleOwnNodeEntitlementTransition(
      std::optional<UserInfo> previous, UserInfo next,
      std::optional<ProtocolSceneMutationLease> mutationLease);

  QCoro::Task<void> _selectNode(CallerContext context, NodeInfo node);
  QCoro::Task<void> _switchRuntimeNode(NodeInfo node, SharedClientManifest manifest,
                                       ProtocolScene scene);
  QCoro::Task<void> _restoreSelectedNodeAfterSwitchFailure(
      std::optional<NodeInfo> previous, SharedClientManifest previousRuntimeManifest);

  QCoro::Task<void> _retestNodeLatencySet(NodeLatencyRetestOptions options = {});
  QCoro::Task<void> _retestSingleNodeLatency(std::string nodeId);
  QCoro::Task<void> _retestNodeLatencies();
  QCoro::Task<void> _retestHomeNodeLatencies(CallerContext context);
  void _goNodesAndRetest();
  void _cancelNodeLatencyTest();
  // How long latency results wait to go on the list together (grows with the list).
  Millis _nodeLatencyResultWindow() const;
  bool _nodeLatencyTesting() const;
  int _nodeLatencyCooldownSeconds() const;
  std::string _latencyCacheScope() const;
  QCoro::Task<std::optional<std::int64_t>> _measureDirectNodeLatency(_NodeLatencyEndpoint endpoint,
                                                                     Millis timeout);
  static std::optional<_NodeLatencyEndpoint> _endpointFromNode(const NodeInfo& node);
  bool _nodeEndpointUnchanged(const NodeInfo& node,
                              const std::optional<NodeInfo>& current = std::nullopt) const;

  // Favourite nodes and node failures: the star of a node; the marks the node check before
  // connecting leaves on the list and in the latency cache; the list refresh after a node failure.
  QCoro::Task<void> _toggleFavoriteNode(std::string nodeId);
  static bool _manifestNodeHasRequiredRuntimeFields(const ManifestNode& node);
  void _markNodeFailed(const NodeInfo& node);
  void _markNodeLatencySuccess(const NodeInfo& node, std::int64_t latencyMs);
  // The node check before connecting, with the mark it leaves on the node.
  QCoro::Task<NodeInfo> _checkNodeBeforeConnection(NodeInfo node, SharedClientManifest manifest);
  void _maybeRefreshNodesAfterNodeFailure(std::exception_ptr failure);

  void _maybeScheduleInitialNodeLatencyRefresh();
  void _cancelPendingInitialNodeLatencyRefresh();
  void _maybeStartGuestNodeLatencyRefresh(std::int64_t authGeneration);

 Q_SIGNALS:
  // After every state update while the shell is mounted.
  void changed();
  // After a state update that moved only the running figures of the connection (see
  // overviewFigures): a view may show them without composing the whole screen.
  void figuresChanged();

 public:
  OverviewFigures overviewFigures() const;

 private:
  // Writes the state; while mounted it is one update that the pages rebuild from.
  template <typename F>
  void _update(F&& mutate) {
    mutate(_state);
    if (!mounted()) return;
    Q_EMIT changed();
    _syncTrayState();
  }
  // A state update of the running figures alone (the shown duration, the rates, the chart).
  template <typename F>
  void _updateFigures(F&& mutate) {
    mutate(_state);
    if (!mounted()) return;
    Q_EMIT figuresChanged();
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
  // Mode switch: the change inside the gate and the way back after a failed one.
  QCoro::Task<bool> _switchModeInGate(ProxyMode mode, std::int64_t authGeneration,
                                      std::int64_t monitoring);
  QCoro::Task<void> _restoreConnectionModeAfterSwitchFailure(ProxyMode previous);
  QCoro::Task<std::optional<std::string>> _saveMixedPortInGate(int port);
  QCoro::Task<void> _setLanSharingInGate(bool enabled);
  QCoro::Task<void> _rotateLanSharingPasswordInGate();
  QCoro::Task<bool> _switchSceneInGate(ProtocolScene scene, std::int64_t authGeneration,
                                       std::int64_t monitoring, ProtocolSceneMutationLease lease);
  void _cancelTimers();

  // Steps of areas that build on this skeleton.
  QCoro::Task<void> _bootstrapAuth();
  QCoro::Task<void> _bootstrapAuthAndNodes();
  QCoro::Task<void> _validateCurrentSession();
  QCoro::Task<void> _checkReleaseUpdateIfDue();
  QCoro::Task<void> _driveReleaseCheck(Shared<std::optional<ReleaseUpdateInfo>> flight);
  QCoro::Task<ReleaseUpdateInfo> _performReleaseUpdateCheck();
  QCoro::Task<void> _driveReleaseInstall(Shared<void> flight, ReleaseUpdateInfo release);
  QCoro::Task<void> _performReleaseInstall(ReleaseUpdateInfo release);
  QCoro::Task<void> _prepareExitForUpdate();
  QCoro::Task<void> _refreshNodes();
  QCoro::Task<void> _refreshTrafficSnapshot();
  void _scheduleConnectionRecovery(bool immediate = false);
  void _cancelConnectionRecovery();
  void _rescheduleConnectionEventFlush();
  void _flushConnectionEvents();
  void _restartHealthMonitoring();

  // Session (see the public block above).
  QCoro::Task<void> _withFreshAuthCall(std::function<QCoro::Task<void>(std::string)> operation,
                                       std::optional<MutationLease> mutationLease,
                                       MutationLeaseProvider mutationLeaseProvider);
  QCoro::Task<void> _restoreAuthSession();
  QCoro::Task<void> _recoverAuthBootstrapFailure(std::exception_ptr failure);
  void _resumeCachedAuthSession(PersistedAuth stored, std::exception_ptr failure,
                                std::int64_t generation);
  QCoro::Task<void> _acceptRestoredAuthSession(AuthSession session, std::int64_t generation,
                                               std::string accessToken);
  void _invalidateAccountNodeWork();
  void _startAccountLoads(const std::string& accessToken);
  void _adoptSignedIn(const AuthSession& session);
  QCoro::Task<void> _adoptionTransitions(SubscriptionAccessState previousAccess,
                                         std::optional<UserInfo> previousUser, UserInfo user,
                                         std::optional<MutationLease> mutationLease);
  QCoro::Task<void> _driveAuthRefresh(Shared<AuthSession> flight, std::string refreshToken,
                                      std::int64_t generation, std::string accessToken);
  QCoro::Task<AuthSession> _refreshAuthSessionOnce(std::string refreshToken,
                                                   std::int64_t generation,
                                                   std::string accessToken);
  QCoro::Task<AuthSession> _refreshAndPersistAuth(std::string refreshToken, std::int64_t generation,
                                                  std::string accessToken);
  QCoro::Task<void> _commitRenewedSession(AuthSession session, std::int64_t generation,
                                          std::shared_ptr<std::string> currentToken);
  QCoro::Task<void> _savePendingAuthCredentialsOnce(Shared<void> flight);
  QCoro::Task<void> _signIn(QCoro::Task<AuthSession> request, std::int64_t signInGeneration,
                            std::int64_t authGeneration);
  QCoro::Task<void> _sessionEndStopBody(std::function<bool()> canContinue);
  QCoro::Task<void> _bootstrapGuest(std::int64_t generation);
  QCoro::Task<void> _disableGuestAccess(std::exception_ptr failure, std::int64_t generation,
                                        std::int64_t grantSequence);
  bool _ownsGuestGrant(std::int64_t generation, std::int64_t grantSequence) const;
  void _scheduleGuestRefresh(const GuestAuthorization& grant, std::int64_t generation);
  void _scheduleGuestToast(std::int64_t grantSequence);
  QCoro::Task<void> _showGuestToast(std::int64_t grantSequence);
  void _resetGuestState();
  void _dropRoutingForSessionEnd();
  // Session ends: what every end of a signed-in session drops at once (returns the new session
  // owner), the stored sign-in's removal, and the signed-in fields of the state; a guest's end
  // (false when `owns` stopped holding before the stop) and a fresh grant's adoption.
  std::int64_t _beginSessionEnd();
  QCoro::Task<void> _clearStoredSession();
  static void _clearSignedInState(DesktopShellState& s);
  QCoro::Task<bool> _endGuestAccess(std::function<bool()> owns);
  QCoro::Task<void> _adoptFreshGuestGrant(GuestAuthorization grant, std::int64_t generation);

  // Steps of other areas that the session calls.
  QCoro::Task<void> _activateRouting(std::string email);
  QCoro::Task<void> _activateGuestRouting(std::int64_t generation);
  QCoro::Task<void> _maybeShowExpiryReminder(UserInfo user);
  // Subscription synchronisation and plans: the steps behind the operations above.
  QCoro::Task<void> _driveSubscriptionSync(Shared<void> flight, std::int64_t generation);
  QCoro::Task<void> _subscriptionSyncBody(std::int64_t generation);
  PlanCheckoutRequest _checkoutRequest(PlanInfo plan, std::optional<PlanCheckoutQuote> initial);
  // Plans, account data (share links too when asked) and nodes, loaded together; the first
  // failure passes on once all have ended.
  QCoro::Task<void> _reloadAfterPlanChange(bool withLinks);
  static QCoro::Task<void> _refreshPlanAfterPayment(QPointer<DesktopShell> self,
                                                    std::int64_t generation);
  void _reportShareLinkFailure(CallerContext context, const std::string& logPrefix,
                               const std::exception_ptr& failure);
  // Marks every message read; the shell's list afterwards, or none when that failed.
  static QCoro::Task<std::optional<MessagesInfo>> markAndReadBack(QPointer<DesktopShell> self,
                                                                  CallerContext context);
  template <typename T>
  QCoro::Task<void> _refreshCard(std::function<QCoro::Task<T>(std::string)> fetch,
                                 std::function<void(DesktopShellState&, T)> store,
                                 std::string failurePrefix);
  QCoro::Task<void> _clearUpdateConnectionResume();
  std::int64_t _invalidateAutomaticProtocolMonitoring();
  void _stopConnectionTimer();

  // Connection: the steps of one attempt, and the steps of other areas it runs.
  struct ConnectionAttempt;
  QCoro::Task<void> _runConnectionAttempt(std::shared_ptr<ConnectionAttempt> attempt,
                                          ProtocolSceneMutationLease lease);
  QCoro::Task<void> _connectAttempt(std::shared_ptr<ConnectionAttempt> attempt,
                                    ProtocolSceneMutationLease lease);
  QCoro::Task<void> _disconnectAttempt(std::shared_ptr<ConnectionAttempt> attempt);
  QCoro::Task<void> _handleConnectionAttemptFailure(std::shared_ptr<ConnectionAttempt> attempt,
                                                    std::exception_ptr failure);
  QCoro::Task<void> _cleanupAbandonedConnectionAttempt();
  QCoro::Task<bool> _stopForSubscriptionBlockBody(std::string reason, std::int64_t monitoring,
                                                  std::int64_t stopOwner);
  // A stop marks the proxy as stopping and is the flag's owner until a later stop takes it: an
  // earlier stop that ends after (one queued before the exit's, say) leaves it set.
  std::int64_t _beginStopping();
  void _endStopping(std::int64_t owner);
  // A connect attempt starts from no stop in progress, except the exit's, which holds the flag
  // to its end.
  void _clearStoppingForAttempt();
  QCoro::Task<void> _stopAfterConnectionLossBody(std::int64_t attemptNumber);
  QCoro::Task<void> _retryProxyCleanup(std::shared_ptr<ConnectionAttempt> attempt);
  bool _requireProxyAccess(CallerContext context);
  QCoro::Task<bool> _releaseAllowsNewConnection();
  QCoro::Task<NodeInfo> _validateNodeBeforeConnection(NodeInfo node, SharedClientManifest manifest);
  bool _ownsConnectionAttempt(std::int64_t attemptNumber, std::int64_t authGeneration) const;
  bool _acceptsConnectionHealthCheck(std::int64_t attemptNumber, std::int64_t authGeneration,
                                     std::int64_t checkGeneration, ProxyMode mode,
                                     const std::string& nodeId) const;
  void _runConnectionRecoveryAttempt(std::int64_t recoveryGeneration);
  QCoro::Task<void> _recoverConnection(std::int64_t recoveryGeneration);
  // A tick counts at least its own second unless `atLeastOne` is false (a tick taken early).
  void _onTrafficTick(bool atLeastOne = true);
  void _onTrafficSample();
  void _armTrafficTickAfter(Millis delay);
  QCoro::Task<void> _refreshAccountLiveTraffic(RequestToken token, std::int64_t sampleGeneration,
                                               std::int64_t authGeneration);
  void _refreshAccountLiveTrafficIfDue();
  QCoro::Task<void> _refreshUsageWhileLiveTrafficDisabled();
  bool _acceptsTrafficSample(std::int64_t sampleGeneration) const;
  void _observeGuestProxyTraffic(const std::optional<TrafficSnapshot>& snapshot);
  // Steps of other areas the connection runs (the node steps are the node area's own).
  std::optional<NodeInfo> _selectedNode() const;
  std::optional<ManifestNode> _manifestNodeForNode(const NodeInfo& node,
                                                   const ClientManifest& manifest) const;
  // Saves a fetched manifest in the node cache and logs a failure: nobody waits for it.
  QCoro::Task<void> _keepManifestInCache(std::shared_ptr<ClientManifestCacheStore> cache,
                                         std::string userId, ClientManifest manifest);
  QCoro::Task<void> _awaitRoutingActivation(std::optional<ProtocolSceneMutationLease> lease);
  QCoro::Task<void> _syncRouting(std::optional<ProtocolSceneMutationLease> mutationLease);
  QCoro::Task<bool> _requireSubscriptionAccess(CallerContext context);
  ProtocolScene _effectiveProtocolSceneForNode(const ManifestNode& node, ProtocolScene scene,
                                               const std::string& refusal) const;
  QCoro::Task<std::optional<std::int64_t>> _measureNodeLatencyBeforeConnection(NodeInfo node);
  void _seedAutomaticProtocolMonitoring(std::int64_t generation);
  void _startConnectionEventCapture();
  void _stopConnectionEventCapture();
  void _startConnectionTimer();
  void _recordNodeUsage(const NodeInfo& node);
  void _startUsageCollection();
  void _collectUsageIfDue();
  void _resetUsageReportState();
  void _startUsageDelivery(std::shared_ptr<UsageCollectionSession> session);
  void _showSubscriptionAccessToast(CallerContext context);

  // Connection steps: the connection tick, the network log, usage and the automatic connection.
  static constexpr Millis kConnectionTick{1'000};
  static constexpr Millis kConnectionEventFlushVisible{750};
  static constexpr Millis kConnectionEventFlushHidden{5'000};
  static constexpr Millis kAutoConnectDelay{3'000};
  // The automatic scene's look at the core's choice: every 3 s of traffic time, shown or hidden.
  static constexpr Millis kSceneLook{3'000};
  // While the window is hidden nobody reads the chart or the duration, and every wake-up of a
  // hidden client costs the machine something: the traffic tick comes only as often as the
  // automatic scene's look needs (it also carries usage collection, due every 15 s), and the
  // connection's tick only at each tenth second, for the outbound check. Each counts the seconds
  // that passed, and showing the window again catches up at once.
  static constexpr Millis kHiddenTrafficTick = kSceneLook;
  // A rate of the core taken as the tick's moment: only when the last tick is this far back, and
  // the timers then stand this much over a second off.
  static constexpr Millis kSampleTickGap{500};
  static constexpr Millis kSampleTickSlack{80};
  void _refreshConnectionDuration();
  void _armConnectionTimer();
  void _armConnectionTimerAfter(Millis delay);
  Millis _untilNextOutboundCheck() const;
  void _countConnectionSeconds(bool atLeastOne);
  void _armTrafficTick();
  void _followWindowVisibilityWithTicks();
  void _onConnectionEvent(RuntimeConnectionInfo event);
  void _armConnectionEventFlush();
  void _recordConnections(const std::vector<RuntimeConnectionInfo>& events);
  NetworkLogEntry _networkLogFromConnection(const RuntimeConnectionInfo& event);
  std::string _connectionLogApiBase() const;
  std::string _signedInUserId() const;
  Shared<UsageReportScope> _usageScopeForUser(std::string userId);
  QCoro::Task<UsageReportScope> _loadUsageScope(std::string userId);
  bool _usageCollectionDue();
  Shared<void> _collectAndReportUsage();
  QCoro::Task<void> _runUsageCollectionStep(std::shared_ptr<UsageCollectionSession> session,
                                            Shared<void> step);
  Shared<void> _deliverUsageOutbox(std::string accessToken, std::int64_t authGeneration,
                                   UsageReportScope scope);
  QCoro::Task<void> _driveUsageDelivery(Shared<void> delivery, std::string accessToken,
                                        std::int64_t authGeneration, UsageReportScope scope);
  QCoro::Task<void> _deliverUsageOutboxOnce(std::string accessToken, std::int64_t authGeneration,
                                            UsageReportScope scope);
  QCoro::Task<void> _waitForUsageDelivery(std::string scopeKey);
  QCoro::Task<void> _deliverAfterStop(std::shared_ptr<UsageCollectionSession> session);
  bool _autoConnectWanted() const;
  // Routing activation and synchronisation, and its application to a running proxy.
  RoutingRulesCache& _routingRulesCache();
  std::string _routingAccountKey() const;
  bool _isCurrentRoutingAccount(const std::string& key) const;
  bool _ownsRouting(const std::string& key, std::int64_t generation) const;
  void _setRoutingStatus(const std::string& status);
  Shared<void> _startRoutingActivation(std::string email,
                                       std::optional<MutationLease> mutationLease);
  QCoro::Task<void> _driveRoutingActivation(Shared<void> activation, std::string email,
                                            std::string key, std::int64_t generation);
  QCoro::Task<void> _activateRoutingProper(std::string email, std::string key,
                                           std::int64_t generation);
  Shared<void> _syncRoutingWith(bool applyRuntime, bool forceFull,
                                std::optional<MutationLease> mutationLease);
  QCoro::Task<void> _driveRoutingSync(Shared<void> sync, std::string key, std::int64_t generation,
                                      bool applyRuntime, bool forceFull);
  QCoro::Task<void> _syncRoutingOnce(std::string key, std::int64_t generation, bool applyRuntime,
                                     bool forceFull);
  QCoro::Task<bool> _replaceRoutingSnapshot(AccountRoutingSnapshot snapshot, std::string key,
                                            std::int64_t generation, bool applyRuntime);
  QCoro::Task<void> _applyRoutingToRuntime(AccountRoutingSnapshot snapshot,
                                           std::function<bool()> isCurrent,
                                           bool mutationGateAlreadyHeld,
                                           RuntimeSettingsOverride override = {});
  QCoro::Task<void> _applyRoutingInGate(AccountRoutingSnapshot snapshot,
                                        std::function<bool()> isCurrent, std::int64_t monitoring,
                                        std::int64_t runtimeGeneration, bool gateHeld,
                                        std::optional<MutationLease> lease,
                                        RuntimeSettingsOverride override = {});
  QCoro::Task<void> _handleRoutingRuntimeUnhealthy(std::exception_ptr failure);
  // Routing rule changes: the owners a change runs for, the serial chain and its two branches.
  using AccountRoutingRequest =
      std::function<QCoro::Task<AccountRoutingSnapshot>(std::string, std::int64_t)>;
  using GuestRoutingChange = std::function<AccountRoutingSnapshot(const GuestRoutingRulesStore&,
                                                                  const AccountRoutingSnapshot&)>;
  std::optional<std::pair<std::string, std::int64_t>> _routingMutationOwnership() const;
  std::optional<std::pair<std::int64_t, std::int64_t>> _guestRoutingMutationOwnership() const;
  bool _ownsGuestRouting(std::int64_t authGeneration, std::int64_t routingGeneration) const;
  GuestRoutingRulesStore& _guestRoutingStore();
  QCoro::Task<void> _serializeRoutingMutation(std::function<QCoro::Task<void>()> change);
  QCoro::Task<void> _runRoutingMutationStep(Shared<void> previous, Shared<void> tail,
                                            Shared<void> step,
                                            std::function<QCoro::Task<void>()> change,
                                            std::int64_t authGeneration,
                                            std::int64_t routingGeneration, bool signedIn,
                                            std::string key);
  QCoro::Task<void> _mutateRoutingSerialized(GuestRoutingChange guestChange,
                                             AccountRoutingRequest request,
                                             std::string failureText);
  QCoro::Task<void> _performAccountRoutingMutation(std::string key, std::int64_t generation,
                                                   AccountRoutingRequest request,
                                                   std::string failureText);
  QCoro::Task<bool> _refreshRoutingAfterRevisionConflict(std::string key, std::int64_t generation);
  QCoro::Task<bool> _replaceGuestRoutingSnapshot(AccountRoutingSnapshot snapshot,
                                                 std::int64_t authGeneration,
                                                 std::int64_t routingGeneration);
  // Protocol scenes: (Hysteria2 offered, VLESS REALITY offered) of a node.
  static std::pair<bool, bool> _protocolSceneAvailability(const ManifestNode& node);
  static bool _supportsAutomaticProtocolMonitoring(const ManifestNode& node);
  void _seedAutomaticProtocolMonitoring(const std::string& nodeName, ProtocolScene effectiveScene,
                                        std::int64_t generation, bool supported);

  // Node list, selection and latency tests: the access guard of the node list, the backend calls
  // and the stores made on first use.
  bool _nodeAccessBlocked(bool countUnverified) const;
  QCoro::Task<std::vector<NodeInfo>> _fetchNodesAuthorised();
  void _fetchNodesEarly(const std::string& accessToken);
  QCoro::Task<std::vector<NodeInfo>> _takeNodesOrFetch();
  QCoro::Task<ClientManifest> _fetchManifestAuthorised(
      std::optional<ProtocolSceneMutationLease> mutationLease);
  ClientManifestCacheStore& _manifestCacheStore();
  NodeLatencyCacheStorage& _latencyCacheStorage();
  std::shared_ptr<SerializedOwnNodeStore> _ownNodeStoreInUse();
  std::shared_ptr<OwnNodeImporter> _ownNodeImporterInUse();
  // An own-node operation's frame: the token that cancels the one before, the check that it
  // still owns the shell (throws "Import cancelled"), the stop of a proxy running through an
  // own node (throws when the stop failed) and the end that clears what it still owns.
  std::shared_ptr<OwnNodeImportCancellation> _beginOwnNodeOperation();
  void _endOwnNodeOperation(const std::shared_ptr<OwnNodeImportCancellation>& token);
  RequireCurrent _ownNodeOwnerCheck(std::string owner,
                                    std::shared_ptr<OwnNodeImportCancellation> token);
  QCoro::Task<void> _stopBeforeOwnNodeChange(std::string reason);
  static QCoro::Task<void> _selectNodeExclusive(QPointer<DesktopShell> self, CallerContext context,
                                                NodeInfo node, std::int64_t authGeneration,
                                                ProtocolSceneMutationLease lease);
  QCoro::Task<void> _selectNodeInGate(CallerContext context, NodeInfo node,
                                      std::int64_t authGeneration,
                                      ProtocolSceneMutationLease lease);
  QCoro::Task<void> _refreshNodesAfterNodeFailure(std::int64_t backoffToken);
  QCoro::Task<void> _persistNodeUsage(std::string nodeId);
  bool _ownsLatencyTest(std::int64_t generation, std::int64_t authGeneration,
                        const std::function<bool()>& canContinue) const;
  NodeLatencyCacheWriter& _latencyCacheWriter();
  QCoro::Task<void> _performNodeLatencyRetest(NodeLatencyRetestOptions options,
                                              std::int64_t generation, std::int64_t authGeneration);
  static QCoro::Task<std::optional<std::int64_t>> _measureNodeLatencyTarget(
      QPointer<DesktopShell> self, NodeLatencyTestTarget target, Millis budget);
  // `startServer` and `startPort`: where the result's node pointed when the run started; the
  // result goes on the list only while the node still points there.
  void _applyNodeLatencyTestResult(const NodeLatencyTestResult& result,
                                   const RecordText& startServer, std::int64_t startPort);
  void _flushNodeLatencyResults();
  void _queueNodeLatencyCacheWrite(const NodeLatencyTestResult& result);
  void _recordNodeLatencyTestSummary(const NodeLatencyTestSummary& summary);
  void _startNodeLatencyCooldown();
  bool _availableNodesNeedInitialLatencyRefresh() const;
  bool _ownsInitialNodeLatencyRefresh(std::int64_t refresh, std::int64_t authGeneration) const;
  QCoro::Task<void> _runInitialNodeLatencyRefresh(std::int64_t refresh,
                                                  std::int64_t authGeneration);
  QCoro::Task<void> _selectFastestNodeAfterInitialRefresh(std::int64_t authGeneration,
                                                          std::int64_t refresh,
                                                          std::int64_t selection);
  bool _ownsGuestNodeLatencyRefresh(std::int64_t authGeneration) const;
  QCoro::Task<void> _refreshGuestNodeLatencies(std::int64_t authGeneration,
                                               std::set<std::string> ids);

  DesktopShellConfig _config;
  DesktopShellState _state;
  TaskTracker _tasks;
  // The client's own endpoints as the network log compares them (made again when they change).
  ConnectionLogEndpointSet _connectionLogEndpoints;
  bool _initialised = false;
  std::optional<Shared<void>> _exitStop;
};

// Session: the typed face of an authorised call over the shell's one wrapper.
namespace shell_detail {
template <typename T>
QCoro::Task<void> storeAuthorisedResult(std::function<QCoro::Task<T>(std::string)> operation,
                                        std::string accessToken,
                                        std::shared_ptr<std::optional<T>> slot) {
  auto call = operation(std::move(accessToken));
  slot->emplace(co_await std::move(call));
}
}  // namespace shell_detail

template <typename T>
QCoro::Task<T> DesktopShell::_withFreshAuth(std::function<QCoro::Task<T>(std::string)> operation,
                                            std::optional<MutationLease> mutationLease,
                                            MutationLeaseProvider mutationLeaseProvider) {
  if constexpr (std::is_void_v<T>) {
    auto call = _withFreshAuthCall(std::move(operation), std::move(mutationLease),
                                   std::move(mutationLeaseProvider));
    co_await std::move(call);
  } else {
    auto slot = std::make_shared<std::optional<T>>();
    std::function<QCoro::Task<void>(std::string)> storing = [operation = std::move(operation),
                                                             slot](std::string accessToken) {
      return shell_detail::storeAuthorisedResult<T>(operation, std::move(accessToken), slot);
    };
    auto call = _withFreshAuthCall(std::move(storing), std::move(mutationLease),
                                   std::move(mutationLeaseProvider));
    co_await std::move(call);
    T value = std::move(**slot);
    co_return value;
  }
}

}  // namespace halvyn
