// The runner's window with the shipped app, on a private X server, driven against the demo
// backend (in this process, on loopback) and the demo core (installed beside the service in this
// program's "bin" folder). Every step leaves a picture of the screen in the build folder.
//
// Steps that the app already supports: a guest start and the guest's nodes listed on the home
// card, each shown on the screen.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QScreen>
#include <QTcpServer>
#include <QWindow>

#include "engine_window.h"
#include "fixtures/demo_backend/demo_backend.h"
#include "host/app_sandbox.h"
#include "host/host_fakes.h"
#include "support/test_support.h"

namespace halvyn::runner {
namespace {

using halvyn::test::spinUntil;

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

  std::unique_ptr<EngineWindow> startWindow() {
    EngineWindow::Services services;
    services.launcher = std::make_unique<test::FakeLauncher>();
    services.systemProxy = std::make_unique<test::FakeSystemProxy>();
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
    QDir().mkpath(sandbox.dataFolder());
    QFile preferences(QDir(sandbox.dataFolder()).filePath("preferences.json"));
    EXPECT_TRUE(preferences.open(QIODevice::WriteOnly));
    mixedPort = freePort();
    preferences.write(QStringLiteral("{\"halvyn.mixed_port\":%1}").arg(mixedPort).toUtf8());
    preferences.close();
    auto window = std::make_unique<EngineWindow>(
        EngineWindow::Options{HALVYN_APP_LIBRARY, arguments, false}, std::move(services));
    QString error;
    EXPECT_TRUE(window->create(&error)) << error.toStdString();
    return window;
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

  static quint16 freePort() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
  }

  // The rows of the home card: one per node shown.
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

  test::AppSandbox sandbox;
  demo::DemoState state;
  std::unique_ptr<halvyn::test::FakeBackend> backend;
  std::unique_ptr<demo::DemoBackend> demoBackend;
  std::vector<std::string> console;
  quint16 mixedPort = 0;
};

TEST_F(DemoEndToEndTest, GuestStartListsTheGuestsNodes) {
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
  ASSERT_TRUE(spinUntil([&] {
    auto* strip = window->findChild<QWidget*>("guest-access-strip");
    return strip && strip->isVisible();
  }));
  picture(*window, "01_guest_start");

  // The guest's open nodes are listed on the home card.
  ASSERT_TRUE(spinUntil([&] { return !homeNodeNames(*window).empty(); }));
  for (const auto& name : homeNodeNames(*window)) {
    EXPECT_TRUE(name.endsWith(" 01")) << name.toStdString();
  }
  picture(*window, "02_nodes_listed");
}

}  // namespace
}  // namespace halvyn::runner
