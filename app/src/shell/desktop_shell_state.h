#pragma once

#include <QDateTime>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/async/clock.h"
#include "base/async/shared.h"
#include "models/account_records.h"
#include "models/app_enums.h"
#include "models/auth_session.h"
#include "models/client_manifest.h"
#include "models/client_settings.h"
#include "models/device_identity.h"
#include "models/device_session_info.h"
#include "models/invite_info.h"
#include "models/network_log_entry.h"
#include "models/node_id_set.h"
#include "models/node_info.h"
#include "models/node_list.h"
#include "models/order_info.h"
#include "models/plan_info.h"
#include "models/protocol_scene.h"
#include "models/release_update_info.h"
#include "models/routing_rules.h"
#include "models/runtime_connection_info.h"
#include "models/subscription_link_info.h"
#include "models/traffic_point.h"
#include "models/traffic_snapshot.h"
#include "services/guest/guest_authorization.h"
#include "services/latency/node_latency_tester.h"
#include "services/local_stores/client_manifest_cache.h"
#include "services/local_stores/guest_routing_rules_store.h"
#include "services/local_stores/node_latency_cache_writer.h"
#include "services/local_stores/routing_rules_cache.h"
#include "services/local_stores/update_connection_resume.h"
#include "services/node_failure_backoff.h"
#include "services/telemetry/client_activation_reporter.h"
#include "shell/recent_node_usage.h"

namespace halvyn {

// A latency result waiting for the list, with where its node pointed when the run started.
struct WaitingLatencyResult {
  NodeLatencyTestResult result;
  RecordText startServer;
  std::int64_t startPort = 0;
};

// Records of areas that join the shell later; until then their fields stay empty.
class PlanPaymentSession;
class NodeLatencyTestSession;
class OwnNodeImportState;
class OwnNodeImporter;
class SerializedOwnNodeStore;
class OwnNodeStore;
class OwnNodeImportCancellation;
class UsageOutboxStore;
class UsageCollectionSession;
class ConnectionReviewPromptController;
class HomepageAnnouncementDismissalStore;
class ReleaseInstallProgress;
class ReleaseInstallCancellation;
class MessagesInfo;
class ConnectionEventSubscription;

enum class MonoPageId { overview, nodes, package, account, logs, test, settings };

// A token that tells an answer in flight from a later one.
using RequestToken = std::shared_ptr<const int>;

// Everything the shell holds, each field at its initial value. Pages read it; only the shell
// writes it.
struct DesktopShellState {
  explicit DesktopShellState(const Clock* clock) : _nodeFailureRefreshBackoff(clock) {}

  // Plan payment.
  std::shared_ptr<PlanPaymentSession> _paymentSession;
  bool _paymentDialogOpen = false;
  MonoPageId _page = MonoPageId::overview;
  std::int64_t _nodeLatencyTestSequence = 0;

  // Connection, runtime and traffic.
  std::int64_t _connectionAttemptGeneration = 0;
  std::int64_t _runtimeGeneration = 0;
  std::int64_t _healthCheckGeneration = 0;
  std::int64_t _trafficSampleGeneration = 0;
  RequestToken _trafficRefreshToken;
  std::shared_ptr<ConnectionEventSubscription> _connectionEventSubscription;
  RequestToken _accountLiveTrafficToken;
  Millis _trafficElapsed{0};
  std::optional<Millis> _lastAccountLiveTrafficAt;
  std::optional<TrafficSnapshot> _localTrafficSnapshot;
  std::optional<TrafficSnapshot> _accountTrafficSnapshot;
  std::string _nodeLatencyTestLabel;
  bool _connected = false;
  bool _connecting = false;
  bool _stopping = false;
  // Which stop set `_stopping` last: only that one clears it (DesktopShell::_endStopping).
  std::int64_t _stoppingOwner = 0;
  bool _blockedStopIncomplete = false;
  bool _liveTrafficEnabled = true;
  bool _nodesLoading = true;
  NodeFailureRefreshBackoff _nodeFailureRefreshBackoff;
  ProxyMode _mode = ProxyMode::rule;
  ProtocolScene _protocolScene = ProtocolScene::automatic;
  // Every change of the running proxy runs inside it, one after the other.
  ProtocolSceneMutationGate _mutationGate;

  // Automatic protocol monitoring.
  std::int64_t _automaticProtocolGeneration = 0;
  bool _automaticProtocolCheckRunning = false;
  bool _automaticProtocolMonitoringActive = false;
  Millis _automaticProtocolClock{0};
  std::optional<Millis> _lastAutomaticProtocolCheckAt;
  std::string _lastAutomaticProtocolSelection;

  HomeNodeCardMode _homeNodeCardMode = HomeNodeCardMode::recommended;
  std::optional<std::string> _selectedNodeId;

  // Timers armed by the areas; none until armed.
  std::unique_ptr<Timer> _trafficPollTimer;
  std::unique_ptr<Timer> _connectionTimer;
  std::unique_ptr<Timer> _autoConnectTimer;
  bool _settingsRestored = false;
  std::optional<UpdateConnectionResume> _pendingUpdateResume;
  std::optional<UpdateConnectionResume> _updateConnectionToResume;
  std::set<std::string> _dismissedQueuedPlanNotices;
  std::unique_ptr<Timer> _initialLatencyRefreshTimer;
  std::unique_ptr<Timer> _latencyCooldownTimer;
  std::unique_ptr<Timer> _routingSyncTimer;
  std::unique_ptr<Timer> _sessionValidationTimer;
  std::unique_ptr<Timer> _startupReleaseCheckTimer;
  std::unique_ptr<Timer> _healthCheckTimer;
  std::unique_ptr<Timer> _recoveryTimer;

  // Node selection and latency tests.
  std::int64_t _initialLatencyRefreshGeneration = 0;
  bool _initialLatencyRefreshConsumed = false;
  bool _awaitingInitialNodeChoice = false;
  std::int64_t _nodeSelectionGeneration = 0;
  bool _nodeLatencyTestRunning = false;
  std::int64_t _latencyTestGeneration = 0;

  // Session and release work in flight.
  std::optional<Shared<AuthSession>> _authRefreshInFlight;
  std::optional<Shared<std::optional<ReleaseUpdateInfo>>> _releaseCheckInFlight;
  std::optional<Shared<void>> _releaseInstallInFlight;
  std::shared_ptr<ReleaseInstallCancellation> _releaseInstallCancellation;
  std::optional<QDateTime> _lastReleaseCheckStartedAt;
  std::optional<ProtocolSceneMutationLease> _authRefreshMutationLease;
  std::int64_t _authGeneration = 0;
  std::int64_t _signInGeneration = 0;
  std::int64_t _authSessionRevision = 0;
  bool _restoredAccessUnverified = false;
  bool _sessionValidationInFlight = false;
  Shared<void> _connectAttemptDone = completedSignal();
  std::optional<QDateTime> _connectedSince;
  std::optional<QDateTime> _sessionStartedAt;
  Millis _connectedDurationNotifier{0};
  bool _disposed = false;
  bool _windowVisible = true;

  // Connection events, usage and the review prompt.
  std::vector<RuntimeConnectionInfo> _pendingConnectionEvents;
  std::unique_ptr<Timer> _connectionEventFlushTimer;
  std::optional<Millis> _lastUsageCollectionAt;
  std::optional<Millis> _usageCatchUpUntil;
  std::shared_ptr<ConnectionReviewPromptController> _connectionReviewPromptController;
  std::optional<TrafficSnapshot> _trafficSnapshot;
  std::vector<TrafficPoint> _trafficPoints;
  std::int64_t _peakDownloadRate = 0;
  std::int64_t _peakUploadRate = 0;
  std::optional<Millis> _lastUsageDeliveryAt;
  std::shared_ptr<UsageOutboxStore> _usageOutboxStore;
  std::shared_ptr<UsageCollectionSession> _usageCollectionSession;
  std::optional<Shared<void>> _usageCollectionInFlight;
  std::shared_ptr<Shared<ClientDeviceIdentity>> _usageDeviceIdentity;
  std::map<std::string, Shared<void>> _usageDeliveriesInFlight;

  // Health checks and reconnection.
  bool _healthCheckRunning = false;
  int _healthCheckFailures = 0;
  bool _recoveryWanted = false;
  int _recoveryAttempts = 0;
  std::int64_t _recoveryGeneration = 0;
  std::int64_t _networkLogSequence = 0;

  ClientSettings _settings;
  std::shared_ptr<ClientActivationReporter> _activationReporter;
  bool _isAdministrator = false;

  // Session and guest access.
  AuthState _authState;
  std::optional<GuestAuthorization> _guestAuthorization;
  std::unique_ptr<Timer> _guestRefreshTimer;
  std::unique_ptr<Timer> _guestToastTimer;
  bool _guestLatencyRefreshStarted = false;
  bool _guestProxyTrafficReported = false;

  // Plans and account data.
  bool _plansLoading = true;
  bool _planRefreshing = false;
  // Which plan refresh or queued-plan activation `_planRefreshing` belongs to; a sign-out moves
  // it on, so a refresh of the old account that ends later leaves the flag alone.
  std::int64_t _planRefreshRun = 0;
  std::int64_t _redeemSequence = 0;
  std::optional<std::int64_t> _activeRedeemSequence;
  std::optional<std::int64_t> _activeRedeemAuthGeneration;
  std::vector<PlanInfo> _plans;
  std::optional<std::vector<PaymentMethodInfo>> _paymentMethods;
  std::string _homepageAnnouncement;
  bool _announcementLoading = false;
  std::string _lastAnnouncementError;
  std::shared_ptr<HomepageAnnouncementDismissalStore> _announcementDismissals;
  std::vector<SubscriptionLinkInfo> _subscriptionLinks;
  std::optional<WalletInfo> _wallet;
  std::optional<InviteInfo> _invite;
  std::optional<DeviceSessionsInfo> _deviceSessions;
  std::shared_ptr<const MessagesInfo> _messages;  // none: nothing unread, no items

  // Release updates.
  std::optional<ReleaseUpdateInfo> _releaseUpdate;
  std::shared_ptr<const ReleaseInstallProgress> _releaseInstallProgress;
  std::optional<std::string> _releaseCheckError;
  std::optional<std::string> _releaseInstallError;
  std::optional<std::string> _dismissedReleaseIdentity;

  // Logs.
  std::vector<RuntimeLogEntry> _runtimeLogs;  // newest first
  std::vector<NetworkLogEntry> _networkLogs;  // newest first
  std::set<std::string> _recordedConnectionKeys;

  // Routing.
  std::unique_ptr<RoutingRulesCache> _routingCache;
  std::unique_ptr<GuestRoutingRulesStore> _guestRoutingRulesStore;
  AccountRoutingSnapshot _routingSnapshot;
  AccountRoutingSnapshot _serverRoutingSnapshot;
  AccountRoutingSnapshot _appliedRoutingSnapshot;
  std::vector<ApplicationRoutingRule> _applicationRoutingRules;
  bool _applicationRoutingBusy = false;
  std::string _routingSyncStatus = "idle";
  std::optional<Shared<void>> _routingActivation;
  std::optional<std::string> _routingActivationAccount;
  std::optional<ProtocolSceneMutationLease> _routingActivationLease;
  std::int64_t _routingGeneration = 0;
  std::optional<Shared<void>> _routingSyncInFlight;
  std::optional<std::string> _routingSyncAccount;
  std::optional<ProtocolSceneMutationLease> _routingSyncLease;
  Shared<void> _routingMutationChain = completedSignal();

  // Manifest, own nodes and the node list.
  SharedClientManifest _manifest;
  SharedClientManifest _runtimeManifest;
  std::shared_ptr<SerializedOwnNodeStore> _ownNodeStore;
  std::shared_ptr<OwnNodeImporter> _ownNodeImporter;
  std::shared_ptr<SecureClientManifestCacheStore> _clientManifestCacheStore;
  std::shared_ptr<const OwnNodeImportState> _ownNodeImportState;  // none: nothing imported
  std::string _ownNodeImportStateOwnerId;
  bool _ownNodeImportBusy = false;
  std::shared_ptr<OwnNodeImportCancellation> _ownNodeImportCancellation;
  NodeList _nodes;
  std::int64_t _nodeLoadsStarted = 0;  // calls of _loadNodes so far
  // The node list asked for while a restored session waits for the account's answer, with the
  // token it was asked with; the next node-list load of that token takes it.
  std::optional<std::pair<std::string, Shared<std::vector<NodeInfo>>>> _earlyNodeList;
  std::unique_ptr<Timer> _subscriptionSyncTimer;
  std::optional<Shared<void>> _subscriptionSyncInFlight;
  std::optional<std::int64_t> _subscriptionSyncGeneration;
  std::optional<std::int64_t> _pendingNodeReloadGeneration;

  // Latency tests.
  NodeIdSet _latencyTestingNodeIds;
  std::shared_ptr<NodeLatencyTestSession> _nodeLatencyTestSession;
  std::unique_ptr<NodeLatencyCacheWriter> _nodeLatencyCacheWriter;
  std::optional<QDateTime> _latencyCooldownUntil;
  int _latencyTestDone = 0;
  int _latencyTestTotal = 0;
  int _latencyTestFailed = 0;  // failed and timed-out nodes of the last session
  // Results of the running session not yet on the list: they go on together, at most once per
  // window of the timer (see shell_latency_results.cpp).
  std::vector<WaitingLatencyResult> _latencyResultsWaiting;
  std::unique_ptr<Timer> _latencyResultTimer;

  // Favourite and recent nodes.
  std::vector<RecentNodeUsage> _recentNodeUsages;
  std::vector<std::string> _favoriteNodeIds;

  // Connection: a stop whose runtime went away but whose system proxy could not be turned off;
  // the next toggle only retries turning it off.
  bool _systemProxyCleanupIncomplete = false;
  // The traffic tick: when the polling started and how many whole seconds it has counted.
  std::optional<std::int64_t> _trafficPollStartedAt;
  std::optional<std::int64_t> _lastTrafficTickAt;  // when the traffic tick last ran
  std::int64_t _trafficTicksSeen = 0;
  // The connection tick likewise: when it started, the seconds counted since and the duration
  // it started from.
  std::optional<std::int64_t> _connectionTimerStartedAt;
  std::int64_t _connectionTicksSeen = 0;
  Millis _connectionDurationAtStart{0};

  // Connection steps: the recorded connection keys oldest first (the set above answers lookups).
  std::vector<std::string> _recordedConnectionKeyOrder;

  // Node list and latency tests: stores made on first use.
  std::shared_ptr<OwnNodeStore> _secureOwnNodeStore;
  std::shared_ptr<NodeLatencyCacheStorage> _nodeLatencyCacheStorage;

  std::string _publishedTraySignature;
  std::optional<std::pair<std::int64_t, AuthSession>> _pendingAuthCredentialSave;
  std::optional<Shared<void>> _pendingAuthCredentialSaveInFlight;

  // Session: the adoption number of the guest grant held (tells one grant from the next), and a
  // clean-up after a sign-out that stopped short (runtime not stopped or system proxy not off).
  std::int64_t _guestGrantSequence = 0;
  bool _sessionEndCleanupIncomplete = false;

 private:
  static Shared<void> completedSignal() {
    Shared<void> signal;
    signal.setValue();
    return signal;
  }
};

}  // namespace halvyn
