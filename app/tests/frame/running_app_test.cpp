#include "app/running_app.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QFile>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QTcpServer>
#include <QTest>
#include <QThreadPool>
#include <QVBoxLayout>

#include "app/runtime_port.h"
#include "base/async/off_thread.h"
#include "fake_host.h"
#include "models/device_identity.h"
#include "services/api/halvyn_api.h"
#include "support/fake_runner.h"
#include "support/test_support.h"
#include "support/virtual_clock.h"
#include "window/app_frame.h"

namespace halvyn::test {
namespace {

class RunningAppTest : public ::testing::Test {
 protected:
  RunningAppEnvironment environment() {
    RunningAppEnvironment e;
    e.supportDirectory = dir.path().toStdString();
    e.executableDirectory = dir.path().toStdString();
    e.apiBaseUrl = "https://127.0.0.1:9/api/v1";
    return e;
  }

  ChannelReply callTray(const std::string& method, ChannelValue argument = {}) {
    return runTask(host.runner.callApp(FakeRunner::kTray, method, std::move(argument)));
  }

  TempDir dir;
  FakeHost host;
};

TEST_F(RunningAppTest, VerificationStartShowsTheFrameAndStartsNoTrayHandler) {
  {
    RunningApp app({"--smoke-test"}, &host, environment());
    EXPECT_EQ(host.firstFrames, 1);
    ASSERT_TRUE(app.frame());
    EXPECT_EQ(app.frame()->parentWidget(), &host.parent);
    EXPECT_TRUE(app.root()->smokeTest());
    EXPECT_TRUE(app.frame()->findChild<QAbstractButton*>("mono-nav-Overview"));
    EXPECT_FALSE(app.frame()->findChild<QAbstractButton*>("mono-nav-Logs"));
    EXPECT_EQ(callTray("toggleConnection").kind, ChannelReply::Kind::NotImplemented);
    drainEvents();
  }
  // The backend client may have stored the device identity; no settings restore ran.
  QFile preferences(dir.file("preferences.json"));
  if (preferences.open(QIODevice::ReadOnly)) {
    EXPECT_FALSE(preferences.readAll().contains("halvyn.last_installed_identity"));
  }
}

TEST_F(RunningAppTest, NormalStartAnswersTheTrayAndPublishesItsState) {
  host.runner.answer(FakeRunner::kTray, "setTrayState");
  RunningApp app({}, &host, environment());
  ASSERT_TRUE(spinUntil([&] { return !host.runner.callsTo("setTrayState").empty(); }));
  EXPECT_EQ(callTray("setMode", "global"), ChannelReply::success());
  EXPECT_EQ(app.root()->shell()->state()._mode, ProxyMode::global);
  // The settings restore ran and recorded this build.
  ASSERT_TRUE(spinUntil([&] {
    QFile preferences(dir.file("preferences.json"));
    return preferences.open(QIODevice::ReadOnly) &&
           preferences.readAll().contains("halvyn.last_installed_identity");
  }));
}

// The language chosen on the settings page is the window's: the page, the navigation and the
// title bar speak it, and choosing English brings them back. Each click lands on a control as
// drawn: a control that has only just been shown has no place yet until the next layout pass.
TEST_F(RunningAppTest, TheSettingsPagesLanguageChoiceChangesTheWindowsLanguage) {
  host.runner.answer(FakeRunner::kTray, "setTrayState");
  RunningApp app({}, &host, environment());
  host.parent.resize(1100, 760);
  host.parent.show();
  DesktopShell* shell = app.root()->shell();
  ASSERT_TRUE(shell);
  ASSERT_TRUE(spinUntil([&] {
    return app.tasks().running() == 0 && shell->tasks().running() == 0 &&
           app.root()->tasks().running() == 0;
  }));
  QWidget* frame = app.frame();
  const auto shown = [frame](const char* key) -> QAbstractButton* {
    for (auto* widget : frame->findChildren<QAbstractButton*>(key)) {
      if (widget->isVisible()) return widget;
    }
    return nullptr;
  };
  const auto click = [&shown](const char* key) {
    QPointer<QAbstractButton> button;
    ASSERT_TRUE(spinUntil([&] {
      button = shown(key);
      return button && !button->rect().isEmpty();
    })) << key;
    QTest::mouseClick(button, Qt::LeftButton, {}, button->rect().center());
  };
  const auto tabText = [&shown] {
    QAbstractButton* tab = shown("settings-tab-general");
    return tab ? tab->text() : QString();
  };
  click("mono-nav-Settings");
  click("settings-tab-general");
  click("settings-language-zh");
  ASSERT_TRUE(spinUntil([&] { return tabText() == QString::fromUtf8("通用"); }))
      << app.root()->languageCode();
  EXPECT_EQ(shown("mono-nav-Settings")->accessibleName(), QString::fromUtf8("设置"));
  click("settings-language-en");
  ASSERT_TRUE(spinUntil([&] { return tabText() == "General"; }));
  EXPECT_EQ(shown("mono-nav-Settings")->accessibleName(), "Settings");
  EXPECT_EQ(app.root()->languageCode(), "en");
}

// The toolkit speaks the window's language too: the default locale and the window's follow a
// language change, and a text field's own context menu reads in the chosen language from Qt's
// catalogue; back in English, it reads in English again.
TEST_F(RunningAppTest, TheToolkitsOwnControlsFollowTheWindowsLanguage) {
  host.runner.answer(FakeRunner::kTray, "setTrayState");
  RunningApp app({}, &host, environment());
  host.parent.show();
  ASSERT_TRUE(spinUntil([&] { return app.root()->tasks().running() == 0; }));
  const auto menuTexts = [&app] {
    auto* field = new QLineEdit(app.frame());
    field->setText("x");
    // The menu is the field's child: it goes before the field does.
    QMenu* menu = field->createStandardContextMenu();
    QStringList texts;
    for (QAction* action : menu->actions()) {
      // The text without its shortcut ("Copy\tCtrl+C").
      if (!action->isSeparator()) texts << action->text().section('\t', 0, 0);
    }
    delete menu;
    delete field;
    return texts;
  };
  app.root()->_setLanguage("zh");
  ASSERT_TRUE(spinUntil([] { return QLocale().language() == QLocale::Chinese; }));
  EXPECT_EQ(QLocale().territory(), QLocale::China);
  EXPECT_EQ(host.parent.locale(), QLocale(QLocale::Chinese, QLocale::China));
  const QStringList chinese = menuTexts();
  EXPECT_TRUE(chinese.contains(QString::fromUtf8("复制(&C)"))) << chinese.join(" | ").toStdString();
  EXPECT_TRUE(chinese.contains(QString::fromUtf8("粘贴(&P)"))) << chinese.join(" | ").toStdString();

  app.root()->_setLanguage("en");
  ASSERT_TRUE(spinUntil([] { return QLocale().language() == QLocale::English; }));
  EXPECT_EQ(host.parent.locale(), QLocale(QLocale::English, QLocale::UnitedStates));
  EXPECT_TRUE(menuTexts().contains("&Copy")) << menuTexts().join(" | ").toStdString();
}

// The frame keeps its theme between the shell's changes but takes a new one as soon as the theme
// mode changes, both ways.
TEST_F(RunningAppTest, TheFrameFollowsTheThemeModeBothWays) {
  host.runner.answer(FakeRunner::kTray, "setTrayState");
  RunningApp app({}, &host, environment());
  host.parent.show();
  ASSERT_TRUE(spinUntil([&] { return app.root()->tasks().running() == 0; }));
  AppFrame* frame = app.frame();
  const auto windowColor = [frame] { return frame->palette().color(QPalette::Window); };
  app.root()->_setThemeMode(ThemeMode::light);
  ASSERT_TRUE(spinUntil([&] { return frame->theme().brightness == Brightness::light; }));
  const QColor light = windowColor();
  // Once the first theme is in place, a change on screen fades over 200 ms and then ends: nothing
  // of it is left running.
  ASSERT_TRUE(spinUntil([&] { return frame->themeFade() == nullptr; }));
  const int fades = frame->themeFades();
  app.root()->_setThemeMode(ThemeMode::dark);
  ASSERT_TRUE(spinUntil([&] { return frame->theme().brightness == Brightness::dark; }));
  EXPECT_EQ(frame->themeFades(), fades + 1);
  EXPECT_TRUE(spinUntil([&] { return frame->themeFade() == nullptr; }));
  EXPECT_NE(windowColor(), light);
  EXPECT_EQ(windowColor(),
            buildHalvynTheme(Brightness::dark, kDefaultAccent).palette.color(QPalette::Window));
  app.root()->_setThemeMode(ThemeMode::light);
  ASSERT_TRUE(spinUntil([&] { return frame->theme().brightness == Brightness::light; }));
  EXPECT_EQ(windowColor(), light);
}

// Closed to the notification area, the frame is not built at the shell's or the root's changes;
// shown again, it is built once with what changed meanwhile.
TEST_F(RunningAppTest, AHiddenFrameIsBuiltOnceWhenItShowsAgain) {
  host.runner.answer(FakeRunner::kTray, "setTrayState");
  RunningApp app({}, &host, environment());
  host.parent.show();
  ASSERT_TRUE(spinUntil([&] { return app.root()->tasks().running() == 0; }));
  AppFrame* frame = app.frame();
  app.root()->_setThemeMode(ThemeMode::light);
  ASSERT_TRUE(spinUntil([&] { return frame->theme().brightness == Brightness::light; }));

  // A change made just before the window hides is not built while it is hidden either.
  app.root()->_setThemeMode(ThemeMode::system);
  host.parent.hide();
  const int before = frame->rebuilds();
  app.root()->_setThemeMode(ThemeMode::dark);
  app.root()->_setThemeMode(ThemeMode::light);
  app.root()->_setThemeMode(ThemeMode::dark);
  QCoreApplication::processEvents();
  QCoreApplication::processEvents();
  EXPECT_EQ(frame->rebuilds(), before);
  EXPECT_EQ(frame->theme().brightness, Brightness::light);

  host.parent.show();
  EXPECT_EQ(frame->rebuilds(), before + 1);
  EXPECT_EQ(frame->theme().brightness, Brightness::dark);
}

// The shell gets the real system settings and runtime control: the system proxy goes to the
// runner's channel, and a stop of a runtime that never ran is quiet.
// Leaving the window and coming back reach the shell: a connection lost earlier is tried again
// at once instead of after its back-off.
TEST_F(RunningAppTest, AReturnToTheWindowReachesTheShellAndReconnectsAtOnce) {
  host.runner.answer(FakeRunner::kTray, "setTrayState");
  RunningApp app({}, &host, environment());
  host.parent.show();
  QApplication::setActiveWindow(&host.parent);
  DesktopShell* shell = app.root()->shell();
  ASSERT_TRUE(shell);
  auto& s = const_cast<DesktopShellState&>(shell->state());
  s._recoveryWanted = true;
  s._recoveryAttempts = 5;  // the next try would wait a minute

  host.parent.hide();
  ASSERT_TRUE(spinUntil([&] { return !shell->state()._windowVisible; }));
  host.parent.show();
  QApplication::setActiveWindow(&host.parent);
  EXPECT_TRUE(spinUntil([&] { return shell->state()._windowVisible; }));
  EXPECT_TRUE(spinUntil([&] { return shell->state()._recoveryAttempts == 6; }));
  s._recoveryWanted = false;
  drainEvents();
}

TEST_F(RunningAppTest, ShellGetsTheRunnersSystemSettingsAndTheRuntimeController) {
  host.runner.answer(FakeRunner::kTray, "setTrayState");
  host.runner.answer(FakeRunner::kSystemSettings, "setSystemProxy", true);
  host.runner.fail(FakeRunner::kSystemSettings, "setSystemProxy", "proxy-recovery-unavailable",
                   "no watchdog");
  RunningApp app({}, &host, environment());
  const DesktopShellConfig& shell = app.root()->shell()->config();
  ASSERT_TRUE(shell.systemSettings);
  ASSERT_TRUE(shell.runtimeController);
  auto* runtime = dynamic_cast<RuntimeControllerPort*>(shell.runtimeController.get());
  ASSERT_TRUE(runtime && runtime->controller());
  EXPECT_EQ(app.root()->runtimeController(), shell.runtimeController);

  // The app's own start may meanwhile switch the proxy off on its mixed port (the clean-up of a
  // start without a session): the calls on this test's ports are the test's.
  const auto callsOn = [&](std::int64_t port) {
    std::vector<ChannelValue> arguments;
    for (const auto& call : host.runner.callsTo("setSystemProxy")) {
      EXPECT_EQ(call.channel, FakeRunner::kSystemSettings);
      const ChannelValue* to = call.argument.isMap() ? call.argument.asMap().find("port") : nullptr;
      if (to && to->toInteger() == port) arguments.push_back(call.argument);
    }
    return arguments;
  };
  const auto proxy = [](bool enabled) {
    return ChannelValue(ChannelMap{{"enabled", enabled}, {"port", ChannelValue::int32(31080)}});
  };
  EXPECT_TRUE(runTask(shell.systemSettings->setSystemProxy(true, 31080)));
  EXPECT_EQ(callsOn(31080), std::vector<ChannelValue>{proxy(true)});
  // A port the runner cannot take is refused here; a runner that refuses reads as false.
  EXPECT_FALSE(runTask(shell.systemSettings->setSystemProxy(true, 0)));
  EXPECT_FALSE(runTask(shell.systemSettings->setSystemProxy(false, 31080)));
  EXPECT_EQ(callsOn(31080), (std::vector<ChannelValue>{proxy(true), proxy(false)}));
  EXPECT_TRUE(callsOn(0).empty());

  runTask(shell.runtimeController->stop());
  // On this system the effective user decides.
  EXPECT_EQ(runTask(shell.systemSettings->isAdministrator()), ::geteuid() == 0);
}

// The backend client is given the system's dotted version with its build, so the device goes out
// under its own version and name instead of a bare "Windows".
TEST_F(RunningAppTest, TheBackendClientNamesTheDeviceByTheSystemsVersion) {
  RunningApp app({"--smoke-test"}, &host, environment());
  const auto api = app.root()->shell()->config().api;
  ASSERT_TRUE(api);
  const ClientDeviceIdentity identity = runTask(api->deviceIdentity());
  const std::string version = _windowsVersion(currentOperatingSystemVersionText());
  ASSERT_FALSE(version.empty()) << currentOperatingSystemVersionText();
  EXPECT_EQ(identity.osVersion(), version);
  EXPECT_EQ(identity.deviceName(), _operatingSystemDisplayName("windows", version));
  drainEvents();
}

// The tear-down waits for the close of the core's event stream, which runs on after the capture's
// cancel, instead of leaving it suspended.
TEST_F(RunningAppTest, TheTearDownWaitsForTheEventStreamsClose) {
  RunningAppEnvironment e = environment();
  {
    QTcpServer closed;  // a port nobody listens on once the server is gone
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost, 0));
    e.controllerPort = closed.serverPort();
  }
  std::optional<TaskTracker> closing;
  {
    RunningApp app({"--smoke-test"}, &host, e);
    auto* port = dynamic_cast<RuntimeControllerPort*>(app.root()->runtimeController().get());
    ASSERT_TRUE(port);
    // The start's own work has ended.
    auto* api = dynamic_cast<HALVYNApi*>(app.root()->api().get());
    ASSERT_TRUE(api);
    ASSERT_TRUE(spinUntil([&] {
      return app.tasks().running() == 0 && app.root()->shell()->tasks().running() == 0 &&
             app.root()->tasks().running() == 0 && api->background().running() == 0;
    }));
    auto capture = port->watchConnectionEvents([](RuntimeConnectionInfo) {});
    capture->cancel();
    closing = port->background();
    ASSERT_EQ(closing->running(), 1);
  }
  EXPECT_EQ(closing->running(), 0);
}

// Two steps on the worker threads, as a node-list save decodes and then encodes its entry; the
// flag is set at the end of the frame.
QCoro::Task<void> workOnTheWorkers(std::shared_ptr<bool> ended) {
  auto decoding = runOffThread(QThreadPool::globalInstance(), [] { return 1; });
  const int decoded = co_await std::move(decoding);
  auto encoding = runOffThread(QThreadPool::globalInstance(), [decoded] { return decoded + 1; });
  *ended = co_await std::move(encoding) == 2;
}

// The tear-down's time limit passes while the shell's work waits on the worker threads (the
// offline node list is decoded for seconds in a slow build): that work still runs to its end
// before the shell goes, rather than staying suspended for ever.
TEST_F(RunningAppTest, TheTearDownLetsWorkOnTheWorkerThreadsEnd) {
  RunningAppEnvironment e = environment();
  e.settleLimit = Millis(0);
  auto ended = std::make_shared<bool>(false);
  std::optional<TaskTracker> shellTasks;
  {
    RunningApp app({"--smoke-test"}, &host, e);
    shellTasks = app.root()->shell()->tasks();
    shellTasks->start(workOnTheWorkers(ended), "worker steps");
  }
  EXPECT_EQ(shellTasks->running(), 0);
  EXPECT_TRUE(*ended);
}

TEST(AppFrameToast, OneAtATimeDeduplicatedAndGoneAfterItsTime) {
  VirtualClock clock;
  AppFrame frame(&clock);
  frame.resize(800, 600);
  frame.showToast("  ", "blank", "info");
  EXPECT_FALSE(frame.toastVisible());

  frame.showToast("Connection failed: timed out", "Connection failed:timed out", "error");
  clock.advance(Millis(3000));
  // The same message again neither restarts nor stacks it.
  frame.showToast("Connection failed: timed out", "Connection failed:timed out", "error");
  // It fades out from 3.6 s after the first call and is gone 180 ms later.
  clock.advance(Millis(600));
  EXPECT_TRUE(frame.toastVisible());
  clock.advance(Millis(180));
  EXPECT_FALSE(frame.toastVisible());

  frame.showToast("Connection failed: timed out", "Connection failed:timed out", "error");
  frame.showToast("Connection failed: refused", "Connection failed:refused", "error");
  EXPECT_EQ(frame.toastText(), "Connection failed: refused");
  clock.advance(Millis(3599));
  EXPECT_TRUE(frame.toastVisible());
  clock.advance(Millis(181));
  EXPECT_FALSE(frame.toastVisible());
}

}  // namespace
}  // namespace halvyn::test
