/*
 * Runs the runner's window with a test app loaded from a library and fakes for the launcher,
 * system proxy, applications and routes. The app writes what it receives, and the answers to its
 * own calls, as lines into a report file, and the tests wait for those lines to learn what crossed
 * the channels. Calls the app is to make are put into a JSON file before the window is created.
 * The fakes show the other side: what the runner asked of the platform, above all at start and
 * teardown.
 */
#include "engine_window.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QKeyEvent>
#include <QLayout>
#include <QPushButton>
#include <QTextStream>

#include "host/host_fakes.h"
#include "support/test_support.h"

namespace halvyn::runner {
namespace {

using halvyn::test::drainEvents;
using halvyn::test::spinUntil;

// A runner with the test app in place of the app, and fakes for the platform.
struct WindowFixture : ::testing::Test {
  halvyn::test::TempDir dir;
  // These four point into services the window owns. They are set by makeWindow and dangle once the
  // window object is gone; a window that only reports isDestroyed() still keeps them alive.
  test::FakeLauncher* launcher = nullptr;
  test::FakeSystemProxy* proxy = nullptr;
  test::FakeApplications* applications = nullptr;
  test::FakeRouteInspector* routes = nullptr;
  int staleStops = 0;
  // Read anew each time the window asks, so a test can make the tray come and go while the window
  // is up.
  bool trayAvailable = true;
  // Declared last and so destroyed first: its callbacks use the members above, and its app writes
  // into the temporary folder.
  std::unique_ptr<EngineWindow> window;

  // Builds the window without creating it, so a test can still set up the fakes before create()
  // loads the app. A second window in one test needs window.reset() first, because the assignment
  // at the end builds the new window before it destroys the old one.
  void makeWindow(QStringList arguments, bool smokeTest = false,
                  QString library = HALVYN_TEST_APP_LIBRARY) {
    EngineWindow::Services services;
    auto ownLauncher = std::make_unique<test::FakeLauncher>();
    auto ownProxy = std::make_unique<test::FakeSystemProxy>();
    auto ownApplications = std::make_unique<test::FakeApplications>();
    auto ownRoutes = std::make_unique<test::FakeRouteInspector>();
    // Taken before the moves below, which leave the owning pointers empty.
    launcher = ownLauncher.get();
    proxy = ownProxy.get();
    applications = ownApplications.get();
    routes = ownRoutes.get();
    services.launcher = std::move(ownLauncher);
    services.systemProxy = std::move(ownProxy);
    services.applications = std::move(ownApplications);
    services.routes = std::move(ownRoutes);
    services.stopStaleService = [this] { ++staleStops; };
    services.trayAvailable = [this] { return trayAvailable; };
    services.runnerFolder = dir.path();
    // A made-up number that can be recognised later as the last argument of a monitored launch.
    services.runnerPid = 99;
    // The report path is an argument like any other, so an app given nothing else reports "started
    // 1".
    arguments.prepend("--report=" + dir.file("report"));
    window = std::make_unique<EngineWindow>(EngineWindow::Options{library, arguments, smokeTest},
                                            std::move(services));
  }

  // Must run before create(). A failed ASSERT leaves only this helper, not the test that called
  // it.
  void writeCalls(const char* json) {
    QFile file(dir.file("calls.json"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(json);
  }

  // Reads the file afresh on each call. A report that does not exist yet gives no lines, and the
  // empty piece after the last line break is dropped, so the size is the number of events.
  QStringList report() const {
    QFile file(dir.file("report"));
    if (!file.open(QIODevice::ReadOnly)) return {};
    QStringList lines = QString::fromUtf8(file.readAll()).split('\n');
    lines.removeAll("");
    return lines;
  }

  bool reportHas(const QString& line) const { return report().contains(line); }
  // Returns at once if the line is already there from earlier. To wait for a repeat of the same
  // event, compare the size of the report instead.
  bool waitFor(const QString& line) const {
    return spinUntil([&] { return reportHas(line); });
  }
};

TEST_F(WindowFixture, HiddenUntilTheAppsFirstFrame) {
  // The app holds back its first frame, so the window must stay hidden even after all pending
  // events have run.
  makeWindow({"--no-frame"});
  ASSERT_TRUE(window->create());
  EXPECT_EQ(window->windowTitle(), "HALVYN");
  EXPECT_EQ(window->size(), QSize(1280, 866));
  EXPECT_EQ(window->pos(), QPoint(10, 10));
  drainEvents();
  EXPECT_FALSE(window->isVisible());

  // The old app writes to the report as it stops, so the window goes first and the file after it;
  // the next report then starts empty.
  window.reset();
  QFile::remove(dir.file("report"));
  makeWindow({});
  ASSERT_TRUE(window->create());
  // Creating does not show the window by itself; it appears once events run.
  EXPECT_FALSE(window->isVisible());
  EXPECT_TRUE(spinUntil([&] { return window->isVisible(); }));
  // The first show is no change for the app: it counts the window as visible from the start.
  drainEvents();
  EXPECT_EQ(report(), (QStringList{"started 1", "done"}));
}

// The first picture shows no keyboard focus: the first control does not take it when the window
// is activated, and Tab reaches it; a control the app chose keeps it.
TEST_F(WindowFixture, TheFirstShowLeavesTheFocusToTheKeyboardOrTheApp) {
  for (const bool chosen : {false, true}) {
    SCOPED_TRACE(chosen ? "a control chosen by the app" : "nothing chosen");
    window.reset();
    makeWindow({});
    ASSERT_TRUE(window->create());
    // Found by object name. The buttons join the layout the app's view uses, so they stand in for
    // controls of the app.
    auto* host = window->findChild<QWidget*>("appViewHost");
    ASSERT_TRUE(host);
    auto* first = new QPushButton("First", host);
    auto* second = new QPushButton("Second", host);
    first->setFocusPolicy(Qt::TabFocus);
    second->setFocusPolicy(Qt::TabFocus);
    host->layout()->addWidget(first);
    host->layout()->addWidget(second);
    // The window is still hidden here. Qt remembers the choice and gives the button the focus when
    // the window becomes active.
    if (chosen) second->setFocus(Qt::OtherFocusReason);
    ASSERT_TRUE(spinUntil([&] { return window->isVisible(); }));
    window->activateWindow();
    // No widget has the focus until its window is active, so checking earlier would prove nothing.
    ASSERT_TRUE(spinUntil([&] { return QApplication::activeWindow() == window.get(); }));
    drainEvents();
    if (chosen) {
      EXPECT_TRUE(second->hasFocus());
      continue;
    }
    EXPECT_FALSE(first->hasFocus());
    EXPECT_FALSE(second->hasFocus());
    QKeyEvent tab(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier);
    // The key goes to whichever widget holds the focus now, which is neither button, and from
    // there Tab must lead to the first.
    QApplication::sendEvent(QApplication::focusWidget(), &tab);
    EXPECT_TRUE(first->hasFocus());
  }
}

TEST_F(WindowFixture, ClosingHidesToTheTrayAndTellsTheApp) {
  makeWindow({});
  ASSERT_TRUE(window->create());
  ASSERT_TRUE(spinUntil([&] { return window->isVisible(); }));

  window->close();
  EXPECT_FALSE(window->isVisible());
  // Hidden is not ended: the app goes on running and is told about the change.
  EXPECT_FALSE(window->isDestroyed());
  EXPECT_TRUE(waitFor("received halvyn/tray windowVisibilityChanged false"));

  window->runTrayCommand(kTrayShowWindow);
  EXPECT_TRUE(window->isVisible());
  EXPECT_TRUE(waitFor("received halvyn/tray windowVisibilityChanged true"));

  // Minimising sends false, restoring true; the platform's own state events repeat nothing.
  window->showMinimized();
  // Counted by lines, since the same text is already in the report: started, done, hidden and
  // shown make four, minimising the fifth and restoring the sixth.
  ASSERT_TRUE(spinUntil([&] { return report().size() == 5; }));
  // Gives a repeated notice the chance to arrive; it would add a line and break the comparison
  // below.
  drainEvents();
  window->showNormal();
  ASSERT_TRUE(spinUntil([&] { return report().size() == 6; }));
  drainEvents();
  EXPECT_EQ(report().mid(2), (QStringList{"received halvyn/tray windowVisibilityChanged false",
                                          "received halvyn/tray windowVisibilityChanged true",
                                          "received halvyn/tray windowVisibilityChanged false",
                                          "received halvyn/tray windowVisibilityChanged true"}));
}

// Brought to the front, a minimised window comes back in the state it had: maximised or normal.
TEST_F(WindowFixture, BringingToTheFrontRestoresTheFormerState) {
  makeWindow({});
  ASSERT_TRUE(window->create());
  ASSERT_TRUE(spinUntil([&] { return window->isVisible(); }));
  for (const bool maximised : {true, false}) {
    SCOPED_TRACE(maximised ? "maximised" : "normal");
    if (maximised) {
      window->showMaximized();
    } else {
      // The round before left the window maximised, so the normal state has to be set explicitly.
      window->showNormal();
    }
    drainEvents();
    window->showMinimized();
    // Bringing it to the front too early would test a window that was not yet minimised.
    ASSERT_TRUE(spinUntil([&] { return window->isMinimized(); }));
    window->runTrayCommand(kTrayShowWindow);
    drainEvents();
    EXPECT_FALSE(window->isMinimized());
    EXPECT_EQ(window->isMaximized(), maximised);
    EXPECT_TRUE(window->isVisible());
  }
}

// Without a notification area there is no icon to bring a hidden window back from: closing
// minimises it, and the icon comes as soon as a tray host starts, with nothing else changing.
TEST_F(WindowFixture, WithoutANotificationAreaClosingMinimisesAndTheIconComesLater) {
  // Set before create(), so the window starts without an icon.
  trayAvailable = false;
  makeWindow({});
  ASSERT_TRUE(window->create());
  window->setQuitOnDestroy(false);
  ASSERT_TRUE(spinUntil([&] { return window->isVisible(); }));
  EXPECT_FALSE(window->tray().isAdded());

  window->close();
  EXPECT_FALSE(window->isDestroyed());
  EXPECT_FALSE(window->isExiting());
  // Qt counts a minimised window as visible, so it takes both checks to tell minimised from
  // hidden.
  EXPECT_TRUE(window->isVisible());
  EXPECT_TRUE(window->isMinimized());
  EXPECT_TRUE(waitFor("received halvyn/tray windowVisibilityChanged false"));

  trayAvailable = true;
  // Nothing but the flag has changed, so the window must notice the tray by itself while events
  // run.
  EXPECT_TRUE(spinUntil([&] { return window->tray().isAdded(); }));
  window->showNormal();
  // The same close now hides, because there is an icon to come back from.
  window->close();
  EXPECT_FALSE(window->isVisible());
  EXPECT_FALSE(window->isDestroyed());
}

// The notification area went away while the window was up: closing minimises rather than hiding
// behind an icon nobody sees; once it is back, closing hides again.
TEST_F(WindowFixture, ATrayThatWentAwayMinimisesUntilItIsBack) {
  makeWindow({});
  ASSERT_TRUE(window->create());
  window->setQuitOnDestroy(false);
  ASSERT_TRUE(spinUntil([&] { return window->isVisible(); }));
  ASSERT_TRUE(window->tray().isAdded());

  // No events run between this and the close, and the icon was added earlier, so the window must
  // ask about the tray again at the moment of closing.
  trayAvailable = false;
  window->close();
  EXPECT_TRUE(window->isVisible());
  EXPECT_TRUE(window->isMinimized());
  EXPECT_FALSE(window->isDestroyed());

  trayAvailable = true;
  // Undoes the minimising first, so that the next close starts from a window on the screen.
  window->showNormal();
  window->close();
  EXPECT_FALSE(window->isVisible());
  EXPECT_FALSE(window->isDestroyed());
  // The tray's Exit still ends the runner.
  window->runTrayCommand(kTrayExit);
  EXPECT_TRUE(window->isDestroyed());
}

TEST_F(WindowFixture, TheAppsStopOnItsWayOutStillReachesTheRunner) {
  makeWindow({"--proxy-off-at-exit"});
  // Makes the fake answer requests; without an answer set it holds them, as the teardown test
  // relies on.
  proxy->answer = true;
  ASSERT_TRUE(window->create());
  ASSERT_TRUE(waitFor("done"));

  // The app has to be stopped before the channel handlers are taken away. In the other order its
  // last call would find nobody, and the proxy would stay on.
  window->runTrayCommand(kTrayExit);
  EXPECT_TRUE(window->isDestroyed());
  // The app turned the proxy off through a handler that was still there.
  EXPECT_EQ(
      report().mid(2),
      (QStringList{"at exit halvyn/systemSettings setSystemProxy -> success true", "stopped"}));
  ASSERT_EQ(proxy->requests.size(), 1u);
  EXPECT_FALSE(proxy->requests[0].enabled);
}

TEST_F(WindowFixture, TrayCommandsReachTheApp) {
  makeWindow({});
  ASSERT_TRUE(window->create());
  // Nine commands but six messages: three of them, among them the number outside the range, send
  // the app nothing.
  for (int command : {40002, 40003, 40005, 40006, 40007, 40008, 40009, 40010, 39999}) {
    window->runTrayCommand(command);
  }
  // Two lines from the start and six from the commands.
  ASSERT_TRUE(spinUntil([&] { return report().size() == 8; }));
  EXPECT_EQ(
      report().mid(2),
      (QStringList{
          "received halvyn/tray toggleConnection null", "received halvyn/tray setMode \"rule\"",
          "received halvyn/tray setMode \"global\"", "received halvyn/tray setMode \"tunnel\"",
          "received halvyn/tray toggleStartOnBoot null", "received halvyn/tray refreshData null"}));

  // The exit command ends the window for good, and nothing reaches the app any more.
  window->runTrayCommand(kTrayExit);
  EXPECT_TRUE(window->isDestroyed());
  EXPECT_FALSE(window->tray().isAdded());
  EXPECT_FALSE(window->hasApp());
  // The app is gone by now, so a command that comes late must be dropped; the last line stays the
  // one written at the stop.
  window->runTrayCommand(kTrayRefresh);
  drainEvents();
  EXPECT_EQ(report().last(), "stopped");
}

TEST_F(WindowFixture, EveryChannelFromTheApp) {
  // The program named by the launch call below. It may be empty, as the fake launcher records the
  // launch instead of running it.
  QFile service(dir.file("HALVYNService"));
  ASSERT_TRUE(service.open(QIODevice::WriteOnly));
  service.close();
  // The calls depend on each other: the first exit query finds the launched process still running
  // and gets null, terminating it succeeds, and the second query then gets exit code 1. The
  // process number goes once as an int32 and once as a plain number, and both must find the same
  // process. The second proxy call lacks its port and must be refused.
  writeCalls(R"([
    {"channel": "halvyn/tray", "method": "setTrayState",
     "argument": {"connected": true, "mode": "global", "languageCode": "id"}},
    {"channel": "halvyn/tray", "method": "windowVisibilityChanged", "argument": true},
    {"channel": "halvyn/runtime", "method": "inspectNetworkRoutes"},
    {"channel": "halvyn/runtime", "method": "launchElevated",
     "argument": {"executable": "__SERVICE__", "config": "/state/halvynservice.yaml",
                  "monitorParent": true}},
    {"channel": "halvyn/runtime", "method": "queryElevatedExit", "argument": {"pid": {"int32": 4242}}},
    {"channel": "halvyn/runtime", "method": "terminateElevated", "argument": {"pid": 4242}},
    {"channel": "halvyn/runtime", "method": "queryElevatedExit", "argument": {"pid": 4242}},
    {"channel": "halvyn/applications", "method": "getApplicationIcon", "argument": 1},
    {"channel": "halvyn/applications", "method": "pickExecutable"},
    {"channel": "halvyn/systemSettings", "method": "setSystemProxy",
     "argument": {"enabled": true, "port": {"int32": 20260}}},
    {"channel": "halvyn/systemSettings", "method": "setSystemProxy", "argument": {"enabled": true}},
    {"channel": "halvyn/elsewhere", "method": "anything"}
  ])");
  QFile calls(dir.file("calls.json"));
  ASSERT_TRUE(calls.open(QIODevice::ReadOnly));
  // The temporary folder is known only at run time, so its path is put in afterwards.
  QByteArray text = calls.readAll().replace("__SERVICE__", dir.file("HALVYNService").toUtf8());
  calls.close();
  ASSERT_TRUE(calls.open(QIODevice::WriteOnly | QIODevice::Truncate));
  calls.write(text);
  // Closed so that the app finds the whole text when it opens the file.
  calls.close();

  // With --exit-after the app itself asks to exit once its calls are done, so the test sends no
  // exit command. Together with the report path that makes three arguments, hence "started 3".
  makeWindow({"--calls=" + dir.file("calls.json"), "--exit-after"});
  routes->result = {0, ChannelMap{{"outboundInterfaceName", "eth0"}, {"routes", ChannelList{}}}};
  proxy->answer = true;
  ASSERT_TRUE(window->create());
  // The last line the app writes, so the report is complete from here on.
  ASSERT_TRUE(waitFor("stopped"));
  EXPECT_EQ(report(),
            (QStringList{
                "started 3",
                "halvyn/tray setTrayState -> success null",
                "halvyn/tray windowVisibilityChanged -> not implemented",
                "halvyn/runtime inspectNetworkRoutes -> success {\"outboundInterfaceName\": "
                "\"eth0\", \"routes\": []}",
                "halvyn/runtime launchElevated -> success 4242L",
                "halvyn/runtime queryElevatedExit -> success null",
                "halvyn/runtime terminateElevated -> success true",
                "halvyn/runtime queryElevatedExit -> success 1L",
                "halvyn/applications getApplicationIcon -> success null",
                "halvyn/applications pickExecutable -> success null",
                "halvyn/systemSettings setSystemProxy -> success true",
                "halvyn/systemSettings setSystemProxy -> error invalid-arguments | Proxy settings "
                "are invalid | null",
                "halvyn/elsewhere anything -> not implemented",
                "done",
                // The answer arrives before the window goes away.
                "halvyn/tray exitForUpdate -> success null",
                "stopped",
            }));
  EXPECT_TRUE(window->isDestroyed());
  // The tray state the app sent is still readable after the window has ended.
  EXPECT_TRUE(window->trayState().connected);
  EXPECT_EQ(window->trayState().mode, "global");
  EXPECT_EQ(window->trayState().languageCode, "id");
  EXPECT_TRUE(window->tray().showsConnected());
  ASSERT_EQ(launcher->launches.size(), 1u);
  // The launch asked for monitorParent, so the runner's own process number, 99 here, ends the
  // argument list.
  EXPECT_EQ(launcher->launches[0].arguments.back(), "99");
}

TEST_F(WindowFixture, TeardownAnswersEveryHeldCallAndEndsTheService) {
  QFile service(dir.file("HALVYNService"));
  ASSERT_TRUE(service.open(QIODevice::WriteOnly));
  service.close();
  // The app does not wait for the answers to its parallel calls, so it reports "done" while the
  // proxy call and the listing are still open.
  const QString calls = QString(R"([
    {"channel": "halvyn/runtime", "method": "launchElevated",
     "argument": {"executable": "%1", "config": "/state/c.yaml", "monitorParent": false}},
    {"channel": "halvyn/systemSettings", "method": "setSystemProxy",
     "argument": {"enabled": true, "port": 20260}, "parallel": true},
    {"channel": "halvyn/applications", "method": "listApplications", "parallel": true}
  ])")
                            .arg(dir.file("HALVYNService"));
  writeCalls(calls.toUtf8().constData());
  makeWindow({"--calls=" + dir.file("calls.json")});
  ASSERT_TRUE(window->create());
  // Creating the window already ends a stale service and restores the proxy once; the teardown
  // does both again, which makes two of each below.
  EXPECT_EQ(staleStops, 1);
  EXPECT_EQ(proxy->restores, 1);
  ASSERT_TRUE(waitFor("done"));
  // Both calls must have reached the fakes before the exit, or there would be nothing held to
  // answer.
  ASSERT_TRUE(spinUntil([&] { return proxy->held.size() == 1 && applications->pending; }));

  window->close();  // hides only
  EXPECT_FALSE(window->isDestroyed());
  // Unlike the tray's Exit, this is waited for: the window may end only after events have run.
  window->requestExit();
  ASSERT_TRUE(spinUntil([&] { return window->isDestroyed(); }));
  EXPECT_TRUE(
      waitFor("halvyn/applications listApplications -> error application-closed | "
              "Application discovery was cancelled | null"));
  EXPECT_TRUE(
      waitFor("halvyn/systemSettings setSystemProxy -> error application-closed | Proxy "
              "settings were cancelled | null"));
  // The order counts: the service is told to end with code 0, given a limited time to do so, and
  // only then released.
  EXPECT_EQ(launcher->log->events,
            (std::vector<std::string>{"terminate 4242 0", "wait 4242 2000", "release 4242"}));
  EXPECT_EQ(applications->cancels, 2);  // the start-up run of the teardown, and the teardown
  EXPECT_EQ(staleStops, 2);
  EXPECT_EQ(proxy->restores, 2);
  EXPECT_FALSE(window->hasApp());
}

TEST_F(WindowFixture, SmokeTestRunnerEndsOnCloseAndLeavesTheSystemAlone) {
  writeCalls(R"([
    {"channel": "halvyn/runtime", "method": "launchElevated", "argument": {}},
    {"channel": "halvyn/systemSettings", "method": "unknown"},
    {"channel": "halvyn/applications", "method": "getApplicationIcon", "argument": "x"},
    {"channel": "halvyn/tray", "method": "setTrayState", "argument": {"mode": "tunnel"}}
  ])");
  // Smoke testing is switched on twice: the argument tells the app, the flag tells the window.
  makeWindow({"--calls=" + dir.file("calls.json"), "--smoke-test"}, true);
  ASSERT_TRUE(window->create());
  ASSERT_TRUE(spinUntil([&] { return window->isVisible(); }));
  ASSERT_TRUE(waitFor("done"));
  // Skips "started" and takes the four answers. The runtime and system settings refuse even an
  // unknown method or empty arguments, so the refusal comes before any look at the call; the other
  // two channels answer as usual.
  EXPECT_EQ(report().mid(1, 4),
            (QStringList{"halvyn/runtime launchElevated -> error smoke-test-disabled | Runtime is "
                         "disabled during startup verification | null",
                         "halvyn/systemSettings unknown -> error smoke-test-disabled | System "
                         "settings are disabled during startup verification | null",
                         "halvyn/applications getApplicationIcon -> success null",
                         "halvyn/tray setTrayState -> success null"}));
  // With the flag set a close ends the window at once instead of hiding it to the tray.
  window->close();
  EXPECT_TRUE(window->isDestroyed());
  // Neither start nor teardown touched the service or the proxy, so a check on a user's machine
  // leaves a running setup as it is.
  EXPECT_EQ(staleStops, 0);
  EXPECT_EQ(proxy->restores, 0);
}

TEST_F(WindowFixture, ARunnerWithoutItsAppDoesNotStart) {
  // The temporary folder holds no such file, so loading the app is what fails.
  makeWindow({}, false, dir.file("data/libapp.so"));
  QString error;
  EXPECT_FALSE(window->create(&error));
  EXPECT_TRUE(error.contains("missing")) << error.toStdString();
  EXPECT_FALSE(window->hasApp());
  // Lets anything queued run, to show that the window does not appear later either.
  drainEvents();
  EXPECT_FALSE(window->isVisible());
}

}  // namespace
}  // namespace halvyn::runner
