/*
 * Checks the screen description that the shell hands to its pages, both the values shown and the
 * callbacks bound into it. Each test starts the shell, takes a ShellScreen, calls one or more of
 * its callbacks as a page would, and reads the effect from the state, the preferences or a newly
 * built screen. A screen is a snapshot, so changes show only in the next one. The last test goes
 * through the whole table of actions, with and without an installer.
 */
#include <gtest/gtest.h>

#include "shell/fake_release_installer.h"
#include "shell_fixture.h"

namespace halvyn::test {
namespace {

using ShellScreenTest = ShellTest;

TEST_F(ShellScreenTest, HomeNodeCardModeIsStoredOnlyWhenItChanges) {
  start();
  prefs->log.clear();
  auto screen = shell->screen({});
  // This mode is already in force after a start with an empty store, so choosing it must not
  // write. The store's log was cleared above to make that visible.
  screen.overview.onHomeNodeCardModeChanged(HomeNodeCardMode::recommended);
  settle();
  EXPECT_TRUE(prefs->log.empty());

  screen.overview.onHomeNodeCardModeChanged(HomeNodeCardMode::favorite);
  settle();
  EXPECT_EQ(state()._homeNodeCardMode, HomeNodeCardMode::favorite);
  EXPECT_EQ(prefs->get("halvyn.home_node_card_mode"), Json("favorite"));
  EXPECT_EQ(shell->screen({}).overview.homeNodeCardMode, HomeNodeCardMode::favorite);
}

TEST_F(ShellScreenTest, AutomaticUpdateCheckChangesOnlyAfterAGoodWrite) {
  start();
  auto screen = shell->screen({});
  prefs->failWrites("disk full");
  // The value is written first and the state follows only on success, so a full disk leaves the
  // switch as it was.
  runTask(screen.settings.onAutoCheckUpdateChanged(false));
  EXPECT_TRUE(state()._settings.autoCheckUpdate);
  EXPECT_TRUE(ui.toasts.empty());

  prefs->stopFailing();
  runTask(screen.settings.onAutoCheckUpdateChanged(false));
  EXPECT_FALSE(state()._settings.autoCheckUpdate);
  EXPECT_EQ(prefs->get("halvyn.auto_check_update"), Json(false));
}

TEST_F(ShellScreenTest, RemindMeLaterHidesThatReleaseOnly) {
  start();
  shell->_showPage(MonoPageId::overview);
  ReleaseUpdateInfo release;
  release.hasUpdate = true;
  release.latestVersion = "1.7.0";
  release.latestBuild = 3;
  release.updateLevel = "recommended";
  const_cast<DesktopShellState&>(state())._releaseUpdate = release;
  auto screen = shell->screen({});
  ASSERT_TRUE(screen.updateBanner);
  int rebuilds = 0;
  QObject::connect(shell.get(), &DesktopShell::changed, [&] { ++rebuilds; });
  screen.updateBanner->onDismiss();
  EXPECT_EQ(rebuilds, 1);
  // Dismissal is remembered by identity, version 1.7.0 with build 3, so a release with another
  // build is not hidden by it.
  EXPECT_EQ(state()._dismissedReleaseIdentity, "1.7.0+3");
  EXPECT_FALSE(shell->screen({}).updateBanner);
}

TEST_F(ShellScreenTest, ScreenCallbacksRunTheShellsOperations) {
  start();
  auto screen = shell->screen({});
  screen.topNav.onSelect(1);
  EXPECT_EQ(state()._page, MonoPageId::nodes);
  EXPECT_TRUE(runTask(screen.overview.onProxyModeSelected(ProxyMode::global)));
  EXPECT_EQ(state()._mode, ProxyMode::global);
  screen.overview.onOpenPackages();
  EXPECT_EQ(state()._page, MonoPageId::package);
  screen.settings.onShowLogsChanged(true);
  settle();
  EXPECT_TRUE(state()._settings.showLogs);
  EXPECT_EQ(shell->screen({}).topNav.items.size(), 7u);

  // Callbacks held past the shell's life do nothing.
  shell.reset();
  screen.topNav.onSelect(2);
  screen.overview.onToggleConnection();
  // This callback returns a task, so even without a shell it must give one that completes, with
  // false as the answer.
  EXPECT_FALSE(runTask(screen.overview.onProxyModeSelected(ProxyMode::rule)));
}

// Every operation the pages can call is bound by the shell; the listing covers every field of
// ShellActions (each one a std::function of the same size), so a new operation is checked too.
TEST_F(ShellScreenTest, EveryOperationThePagesCallIsBound) {
  for (const bool installer : {true, false}) {
    SCOPED_TRACE(installer ? "with an installer" : "without an installer");
    shell.reset();
    releaseInstaller = installer ? std::make_shared<FakeReleaseInstaller>() : nullptr;
    start();
    const std::vector<ShellActionEntry> entries = shellActionEntries(shell->screenActions());
    EXPECT_EQ(entries.size() * sizeof(Action), sizeof(ShellActions));
    for (const ShellActionEntry& entry : entries) {
      // An action may be unbound only if it is marked optional and there is no installer.
      EXPECT_TRUE(entry.bound || (entry.optional && !installer)) << entry.name;
    }
  }
}

}  // namespace
}  // namespace halvyn::test
