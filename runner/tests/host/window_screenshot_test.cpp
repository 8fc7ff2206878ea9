// The window the runner shows with the shipped app in it, drawn offscreen and kept as a picture
// in the build folder for a look by eye.

#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <QPixmap>
#include <QPushButton>

#include "engine_window.h"
#include "host/app_sandbox.h"
#include "host/host_fakes.h"
#include "support/test_support.h"

namespace halvyn::runner {
namespace {

using halvyn::test::spinUntil;

TEST(WindowScreenshot, TheShippedAppFillsTheRunnersWindow) {
  test::AppSandbox sandbox;
  EngineWindow::Services services;
  services.launcher = std::make_unique<test::FakeLauncher>();
  services.systemProxy = std::make_unique<test::FakeSystemProxy>();
  services.applications = std::make_unique<test::FakeApplications>();
  services.routes = std::make_unique<test::FakeRouteInspector>();
  services.stopStaleService = [] {};
  services.runnerFolder = sandbox.dataFolder();
  services.runnerPid = 99;
  EngineWindow window(EngineWindow::Options{HALVYN_APP_LIBRARY, sandbox.arguments(), false},
                      std::move(services));
  ASSERT_TRUE(window.create());
  ASSERT_TRUE(spinUntil([&] { return window.isVisible(); }));
  // The navigation is in place once the shell has published its first tray state.
  ASSERT_TRUE(spinUntil([&] { return window.findChild<QAbstractButton*>("mono-nav-Overview"); }));
  halvyn::test::drainEvents();

  const QImage picture = window.grab().toImage();
  ASSERT_EQ(picture.size(), QSize(1280, 866) * picture.devicePixelRatio());
  QDir().mkpath(HALVYN_SCREENSHOT_DIR);
  const QString path = QDir(HALVYN_SCREENSHOT_DIR).filePath("runner_window.png");
  ASSERT_TRUE(picture.save(path)) << path.toStdString();

  // Not a blank sheet: the frame draws more than one colour across the window.
  QRgb first = picture.pixel(0, 0);
  bool varied = false;
  for (int y = 0; y < picture.height() && !varied; y += 7) {
    for (int x = 0; x < picture.width() && !varied; x += 7) varied = picture.pixel(x, y) != first;
  }
  EXPECT_TRUE(varied);
}

}  // namespace
}  // namespace halvyn::runner
