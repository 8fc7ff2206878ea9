#pragma once

#include <QCoro/QCoroTask>
#include <QVariant>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/async/clock.h"
#include "components/account_dialog_models.h"
#include "models/app_enums.h"
#include "models/client_manifest.h"
#include "models/connection_review.h"
#include "models/node_info.h"
#include "models/protocol_scene.h"
#include "models/routing_rules.h"
#include "models/runtime_connection_info.h"
#include "models/runtime_usage_counters.h"
#include "models/traffic_snapshot.h"
#include "shell/plan_dialog_models.h"

namespace halvyn {

class AuthApiClient;
class PlanPaymentSession;
enum class PendingOrderChoice;
class WindowsApplicationService;
struct WindowsApplicationInfo;

// What the application picker closes with: the list the rule goes to and the chosen program.
struct PickedApplication {
  RoutingAction action = RoutingAction::proxy;
  std::string displayName;
  std::string executablePath;
  std::string processName;
};

// What the shell needs of the window: everything it shows or hands to the desktop goes through
// here, so the shell runs in tests without one.
class ShellUi {
 public:
  virtual ~ShellUi() = default;

  // The app-wide toast. `message` is already translated; `key` and `tone` ("info", "success",
  // "warning", "error") tell a repeat from a new message.
  virtual void showToast(const std::string& message, const std::string& key,
                         const std::string& tone) = 0;
  virtual void copyToClipboard(const std::string& text) = 0;

  // Password reset: shows the reset dialog, which asks `api` itself, and completes when it is
  // closed. Nothing to show without a window.
  virtual QCoro::Task<void> showPasswordReset(std::string language,
                                              std::shared_ptr<AuthApiClient> api) {
    co_return;
  }

  // Routing rules: the website dialog of a new rule for `action` (the text as typed, none when
  // cancelled), the confirmation of the normalised domain (the text trimmed, none when
  // cancelled), and the application picker over the runner's application service. Without a
  // window nothing is asked. Both website dialogs hand their text to `check` before they close:
  // no answer lets the dialog close with it; a message (in `language`) keeps the dialog open
  // with the text and shows the message under the field.
  using RoutingDomainCheck = std::function<QCoro::Task<std::optional<std::string>>(std::string)>;
  virtual QCoro::Task<std::optional<std::string>> askRoutingDomain(std::string language,
                                                                   RoutingAction action,
                                                                   RoutingDomainCheck check) {
    co_return std::nullopt;
  }
  virtual QCoro::Task<std::optional<std::string>> confirmRoutingDomain(std::string language,
                                                                       std::string domain,
                                                                       RoutingDomainCheck check) {
    co_return std::nullopt;
  }
  virtual QCoro::Task<std::optional<PickedApplication>> pickRoutingApplication(
      std::string language, RoutingAction action,
      std::shared_ptr<WindowsApplicationService> applications) {
    co_return std::nullopt;
  }
  // A toast with a button; without a window of its own the plain toast.
  virtual void showActionToast(const std::string& message, const std::string& key,
                               const std::string& tone, ToastAction action) {
    showToast(message, key, tone);
  }
  // The account's dialogs; each completes when it is closed.
  virtual QCoro::Task<void> showNotifications(std::shared_ptr<NotificationsDialogModel> dialog) {
    co_return;
  }
  // The share-link editor: the edit, or none when it was cancelled.
  virtual QCoro::Task<std::optional<SubscriptionLinkUpdateInput>> editShareLink(
      ShareLinkEditorRequest request) {
    co_return std::nullopt;
  }
  // Asks before a share link gets a new address; true when confirmed.
  virtual QCoro::Task<bool> confirmShareLinkReset(std::string language, std::string linkTitle) {
    co_return false;
  }
  virtual QCoro::Task<void> showShareLinkQr(ShareLinkQrRequest request) { co_return; }
  // The review of a connection that ended: `submit` sends the answer and fails when it was not
  // accepted. Completes when the dialog is closed; nothing is asked without a window.
  using FeedbackSubmit = std::function<QCoro::Task<void>(ClientFeedbackSubmission)>;
  virtual QCoro::Task<void> showConnectionReview(std::string language,
                                                 ConnectionReviewSession session,
                                                 FeedbackSubmit submit) {
    co_return;
  }

  // Plan purchase: the question over an unpaid order (none when closed without an answer), the
  // checkout (the accepted quote, none when cancelled) and the payment page, which completes
  // when it closes. Without a window nothing is asked and nothing is paid.
  virtual QCoro::Task<std::optional<PendingOrderChoice>> askPendingOrderChoice(
      std::string language, std::shared_ptr<PlanPaymentSession> session) {
    co_return std::nullopt;
  }
  virtual QCoro::Task<std::optional<PlanCheckoutQuote>> showPlanCheckout(
      PlanCheckoutRequest request) {
    co_return std::nullopt;
  }
  virtual QCoro::Task<void> showPlanPayment(std::string language,
                                            std::shared_ptr<PlanPaymentSession> session,
                                            std::string paymentUrl) {
    co_return;
  }
};

// The app's end of the runner's tray channel. Arguments and states travel as Qt values: a null
// QVariant for none, a bool, a text or a map of them.
class TrayChannel {
 public:
  // Handles one call of the runner; the call is answered when the task ends (an exception
  // answers it with an error).
  using Handler = std::function<QCoro::Task<void>(std::string method, QVariant argument)>;

  virtual ~TrayChannel() = default;

  // Installs the handler of incoming calls; an empty handler removes it.
  virtual void setHandler(Handler handler) = 0;
  // Calls a method of the runner and waits for its answer; a refusal or a missing runner throws.
  virtual QCoro::Task<void> invoke(std::string method, QVariant argument) = 0;
};

// Connection: what one start of the runtime is made of.
struct RuntimeStartRequest {
  bool isAdministrator = false;
  bool lanSharing = false;
  SharedClientManifest manifest;  // never empty in a request
  std::int64_t mixedPort = 0;
  ProxyMode mode = ProxyMode::rule;
  NodeInfo node;
  AccountRoutingSnapshot routingSnapshot;  // with the per-application rules attached
  ProtocolScene scene = ProtocolScene::automatic;
  bool tunEnabled = false;
};

// Connection steps: a listening to the core's connection events; cancel() ends it for good.
class ConnectionEventSubscription {
 public:
  virtual ~ConnectionEventSubscription() = default;
  virtual void cancel() = 0;
};

// The running proxy, as far as the shell's own life needs it.
class ShellRuntimeControl {
 public:
  virtual ~ShellRuntimeControl() = default;

  // Stops the service and the core and waits until the runtime is released.
  virtual QCoro::Task<void> stop() = 0;

  // Connection: start, the checks of a fresh connection and the live rates.
  // Completes once the service's controller answers; throws the reason otherwise.
  virtual QCoro::Task<void> start(RuntimeStartRequest request) = 0;
  // The node answers a delay test through the core and web traffic passes the mixed port (in
  // tunnel mode: the tunnel); throws the failure.
  virtual QCoro::Task<void> verifyConnection(std::int64_t mixedPort, ProxyMode mode,
                                             std::string nodeName) = 0;
  // After a start in tunnel mode: waits until the tunnel holds the capture routes.
  virtual QCoro::Task<void> waitForTunnelRouteReady() = 0;
  // The core's current rates; nothing while its controller does not answer.
  virtual QCoro::Task<std::optional<TrafficSnapshot>> fetchTrafficSnapshot() = 0;
  // Calls `onSample` whenever the core sends a rate that no fetch was waiting for (about once a
  // second while the rates are read), so that the next fetch finds it; an empty function ends
  // the calls. Nothing by default.
  virtual void followTrafficSamples(std::function<void()> onSample) { (void)onSample; }
  // The periodic health probe of `probeUrl`: through the mixed port, or straight through the
  // tunnel in tunnel mode; throws when no probe target answered.
  virtual QCoro::Task<void> checkConnectionHealth(std::string probeUrl, ProxyMode mode,
                                                  std::int64_t mixedPort) = 0;

  // Connection steps: the connection tick, the network log and the usage counters.
  // Asks the core to pick the physical outbound interface again; failures are the caller's.
  virtual QCoro::Task<void> refreshOutboundInterface() = 0;
  // Delivers the connections the core reports, in order, until the subscription is cancelled.
  virtual std::shared_ptr<ConnectionEventSubscription> watchConnectionEvents(
      std::function<void(RuntimeConnectionInfo)> onEvent) = 0;
  // Transfer totals of the running proxy, rising across core restarts.
  virtual QCoro::Task<RuntimeUsageCounters> fetchUsageCounters() = 0;
  // Re-renders the running core's configuration with these settings (the administrator flag is
  // not used) and reloads it; throws RoutingRuntimeUnhealthyException when the runtime had to
  // stop.
  virtual QCoro::Task<void> applyRouting(RuntimeStartRequest request) = 0;

  // Live changes of the running core: the mode switch and the port change.
  // Turns the TUN on or off, restarting the service with the elevation the switch needs; throws
  // RoutingRuntimeUnhealthyException when the runtime had to stop.
  virtual QCoro::Task<void> applyTun(bool tunEnabled, bool isAdministrator) = 0;
  // The core runs "global" only for global without application rules, "rule" otherwise.
  virtual QCoro::Task<void> setProxyMode(ProxyMode mode, bool applicationRulesPresent) = 0;
  // Moves the core's mixed port; throws when the core refuses it (a port that is taken).
  virtual QCoro::Task<void> applyMixedPort(std::int64_t port) = 0;
  // The member of `group` the core uses now; nothing when it does not say.
  virtual QCoro::Task<std::optional<std::string>> selectedProxyName(std::string group) = 0;
};

// System proxy, start on boot and the administrator test.
class ShellSystemSettings {
 public:
  virtual ~ShellSystemSettings() = default;

  // False when the runner refused or could not be asked; never throws.
  virtual QCoro::Task<bool> setSystemProxy(bool enabled, int port) = 0;
  // Adds or removes the start-on-boot entry; false when that failed. Throws StartOnBootError
  // when it cannot be done for a reason the user should be told.
  virtual QCoro::Task<bool> setStartOnBoot(bool enabled) = 0;
  virtual QCoro::Task<bool> isAdministrator() = 0;
};

// Node switch and latency tests: what they need of the running proxy.
class ShellNodeRuntime {
 public:
  virtual ~ShellNodeRuntime() = default;

  // Re-renders the core configuration with these settings and reloads the running core.
  virtual QCoro::Task<void> applyRoutingSnapshot(bool lanSharing, SharedClientManifest manifest,
                                                 std::int64_t mixedPort, ProxyMode mode,
                                                 NodeInfo node, AccountRoutingSnapshot routing,
                                                 ProtocolScene scene, bool tunEnabled) = 0;
  // Points the core's "PROXY" group at the node's entry for the scene.
  virtual QCoro::Task<void> switchProtocolScene(ProtocolScene scene, std::string nodeName) = 0;
  // Throws unless traffic through the local port reaches the node within `timeout`.
  virtual QCoro::Task<void> verifyConnection(std::int64_t mixedPort, ProxyMode mode,
                                             std::string nodeName, Millis timeout) = 0;
  // Direct latency through the running service; see HALVYNRuntimeController.
  virtual QCoro::Task<std::optional<std::int64_t>> measureNodeLatency(std::string host,
                                                                      std::int64_t port,
                                                                      bool required,
                                                                      Millis budget) = 0;
};

}  // namespace halvyn
