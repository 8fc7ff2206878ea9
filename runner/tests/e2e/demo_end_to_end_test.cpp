// The runner's window with the shipped app, on a private X server, driven against the demo
// backend (in this process, on loopback) and the demo core (installed beside the service in this
// program's "bin" folder) the way a user drives it: widgets are found by their keys and clicked
// or typed into. Every step leaves a picture of the screen in the build folder.
//
// The road: a guest start, the guest's nodes and their first latency test, picking a node on the
// nodes page, connecting, bytes through the core's mixed port (plain HTTP and a CONNECT tunnel to
// a local server of the test), disconnecting, signing in with the demo account and the account's
// nodes, own nodes imported from the demo's subscription and a connection through one of them.
// A second road goes where a new user's start goes wrong: the file dialog in either theme as the
// X server draws it, a browser that cannot take the payment page, and stores that cannot be read.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QGuiApplication>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QScrollArea>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QWindow>
#include <chrono>
#include <mutex>

#include "common/runtime_state_folder.h"
#include "engine_window.h"
#include "fixtures/demo_backend/demo_backend.h"
#include "fixtures/demo_backend/demo_network_test.h"
#include "fixtures/demo_backend/demo_release.h"
#include "fixtures/update_installer/standin_installer.h"
#include "host/app_sandbox.h"
#include "host/host_fakes.h"
#include "support/layout_checks.h"
#include "support/loopback_port.h"
#include "support/test_support.h"
#include "tray_menu.h"

namespace halvyn::runner {
namespace {

using halvyn::test::spinUntil;
using namespace std::chrono_literals;

// Starting the service and the core under the sanitisers takes a while on a loaded machine.
constexpr auto kStepLimit = 90s;

// The process's log lines (the app runs in this process), for what the app reports only there.
class LogLines {
 public:
  LogLines() {
    std::lock_guard lock(mutex());
    lines().clear();
    _previous = qInstallMessageHandler(&LogLines::record);
    previous() = _previous;
  }
  ~LogLines() { qInstallMessageHandler(_previous); }

  QString all() const {
    std::lock_guard lock(mutex());
    return lines().join('\n');
  }

  bool contains(const QString& text) const {
    std::lock_guard lock(mutex());
    for (const QString& line : lines()) {
      if (line.contains(text)) return true;
    }
    return false;
  }

 private:
  static void record(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    {
      std::lock_guard lock(mutex());
      lines().push_back(message);
    }
    if (QtMessageHandler handler = previous()) handler(type, context, message);
  }
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static QStringList& lines() {
    static QStringList l;
    return l;
  }
  static QtMessageHandler& previous() {
    static QtMessageHandler h = nullptr;
    return h;
  }

  QtMessageHandler _previous = nullptr;
};

// A local web server the core relays to: answers every request with a body naming its path and
// records the request heads it saw.
class Origin {
 public:
  Origin() {
    _server.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&_server, &QTcpServer::newConnection, &_server, [this] {
      while (QTcpSocket* socket = _server.nextPendingConnection()) {
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        auto buffer = std::make_shared<QByteArray>();
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
          *buffer += socket->readAll();
          const qsizetype end = buffer->indexOf("\r\n\r\n");
          if (end < 0) return;
          const QByteArray head = buffer->left(end);
          buffer->remove(0, end + 4);
          heads.push_back(head);
          const QByteArray target = head.split(' ').value(1);
          const QByteArray body = "origin saw " + target + " " + QByteArray(32 * 1024, 'z');
          socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                        QByteArray::number(body.size()) + "\r\n\r\n" + body);
        });
      }
    });
  }
  quint16 port() const { return _server.serverPort(); }

  std::vector<QByteArray> heads;

 private:
  QTcpServer _server;
};

class DemoEndToEndTest : public ::testing::Test {
 protected:
  DemoEndToEndTest()
      : state(demo::DemoState::open(sandbox.dataFolder().toStdString() + "-demo")),
        backend(std::make_unique<halvyn::test::FakeBackend>(state.ca())) {
    demo::DemoOptions options;
    options.console = [this](const std::string& line) { console.push_back(line); };
    demoBackend = std::make_unique<demo::DemoBackend>(state, *backend, options);
  }

  ~DemoEndToEndTest() override {
    demoBackend.reset();
    backend.reset();
    // The backend's connections go with the next turn of the event loop.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }

  // A start of the runner's window; `restart` keeps what the earlier window stored (its
  // preferences, the session, the caches) as a user's next start finds it.
  std::unique_ptr<EngineWindow> startWindow(bool restart = false) {
    EngineWindow::Services services;
    services.launcher = std::make_unique<test::FakeLauncher>();
    auto proxy = std::make_unique<test::FakeSystemProxy>();
    proxy->answer = true;
    systemProxy = proxy.get();
    services.systemProxy = std::move(proxy);
    services.applications = std::make_unique<test::FakeApplications>();
    services.routes = std::make_unique<test::FakeRouteInspector>();
    services.stopStaleService = [] {};
    services.runnerFolder = QCoreApplication::applicationDirPath();
    services.runnerPid = static_cast<std::uint32_t>(QCoreApplication::applicationPid());
    // The service's controller and the mixed port on free ports of their own, not the defaults
    // that a client running beside the test may hold.
    QStringList arguments;
    for (const auto& argument : demoBackend->clientArguments()) {
      arguments << QString::fromStdString(argument);
    }
    arguments << QStringLiteral("--dev-controller-port=%1").arg(freePort());
    // The download host of the releases the release step publishes.
    backend->addHost(demo::DemoRelease::kDownloadHost);
    arguments << QStringLiteral("--dev-api-host=%1=127.0.0.1:%2")
                     .arg(demo::DemoRelease::kDownloadHost)
                     .arg(backend->port(demo::DemoRelease::kDownloadHost));
    QDir().mkpath(sandbox.dataFolder());
    if (!restart) {
      QFile preferences(preferencesPath());
      EXPECT_TRUE(preferences.open(QIODevice::WriteOnly));
      mixedPort = freePort();
      // The Logs page is on, as a user who reads the logs has it.
      preferences.write(QStringLiteral("{\"halvyn.mixed_port\":%1,\"halvyn.show_logs\":true}")
                            .arg(mixedPort)
                            .toUtf8());
      preferences.close();
    }
    auto window = std::make_unique<EngineWindow>(
        EngineWindow::Options{HALVYN_APP_LIBRARY, arguments, false}, std::move(services));
    QString error;
    EXPECT_TRUE(window->create(&error)) << error.toStdString();
    return window;
  }

  QString preferencesPath() const {
    return QDir(sandbox.dataFolder()).filePath("preferences.json");
  }

  // The screen as the X server shows it (the window's own pixels when the platform cannot).
  void picture(QWidget& window, const QString& name) {
    halvyn::test::drainEvents();
    QImage image;
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
      image = screen->grabWindow(window.winId()).toImage();
    }
    if (image.isNull() || image.width() < 100) image = window.grab().toImage();
    QDir().mkpath(HALVYN_SCREENSHOT_DIR);
    const QString path = QDir(HALVYN_SCREENSHOT_DIR).filePath(name + ".png");
    EXPECT_TRUE(image.save(path)) << path.toStdString();
  }

  // The rules the running core has in force, as its controller lists them ("TYPE,payload,proxy"):
  // its address and secret are in the configuration the app wrote for the service.
  QStringList coreRules() {
    const EnvironmentLookup environment =
        [](const std::string& name) -> std::optional<std::string> {
      const char* value = std::getenv(name.c_str());
      return value ? std::optional<std::string>(value) : std::nullopt;
    };
    QFile file(QString::fromStdString(
        joinNativePath(runtimeStateDirectory(environment), "halvynservice.yaml")));
    if (!file.open(QIODevice::ReadOnly)) return {};
    QString controller;
    QString secret;
    for (const QByteArray& line : file.readAll().split('\n')) {
      const QString text = QString::fromUtf8(line).trimmed();
      if (text.startsWith("external-controller:")) controller = text.mid(20).trimmed();
      if (text.startsWith("secret:")) secret = text.mid(7).trimmed();
    }
    const auto unquoted = [](QString value) {
      if (value.size() >= 2 && value.startsWith('"') && value.endsWith('"')) {
        value = value.mid(1, value.size() - 2);
      }
      return value;
    };
    QNetworkAccessManager manager;
    manager.setProxy(QNetworkProxy::NoProxy);
    QNetworkRequest request(QUrl("http://" + unquoted(controller) + "/rules"));
    request.setRawHeader("Authorization", "Bearer " + unquoted(secret).toUtf8());
    std::unique_ptr<QNetworkReply> reply(manager.get(request));
    if (!spinUntil([&] { return reply->isFinished(); })) return {};
    QStringList rules;
    const QJsonArray listed = QJsonDocument::fromJson(reply->readAll())["rules"].toArray();
    for (const QJsonValue& rule : listed) {
      rules << rule["type"].toString() + "," + rule["payload"].toString() + "," +
                   rule["proxy"].toString();
    }
    return rules;
  }

  static quint16 freePort() { return halvyn::test::freeLoopbackPort(); }

  // A user's click in the middle of a widget as drawn, or at `at` inside it. A widget that has
  // only just been shown gets its place on the next layout pass; until then it is empty and a
  // button lets the click go by.
  static void click(QWidget* widget, std::optional<QPoint> at = std::nullopt) {
    ASSERT_TRUE(widget);
    ASSERT_TRUE(widget->isVisible()) << widget->objectName().toStdString();
    QPointer<QWidget> target(widget);
    ASSERT_TRUE(spinUntil([&] { return !target || !target->rect().isEmpty(); }));
    ASSERT_TRUE(target);
    QTest::mouseClick(target, Qt::LeftButton, {}, at.value_or(target->rect().center()));
  }

  template <typename T = QWidget>
  static T* shown(QWidget& window, const QString& key) {
    for (T* widget : window.findChildren<T*>(key)) {
      if (widget->isVisible()) return widget;
    }
    return nullptr;
  }

  // The widget once it shows: a page is built when first shown, so its controls come a moment
  // after the navigation that shows it.
  template <typename T = QWidget>
  static T* shownSoon(QWidget& window, const QString& key) {
    T* found = nullptr;
    spinUntil([&] { return (found = shown<T>(window, key)) != nullptr; });
    return found;
  }

  // What a label shows: its text, or the accessible name of a label that paints its own text.
  static QString labelText(QWidget& window, const QString& key) {
    QWidget* widget = shown(window, key);
    if (auto* label = qobject_cast<QLabel*>(widget)) return label->text();
    return widget ? widget->accessibleName() : QString();
  }

  // Scrolls the page that holds `widget` until all of it is in view, as a user scrolls to a
  // control before pointing at it; true once it is.
  static bool scrolledIntoView(QWidget* widget) {
    if (!widget) return false;
    for (QWidget* up = widget->parentWidget(); up; up = up->parentWidget()) {
      if (auto* area = qobject_cast<QScrollArea*>(up)) {
        area->ensureWidgetVisible(widget, 0, 0);
        break;
      }
    }
    return !widget->rect().isEmpty() && widget->visibleRegion() == QRegion(widget->rect());
  }

  static void navigate(QWidget& window, const QString& label) {
    auto* button = shown<QAbstractButton>(window, "mono-nav-" + label);
    ASSERT_TRUE(button) << label.toStdString();
    click(button);
  }

  // From the guest strip's sign-in button, the demo account's e-mail and password typed into the
  // sign-in page (not yet sent). False when the page did not come.
  bool typeDemoSignIn(QWidget& window) {
    click(shownSoon(window, "guest-access-sign-in"));
    if (!spinUntil([&] { return shown<QLineEdit>(window, "login-account") != nullptr; })) {
      return false;
    }
    QLineEdit* account = shown<QLineEdit>(window, "login-account");
    click(account);
    QTest::keyClicks(account, demo::DemoOptions::kAccountEmail);
    QLineEdit* password = shown<QLineEdit>(window, "login-password");
    click(password);
    QTest::keyClicks(password, QString::fromStdString(state.accountPassword()));
    return true;
  }

  // The names of the nodes the home card shows (each tile's "node-name-<id>" label).
  static std::vector<QString> homeNodeNames(QWidget& window) {
    std::vector<QString> names;
    for (auto* card : window.findChildren<QWidget*>()) {
      if (!card->objectName().startsWith("home-node-card-") || !card->isVisible()) continue;
      for (auto* label : card->findChildren<QWidget*>()) {
        if (label->objectName().startsWith("node-name-") && label->isVisible()) {
          names.push_back(label->accessibleName());
        }
      }
    }
    return names;
  }

  // The nodes of the nodes page's current page: key ("node-tile-" or "guest-locked-" and the
  // id), name and the latency its tile shows, by row.
  struct ListedNode {
    int row;
    QString key;
    QString name;
    QString latency;
  };
  static std::vector<ListedNode> listedNodes(QWidget& window) {
    std::vector<ListedNode> nodes;
    auto* list = shown<QAbstractItemView>(window, "nodes-list");
    if (!list || !list->model()) return nodes;
    QAbstractItemModel* model = list->model();
    for (int row = 0; row < model->rowCount(); ++row) {
      const QModelIndex index = model->index(row, 0);
      const QString key = model->data(index, Qt::UserRole + 1).toString();
      if (key.startsWith("node-tile-") || key.startsWith("guest-locked-")) {
        nodes.push_back({row, key, model->data(index, Qt::DisplayRole).toString(),
                         model->data(index, Qt::AccessibleDescriptionRole).toString()});
      }
    }
    return nodes;
  }

  // A GET through the core's mixed port as an HTTP proxy; the reply's body.
  QByteArray getThroughProxy(const QString& url) {
    QNetworkAccessManager manager;
    manager.setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, "127.0.0.1", mixedPort));
    std::unique_ptr<QNetworkReply> reply(manager.get(QNetworkRequest(QUrl(url))));
    EXPECT_TRUE(spinUntil([&] { return reply->isFinished(); }, kStepLimit)) << url.toStdString();
    EXPECT_EQ(reply->error(), QNetworkReply::NoError) << reply->errorString().toStdString();
    return reply->readAll();
  }

  // A CONNECT tunnel through the mixed port to `port`, and one request sent through it; the
  // whole answer.
  QByteArray requestThroughTunnel(quint16 port, const QByteArray& path) {
    QTcpSocket socket;
    socket.setProxy(QNetworkProxy::NoProxy);
    socket.connectToHost(QHostAddress::LocalHost, mixedPort);
    const QByteArray target = "127.0.0.1:" + QByteArray::number(port);
    socket.write("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
    QByteArray answer;
    spinUntil(
        [&] {
          answer += socket.readAll();
          return answer.contains("\r\n\r\n") || socket.state() == QAbstractSocket::UnconnectedState;
        },
        kStepLimit);
    EXPECT_TRUE(answer.startsWith("HTTP/1.1 200")) << answer.constData();
    answer.clear();
    socket.write("GET " + path + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
    spinUntil(
        [&] {
          answer += socket.readAll();
          return answer.contains("origin saw " + path + " " + QByteArray(32 * 1024, 'z')) ||
                 socket.state() == QAbstractSocket::UnconnectedState;
        },
        kStepLimit);
    return answer;
  }

  LogLines log;
  test::AppSandbox sandbox;
  demo::DemoState state;
  std::unique_ptr<halvyn::test::FakeBackend> backend;
  std::unique_ptr<demo::DemoBackend> demoBackend;
  std::vector<std::string> console;
  quint16 mixedPort = 0;
  test::FakeSystemProxy* systemProxy = nullptr;
};

TEST_F(DemoEndToEndTest, GuestConnectsThroughAPickedNodeThenSignsInToTheAccountsNodes) {
  ASSERT_EQ(QGuiApplication::platformName(), "xcb")
      << "run under xvfb-run with QT_QPA_PLATFORM=xcb";
  auto window = startWindow();
  ASSERT_TRUE(spinUntil([&] { return window->isVisible(); }));

  // Guest start: the app asks the demo for a guest grant and shows the guest strip.
  ASSERT_TRUE(spinUntil([&] {
    return !backend
                ->requestsTo(demoBackend->options().apiHosts[0], "/api/v1/guest-access/authorize")
                .empty();
  }));
  ASSERT_TRUE(spinUntil([&] { return shown(*window, "guest-access-strip") != nullptr; }));
  picture(*window, "01_guest_start");

  // The guest's open nodes are listed on the home card.
  ASSERT_TRUE(spinUntil([&] { return !homeNodeNames(*window).empty(); }));
  for (const auto& name : homeNodeNames(*window)) {
    EXPECT_TRUE(name.endsWith(" 01")) << name.toStdString();
  }
  picture(*window, "02_nodes_listed");
  // The payment view's web engine is loaded only when a payment dialog opens.
  {
    QFile maps("/proc/self/maps");
    ASSERT_TRUE(maps.open(QIODevice::ReadOnly));
    EXPECT_FALSE(maps.readAll().contains("libQt6WebEngine"));
  }

  // Pick a node on the nodes page: an open one other than the node in use.
  ASSERT_TRUE(spinUntil([&] { return !labelText(*window, "overview-node-line").isEmpty(); }));
  const QString before = labelText(*window, "overview-node-line");
  navigate(*window, "Nodes");
  ASSERT_TRUE(spinUntil([&] { return !listedNodes(*window).empty(); }));

  // The guest's first latency test runs to its end before a node is picked, as a user waits for
  // the figures, and the demo's nodes answer it (they accept connections). Each measurement has a
  // 4 s budget (the first also starts the service's measuring process), which a loaded machine
  // can miss for some nodes, or in one run for all of them, when a user tests again: the pick is
  // a measured node.
  const auto measured = [](const ListedNode& node) {
    return node.latency.endsWith(" ms") && node.latency != "-- ms";
  };
  const auto testEnded = [&] {
    auto* test = shown<QAbstractButton>(*window, "nodes-latency-test");
    if (!test || !test->isEnabled()) return false;
    for (const ListedNode& node : listedNodes(*window)) {
      if (node.key.startsWith("node-tile-") && !measured(node) && node.latency != "Failed") {
        return false;
      }
    }
    return true;
  };
  const auto latencies = [&] {
    QStringList shown;
    for (const ListedNode& node : listedNodes(*window)) {
      shown << node.key + ": " + node.latency;
    }
    return shown.join(", ").toStdString();
  };
  const auto completedRuns = [&] {
    return log.all().count(QStringLiteral("Node latency test completed"));
  };
  std::optional<ListedNode> pick;
  for (int run = 0; run < 3 && !pick; ++run) {
    if (run > 0) {
      const auto runsBefore = completedRuns();
      // A finished test leaves the button off for its cooldown (10 s): a click then is not taken.
      ASSERT_TRUE(spinUntil(
          [&] {
            QWidget* button = shown(*window, "nodes-latency-test");
            return button && button->isEnabled();
          },
          kStepLimit));
      click(shownSoon(*window, "nodes-latency-test"));
      ASSERT_TRUE(spinUntil([&] { return completedRuns() > runsBefore; }, kStepLimit))
          << latencies() << "\n"
          << log.all().toStdString();
    }
    ASSERT_TRUE(spinUntil(testEnded, kStepLimit)) << latencies() << "\n" << log.all().toStdString();
    // An open measured node, other than the node in use when there is one.
    for (const ListedNode& node : listedNodes(*window)) {
      if (!node.key.startsWith("node-tile-") || !measured(node)) continue;
      if (!pick || (before.contains(pick->name) && !before.contains(node.name))) pick = node;
    }
  }
  EXPECT_TRUE(log.contains("Node latency test completed")) << log.all().toStdString();
  picture(*window, "03_latency_tested");
  ASSERT_TRUE(pick) << "no open node was measured: " << latencies() << "\n"
                    << log.all().toStdString();
  {
    auto* list = shown<QAbstractItemView>(*window, "nodes-list");
    const QRect row = list->visualRect(list->model()->index(pick->row, 0));
    // The tile's left part: away from its favourite and latency buttons on the right.
    click(list->viewport(), QPoint(row.left() + 80, row.top() + 24));
  }
  picture(*window, "04_node_picked");
  navigate(*window, "Overview");
  ASSERT_TRUE(spinUntil([&] {
    return labelText(*window, "overview-node-line").contains(pick->name);
  })) << labelText(*window, "overview-node-line").toStdString();

  // Connect: the power button starts the service and the core; the proxy runs.
  Origin origin;
  click(shownSoon(*window, "mono-power-toggle"));
  ASSERT_TRUE(spinUntil([&] { return labelText(*window, "overview-status-line") == "Protected"; },
                        kStepLimit))
      << labelText(*window, "overview-status-line").toStdString() << "\n"
      << log.all().toStdString();
  EXPECT_TRUE(spinUntil([&] { return log.contains("Proxy is running"); }));
  EXPECT_TRUE(spinUntil([&] { return window->trayState().connected; }));
  ASSERT_FALSE(systemProxy->requests.empty());
  EXPECT_TRUE(systemProxy->requests.back().enabled);
  EXPECT_EQ(systemProxy->requests.back().port, mixedPort);
  picture(*window, "05_connected");

  // Bytes through the mixed port: plain HTTP and a CONNECT tunnel reach the local server.
  const QByteArray body =
      getThroughProxy(QStringLiteral("http://127.0.0.1:%1/through-proxy").arg(origin.port()));
  EXPECT_TRUE(body.startsWith("origin saw /through-proxy ")) << body.left(80).constData();
  EXPECT_EQ(body.size(), QByteArray("origin saw /through-proxy ").size() + 32 * 1024);
  const QByteArray tunnelled = requestThroughTunnel(origin.port(), "/through-tunnel");
  EXPECT_TRUE(tunnelled.startsWith("HTTP/1.1 200 OK")) << tunnelled.left(80).constData();
  EXPECT_TRUE(tunnelled.contains("origin saw /through-tunnel "));
  ASSERT_EQ(origin.heads.size(), 2u);
  EXPECT_TRUE(origin.heads[0].startsWith("GET /through-proxy HTTP/1.1"));
  EXPECT_TRUE(origin.heads[1].startsWith("GET /through-tunnel HTTP/1.1"));
  picture(*window, "06_bytes_through");

  // Logs: a page fetched by name through the proxy shows as a connection; the copied logs hold
  // its line. (The origin's address is the demo nodes' own, which the log leaves out.)
  const QByteArray named =
      getThroughProxy(QStringLiteral("http://localhost:%1/seen-in-the-logs").arg(origin.port()));
  EXPECT_TRUE(named.startsWith("origin saw /seen-in-the-logs ")) << named.left(80).constData();
  navigate(*window, "Logs");
  ASSERT_TRUE(spinUntil([&] { return shown(*window, "logs-page") != nullptr; }));
  ASSERT_TRUE(spinUntil(
      [&] {
        click(shownSoon(*window, "logs-copy"));
        return QGuiApplication::clipboard()->text().contains("Target / Event: localhost");
      },
      kStepLimit))
      << QGuiApplication::clipboard()->text().toStdString();
  EXPECT_TRUE(QGuiApplication::clipboard()->text().contains("Connection: Proxy is running"));
  picture(*window, "06_logs");

  // Settings: the mixed port moves while connected: the core and the system proxy follow, and a
  // page is fetched through the new port.
  navigate(*window, "Settings");
  ASSERT_TRUE(spinUntil([&] { return shown(*window, "settings-page") != nullptr; }));

  // Settings opens on the custom rules: a website rule the guest adds while connected is in the
  // running core's rules, and leaves them when deleted.
  ASSERT_TRUE(spinUntil([&] {
    auto* add = shown(*window, "routing-add-direct");
    return add && add->isEnabled();
  }));
  click(shownSoon(*window, "routing-add-direct"));
  ASSERT_TRUE(
      spinUntil([&] { return shown<QLineEdit>(*window, "routing-domain-input") != nullptr; }));
  QTest::keyClicks(shown<QLineEdit>(*window, "routing-domain-input"), "Rules.Example.org");
  click(shownSoon(*window, "routing-domain-continue"));
  ASSERT_TRUE(
      spinUntil([&] { return shown<QLineEdit>(*window, "routing-confirmed-domain") != nullptr; }));
  EXPECT_EQ(shown<QLineEdit>(*window, "routing-confirmed-domain")->text(), "rules.example.org");
  click(shownSoon(*window, "routing-domain-save"));
  const QString directRule = "DOMAIN-SUFFIX,rules.example.org,DIRECT";
  ASSERT_TRUE(spinUntil([&] { return coreRules().contains(directRule); }, kStepLimit))
      << coreRules().join('\n').toStdString() << "\n"
      << log.all().toStdString();
  ASSERT_TRUE(spinUntil([&] { return shown(*window, "routing-rule-row") != nullptr; }));
  picture(*window, "06a_custom_rule_added");
  click(shownSoon(*window, "routing-websites-direct")
            ->findChild<QAbstractButton*>("routing-rule-delete"));
  EXPECT_TRUE(spinUntil([&] { return !coreRules().contains(directRule); }, kStepLimit))
      << coreRules().join('\n').toStdString();
  EXPECT_TRUE(spinUntil([&] { return shown(*window, "routing-rule-row") == nullptr; }));

  // The language to Chinese and back, from the General tab: the whole window follows.
  click(shownSoon(*window, "settings-tab-general"));
  ASSERT_TRUE(spinUntil([&] { return shown(*window, "settings-language-zh") != nullptr; }));
  click(shownSoon(*window, "settings-language-zh"));
  ASSERT_TRUE(spinUntil([&] {
    auto* tab = shown<QAbstractButton>(*window, "settings-tab-general");
    return tab && tab->text() == QString::fromUtf8("通用");
  }));
  EXPECT_EQ(shown(*window, "mono-nav-Settings")->accessibleName(), QString::fromUtf8("设置"));
  picture(*window, "06b_settings_chinese");
  click(shownSoon(*window, "settings-language-en"));
  ASSERT_TRUE(spinUntil([&] {
    auto* tab = shown<QAbstractButton>(*window, "settings-tab-general");
    return tab && tab->text() == "General";
  }));

  click(shownSoon(*window, "settings-tab-connection"));
  auto* portField = shown<QLineEdit>(*window, "settings-mixed-port-field");
  ASSERT_TRUE(portField);
  const quint16 newPort = freePort();
  portField->selectAll();
  QTest::keyClicks(portField, QString::number(newPort));
  click(shownSoon(*window, "settings-mixed-port-save"));
  ASSERT_TRUE(spinUntil(
      [&] {
        return labelText(*window, "settings-mixed-port-message") ==
               "Port saved. Restarting proxy core to apply changes.";
      },
      kStepLimit))
      << labelText(*window, "settings-mixed-port-message").toStdString() << "\n"
      << log.all().toStdString();
  EXPECT_EQ(systemProxy->requests.back().port, newPort);
  EXPECT_TRUE(systemProxy->requests.back().enabled);
  mixedPort = newPort;
  const QByteArray moved =
      getThroughProxy(QStringLiteral("http://127.0.0.1:%1/after-port-change").arg(origin.port()));
  EXPECT_TRUE(moved.startsWith("origin saw /after-port-change ")) << moved.left(80).constData();
  picture(*window, "06b_settings_port_moved");

  // Global and back to the rule mode, from the overview's mode menu, while connected.
  navigate(*window, "Overview");
  for (const char* mode : {"global", "rule"}) {
    ASSERT_TRUE(spinUntil([&] { return shown(*window, "overview-mode-trigger") != nullptr; }));
    click(shownSoon(*window, "overview-mode-trigger"));
    const QString option = QStringLiteral("overview-mode-option-%1").arg(mode);
    ASSERT_TRUE(spinUntil([&] { return shown(*window, option) != nullptr; })) << mode;
    click(shownSoon(*window, option));
    const QString expected =
        QStringLiteral("Mode: %1").arg(mode == std::string("global") ? "Global" : "Rule");
    ASSERT_TRUE(spinUntil(
        [&] { return log.contains(expected) || window->trayState().mode == mode; }, kStepLimit))
        << log.all().toStdString();
    EXPECT_TRUE(spinUntil([&] { return window->trayState().mode == mode; }));
  }
  EXPECT_EQ(labelText(*window, "overview-status-line"), "Protected");
  const QByteArray afterModes =
      getThroughProxy(QStringLiteral("http://127.0.0.1:%1/after-modes").arg(origin.port()));
  EXPECT_TRUE(afterModes.startsWith("origin saw /after-modes ")) << afterModes.left(80).constData();
  picture(*window, "06c_modes_switched");

  // The network test while connected: the exit IP as the demo's services report it through the
  // mixed port, then the three checks against the demo's own probe page.
  navigate(*window, "Test");
  ASSERT_TRUE(spinUntil([&] { return shown(*window, "network-test-page") != nullptr; }));
  ASSERT_TRUE(spinUntil([&] { return labelText(*window, "ip-test-value-2") == demo::kDemoExitIp; },
                        kStepLimit))
      << labelText(*window, "ip-test-value-2").toStdString();
  EXPECT_EQ(labelText(*window, "ip-test-value-0"), demo::kDemoExitIp);
  EXPECT_EQ(labelText(*window, "ip-test-value-1"), demo::kDemoExitIp);
  click(shownSoon(*window, "network-test-check"));
  ASSERT_TRUE(spinUntil(
      [&] {
        auto* check = shown<QAbstractButton>(*window, "network-test-check");
        return check && check->isEnabled() && check->text() == "Check" &&
               labelText(*window, "network-test-dns-message") != "Waiting for check";
      },
      kStepLimit));
  EXPECT_EQ(labelText(*window, "network-test-dns-message"), "127.0.0.1");
  EXPECT_TRUE(labelText(*window, "network-test-http-message")
                  .startsWith(QStringLiteral("HTTP 204 via 127.0.0.1:%1\n").arg(mixedPort)))
      << labelText(*window, "network-test-http-message").toStdString();
  EXPECT_TRUE(shown(*window, "network-test-route-table") ||
              labelText(*window, "network-test-route-message").startsWith("Check failed: "));
  // Below the checks, the promotion the demo serves: its picture under the slide's key, in an
  // area of the banner's shape, with its close button.
  // Read once the banner has been laid out: a just-shown area has no height yet.
  ASSERT_TRUE(spinUntil(
      [&] {
        QWidget* area = shown(*window, "test-ad-open");
        return area && area->height() > 0;
      },
      kStepLimit));
  {
    QWidget* area = shown(*window, "test-ad-open");
    EXPECT_GT(area->height(), 100);
    EXPECT_NEAR(double(area->width()) / area->height(), area->width() < 600 ? 2.2 : 4.5, 0.1);
    QWidget* media = nullptr;
    for (QWidget* child : area->findChildren<QWidget*>()) {
      if (child->objectName().startsWith("test-ad-media-")) media = child;
    }
    ASSERT_TRUE(media);
    // Either of its two slides, as the rotation stands.
    EXPECT_TRUE(media->accessibleName().startsWith("HALVYN demo: "))
        << media->accessibleName().toStdString();
    EXPECT_TRUE(shown(*window, "test-ad-dismiss"));
  }
  picture(*window, "06d_network_test");

  // Disconnect: the core stops, the system proxy goes off and the mixed port closes.
  navigate(*window, "Overview");
  ASSERT_TRUE(spinUntil([&] { return shown(*window, "mono-power-toggle") != nullptr; }));
  click(shownSoon(*window, "mono-power-toggle"));
  ASSERT_TRUE(
      spinUntil([&] { return labelText(*window, "overview-status-line") == "Ready"; }, kStepLimit))
      << labelText(*window, "overview-status-line").toStdString() << "\n"
      << log.all().toStdString();
  EXPECT_TRUE(spinUntil([&] { return !window->trayState().connected; }));
  EXPECT_FALSE(systemProxy->requests.back().enabled);
  EXPECT_TRUE(spinUntil([&] {
    QTcpSocket probe;
    probe.connectToHost(QHostAddress::LocalHost, mixedPort);
    spinUntil([&] {
      return probe.state() != QAbstractSocket::ConnectingState &&
             probe.state() != QAbstractSocket::HostLookupState;
    });
    return probe.state() == QAbstractSocket::UnconnectedState;
  }));
  picture(*window, "07_disconnected");

  // Sign in with the demo account from the guest strip's button.
  ASSERT_TRUE(typeDemoSignIn(*window));
  picture(*window, "08_sign_in");
  click(shownSoon(*window, "login-submit"));
  ASSERT_TRUE(spinUntil(
      [&] {
        return shown(*window, "guest-access-strip") == nullptr &&
               shown(*window, "sign-in-page") == nullptr;
      },
      kStepLimit))
      << labelText(*window, "sign-in-form-error").toStdString();
  // The dashboard shows the account's plan in place of the guest grant.
  EXPECT_TRUE(spinUntil([&] {
    for (auto* widget : window->findChildren<QWidget*>()) {
      if (!widget->isVisible()) continue;
      auto* label = qobject_cast<QLabel*>(widget);
      if ((label ? label->text() : widget->accessibleName()) == "Demo Pro") return true;
    }
    return false;
  }));
  picture(*window, "09_signed_in");

  // The account's nodes: the demo's whole list, beyond the guest's one node a region, and none
  // of them locked.
  navigate(*window, "Nodes");
  ASSERT_TRUE(
      spinUntil([&] { return labelText(*window, "nodes-page-range").endsWith(" of 1000 nodes"); },
                kStepLimit))
      << labelText(*window, "nodes-page-range").toStdString();
  ASSERT_FALSE(listedNodes(*window).empty());
  for (const ListedNode& node : listedNodes(*window)) {
    EXPECT_TRUE(node.key.startsWith("node-tile-")) << node.key.toStdString();
  }
  picture(*window, "10_account_nodes");

  // A latency test of the account's 1,000 nodes while connected goes through the service's front,
  // which tests one server (host and port) once in 10 s, and the demo's nodes share 40 servers:
  // one test still measures every node, its count starts from the run's real total, and its toast
  // says how many failed when any did.
  navigate(*window, "Overview");
  ASSERT_TRUE(spinUntil([&] { return shown(*window, "mono-power-toggle") != nullptr; }));
  click(shownSoon(*window, "mono-power-toggle"));
  ASSERT_TRUE(spinUntil([&] { return labelText(*window, "overview-status-line") == "Protected"; },
                        kStepLimit))
      << log.all().toStdString();
  navigate(*window, "Nodes");
  ASSERT_TRUE(spinUntil(
      [&] {
        auto* button = shown<QAbstractButton>(*window, "nodes-latency-test");
        return button && button->isEnabled();
      },
      kStepLimit));
  {
    const auto runsBefore = completedRuns();
    // Where the toolbar's buttons stand: a run moves none of them. Laid out as they are drawn:
    // a layout waits for the event loop, as painting does.
    const auto toolbarPlaces = [&] {
      for (int pass = 0; pass < 2; ++pass) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
      }
      QList<QRect> places;
      for (const char* key : {"own-node-import-action", "nodes-latency-test"}) {
        if (QWidget* control = shown(*window, key)) {
          places << QRect(control->mapTo(window.get(), QPoint(0, 0)), control->size());
        }
      }
      return places;
    };
    const QList<QRect> idlePlaces = toolbarPlaces();
    click(shownSoon(*window, "nodes-latency-test"));
    ASSERT_TRUE(spinUntil(
        [&] {
          auto* button = shown<QAbstractButton>(*window, "nodes-latency-test");
          return button && button->text().startsWith("Testing");
        },
        kStepLimit));
    EXPECT_NE(shown<QAbstractButton>(*window, "nodes-latency-test")->text(), "Testing... 0/0");
    EXPECT_EQ(toolbarPlaces(), idlePlaces);
    ASSERT_TRUE(spinUntil([&] { return completedRuns() > runsBefore; }, kStepLimit))
        << log.all().toStdString();
  }
  {
    QString summary;
    for (const QString& line : log.all().split('\n')) {
      if (line.contains("Node latency test completed: total=")) summary = line;
    }
    const auto count = [&summary](const QString& name) {
      const QRegularExpression pattern(name + QStringLiteral("=(\\d+)"));
      return pattern.match(summary).captured(1).toInt();
    };
    EXPECT_EQ(count("total"), 1000) << summary.toStdString();
    EXPECT_EQ(count("cancelled"), 0) << summary.toStdString();
    EXPECT_FALSE(summary.contains("Testing too frequently")) << summary.toStdString();
    const int failed = count("failed") + count("timeout");
    EXPECT_EQ(count("success") + failed, 1000) << summary.toStdString();
    const QString toast = failed == 0 ? QStringLiteral("Speed test completed")
                                      : QStringLiteral(
                                            "Speed test completed: %1 of 1000 nodes "
                                            "failed")
                                            .arg(failed);
    EXPECT_TRUE(spinUntil([&] { return labelText(*window, "mono-toast-message") == toast; }))
        << labelText(*window, "mono-toast-message").toStdString() << " / " << summary.toStdString();
    for (const ListedNode& node : listedNodes(*window)) {
      EXPECT_NE(node.latency, "-- ms") << node.key.toStdString();
    }
  }
  picture(*window, "10a_account_nodes_tested");
  navigate(*window, "Overview");
  ASSERT_TRUE(spinUntil([&] { return shown(*window, "mono-power-toggle") != nullptr; }));
  click(shownSoon(*window, "mono-power-toggle"));
  ASSERT_TRUE(
      spinUntil([&] { return labelText(*window, "overview-status-line") == "Ready"; }, kStepLimit))
      << log.all().toStdString();
  navigate(*window, "Nodes");

  // Own nodes: the demo's subscription of two share links, imported from the nodes page; the
  // "My nodes" card lists both, and one of them carries a connection through the core.
  click(shownSoon(*window, "own-node-import-action"));
  ASSERT_TRUE(spinUntil([&] { return shown(*window, "own-node-import-dialog") != nullptr; }));
  QWidget* source = shown(*window, "own-node-import-source");
  click(source);
  // A paste larger than the importer takes (4,194,304 units) is refused before it goes in, with
  // the dialog's error line; typing clears the line.
  QGuiApplication::clipboard()->setText(QString(4'194'305, u'a'));
  QTest::keyClick(source, Qt::Key_V, Qt::ControlModifier);
  ASSERT_TRUE(spinUntil([&] {
    return labelText(*window, "own-node-import-error") == "The pasted text is larger than 4 MB";
  })) << labelText(*window, "own-node-import-error").toStdString();
  EXPECT_TRUE(qobject_cast<QPlainTextEdit*>(source)->toPlainText().isEmpty());
  QGuiApplication::clipboard()->clear();
  QTest::keyClicks(source, QString::fromStdString(demoBackend->ownNodesSubscriptionUrl()));
  picture(*window, "10b_own_node_import");
  click(shownSoon(*window, "own-node-import-submit"));
  const auto ownNodes = [&] {
    std::vector<ListedNode> own;
    for (const ListedNode& node : listedNodes(*window)) {
      if (node.name.startsWith("Own · Demo own")) own.push_back(node);
    }
    return own;
  };
  ASSERT_TRUE(spinUntil([&] { return ownNodes().size() == 2; }, kStepLimit))
      << log.all().toStdString();
  EXPECT_TRUE(shown(*window, "own-nodes-header-actions"));
  picture(*window, "10c_own_nodes_listed");
  const ListedNode own = ownNodes().front();
  {
    auto* list = shown<QAbstractItemView>(*window, "nodes-list");
    const QRect row = list->visualRect(list->model()->index(own.row, 0));
    click(list->viewport(), QPoint(row.left() + 80, row.top() + 24));
  }
  navigate(*window, "Overview");
  ASSERT_TRUE(spinUntil([&] {
    return labelText(*window, "overview-node-line").contains(own.name);
  })) << labelText(*window, "overview-node-line").toStdString();
  click(shownSoon(*window, "mono-power-toggle"));
  ASSERT_TRUE(spinUntil([&] { return labelText(*window, "overview-status-line") == "Protected"; },
                        kStepLimit))
      << labelText(*window, "overview-status-line").toStdString() << "\n"
      << log.all().toStdString();
  const QByteArray throughOwn =
      getThroughProxy(QStringLiteral("http://127.0.0.1:%1/through-own-node").arg(origin.port()));
  EXPECT_TRUE(throughOwn.startsWith("origin saw /through-own-node "))
      << throughOwn.left(80).constData();
  picture(*window, "10d_connected_through_own_node");
  click(shownSoon(*window, "mono-power-toggle"));
  ASSERT_TRUE(
      spinUntil([&] { return labelText(*window, "overview-status-line") == "Ready"; }, kStepLimit))
      << log.all().toStdString();

  // The account of this sign-in is the one the card offers next time.
  EXPECT_TRUE(spinUntil([&] {
    QFile preferences(preferencesPath());
    return preferences.open(QIODevice::ReadOnly) &&
           preferences.readAll().contains(R"("halvyn.auth.last_login_account":"demo@halvyn.test")");
  }));

  // The account page: devices, referral rewards and the account's share links.
  navigate(*window, "Account");
  ASSERT_TRUE(
      spinUntil([&] { return labelText(*window, "share-links-count") == "1 / 3"; }, kStepLimit))
      << labelText(*window, "share-links-count").toStdString();
  ASSERT_TRUE(spinUntil([&] { return shown(*window, "account-device-name-2") != nullptr; }));
  picture(*window, "11_account");

  // A new share link, then its QR code from the link's More menu.
  click(shownSoon(*window, "share-link-create"));
  ASSERT_TRUE(spinUntil([&] { return shown<QLineEdit>(*window, "share-link-alias") != nullptr; }));
  QLineEdit* alias = shown<QLineEdit>(*window, "share-link-alias");
  click(alias);
  QTest::keyClicks(alias, "Kitchen tablet");
  picture(*window, "12_share_link_editor");
  click(shownSoon(*window, "share-link-save"));
  ASSERT_TRUE(
      spinUntil([&] { return labelText(*window, "share-links-count") == "2 / 3"; }, kStepLimit))
      << labelText(*window, "share-links-count").toStdString();
  // Its More menu, with Delete in red apart from the rest.
  click(shownSoon(*window, "share-link-more-2"));
  ASSERT_TRUE(spinUntil([&] { return shown(*window, "share-link-menu-2") != nullptr; }));
  picture(*window, "12a_share_link_menu");
  click(shownSoon(*window, "share-link-qr-2"));
  ASSERT_TRUE(spinUntil([&] { return shown(*window, "share-link-qr-code") != nullptr; }));
  EXPECT_TRUE(labelText(*window, "share-link-qr-url").startsWith("https://demo.halvyn.test/s/2-"));
  picture(*window, "13_share_link_qr");
  click(shownSoon(*window, "share-link-qr-close"));
  ASSERT_TRUE(spinUntil([&] { return shown(*window, "share-link-qr-code") == nullptr; }));

  // The bell: the demo's two unread messages, all marked read.
  ASSERT_TRUE(spinUntil([&] { return labelText(*window, "mono-notification-badge") == "2"; }));
  click(shownSoon(*window, "mono-notification-button"));
  ASSERT_TRUE(
      spinUntil([&] { return shown(*window, "notifications-panel") != nullptr; }, kStepLimit));
  picture(*window, "14_notifications");
  click(shownSoon(*window, "notifications-mark-all-read"));
  ASSERT_TRUE(
      spinUntil([&] { return shown(*window, "mono-notification-badge") == nullptr; }, kStepLimit));
  EXPECT_TRUE(spinUntil([&] { return shown(*window, "notification-unread") == nullptr; }));
  click(shownSoon(*window, "notifications-close"));

  // Another demo device signed out: it leaves the list.
  ASSERT_TRUE(spinUntil([&] { return shown(*window, "notifications-panel") == nullptr; }));
  click(shownSoon(*window, "account-revoke-session-2"));
  ASSERT_TRUE(
      spinUntil([&] { return shown(*window, "account-device-name-2") == nullptr; }, kStepLimit));
  // The list is drawn again from the refreshed answer: the other device stays.
  EXPECT_TRUE(spinUntil([&] { return shown(*window, "account-device-name-3") != nullptr; }))
      << log.all().toStdString();

  // Signed in, the custom rules are the account's, kept by the backend: a rule added there is
  // sent with the revision the app holds and shows in the list the backend answers with.
  navigate(*window, "Settings");
  ASSERT_TRUE(
      spinUntil([&] { return labelText(*window, "routing-status") == "Rules synced"; }, kStepLimit))
      << labelText(*window, "routing-status").toStdString();
  EXPECT_EQ(shown(*window, "routing-rule-row"), nullptr);  // the demo account has none yet
  click(shownSoon(*window, "routing-add-proxy"));
  ASSERT_TRUE(
      spinUntil([&] { return shown<QLineEdit>(*window, "routing-domain-input") != nullptr; }));
  QTest::keyClicks(shown<QLineEdit>(*window, "routing-domain-input"), "signed.example.org");
  click(shownSoon(*window, "routing-domain-continue"));
  ASSERT_TRUE(
      spinUntil([&] { return shown<QLineEdit>(*window, "routing-confirmed-domain") != nullptr; },
                kStepLimit));
  click(shownSoon(*window, "routing-domain-save"));
  ASSERT_TRUE(spinUntil(
      [&] {
        auto* list = shown(*window, "routing-websites-proxy");
        return list && list->findChild<QWidget*>("routing-rule-row") != nullptr;
      },
      kStepLimit))
      << log.all().toStdString();
  const auto adds =
      backend->requestsTo(demoBackend->options().apiHosts[0], "/api/v1/me/routing-rules/rules");
  ASSERT_EQ(adds.size(), 1u);
  EXPECT_EQ(adds[0].method, "POST");
  EXPECT_NE(adds[0].body.find("\"expectedRevision\""), std::string::npos) << adds[0].body;
  picture(*window, "15_account_rules");

  // The plans page: Demo Max bought with the wallet, whose credit covers it, and the current plan
  // becomes Demo Max; then a redeem code queues a plan behind it.
  navigate(*window, "Package");
  ASSERT_TRUE(spinUntil([&] { return shown(*window, "plan-purchase-3") != nullptr; }, kStepLimit));
  EXPECT_EQ(labelText(*window, "current-plan-title"), "Demo Pro");
  picture(*window, "16_plans");
  click(shownSoon(*window, "plan-purchase-3"));
  ASSERT_TRUE(
      spinUntil([&] { return shown(*window, "plan-checkout-continue") != nullptr; }, kStepLimit));
  picture(*window, "17_checkout");
  click(shownSoon(*window, "plan-checkout-continue"));
  // The payment step's summary shows that the wallet pays it all (its new rows show a turn of
  // the event loop after the dialog's buttons, which stay).
  ASSERT_TRUE(spinUntil(
      [&] {
        auto* confirm = shown<QPushButton>(*window, "plan-checkout-confirm");
        return confirm && confirm->isEnabled() && shown(*window, "plan-checkout-wallet-note");
      },
      kStepLimit));
  picture(*window, "18_checkout_wallet");
  click(shownSoon(*window, "plan-checkout-confirm"));
  ASSERT_TRUE(
      spinUntil([&] { return labelText(*window, "current-plan-title") == "Demo Max"; }, kStepLimit))
      << labelText(*window, "current-plan-title").toStdString() << log.all().toStdString();
  EXPECT_EQ(shown(*window, "plan-checkout-dialog"), nullptr);
  picture(*window, "19_plan_bought");

  QLineEdit* code = shown<QLineEdit>(*window, "package-redeem-code-input");
  ASSERT_TRUE(code);
  click(code);
  QTest::keyClicks(code, demo::DemoShop::kRedeemCode);
  click(shownSoon(*window, "package-redeem-code-submit"));
  ASSERT_TRUE(
      spinUntil([&] { return shown(*window, "queued-plans-disclosure") != nullptr; }, kStepLimit))
      << log.all().toStdString();
  picture(*window, "20_code_redeemed");

  // The queued plan activated at once, on a slow backend (the demo holds its answer until let
  // go): the step shows its spinner and offers no "Activate now" for as long as the activation
  // runs, through the card's rebuilds meanwhile, and the plan becomes current when it ends. The
  // redeem's reload of the plans ends first (a plan change is not taken while the plans reload,
  // and the refresh button is off meanwhile), and its toast goes, so the pictures show the steps.
  ASSERT_TRUE(spinUntil([&] { return log.contains("Redeem successful"); }, kStepLimit))
      << log.all().toStdString();
  ASSERT_TRUE(spinUntil(
      [&] {
        auto* refresh = shown(*window, "current-plan-refresh");
        return refresh && refresh->isEnabled();
      },
      kStepLimit));
  ASSERT_TRUE(spinUntil([&] { return shown(*window, "mono-toast") == nullptr; }, kStepLimit));
  demoBackend->shop().holdActivations(true);
  // The card is built anew as the plans change: each control is looked up when it is used.
  const auto step = [&] { return shown(*window, "queued-plan-step-0"); };
  const auto activate = [&] { return shown<QPushButton>(*window, "queued-plan-activate-0"); };
  ASSERT_TRUE(
      spinUntil([&] { return scrolledIntoView(shown(*window, "queued-plans-disclosure")); }));
  if (!shown(*window, "queued-plans-disclosure")->property("expanded").toBool()) {
    click(shown(*window, "queued-plans-disclosure"));
  }
  // The steps open (their height grows for a moment). The first step's button is reached from
  // the keyboard (as Tab reaches it), which shows it, and pressed with the space bar: the
  // pointer of the private X server is not the test's to place reliably.
  ASSERT_TRUE(spinUntil([&] { return scrolledIntoView(step()) && activate(); }, kStepLimit));
  ASSERT_TRUE(spinUntil([&] {
    QPushButton* button = activate();
    if (!button) return false;
    if (!window->isActiveWindow()) window->activateWindow();
    if (!button->hasFocus()) button->setFocus(Qt::TabFocusReason);
    return button->property("shown").toBool();
  })) << "active window: "
      << window->isActiveWindow() << ", focus: "
      << (QApplication::focusWidget() ? QApplication::focusWidget()->objectName().toStdString()
                                      : "none");
  const QPointer<QPushButton> pressed = activate();
  ASSERT_TRUE(pressed);
  QTest::keyClick(pressed, Qt::Key_Space);
  ASSERT_TRUE(spinUntil([&] { return shown(*window, "queued-plan-activate-dialog") != nullptr; }));
  picture(*window, "20a_queued_plan_question");
  click(shownSoon(*window, "queued-plan-activate-confirm"));
  ASSERT_TRUE(spinUntil([&] { return demoBackend->shop().heldActivations() == 1; }, kStepLimit))
      << log.all().toStdString();
  const auto activating = [&] {
    QPushButton* button = activate();
    auto* spinner = button ? button->findChild<QObject*>("button-spinner") : nullptr;
    return button && spinner && spinner->property("spinning").toBool() && !button->isEnabled() &&
           button->text().isEmpty() && button->property("shown").toBool();
  };
  // The shell's plan-refreshing mark, set as the activation starts, builds the card anew (its
  // refresh button is off): the step of the new card spins.
  ASSERT_TRUE(spinUntil([&] {
    auto* refresh = shown(*window, "current-plan-refresh");
    return !pressed && refresh && !refresh->isEnabled() && activating();
  })) << log.all().toStdString();
  picture(*window, "20b_queued_plan_activating");
  demoBackend->shop().holdActivations(false);
  ASSERT_TRUE(spinUntil(
      [&] { return labelText(*window, "mono-toast-message") == "Demo Pro is now active."; },
      kStepLimit))
      << labelText(*window, "mono-toast-message").toStdString() << log.all().toStdString();
  EXPECT_EQ(labelText(*window, "current-plan-title"), "Demo Pro");
  EXPECT_EQ(shown(*window, "queued-plans-disclosure"), nullptr);
  picture(*window, "20c_queued_plan_active");

  // The account deleted for good: the app signs out, and the window says the account is gone.
  navigate(*window, "Account");
  ASSERT_TRUE(spinUntil([&] { return shown(*window, "account-delete-account-action") != nullptr; },
                        kStepLimit));
  click(shownSoon(*window, "account-delete-account-action"));
  ASSERT_TRUE(spinUntil([&] { return shown<QLineEdit>(*window, "delete-account-password"); }));
  QTest::keyClicks(shown<QLineEdit>(*window, "delete-account-password"),
                   QString::fromStdString(state.accountPassword()));
  QTest::keyClicks(shown<QLineEdit>(*window, "delete-account-confirmation"), "DELETE");
  picture(*window, "20d_delete_account");
  click(shownSoon(*window, "delete-account-submit"));
  ASSERT_TRUE(spinUntil(
      [&] { return labelText(*window, "mono-toast-message") == "Your account has been deleted."; },
      kStepLimit))
      << labelText(*window, "mono-toast-message").toStdString() << log.all().toStdString();
  EXPECT_EQ(shown(*window, "delete-account-dialog"), nullptr);
  picture(*window, "20e_account_deleted");

  // The demo publishes a newer release: "Check update" finds it, and the banner offers it on
  // every page but the settings.
  const QString installer = QDir(sandbox.dataFolder()).filePath("demo-installer.exe");
  // A stand-in that records its run (which the tampered install below must never reach).
  const QString installerRecord = QDir(sandbox.dataFolder()).filePath("installer-record");
  QFile standIn(installer);
  ASSERT_TRUE(standIn.open(QIODevice::WriteOnly));
  standIn.write(
      QByteArray::fromStdString(halvyn::test::standInInstaller(installerRecord.toStdString())));
  standIn.close();
  const auto recommended = demo::DemoRelease::above("recommended", installer.toStdString());
  demo::installDemoRelease(*backend, recommended);
  navigate(*window, "Settings");
  ASSERT_TRUE(spinUntil([&] { return shown(*window, "settings-tab-general") != nullptr; }));
  click(shownSoon(*window, "settings-tab-general"));
  ASSERT_TRUE(spinUntil([&] { return shown(*window, "release-update-check") != nullptr; }));
  click(shownSoon(*window, "release-update-check"));
  const QString found = QString::fromStdString("New version " + recommended.version + " available");
  ASSERT_TRUE(
      spinUntil([&] { return labelText(*window, "release-update-details") == found; }, kStepLimit))
      << labelText(*window, "release-update-details").toStdString();
  EXPECT_NE(shown(*window, "release-update-manual-download"), nullptr);
  picture(*window, "21_release_found");
  navigate(*window, "Overview");
  ASSERT_TRUE(
      spinUntil([&] { return shown(*window, "recommended-release-update-banner") != nullptr; }));
  picture(*window, "22_release_banner");

  // The release becomes required: the next check leaves only the required-update page, and
  // neither the page nor the tray can connect.
  demo::installDemoRelease(*backend, demo::DemoRelease::above("required", installer.toStdString()));
  navigate(*window, "Settings");
  ASSERT_TRUE(spinUntil([&] { return shown(*window, "settings-tab-general") != nullptr; }));
  click(shownSoon(*window, "settings-tab-general"));
  ASSERT_TRUE(spinUntil([&] { return shown(*window, "release-update-check") != nullptr; }));
  click(shownSoon(*window, "release-update-check"));
  ASSERT_TRUE(spinUntil([&] { return shown(*window, "required-release-update-title") != nullptr; },
                        kStepLimit))
      << log.all().toStdString();
  EXPECT_EQ(shown(*window, "mono-power-toggle"), nullptr);
  EXPECT_EQ(shown(*window, "mono-nav-Overview"), nullptr);
  // The tray offers "Connect" disabled; a click that comes anyway is told why.
  ASSERT_TRUE(spinUntil([&] { return !window->trayState().canConnect; }));
  EXPECT_FALSE(trayMenuItems(window->trayState())[3].enabled);
  const std::size_t proxyRequests = systemProxy->requests.size();
  window->runTrayCommand(kTrayToggleConnection);
  EXPECT_TRUE(spinUntil([&] {
    return labelText(*window, "mono-toast-message") ==
           "Connection blocked until the required update is installed";
  }));
  halvyn::test::drainEvents();
  EXPECT_FALSE(window->trayState().connected);
  // No request turns the system proxy on (a late "off" from an earlier stop may still come in).
  for (std::size_t i = proxyRequests; i < systemProxy->requests.size(); ++i) {
    EXPECT_FALSE(systemProxy->requests[i].enabled) << "request " << i;
  }
  const std::size_t checks =
      backend->requestsTo(demoBackend->options().apiHosts[0], "/api/releases/check-update").size();
  click(shownSoon(*window, "required-release-update-check"));
  EXPECT_TRUE(spinUntil(
      [&] {
        return backend->requestsTo(demoBackend->options().apiHosts[0], "/api/releases/check-update")
                   .size() > checks;
      },
      kStepLimit));
  picture(*window, "23_release_required");

  // The install, with the download tampered with on its way: the demo serves the installer with
  // one byte changed (held half-way for a picture of the download). The client refuses it on its
  // checksum, deletes the partial file and starts nothing; the page says the install failed.
  const QString cache = QDir(sandbox.dataFolder()).filePath("cache");
  QDir().mkpath(cache);
  const QByteArray previousCache = qgetenv("XDG_CACHE_HOME");
  qputenv("XDG_CACHE_HOME", cache.toLocal8Bit());
  auto tampered = demo::DemoRelease::above("required", installer.toStdString());
  tampered.tampered = true;
  demo::installDemoRelease(*backend, tampered);
  std::shared_ptr<halvyn::test::FakeExchange> download;
  backend->onHandler(
      "GET", demo::DemoRelease::kDownloadHost, tampered.downloadPath(),
      [&download](const halvyn::test::RecordedRequest&,
                  std::shared_ptr<halvyn::test::FakeExchange> out) { download = std::move(out); });
  // The page draws its buttons again as the install moves on: look the button up each time.
  const auto install = [&] {
    return shown<QAbstractButton>(*window, "required-release-update-install");
  };
  const auto installLabel = [&] { return install() ? install()->text() : QString(); };
  click(install());
  ASSERT_TRUE(spinUntil([&] { return download != nullptr; }, kStepLimit))
      << log.all().toStdString();
  const std::string served = demo::servedInstaller(tampered);
  download->writeHead(200, {{"Content-Type", "application/octet-stream"}});
  download->writeChunk(served.substr(0, served.size() / 2));
  ASSERT_TRUE(spinUntil([&] { return installLabel() == "Downloading update 50%"; }, kStepLimit))
      << installLabel().toStdString();
  EXPECT_FALSE(install()->isEnabled());
  EXPECT_NE(shown(*window, "required-release-update-progress"), nullptr);
  EXPECT_NE(shown(*window, "required-release-update-cancel"), nullptr);
  picture(*window, "24_release_downloading");
  download->writeChunk(served.substr(served.size() / 2));
  download->finish();
  ASSERT_TRUE(spinUntil(
      [&] {
        return labelText(*window, "required-release-update-error") == "Update installation failed";
      },
      kStepLimit))
      << log.all().toStdString();
  EXPECT_TRUE(log.contains("Update installation failed: update SHA-256 checksum does not match"))
      << log.all().toStdString();
  EXPECT_TRUE(spinUntil([&] { return installLabel() == "Update now" && install()->isEnabled(); }));
  const QDir updates(QDir(cache).filePath("HALVYN-updates"));
  EXPECT_TRUE(updates.exists());
  EXPECT_EQ(updates.entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList())
      << "neither the partial file, nor an installer, nor a hand-off job";
  EXPECT_FALSE(QFile::exists(installerRecord));
  picture(*window, "25_release_tampered");
  if (previousCache.isEmpty()) {
    qunsetenv("XDG_CACHE_HOME");
  } else {
    qputenv("XDG_CACHE_HOME", previousCache);
  }
}

// Where a new user's start goes wrong, as this X server shows it: the file dialog of "Choose
// file" reads in both themes, a browser hand-off that fails says why in the payment dialog with
// the address to copy, and a start over damaged stores names what was lost in a notice that
// stays until acknowledged.
TEST_F(DemoEndToEndTest, ANewUserIsToldWhatFailsAndReadsTheFileDialogInBothThemes) {
  ASSERT_EQ(QGuiApplication::platformName(), "xcb")
      << "run under xvfb-run with QT_QPA_PLATFORM=xcb";
  auto window = startWindow();
  ASSERT_TRUE(spinUntil([&] { return window->isVisible(); }));
  ASSERT_TRUE(typeDemoSignIn(*window));
  click(shownSoon(*window, "login-submit"));
  ASSERT_TRUE(
      spinUntil([&] { return shown(*window, "guest-access-strip") == nullptr; }, kStepLimit))
      << labelText(*window, "sign-in-form-error").toStdString();
  // The account's plan (which allows own nodes) has arrived once its nodes show.
  ASSERT_TRUE(spinUntil([&] { return !homeNodeNames(*window).empty(); }, kStepLimit));

  // The file dialog, drawn by the X server in each theme: every label, field, button and list
  // stands out from its ground.
  for (const char* mode : {"light", "dark"}) {
    SCOPED_TRACE(mode);
    click(shownSoon(*window, "mono-theme-button"));
    click(shownSoon(*window, QStringLiteral("mono-theme-option-%1").arg(mode)));
    navigate(*window, "Nodes");
    click(shownSoon(*window, "own-node-import-action"));
    ASSERT_TRUE(spinUntil([&] { return shown(*window, "own-node-import-dialog") != nullptr; }));
    click(shownSoon(*window, "own-node-import-mode-file"));
    click(shownSoon(*window, "own-node-import-file"));
    QPointer<QFileDialog> dialog;
    ASSERT_TRUE(spinUntil([&] {
      for (QWidget* top : QApplication::topLevelWidgets()) {
        if (auto* found = qobject_cast<QFileDialog*>(top); found && found->isVisible()) {
          dialog = found;
        }
      }
      return dialog != nullptr;
    }));
    // It opens in the user's home folder, not the working folder.
    EXPECT_EQ(QDir(dialog->directory()).canonicalPath(), QDir::home().canonicalPath());
    dialog->setDirectory(sandbox.dataFolder());  // a folder with entries
    ASSERT_TRUE(spinUntil([&] {
      for (QAbstractItemView* view : dialog->findChildren<QAbstractItemView*>()) {
        if (view->isVisibleTo(dialog) && view->model()->rowCount(view->rootIndex()) > 0) {
          return true;
        }
      }
      return false;
    }));
    halvyn::test::drainEvents();
    QTest::qWait(200);  // the window manager-less server maps and paints the new window
    const QImage drawn = QGuiApplication::primaryScreen()->grabWindow(dialog->winId()).toImage();
    ASSERT_EQ(drawn.size(), dialog->size() * drawn.devicePixelRatio());
    QDir().mkpath(HALVYN_SCREENSHOT_DIR);
    drawn.save(
        QDir(HALVYN_SCREENSHOT_DIR).filePath(QStringLiteral("n1_file_dialog_%1.png").arg(mode)));
    halvyn::test::expectLabelsReadable(dialog, drawn, 4.5);
    const auto inside = [&](QWidget* widget, int inset) {
      return QRect(widget->mapTo(dialog, QPoint(inset, inset)),
                   widget->size() - QSize(2 * inset, 2 * inset));
    };
    int views = 0;
    for (QAbstractItemView* view : dialog->findChildren<QAbstractItemView*>()) {
      if (!view->isVisibleTo(dialog) || view->model()->rowCount(view->rootIndex()) == 0) continue;
      ++views;
      EXPECT_GE(halvyn::test::inkContrast(drawn, inside(view->viewport(), 0)), 4.5)
          << view->objectName().toStdString();
    }
    EXPECT_GE(views, 1);
    for (QWidget* control : dialog->findChildren<QWidget*>()) {
      const auto* button = qobject_cast<QAbstractButton*>(control);
      const auto* field = qobject_cast<QLineEdit*>(control);
      const bool worded =
          (button && !button->text().isEmpty()) || (field && !field->text().isEmpty());
      if (!worded || !control->isVisibleTo(dialog) || !control->isEnabled()) continue;
      EXPECT_GE(halvyn::test::inkContrast(drawn, inside(control, 3)), 4.5)
          << control->metaObject()->className() << " "
          << (button ? button->text() : field->text()).toStdString();
    }
    dialog->reject();
    click(shownSoon(*window, "own-node-import-cancel"));
    ASSERT_TRUE(spinUntil([&] { return shown(*window, "own-node-import-dialog") == nullptr; }));
  }

  // A plan the wallet does not cover goes to the payment page. The browser the page is handed to
  // does not exist: the dialog says why in the opener's words and gives the address to copy.
  demoBackend->shop().setWalletCents("1000", 0);
  navigate(*window, "Package");
  ASSERT_TRUE(spinUntil([&] { return shown(*window, "plan-purchase-3") != nullptr; }, kStepLimit));
  click(shownSoon(*window, "plan-purchase-3"));
  click(shownSoon(*window, "plan-checkout-continue"));
  ASSERT_TRUE(spinUntil(
      [&] {
        auto* confirm = shown<QPushButton>(*window, "plan-checkout-confirm");
        return confirm && confirm->isEnabled();
      },
      kStepLimit));
  click(shownSoon(*window, "plan-checkout-confirm"));
  ASSERT_TRUE(
      spinUntil([&] { return shown(*window, "plan-payment-dialog") != nullptr; }, kStepLimit))
      << log.all().toStdString();
  // No desktop, no handler and no browser that works: xdg-open finds no way to open the page.
  const QString nowhere = QDir(sandbox.dataFolder()).filePath("no-desktop");
  QDir().mkpath(nowhere);
  std::vector<std::pair<const char*, QByteArray>> saved;
  for (const char* name : {"BROWSER", "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "XDG_DATA_HOME",
                           "XDG_DATA_DIRS", "XDG_CONFIG_HOME", "XDG_CONFIG_DIRS"}) {
    saved.emplace_back(name, qgetenv(name));
  }
  qputenv("BROWSER", "/bin/false");
  qunsetenv("XDG_CURRENT_DESKTOP");
  qunsetenv("DESKTOP_SESSION");
  for (const char* name :
       {"XDG_DATA_HOME", "XDG_DATA_DIRS", "XDG_CONFIG_HOME", "XDG_CONFIG_DIRS"}) {
    qputenv(name, nowhere.toLocal8Bit());
  }
  click(shownSoon(*window, "plan-payment-open-browser"));
  ASSERT_TRUE(spinUntil([&] { return shown(*window, "plan-payment-browser-error") != nullptr; },
                        kStepLimit))
      << log.all().toStdString();
  for (const auto& [name, value] : saved) {
    if (value.isNull()) {
      qunsetenv(name);
    } else {
      qputenv(name, value);
    }
  }
  EXPECT_TRUE(
      labelText(*window, "plan-payment-browser-error").startsWith("Unable to open the browser: "))
      << labelText(*window, "plan-payment-browser-error").toStdString();
  auto* address = shownSoon<QLineEdit>(*window, "plan-payment-address");
  ASSERT_TRUE(address);
  EXPECT_TRUE(address->text().startsWith("https://")) << address->text().toStdString();
  click(shownSoon(*window, "plan-payment-copy-address"));
  EXPECT_EQ(QGuiApplication::clipboard()->text(), address->text());
  picture(*window, "n2_browser_failed");
  click(shownSoon(*window, "plan-payment-close"));
  ASSERT_TRUE(spinUntil([&] { return shown(*window, "plan-payment-dialog") == nullptr; }));

  // The next start finds the settings cut short and the secret store overwritten: it starts as a
  // guest and a notice names all that was lost; the guest's toasts leave it in place.
  window.reset();
  halvyn::test::drainEvents();
  {
    QFile preferences(preferencesPath());
    ASSERT_TRUE(preferences.open(QIODevice::ReadWrite));
    ASSERT_TRUE(preferences.resize(preferences.size() / 2));
    QFile secrets(QDir(sandbox.dataFolder()).filePath("secrets.bin"));
    ASSERT_TRUE(secrets.open(QIODevice::WriteOnly | QIODevice::Truncate));
    secrets.write(QByteArray(64, '\x5a'));
  }
  window = startWindow(true);
  ASSERT_TRUE(
      spinUntil([&] { return shown(*window, "store-reset-notice") != nullptr; }, kStepLimit))
      << log.all().toStdString();
  ASSERT_TRUE(
      spinUntil([&] { return shown(*window, "guest-access-strip") != nullptr; }, kStepLimit));
  ASSERT_TRUE(spinUntil([&] {
    return labelText(*window, "store-reset-notice-lost").count(QChar(0x2022)) == 3;
  })) << labelText(*window, "store-reset-notice-lost").toStdString();
  EXPECT_EQ(labelText(*window, "store-reset-notice-lost"),
            QString::fromUtf8("\u2022 Settings: back to their defaults\n\u2022 Sign-in: sign in "
                              "again\n\u2022 Own nodes: import them again"));
  picture(*window, "n3_stores_reset");
  click(shownSoon(*window, "store-reset-notice-ok"));
  EXPECT_TRUE(spinUntil([&] { return shown(*window, "store-reset-notice") == nullptr; }));
}

// A user signed in at the last start starts again: the account's nodes are listed without a new
// sign-in, and the power button connects through the account's node.
TEST_F(DemoEndToEndTest, ASignedInRestartListsTheAccountsNodesAndConnects) {
  ASSERT_EQ(QGuiApplication::platformName(), "xcb")
      << "run under xvfb-run with QT_QPA_PLATFORM=xcb";
  auto window = startWindow();
  ASSERT_TRUE(spinUntil([&] { return window->isVisible(); }));
  ASSERT_TRUE(typeDemoSignIn(*window));
  click(shownSoon(*window, "login-submit"));
  ASSERT_TRUE(
      spinUntil([&] { return shown(*window, "guest-access-strip") == nullptr; }, kStepLimit))
      << labelText(*window, "sign-in-form-error").toStdString();
  ASSERT_TRUE(spinUntil([&] { return !homeNodeNames(*window).empty(); }, kStepLimit));
  // The initial latency test picks the node and stores the account's nodes for the next start.
  ASSERT_TRUE(spinUntil([&] { return log.contains("Node latency test completed"); }, kStepLimit))
      << log.all().toStdString();

  window.reset();
  halvyn::test::drainEvents();
  window = startWindow(true);
  ASSERT_TRUE(spinUntil([&] { return window->isVisible(); }));
  ASSERT_TRUE(spinUntil([&] { return !homeNodeNames(*window).empty(); }, kStepLimit))
      << log.all().toStdString();
  EXPECT_EQ(shown(*window, "guest-access-strip"), nullptr);
  EXPECT_EQ(shown(*window, "sign-in-page"), nullptr);
  picture(*window, "r1_signed_in_restart");
  // The account's whole list, not a guest's one node a region.
  navigate(*window, "Nodes");
  ASSERT_TRUE(
      spinUntil([&] { return labelText(*window, "nodes-page-range").endsWith(" of 1000 nodes"); },
                kStepLimit))
      << labelText(*window, "nodes-page-range").toStdString();
  navigate(*window, "Overview");

  click(shownSoon(*window, "mono-power-toggle"));
  ASSERT_TRUE(spinUntil([&] { return labelText(*window, "overview-status-line") == "Protected"; },
                        kStepLimit))
      << labelText(*window, "overview-status-line").toStdString() << "\n"
      << log.all().toStdString();
  EXPECT_TRUE(spinUntil([&] { return window->trayState().connected; }));
  ASSERT_FALSE(systemProxy->requests.empty());
  EXPECT_TRUE(systemProxy->requests.back().enabled);
  picture(*window, "r2_signed_in_restart_connected");
  click(shownSoon(*window, "mono-power-toggle"));
  EXPECT_TRUE(
      spinUntil([&] { return labelText(*window, "overview-status-line") == "Ready"; }, kStepLimit))
      << labelText(*window, "overview-status-line").toStdString();
}

}  // namespace
}  // namespace halvyn::runner
