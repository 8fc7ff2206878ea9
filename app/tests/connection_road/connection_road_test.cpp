// The power button end to end: the shell drives the real runtime controller, which starts the
// real HALVYNService running the fake core; the manifest comes from the fake backend; the system
// proxy goes through the runner's own channel handler into its file-backed proxy store. Only the
// route table is scripted, at the runner's runtime channel.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDirIterator>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTcpServer>
#include <QTcpSocket>
#include <atomic>

#include "app/runtime_port.h"
#include "app/system_settings_port.h"
#include "fixtures/fake_backend/fake_backend.h"
#include "guest_access/guest_grant_fixture.h"
#include "proxy_settings_store.h"
#include "render/render_fixtures.h"
#include "runtime_control/runtime_harness.h"
#include "services/runtime/runner_runtime_channel.h"
#include "services/runtime/runtime_release.h"
#include "shell/shell_fixture.h"
#include "support/fake_runner.h"
#include "system_proxy_requests.h"
#include "system_settings_channel.h"

namespace halvyn::test {
namespace {

using runner::FileProxySettingsStore;
using runner::ProxySettings;
using runner::ProxyValue;

// The core's mixed port as far as the connection check sees it: an HTTP proxy that answers every
// request with 204 (a CONNECT with 200 first).
class MixedPortStandIn {
 public:
  MixedPortStandIn() {
    _server.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&_server, &QTcpServer::newConnection, [this] {
      while (QTcpSocket* socket = _server.nextPendingConnection()) {
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
          _buffers[socket] += socket->readAll();
          QByteArray& buffer = _buffers[socket];
          while (buffer.contains("\r\n\r\n")) {
            const auto end = buffer.indexOf("\r\n\r\n") + 4;
            const QByteArray head = buffer.left(end);
            buffer.remove(0, end);
            ++requests;
            if (head.startsWith("CONNECT")) {
              socket->write("HTTP/1.1 200 Connection established\r\n\r\n");
            } else {
              socket->write("HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n");
            }
          }
        });
        QObject::connect(socket, &QTcpSocket::disconnected, socket, [this, socket] {
          _buffers.erase(socket);
          socket->deleteLater();
        });
      }
    });
  }
  int port() const { return _server.serverPort(); }
  int requests = 0;

 private:
  // Before the server: its sockets, closed as it goes, still find their buffers.
  std::map<QTcpSocket*, QByteArray> _buffers;
  QTcpServer _server;
};

// The release wait's view of the system, with the tunnel adapter kept "up" on demand.
class StickyAdapterView final : public RuntimeSystemView {
 public:
  std::optional<std::string> processName(std::int64_t pid) override {
    if (stuck) ++askedWhileStuck;
    return _native->processName(pid);
  }
  bool forceStop(std::int64_t pid) override { return _native->forceStop(pid); }
  bool adapterUp(const std::string& name) override {
    if (stuck) ++askedWhileStuck;
    return (stuck && name == "HALVYN") || _native->adapterUp(name);
  }
  std::vector<std::string> routePrefixes(const std::string& adapter) override {
    return _native->routePrefixes(adapter);
  }
  std::atomic<bool> stuck{false};
  // Each round of the release wait asks for the service's process or the adapter first.
  std::atomic<int> askedWhileStuck{0};

 private:
  std::shared_ptr<RuntimeSystemView> _native = createNativeRuntimeSystemView();
};

ChannelValue routeRow(const char* alias, const char* prefix) {
  return ChannelMap{{"InterfaceAlias", alias},
                    {"InterfaceDescription", "d"},
                    {"DestinationPrefix", prefix},
                    {"HardwareInterface", alias == std::string("Ethernet")}};
}

class ConnectionRoadTest : public ShellTest {
 protected:
  ConnectionRoadTest()
      : environment(std::map<std::string, std::string>{
            {"XDG_CONFIG_HOME", proxyRoot.path().toStdString()}}),
        harness(&timers),
        store(runner::defaultProxySettingsRoot()) {
    backend.addHost("api.a.test");
    // The backend's manifest names at least one proxy group.
    ClientManifest manifest = *runtimeManifest();
    ManifestProxyGroup group;
    group.name = "Streaming";
    group.options = {"Tokyo 01"};
    manifest.proxyGroups.push_back(group);
    manifest.nodes[0].uuid = manifest.nodes[0].protocols[0].uuid;
    backend.on("GET", "api.a.test", "/api/v1/client/manifest",
               FakeResponse::envelope(manifest.toJson()));

    // The route table: the physical interface, and our adapter's capture routes while the
    // service runs.
    fakeRunner.respond(FakeRunner::kRuntime, "inspectNetworkRoutes",
                       [this](const MethodCall&, PendingReply& reply) {
                         ChannelList routes = {routeRow("Ethernet", "0.0.0.0/0")};
                         if (otherTun) routes.push_back(routeRow("OtherVPN", "0.0.0.0/1"));
                         if (processAlive(harness.runtimePid())) {
                           routes.push_back(routeRow("HALVYN", "0.0.0.0/1"));
                           routes.push_back(routeRow("HALVYN", "128.0.0.0/1"));
                         }
                         reply.success(ChannelMap{{"outboundInterfaceName", "Ethernet"},
                                                  {"routes", std::move(routes)}});
                       });
    fakeRunner.runnerMessenger().setCallHandler(
        FakeRunner::kSystemSettings, [this](MethodCall call, PendingReply reply) {
          settingsHandler.handle(std::move(call), std::move(reply));
        });

    HALVYNApiOptions apiOptions;
    apiOptions.timers = &timers;
    apiOptions.http = backend.clientOptions(&timers);
    apiOptions.loadDeviceIdentity = [this] {
      return ClientDeviceIdentity::load(prefs.get(), "10.0.22631");
    };
    apiOptions.builtInBaseUrl = "https://api.a.test/api/v1";
    api = HALVYNApi::create(std::move(apiOptions));

    runtime = nullptr;
    systemSettings = nullptr;
    prefs->seed("halvyn.mixed_port", mixedPort.port());
  }

  ~ConnectionRoadTest() override {
    api->close();
    runTask(api->background().idle());
  }

  void TearDown() override {
    if (shell) {
      shell->dispose();
      runTask(shell->exitStop());
      runTask(shell->tasks().idle());
      // The close of the core's event stream runs on after the capture's cancel.
      runTask(port->background().idle());
    }
    ShellTest::TearDown();
  }

  DesktopShellState& edit() { return const_cast<DesktopShellState&>(shell->state()); }

  void startShell(ProxyMode mode) {
    RuntimeControllerOptions options;
    options.timers = &timers;
    options.httpClient = harness.httpClient;
    ServiceSupervisorOptions supervision;
    supervision.timers = &timers;
    supervision.environment = harness.environment();
    supervision.executableDirectory = HALVYN_TEST_BIN_DIR;
    supervision.ownProcessId = QCoreApplication::applicationPid();
    // The release wait of a shipped build: its 10 s deadline, as the Windows release script's.
    supervision.releaseWaiter = std::make_shared<NativeRuntimeReleaseWaiter>(&timers, systemView);
    options.supervisor = std::make_shared<DefaultHALVYNServiceSupervisor>(supervision);
    options.configWriter = createNativeRuntimeConfigWriter();
    options.lanCredentials = lan.get();
    options.environment = harness.environment();
    options.controllerBaseUrl = QUrl(QStringLiteral("http://127.0.0.1:%1").arg(harness.port()));
    const auto routes = runnerRouteStateReader(
        std::make_shared<MethodChannel>(fakeRunner.appMessenger(), kRuntimeChannelName));
    options.routeInspector = std::make_shared<DefaultWindowsTunRouteInspector>(
        routes, &processes, &timers, harness.environment());
    // The stand-in answers the check page both through the mixed port and straight, as a tunnel
    // mode's check goes.
    options.connectionProbeUrls = {"http://127.0.0.1:" + std::to_string(mixedPort.port()) +
                                   "/generate_204"};
    controller = std::make_shared<HALVYNRuntimeController>(std::move(options));

    DesktopShellConfig c = config();
    c.timers = &timers;
    c.api = api;
    port = std::make_shared<RuntimeControllerPort>(controller);
    c.runtimeController = port;
    c.systemSettings =
        std::make_shared<SystemSettingsPort>(std::make_shared<SystemSettingsController>(
            fakeRunner.appMessenger(), nullptr,
            std::make_shared<EffectiveUserAdministratorCheck>()));
    shell = std::make_unique<DesktopShell>(c);
    shell->initState();
    runTask(shell->tasks().idle());
    ASSERT_EQ(state()._settings.mixedPort, mixedPort.port());
    auto& s = edit();
    s._authState.signedIn = true;
    s._authState.accessToken = "access";
    s._nodes = {tokyoNode()};
    s._selectedNodeId = "jp-1";
    s._mode = mode;
  }

  void toggle() {
    auto task = shell->_toggleConnection(CallerContext(shell.get()));
    ASSERT_TRUE(spinUntil([&] { return task.isReady(); }, std::chrono::seconds(60)));
  }

  ProxySettings proxyValues() {
    ProxySettings current;
    EXPECT_TRUE(store.readCurrent(current));
    return current;
  }

  TempDir proxyRoot;
  ScopedEnvironment environment;
  SwitchableClock timers;
  RuntimeHarness harness;
  FileProxySettingsStore store;
  FakeBackend backend;
  FakeRunner fakeRunner;
  runner::WatchdogSystemProxy proxyRequests{[] { return true; }};
  runner::SystemSettingsChannelHandler settingsHandler{false, proxyRequests};
  ScriptedProcessRunner processes;
  std::shared_ptr<StickyAdapterView> systemView = std::make_shared<StickyAdapterView>();
  MixedPortStandIn mixedPort;
  std::shared_ptr<HALVYNApi> api;
  std::shared_ptr<HALVYNRuntimeController> controller;
  std::shared_ptr<RuntimeControllerPort> port;
  bool otherTun = false;  // another VPN's adapter holds the capture routes

  // The running core's own view of its settings ("GET /configs").
  QJsonObject coreConfigs() {
    QNetworkAccessManager manager;
    QNetworkRequest request(
        QUrl(QStringLiteral("http://127.0.0.1:%1/configs").arg(harness.port())));
    request.setRawHeader("Authorization",
                         QByteArray("Bearer ") + controller->controllerSecret().c_str());
    std::unique_ptr<QNetworkReply> reply(manager.get(request));
    EXPECT_TRUE(spinUntil([&] { return reply->isFinished(); }));
    return QJsonDocument::fromJson(reply->readAll()).object();
  }

  bool runs(QCoro::Task<bool> task) {
    std::optional<bool> result;
    auto store = [](QCoro::Task<bool> t, std::optional<bool>* out) -> QCoro::Task<void> {
      *out = co_await std::move(t);
    };
    auto driving = store(std::move(task), &result);
    EXPECT_TRUE(spinUntil([&] { return result.has_value(); }, std::chrono::seconds(60)));
    return result.value_or(false);
  }
};

TEST_F(ConnectionRoadTest, RuleModeSetsTheSystemProxyAndTheDisconnectRestoresTheUsersValues) {
  const ProxySettings users{ProxyValue::dword(1), ProxyValue::asciiString("10.20.30.40:3128")};
  ASSERT_TRUE(store.writeCurrent(users));
  startShell(ProxyMode::rule);

  toggle();
  ASSERT_TRUE(state()._connected) << (logLines().empty() ? "" : logLines().front());
  EXPECT_EQ(logLines().front(), "Connection Proxy is running");
  EXPECT_EQ(tray.publishedStates().back(), "true|rule|en|false");
  EXPECT_TRUE(processAlive(harness.runtimePid()));
  EXPECT_EQ(backend.requestsTo("api.a.test", "/api/v1/client/manifest").size(), 1u);
  EXPECT_EQ(proxyValues().proxyServer,
            ProxyValue::asciiString("127.0.0.1:" + std::to_string(mixedPort.port())));
  EXPECT_EQ(proxyValues().proxyEnable, ProxyValue::dword(1));
  // The connection check: the node's delay through the core, then a page through the mixed port.
  EXPECT_FALSE(
      harness
          .coreRequests("GET",
                        "/proxies/HALVYN%20%C2%B7%20Tokyo%2001%20%C2%B7%20%E8%87%AA%E5%8A%A8/delay")
          .empty());
  EXPECT_GE(mixedPort.requests, 1);

  toggle();
  EXPECT_FALSE(state()._connected);
  EXPECT_EQ(logLines().front(), "Connection Proxy is stopped");
  EXPECT_EQ(proxyValues(), users);
  EXPECT_FALSE(processAlive(harness.runtimePid()));
  EXPECT_EQ(tray.publishedStates().back(), "false|rule|en|false");
  EXPECT_TRUE(ui.toasts.empty());
}

TEST_F(ConnectionRoadTest, TunnelModeLeavesTheSystemProxyOffAndWaitsForTheRoutes) {
  const ProxySettings users{ProxyValue::dword(0), ProxyValue::asciiString("10.20.30.40:3128")};
  ASSERT_TRUE(store.writeCurrent(users));
  startShell(ProxyMode::tunnel);

  toggle();
  ASSERT_TRUE(state()._connected) << (logLines().empty() ? "" : logLines().front());
  EXPECT_EQ(proxyValues(), users);
  EXPECT_EQ(mixedPort.requests, 0);  // no probe through the mixed port in tunnel mode
  EXPECT_GE(fakeRunner.callsTo("inspectNetworkRoutes").size(), 2u);
  EXPECT_EQ(tray.publishedStates().back(), "true|tunnel|en|false");

  toggle();
  EXPECT_FALSE(state()._connected);
  EXPECT_EQ(proxyValues(), users);
}

TEST_F(ConnectionRoadTest, AFailedCheckAfterTheStartStopsTheRuntimeAndRestoresTheProxy) {
  ScopedEnvironment delay(std::map<std::string, std::string>{{"HALVYN_FAKE_CORE_DELAY", "error"}});
  const ProxySettings users{ProxyValue::dword(1), ProxyValue::asciiString("10.20.30.40:3128")};
  ASSERT_TRUE(store.writeCurrent(users));
  startShell(ProxyMode::rule);

  toggle();
  EXPECT_FALSE(state()._connected);
  EXPECT_FALSE(state()._connecting);
  ASSERT_FALSE(ui.toasts.empty());
  EXPECT_EQ(ui.toasts.back().message, "Connection failed: Node failed, unable to connect");
  // The failed node then starts the node-list refresh, which logs after it.
  const auto lines = logLines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "Error Connection failed: Node failed, unable to connect"),
            lines.end());
  EXPECT_FALSE(processAlive(harness.runtimePid()));
  EXPECT_EQ(proxyValues(), users);
}

TEST_F(ConnectionRoadTest, AStopThatTimesOutReadsDisconnectFailedAndStaysConnected) {
  startShell(ProxyMode::rule);
  toggle();
  ASSERT_TRUE(state()._connected);

  // The adapter does not go away: the release wait gives up at its 10 s deadline, inside the
  // 15 s the app gives the Windows release script.
  VirtualClock clock;
  const std::int64_t startedAt = clock.nowMs();
  systemView->stuck = true;
  timers.useVirtual(&clock);
  auto task = shell->_toggleConnection(CallerContext(shell.get()));
  // Virtual time moves only once the release wait has begun: the stop's earlier steps talk to
  // real processes, and moving the clock while they run would count their real time as well.
  ASSERT_TRUE(spinUntil(
      [&] {
        if (systemView->askedWhileStuck > 0) clock.advance(Millis(200));
        return task.isReady();
      },
      std::chrono::seconds(60)));
  timers.useReal();
  systemView->stuck = false;

  EXPECT_TRUE(state()._connected);
  EXPECT_FALSE(state()._connecting);
  ASSERT_FALSE(ui.toasts.empty());
  EXPECT_EQ(ui.toasts.back().message,
            "Disconnect failed: The previous HALVYN TUN adapter did not shut down in time");
  EXPECT_GE(clock.nowMs() - startedAt, 10'000);
  EXPECT_LE(clock.nowMs() - startedAt, 15'000);
  EXPECT_EQ(proxyValues().proxyServer,
            ProxyValue::asciiString("127.0.0.1:" + std::to_string(mixedPort.port())));
}

// Every ordered pair of modes, one after another on one connection: the core's mode, its TUN,
// the system proxy and the check of each, before the switch is reported.
TEST_F(ConnectionRoadTest, EveryModeChangeWhileConnectedReachesTheRunningCore) {
  startShell(ProxyMode::rule);
  // An administrator switches the TUN in the running core without restarting the service.
  edit()._isAdministrator = true;
  toggle();
  ASSERT_TRUE(state()._connected) << (logLines().empty() ? "" : logLines().front());
  const std::string proxyAddress = "127.0.0.1:" + std::to_string(mixedPort.port());
  for (const ProxyMode mode : {ProxyMode::global, ProxyMode::tunnel, ProxyMode::rule,
                               ProxyMode::tunnel, ProxyMode::global, ProxyMode::rule}) {
    SCOPED_TRACE(std::string(nameOf(mode)));
    const int probesBefore = mixedPort.requests;
    ASSERT_TRUE(runs(shell->_saveConnectionMode(mode))) << logLines().front();
    EXPECT_EQ(state()._mode, mode);
    const QJsonObject configs = coreConfigs();
    EXPECT_EQ(configs["mode"].toString().toStdString(),
              mode == ProxyMode::global ? "global" : "rule");
    EXPECT_EQ(configs["tun"].toObject()["enable"].toBool(), mode == ProxyMode::tunnel);
    EXPECT_EQ(controller->activeMode(), mode);
    // Tunnel mode hands the system proxy back to the user's own values (none here).
    EXPECT_EQ(proxyValues().proxyEnable == ProxyValue::dword(1), mode != ProxyMode::tunnel);
    if (mode != ProxyMode::tunnel) {
      EXPECT_EQ(proxyValues().proxyServer, ProxyValue::asciiString(proxyAddress));
      EXPECT_GT(mixedPort.requests, probesBefore);  // checked through the mixed port
    }
    EXPECT_TRUE(state()._connected);
  }
  EXPECT_EQ(tray.publishedStates().back(), "true|rule|en|false");
  EXPECT_TRUE(ui.toasts.empty());
}

TEST_F(ConnectionRoadTest, ATunnelThatCannotStartLeavesThePreviousModeRunning) {
  startShell(ProxyMode::rule);
  edit()._isAdministrator = true;
  toggle();
  ASSERT_TRUE(state()._connected);
  otherTun = true;

  EXPECT_FALSE(runs(shell->_saveConnectionMode(ProxyMode::tunnel)));

  EXPECT_TRUE(state()._connected);
  EXPECT_EQ(state()._mode, ProxyMode::rule);
  const QJsonObject configs = coreConfigs();
  EXPECT_EQ(configs["mode"].toString(), "rule");
  EXPECT_FALSE(configs["tun"].toObject()["enable"].toBool());
  EXPECT_EQ(proxyValues().proxyEnable, ProxyValue::dword(1));
  ASSERT_EQ(ui.toasts.size(), 1u);
  EXPECT_EQ(ui.toasts[0].message.rfind("Mode switch failed: ", 0), 0u) << ui.toasts[0].message;
  EXPECT_NE(ui.toasts[0].message.find("OtherVPN"), std::string::npos) << ui.toasts[0].message;
  EXPECT_FALSE(prefs->getString("halvyn.connection_mode").has_value());
}

// A first start with LAN sharing on, a rotation and a refused rotation: the password is in the
// core's configuration and nowhere else the run writes.
TEST_F(ConnectionRoadTest, TheLanPasswordNeverReachesALogOrAFailureText) {
  QStringList messages;
  static QStringList* sink = nullptr;
  sink = &messages;
  const QtMessageHandler previous = qInstallMessageHandler(
      [](QtMsgType, const QMessageLogContext&, const QString& text) { sink->append(text); });
  prefs->seed("halvyn.lan_sharing", true);
  startShell(ProxyMode::rule);
  toggle();
  ASSERT_TRUE(state()._connected);
  ASSERT_TRUE(state()._settings.lanSharing);
  std::vector<std::string> passwords = {lan->current()};
  runTask(shell->_rotateLanSharingPassword());
  passwords.push_back(lan->current());
  // A failure on the way: its toast and log line carry no password either.
  edit()._isAdministrator = true;
  otherTun = true;
  EXPECT_FALSE(runs(shell->_saveConnectionMode(ProxyMode::tunnel)));
  ASSERT_FALSE(ui.toasts.empty());
  toggle();
  qInstallMessageHandler(previous);
  ASSERT_NE(passwords[0], passwords[1]);

  const auto holdsPassword = [&](const QByteArray& text) {
    for (const auto& password : passwords) {
      if (text.contains(QByteArray::fromStdString(password))) return true;
    }
    return false;
  };
  for (const auto& line : logLines()) EXPECT_FALSE(holdsPassword(line.c_str())) << line;
  for (const auto& toast : ui.toasts) EXPECT_FALSE(holdsPassword(toast.message.c_str()));
  for (const auto& message : messages)
    EXPECT_FALSE(holdsPassword(message.toUtf8())) << message.toStdString();
  // Every file the run left in the service's folder, its logs among them; the configuration files
  // carry the password by design and are secured.
  QDirIterator files(QString::fromStdString(harness.stateDirectory()), QDir::Files,
                     QDirIterator::Subdirectories);
  int read = 0;
  while (files.hasNext()) {
    const QString path = files.next();
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
    const QByteArray text = file.readAll();
    ++read;
    if (path.endsWith(".yaml") || path.contains("config")) continue;
    EXPECT_FALSE(holdsPassword(text)) << path.toStdString();
  }
  EXPECT_GT(read, 0);
}

TEST_F(ConnectionRoadTest, APortChangeWhileConnectedMovesTheCoreAndTheSystemProxy) {
  startShell(ProxyMode::rule);
  toggle();
  ASSERT_TRUE(state()._connected);
  MixedPortStandIn next;
  const int target = next.port();
  EXPECT_EQ(runTask(shell->_saveMixedPort(target)), std::nullopt) << logLines().front();
  EXPECT_EQ(coreConfigs()["mixed-port"].toInt(), target);
  EXPECT_EQ(proxyValues().proxyServer,
            ProxyValue::asciiString("127.0.0.1:" + std::to_string(target)));
  EXPECT_EQ(prefs->getInt("halvyn.mixed_port"), target);
  EXPECT_GE(next.requests, 1);  // the check went through the new port
  EXPECT_EQ(logLines().front(), "Info Mixed port: " + std::to_string(target));
}

// The core refuses the port: the save answers the settings page's text and nothing changes.
TEST_F(ConnectionRoadTest, APortTheCoreRefusesChangesNothing) {
  ScopedEnvironment refuse(
      std::map<std::string, std::string>{{"HALVYN_FAKE_CORE_FAIL", "PATCH /configs=500"}});
  startShell(ProxyMode::rule);
  toggle();
  ASSERT_TRUE(state()._connected);
  const auto before = proxyValues();
  MixedPortStandIn next;
  EXPECT_EQ(runTask(shell->_saveMixedPort(next.port())),
            std::optional<std::string>("Port save failed"));
  EXPECT_EQ(coreConfigs()["mixed-port"].toInt(), mixedPort.port());
  EXPECT_EQ(proxyValues(), before);
  EXPECT_EQ(prefs->getInt("halvyn.mixed_port"), mixedPort.port());
  EXPECT_EQ(state()._settings.mixedPort, mixedPort.port());
  EXPECT_TRUE(state()._connected);
  EXPECT_EQ(next.requests, 0);
}

}  // namespace
}  // namespace halvyn::test

namespace halvyn::test {
namespace {

// The rules the fake core has in force, as its controller lists them: "TYPE,payload,proxy".
std::vector<std::string> coreRules(RuntimeHarness& harness, HALVYNRuntimeController& controller) {
  HttpRequest request;
  request.url = QUrl(QStringLiteral("http://127.0.0.1:%1/rules").arg(harness.port()));
  request.headers = {{"Authorization", "Bearer " + controller.controllerSecret()}};
  const HttpResponse response = runTask(harness.httpClient->send(request));
  std::vector<std::string> rules;
  const Json answer = Json::parse(response.body);
  for (const auto& rule : answer["rules"]) {
    rules.push_back(rule["type"].get<std::string>() + "," + rule["payload"].get<std::string>() +
                    "," + rule["proxy"].get<std::string>());
  }
  return rules;
}

bool holds(const std::vector<std::string>& rules, const std::string& rule) {
  return std::find(rules.begin(), rules.end(), rule) != rules.end();
}

TEST_F(ConnectionRoadTest, RuleChangesWhileConnectedReachTheRunningCore) {
  AccountRoutingSnapshot rules;
  rules.revision = 3;
  backend.on("GET", "api.a.test", "/api/v1/me/routing-rules",
             FakeResponse::envelope(rules.toJson()));
  backend.on("GET", "api.a.test", "/api/v1/me/routing-rules/revision",
             FakeResponse::envelope({{"revision", 3}, {"changed", false}}));
  AccountRoutingSnapshot added = rules;
  added.revision = 4;
  AccountDomainRule rule;
  rule.id = 1;
  rule.domain = rule.displayDomain = "example.org";
  rule.action = RoutingAction::direct;
  added.rules = {rule};
  backend.on("POST", "api.a.test", "/api/v1/me/routing-rules/rules",
             FakeResponse::envelope(added.toJson()));
  startShell(ProxyMode::rule);
  UserInfo user;
  user.id = "42";
  user.email = "ada@example.com";
  edit()._authState.user = user;

  toggle();
  ASSERT_TRUE(state()._connected) << (logLines().empty() ? "" : logLines().front());
  ASSERT_EQ(state()._routingSyncStatus, "synced");
  EXPECT_FALSE(holds(coreRules(harness, *controller), "DOMAIN-SUFFIX,example.org,DIRECT"));

  // A website rule of the account: the backend's answer goes into the running core.
  auto adding = shell->_upsertRoutingRule("example.org", RoutingAction::direct);
  ASSERT_TRUE(spinUntil([&] { return adding.isReady(); }, std::chrono::seconds(60)));
  EXPECT_EQ(state()._routingSnapshot.revision, 4);
  EXPECT_TRUE(holds(coreRules(harness, *controller), "DOMAIN-SUFFIX,example.org,DIRECT"))
      << ::testing::PrintToString(coreRules(harness, *controller));

  // An application rule of the device, with the account's rules kept.
  ApplicationRoutingRule app = ApplicationRoutingRule::fromApplicationFields(
      "Firefox", "/usr/bin/firefox", "firefox", RoutingAction::proxy);
  auto replacing = shell->_replaceApplicationRoutingRules({app});
  ASSERT_TRUE(spinUntil([&] { return replacing.isReady(); }, std::chrono::seconds(60)));
  const auto after = coreRules(harness, *controller);
  EXPECT_TRUE(holds(after, "PROCESS-NAME,firefox,PROXY")) << ::testing::PrintToString(after);
  EXPECT_TRUE(holds(after, "DOMAIN-SUFFIX,example.org,DIRECT"));
  EXPECT_TRUE(state()._connected);
}

TEST_F(ConnectionRoadTest, AGuestsRuleWhileConnectedReachesTheRunningCore) {
  startShell(ProxyMode::rule);
  MemorySecretStore guestSecrets;
  FixedMachine machine;
  const auto identity = runTask(GuestAccessIdentity::load(&machine, &guestSecrets));
  GuestGrantFixture grant(identity.publicKey(), timers.nowMs());
  grant.answer["manifest"]["subscription"] = {
      {"status", "active"}, {"planName", "Guest"},        {"remainingBytes", 1024},
      {"usedBytes", 0},     {"trafficMode", "unlimited"}, {"trafficLimitBytes", nullptr}};
  grant.rehashManifest();
  GuestCapabilityVerifier verifier(&timers, grant.verificationKey());
  auto& s = edit();
  s._authState = AuthState();
  s._guestAuthorization = GuestAuthorization::fromJson(grant.signedAnswer(), identity, verifier);
  s._nodes = s._guestAuthorization->nodes();
  for (const auto& node : s._nodes) {
    if (node.name == "Frankfurt 2") s._selectedNodeId = node.id;  // a VLESS node of the grant
  }
  s._routingSyncStatus = "local";  // the guest's local rules, none yet

  toggle();
  ASSERT_TRUE(state()._connected) << (logLines().empty() ? "" : logLines().front());
  auto adding = shell->_upsertRoutingRule("example.net", RoutingAction::direct);
  ASSERT_TRUE(spinUntil([&] { return adding.isReady(); }, std::chrono::seconds(60)));
  const auto rules = coreRules(harness, *controller);
  EXPECT_TRUE(holds(rules, "DOMAIN-SUFFIX,example.net,DIRECT")) << ::testing::PrintToString(rules);
  EXPECT_EQ(state()._routingSnapshot.revision, 1);
}

}  // namespace
}  // namespace halvyn::test
