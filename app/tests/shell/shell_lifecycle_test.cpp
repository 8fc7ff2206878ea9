/*
 * Checks what the desktop shell starts, follows and gives back between initState and dispose, read
 * from fakes for the clock, tray, store, runtime and system settings. A verification start must
 * leave those fakes untouched, while a normal one arms timers and the tray. The tests start a
 * shell, send it lifecycle or configuration changes, let queued work settle and count what the
 * fakes recorded. Whatever was armed must be gone after dispose, even when a restore is still
 * waiting.
 */
#include "shell_fixture.h"

namespace halvyn::test {
namespace {

using LifecycleTest = ShellTest;

TEST_F(LifecycleTest, VerificationStartArmsNothingAndRestoresNothing) {
  // 70000 lies above the highest port, 65535, so a restore would have something to react to; here
  // the store is not even opened.
  prefs->seed("halvyn.mixed_port", 70000);
  start(/*smokeTest=*/true);

  EXPECT_EQ(clock.activeTimers(), 0);
  EXPECT_FALSE(tray.hasHandler());
  EXPECT_FALSE(prefs->isOpen());  // no setting restored, no milestone recorded
  EXPECT_EQ(systemSettings->administratorChecks, 0);
  EXPECT_FALSE(state()._nodesLoading);
  EXPECT_FALSE(state()._plansLoading);
  EXPECT_FALSE(state()._settingsRestored);
  EXPECT_EQ(state()._settings, ClientSettings{});

  // Lifecycle changes do nothing either, the exit included.
  shell->didChangeAppLifecycleState(AppLifecycleState::hidden);
  shell->didChangeAppLifecycleState(AppLifecycleState::resumed);
  EXPECT_TRUE(state()._windowVisible);
  shell->dispose();
  settle();
  EXPECT_EQ(runtime->stops, 0);
  EXPECT_TRUE(systemSettings->proxyCalls.empty());
  EXPECT_EQ(tray.handlerChanges, 0);
}

TEST_F(LifecycleTest, NormalStartArmsTheShellTimersAndTheTray) {
  systemSettings->administrator = true;
  start();

  // Subscription sync and session validation every 60 s, the release check once after 2 s.
  EXPECT_EQ(clock.activeTimers(), 3);
  clock.advance(Millis(2000));
  EXPECT_EQ(clock.activeTimers(), 2);
  // 120 s spans two periods of the 60 s timers. The count stays at 2 because they repeat, while
  // the release check fired once and left.
  clock.advance(Millis(120'000));
  EXPECT_EQ(clock.activeTimers(), 2);

  EXPECT_TRUE(tray.hasHandler());
  EXPECT_TRUE(state()._settingsRestored);
  EXPECT_TRUE(state()._isAdministrator);
  ASSERT_FALSE(tray.publishedStates().empty());
  EXPECT_EQ(tray.publishedStates().back(), "false|rule|en|false");

  shell->dispose();
  EXPECT_EQ(clock.activeTimers(), 0);
  EXPECT_FALSE(tray.hasHandler());
  EXPECT_FALSE(shell->mounted());
}

TEST_F(LifecycleTest, HiddenAndResumedFollowTheWindow) {
  start();
  shell->didChangeAppLifecycleState(AppLifecycleState::hidden);
  EXPECT_FALSE(state()._windowVisible);
  shell->didChangeAppLifecycleState(AppLifecycleState::inactive);
  EXPECT_TRUE(state()._windowVisible);
  shell->didChangeAppLifecycleState(AppLifecycleState::paused);
  EXPECT_FALSE(state()._windowVisible);
  shell->didChangeAppLifecycleState(AppLifecycleState::resumed);
  EXPECT_TRUE(state()._windowVisible);
  settle();
}

TEST_F(LifecycleTest, ClosingWhileDisconnectedStopsNothing) {
  start();
  shell->didChangeAppLifecycleState(AppLifecycleState::detached);
  shell->dispose();
  runTask(shell->exitStop());
  settle();
  EXPECT_EQ(runtime->stops, 0);
  EXPECT_TRUE(systemSettings->proxyCalls.empty());
}

TEST_F(LifecycleTest, LanguageChangeRepublishesTheTrayThemeChangeDoesNot) {
  start();
  const auto before = tray.publishedStates().size();
  // The first update changes only the theme and the second only the language, so the one extra
  // publication can come only from the language.
  shell->didUpdateConfiguration("en", ThemeMode::dark);
  settle();
  EXPECT_EQ(tray.publishedStates().size(), before);
  shell->didUpdateConfiguration("zh", ThemeMode::dark);
  settle();
  ASSERT_EQ(tray.publishedStates().size(), before + 1);
  EXPECT_EQ(tray.publishedStates().back(), "false|rule|zh|false");
}

// The shell goes away while its settings restore waits for the store: the restore must end
// without touching the freed shell, and nothing may be left running.
TEST_F(LifecycleTest, DisposeDuringTheRestoreLeavesNoWorkBehind) {
  // Neither value is usable, so the restore has to write repairs, and holding writes stops it at
  // the first one.
  prefs->seed("halvyn.connection_mode", "direct");
  prefs->seed("halvyn.mixed_port", 0);
  prefs->holdWrites();
  shell = std::make_unique<DesktopShell>(config());
  shell->initState();
  drainEvents();
  ASSERT_EQ(prefs->heldWrites(), 1);
  // Taken before the shell is destroyed, because the test still has to wait on these tasks
  // afterwards.
  TaskTracker tasks = shell->tasks();
  EXPECT_GT(tasks.running(), 0);

  // The write is released only after the shell is freed, so the restore resumes with its owner
  // already gone.
  shell->dispose();
  shell.reset();
  prefs->releaseWrites();
  runTask(tasks.idle());

  EXPECT_EQ(tasks.running(), 0);
  EXPECT_TRUE(tasks.escapedFailures().empty());
  // The repairs reached the store although nothing was applied.
  EXPECT_EQ(prefs->getString("halvyn.connection_mode"), "rule");
  EXPECT_FALSE(prefs->get("halvyn.mixed_port"));
}

}  // namespace
}  // namespace halvyn::test
