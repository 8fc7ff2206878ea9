#pragma once

#include <gtest/gtest.h>

#include <QVariant>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "services/system/start_on_boot_error.h"
#include "shell/desktop_shell.h"
#include "support/fake_stores.h"
#include "support/test_support.h"
#include "support/virtual_clock.h"

namespace halvyn::test {

// The runner's end of the tray channel: records what the app sends and delivers the runner's
// calls to the installed handler.
class FakeTray final : public TrayChannel {
 public:
  void setHandler(Handler handler) override {
    _handler = std::move(handler);
    ++handlerChanges;
  }
  QCoro::Task<void> invoke(std::string method, QVariant argument) override {
    sent.emplace_back(std::move(method), std::move(argument));
    if (refuse) throw std::runtime_error("application-closed");
    co_return;
  }

  bool hasHandler() const { return static_cast<bool>(_handler); }
  // Runs one call of the runner to its answer: "" for success, else the error's text.
  std::string call(const std::string& method, QVariant argument = {}) {
    if (!_handler) return "<no handler>";
    const std::string error = taskError(_handler(method, std::move(argument)));
    return error == "<no exception>" ? "" : error;
  }

  // The tray states sent with "setTrayState", as signatures.
  std::vector<std::string> publishedStates() const {
    std::vector<std::string> states;
    for (const auto& [method, argument] : sent) {
      if (method != "setTrayState") continue;
      const auto map = argument.toMap();
      states.push_back((map.value("connected").toBool() ? std::string("true") : "false") + "|" +
                       map.value("mode").toString().toStdString() + "|" +
                       map.value("languageCode").toString().toStdString() + "|" +
                       (map.value("startOnBoot").toBool() ? "true" : "false"));
    }
    return states;
  }

  std::vector<std::pair<std::string, QVariant>> sent;
  bool refuse = false;
  int handlerChanges = 0;

 private:
  Handler _handler;
};

struct ShownToast {
  std::string message;
  std::string key;
  std::string tone;
  bool operator==(const ShownToast&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const ShownToast& toast) {
  return out << "{" << toast.message << " | " << toast.key << " | " << toast.tone << "}";
}

class RecordingUi final : public ShellUi {
 public:
  void showToast(const std::string& message, const std::string& key,
                 const std::string& tone) override {
    toasts.push_back({message, key, tone});
  }
  void copyToClipboard(const std::string& text) override { clipboard.push_back(text); }
  void showActionToast(const std::string& message, const std::string& key, const std::string& tone,
                       ToastAction action) override {
    toasts.push_back({message, key, tone});
    toastActions.push_back(std::move(action));
  }
  // The account's dialogs: recorded, and answered as scripted.
  QCoro::Task<void> showNotifications(std::shared_ptr<NotificationsDialogModel> dialog) override {
    notifications.push_back(dialog);
    if (onNotifications) co_await onNotifications(dialog);
  }
  QCoro::Task<std::optional<SubscriptionLinkUpdateInput>> editShareLink(
      ShareLinkEditorRequest request) override {
    shareLinkEditors.push_back(request);
    co_return shareLinkEdit;
  }
  QCoro::Task<bool> confirmShareLinkReset(std::string language, std::string title) override {
    resetConfirmations.push_back(title);
    co_return confirmReset;
  }
  QCoro::Task<void> showShareLinkQr(ShareLinkQrRequest request) override {
    qrDialogs.push_back(std::move(request));
    co_return;
  }
  // The connection review: recorded; with a scripted answer it is submitted once (its failure
  // text kept in `reviewSubmitErrors`, "" for success), else the user leaves with "Not now".
  QCoro::Task<void> showConnectionReview(std::string language, ConnectionReviewSession session,
                                         FeedbackSubmit submit) override {
    reviews.push_back(session);
    if (!reviewAnswer) co_return;
    ClientFeedbackSubmission answer = *reviewAnswer;
    answer.session = session;
    std::string error;
    try {
      auto sending = submit(std::move(answer));
      co_await std::move(sending);
    } catch (const std::exception& failure) {
      error = failure.what();
    }
    reviewSubmitErrors.push_back(error);
  }

  // Routing dialogs: each answers with the next scripted answer (none when none is left). A
  // website dialog hands each text to its check as its button does; a text the check refuses
  // leaves the dialog open (the message kept in `domainRefusals`) and the next answer is what the
  // user types instead.
  QCoro::Task<std::optional<std::string>> askRoutingDomain(std::string language,
                                                           RoutingAction action,
                                                           RoutingDomainCheck check) override {
    asked.push_back(std::string(apiValue(action)));
    co_return co_await checkedAnswer(&domainAnswers, std::move(check));
  }
  QCoro::Task<std::optional<std::string>> confirmRoutingDomain(std::string language,
                                                               std::string domain,
                                                               RoutingDomainCheck check) override {
    asked.push_back("confirm " + domain);
    co_return co_await checkedAnswer(&confirmAnswers, std::move(check));
  }
  QCoro::Task<std::optional<PickedApplication>> pickRoutingApplication(
      std::string language, RoutingAction action,
      std::shared_ptr<WindowsApplicationService> applications) override {
    asked.push_back("pick " + std::string(apiValue(action)));
    co_return next(pickedApplications);
  }

  std::vector<ShownToast> toasts;
  std::vector<ToastAction> toastActions;  // of the toasts that carried one, in order
  std::vector<std::string> clipboard;
  std::vector<std::string> asked;
  std::vector<std::optional<std::string>> domainAnswers;
  std::vector<std::optional<std::string>> confirmAnswers;
  std::vector<std::string> domainRefusals;
  std::vector<std::optional<PickedApplication>> pickedApplications;
  std::vector<std::shared_ptr<NotificationsDialogModel>> notifications;
  std::function<QCoro::Task<void>(std::shared_ptr<NotificationsDialogModel>)> onNotifications;
  std::vector<ShareLinkEditorRequest> shareLinkEditors;
  std::optional<SubscriptionLinkUpdateInput> shareLinkEdit;  // the editor's answer
  std::vector<std::string> resetConfirmations;
  bool confirmReset = false;
  std::vector<ShareLinkQrRequest> qrDialogs;
  std::vector<ConnectionReviewSession> reviews;
  std::optional<ClientFeedbackSubmission> reviewAnswer;
  std::vector<std::string> reviewSubmitErrors;

 private:
  QCoro::Task<std::optional<std::string>> checkedAnswer(
      std::vector<std::optional<std::string>>* answers, RoutingDomainCheck check) {
    while (true) {
      std::optional<std::string> answer = next(*answers);
      if (!answer || !check) co_return answer;
      auto checking = check(*answer);
      const std::optional<std::string> refusal = co_await std::move(checking);
      if (!refusal) co_return answer;
      domainRefusals.push_back(*refusal);
    }
  }
  template <typename T>
  static std::optional<T> next(std::vector<std::optional<T>>& answers) {
    if (answers.empty()) return std::nullopt;
    std::optional<T> answer = answers.front();
    answers.erase(answers.begin());
    return answer;
  }
};

// The runtime port with scripted steps: each call is recorded by its step name ("start",
// "verify", "routes", "stop", "traffic", "health"), may wait at a hold and may fail with a text.
class FakeRuntime final : public ShellRuntimeControl {
 public:
  QCoro::Task<void> stop() override {
    ++stops;
    co_await step("stop");
  }
  QCoro::Task<void> start(RuntimeStartRequest request) override {
    starts.push_back(request);
    co_await step("start");
  }
  QCoro::Task<void> verifyConnection(std::int64_t mixedPort, ProxyMode mode,
                                     std::string nodeName) override {
    verified.push_back(nodeName);
    co_await step("verify");
  }
  QCoro::Task<void> waitForTunnelRouteReady() override { co_await step("routes"); }
  QCoro::Task<std::optional<TrafficSnapshot>> fetchTrafficSnapshot() override {
    co_await step("traffic");
    co_return traffic;
  }
  void followTrafficSamples(std::function<void()> onSample) override {
    sampleListener = std::move(onSample);
  }
  // The core sends a rate of its own.
  void sendTrafficSample() {
    if (sampleListener) sampleListener();
  }
  std::function<void()> sampleListener;
  QCoro::Task<void> checkConnectionHealth(std::string probeUrl, ProxyMode mode,
                                          std::int64_t mixedPort) override {
    healthProbes.push_back(probeUrl);
    if (!healthFailures.empty()) {
      const std::string failure = healthFailures.front();
      healthFailures.erase(healthFailures.begin());
      if (!failure.empty()) throw std::runtime_error(failure);
    }
    co_await step("health");
  }

  // Connection steps: the tick's interface refresh, the core's connection events and the usage
  // counters ("outbound" and "usage" steps).
  QCoro::Task<void> refreshOutboundInterface() override {
    ++outboundRefreshes;
    co_await step("outbound");
  }
  class Subscription final : public ConnectionEventSubscription {
   public:
    explicit Subscription(FakeRuntime* owner) : _owner(owner) {}
    void cancel() override {
      if (_owner && _owner->_listener.first == this) _owner->_listener = {};
      _owner = nullptr;
    }

   private:
    FakeRuntime* _owner;
  };
  std::shared_ptr<ConnectionEventSubscription> watchConnectionEvents(
      std::function<void(RuntimeConnectionInfo)> onEvent) override {
    ++eventSubscriptions;
    auto subscription = std::make_shared<Subscription>(this);
    _listener = {subscription.get(), std::move(onEvent)};
    return subscription;
  }
  QCoro::Task<void> applyRouting(RuntimeStartRequest request) override {
    reloads.push_back(request);
    co_await step("reload");
    if (reloadFailure) std::rethrow_exception(reloadFailure);
  }
  // Live changes: "tun", "mode" and "port" steps; the values the core was given are kept.
  QCoro::Task<void> applyTun(bool tunEnabled, bool isAdministrator) override {
    tunCalls.push_back(tunEnabled);
    co_await step("tun");
    coreTun = tunEnabled;
  }
  QCoro::Task<void> setProxyMode(ProxyMode mode, bool applicationRulesPresent) override {
    modeCalls.push_back(mode);
    co_await step("mode");
    coreMode = mode == ProxyMode::global && !applicationRulesPresent ? "global" : "rule";
  }
  QCoro::Task<void> applyMixedPort(std::int64_t port) override {
    portCalls.push_back(port);
    co_await step("port");
    corePort = port;
  }
  QCoro::Task<std::optional<std::string>> selectedProxyName(std::string group) override {
    selectionQueries.push_back(group);
    co_await step("selection");
    co_return selection;
  }
  std::vector<bool> tunCalls;
  std::vector<ProxyMode> modeCalls;
  std::vector<std::int64_t> portCalls;
  std::vector<std::string> selectionQueries;
  std::optional<bool> coreTun;
  std::string coreMode;
  std::optional<std::int64_t> corePort;
  std::optional<std::string> selection;

  QCoro::Task<RuntimeUsageCounters> fetchUsageCounters() override {
    co_await step("usage");
    co_return usage;
  }
  // Delivers an event to the current listener; false when nobody listens.
  bool emitEvent(RuntimeConnectionInfo event) {
    if (!_listener.second) return false;
    auto deliver = _listener.second;
    deliver(std::move(event));
    return true;
  }
  bool listening() const { return static_cast<bool>(_listener.second); }

  // Makes `name` wait until release(name).
  void hold(const std::string& name) { holds[name] = Shared<void>(); }
  void release(const std::string& name) {
    auto it = holds.find(name);
    if (it == holds.end()) return;
    Shared<void> gate = it->second;
    holds.erase(it);
    gate.setValue();
  }
  bool waiting(const std::string& name) const { return waitingAt.count(name) > 0; }

  int stops = 0;
  std::vector<RuntimeStartRequest> starts;
  std::vector<std::string> verified;
  std::vector<std::string> healthProbes;
  std::vector<std::string> steps;
  std::map<std::string, std::string> failures;      // step -> failure text
  std::map<std::string, std::string> failuresOnce;  // step -> failure text of its next call only
  std::vector<std::string> healthFailures;          // one per probe in turn: "" passes
  std::optional<TrafficSnapshot> traffic;
  int outboundRefreshes = 0;
  std::vector<RuntimeStartRequest> reloads;
  std::exception_ptr reloadFailure;  // thrown by every reload while set
  int eventSubscriptions = 0;
  RuntimeUsageCounters usage;

 private:
  std::pair<const void*, std::function<void(RuntimeConnectionInfo)>> _listener;
  QCoro::Task<void> step(std::string name) {
    steps.push_back(name);
    if (auto it = holds.find(name); it != holds.end()) {
      Shared<void> gate = it->second;
      waitingAt.insert(name);
      co_await gate;
      waitingAt.erase(name);
    }
    if (auto it = failures.find(name); it != failures.end()) throw std::runtime_error(it->second);
    if (auto it = failuresOnce.find(name); it != failuresOnce.end()) {
      const std::string failure = it->second;
      failuresOnce.erase(it);
      throw std::runtime_error(failure);
    }
  }
  std::map<std::string, Shared<void>> holds;
  std::set<std::string> waitingAt;
};

class FakeSystemSettings final : public ShellSystemSettings {
 public:
  QCoro::Task<bool> setSystemProxy(bool enabled, int port) override {
    proxyCalls.emplace_back(enabled, port);
    if (holdProxy) {
      Shared<void> gate = *holdProxy;
      co_await gate;
    }
    co_return proxyAnswer && (enabled ? !refuseProxyOn : !refuseProxyOff);
  }
  QCoro::Task<bool> setStartOnBoot(bool enabled) override {
    startOnBootCalls.push_back(enabled);
    if (holdStartOnBoot) {
      Shared<void> gate = *holdStartOnBoot;
      co_await gate;
    }
    if (startOnBootRefusal) throw StartOnBootError(*startOnBootRefusal);
    co_return startOnBootAnswer;
  }
  QCoro::Task<bool> isAdministrator() override {
    ++administratorChecks;
    co_return administrator;
  }

  std::vector<std::pair<bool, int>> proxyCalls;
  bool proxyAnswer = true;  // false: the runner refuses the switch
  bool refuseProxyOn = false;
  bool refuseProxyOff = false;
  std::optional<Shared<void>> holdProxy;  // every proxy answer waits until it is set
  std::vector<bool> startOnBootCalls;
  bool startOnBootAnswer = true;
  std::optional<Shared<void>> holdStartOnBoot;    // the answer waits until it is set
  std::optional<std::string> startOnBootRefusal;  // thrown as a StartOnBootError
  bool administrator = false;
  int administratorChecks = 0;
};

// One shell with fakes at every edge, on the virtual clock.
class ShellTest : public ::testing::Test {
 protected:
  // The shell goes first: ports that derived fixtures own must outlive it.
  void TearDown() override { shell.reset(); }

  DesktopShellConfig config(bool smokeTest = false) {
    DesktopShellConfig c;
    c.languageCode = language;
    c.runtimeController = runtime;
    c.systemSettings = systemSettings;
    c.applicationRoutingRuleStore =
        ruleStore ? ruleStore : std::make_shared<PreferencesApplicationRoutingRuleStore>(*prefs);
    c.smokeTest = smokeTest;
    c.updateReadiness = readiness;
    c.releaseInstaller = releaseInstaller;
    c.preferences = prefs;
    c.lanSharingCredentials = lan;
    c.timers = &clock;
    c.tray = trayPort ? trayPort : &tray;
    c.ui = &ui;
    c.diagnostics = diagnostics;
    return c;
  }

  DesktopShell& start(bool smokeTest = false) {
    shell = std::make_unique<DesktopShell>(config(smokeTest));
    shell->initState();
    settle();
    return *shell;
  }

  // Lets every step the shell started run to its end.
  void settle() { runTask(shell->tasks().idle()); }

  const DesktopShellState& state() const { return shell->state(); }
  std::vector<std::string> logLines() const {
    std::vector<std::string> lines;
    for (const auto& entry : shell->state()._runtimeLogs) {
      lines.push_back(entry.level + " " + entry.message);
    }
    return lines;
  }

  std::string language = "en";
  VirtualClock clock;
  std::shared_ptr<MemoryPreferencesStore> prefs = std::make_shared<MemoryPreferencesStore>();
  MemorySecretStore secrets;
  std::shared_ptr<LanSharingCredentials> lan = std::make_shared<LanSharingCredentials>(secrets);
  std::shared_ptr<ApplicationRoutingRuleStore> ruleStore;
  std::shared_ptr<WindowsUpdateReadiness> readiness;
  std::shared_ptr<ReleaseInstaller> releaseInstaller;  // none: no install is offered
  std::shared_ptr<FakeRuntime> runtime = std::make_shared<FakeRuntime>();
  std::shared_ptr<NetworkDiagnostics> diagnostics;
  std::shared_ptr<FakeSystemSettings> systemSettings = std::make_shared<FakeSystemSettings>();
  FakeTray tray;
  TrayChannel* trayPort = nullptr;  // another tray port in place of the fake
  RecordingUi ui;
  std::unique_ptr<DesktopShell> shell;
};

}  // namespace halvyn::test
