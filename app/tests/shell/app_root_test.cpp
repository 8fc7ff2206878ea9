/*
 * Starts the application root on fake services and checks the settings it loads, the services it
 * makes and what it passes on to its shell. A test seeds the store first, because startRoot builds
 * the root, calls initState and waits until the tasks of the root and then of the shell are idle.
 * Afterwards the test reads the root and the shell's config, or changes a setting and waits again
 * before looking at the store. Counters in the factories show how often each service was made.
 */
#include "app/vaq_proxy_app.h"
#include "fake_release_installer.h"
#include "shell_fixture.h"

namespace halvyn::test {
namespace {

class AppRootTest : public ShellTest {
 protected:
  // The returned reference is valid until root is reset or startRoot runs again, since either
  // destroys the object behind it.
  VaqProxyApp& startRoot(bool smokeTest = false) {
    VaqProxyAppConfig config;
    config.smokeTest = smokeTest;
    auto& s = config.services;
    s.makeApi = [this]() -> std::shared_ptr<HALVYNApiClient> {
      ++apisMade;
      HALVYNApiOptions options;
      options.timers = &clock;
      options.builtInBaseUrl = "https://127.0.0.1:9/api/v1";
      api = HALVYNApi::create(std::move(options));
      return api;
    };
    // Only counts the call, so no maintenance work runs during a test.
    s.startEndpointMaintenance = [this](HALVYNApiClient&) { ++maintenanceStarts; };
    s.makeRuntimeController = [this]() -> std::shared_ptr<ShellRuntimeControl> {
      ++runtimesMade;
      return runtime;
    };
    s.makeReleaseInstaller = [this]() -> std::shared_ptr<ReleaseInstaller> {
      ++installersMade;
      return installer;
    };
    s.systemSettings = systemSettings;
    s.preferences = prefs;
    s.lanSharingCredentials = lan;
    s.timers = &clock;
    s.tray = &tray;
    s.ui = &ui;
    root = std::make_unique<VaqProxyApp>(std::move(config));
    root->initState();
    runTask(root->tasks().idle());
    runTask(root->shell()->tasks().idle());
    return *root;
  }

  std::unique_ptr<VaqProxyApp> root;
  // A second owner of the client given to the root, typed as the concrete class, so a test can
  // still query it after the root has been disposed.
  std::shared_ptr<HALVYNApi> api;
  int apisMade = 0;
  int runtimesMade = 0;
  int installersMade = 0;
  std::shared_ptr<FakeReleaseInstaller> installer = std::make_shared<FakeReleaseInstaller>();
  int maintenanceStarts = 0;
};

// "DARK" becomes "dark" and matches, while " dark" keeps its space, matches no mode and falls back
// to system just as "sepia" does.
TEST_F(AppRootTest, ThemeModeTextIsLowerCasedButNotTrimmed) {
  const struct {
    const char* stored;
    ThemeMode mode;
  } cases[] = {{"DARK", ThemeMode::dark},
               {"light", ThemeMode::light},
               {" dark", ThemeMode::system},
               {"sepia", ThemeMode::system}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    // A fresh store for each case keeps the value seeded by the previous one out.
    prefs = std::make_shared<MemoryPreferencesStore>();
    prefs->seed(VaqProxyApp::kThemeModeKey, c.stored);
    EXPECT_EQ(startRoot().themeMode(), c.mode);
    root.reset();
  }
}

// A stored accent counts only if it is a number and in the palette. 0xFF123456 fails the second
// test, the string "0xFF7C3AED" the first, and both give the default 0xFF2563EB.
TEST_F(AppRootTest, AccentMustBeAPaletteColour) {
  const struct {
    const char* name;
    // Empty means the key is not seeded at all, which differs from storing a value of the wrong
    // type.
    std::optional<Json> stored;
    std::uint32_t accent;
  } cases[] = {{"palette colour", Json(0xFF7C3AEDll), 0xFF7C3AED},
               {"outside the palette", Json(0xFF123456ll), 0xFF2563EB},
               {"not a number", Json("0xFF7C3AED"), 0xFF2563EB},
               {"missing", std::nullopt, 0xFF2563EB}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    prefs = std::make_shared<MemoryPreferencesStore>();
    if (c.stored) prefs->seed(VaqProxyApp::kAccentColorKey, *c.stored);
    EXPECT_EQ(startRoot().accentColor(), c.accent);
    root.reset();
  }
  // The fallback is the caller's second argument, not a fixed default colour.
  EXPECT_EQ(accentFromStored(std::nullopt, 0xFF10B981), 0xFF10B981u);
}

TEST_F(AppRootTest, StoredLanguageIsNormalisedAndHandedToTheShell) {
  prefs->seed(VaqProxyApp::kLanguageKey, "zh_CN");
  startRoot();
  EXPECT_EQ(root->languageCode(), "zh");
  EXPECT_EQ(root->shell()->config().languageCode, "zh");
}

// Changing a setting updates the config of the existing shell: the pointer stays the same and no
// factory runs a second time.
TEST_F(AppRootTest, ServicesAreMadeOnceAndSurviveRebuilds) {
  startRoot();
  auto* shell = root->shell();
  root->_setLanguage("es");
  root->_setThemeMode(ThemeMode::dark);
  // The setters store their values in tasks, so the store is read only once these have ended.
  runTask(root->tasks().idle());
  EXPECT_EQ(apisMade, 1);
  EXPECT_EQ(runtimesMade, 1);
  EXPECT_EQ(installersMade, 1);
  EXPECT_EQ(maintenanceStarts, 1);
  EXPECT_EQ(root->shell(), shell);
  EXPECT_EQ(shell->config().releaseInstaller, installer);
  EXPECT_EQ(shell->config().languageCode, "es");
  EXPECT_EQ(shell->config().themeMode, ThemeMode::dark);
  EXPECT_EQ(prefs->getString(VaqProxyApp::kLanguageKey), "es");
  EXPECT_EQ(prefs->getString(VaqProxyApp::kThemeModeKey), "dark");
}

// "EN" normalises to "en", which is already in use: changed is not emitted, yet the key is
// written.
TEST_F(AppRootTest, ChoosingTheLanguageInUseStillStoresIt) {
  startRoot();
  int rebuilds = 0;
  // Connected after the start, so signals emitted while starting are not counted.
  QObject::connect(root.get(), &VaqProxyApp::changed, [&] { ++rebuilds; });
  root->_setLanguage("EN");
  runTask(root->tasks().idle());
  EXPECT_EQ(rebuilds, 0);
  EXPECT_EQ(prefs->getString(VaqProxyApp::kLanguageKey), "en");
}

// The seeded "dark" has no effect because the store is never opened; the mode stays at system. The
// client, the maintenance and the runtime are still set up, but no timer is left running on the
// clock.
TEST_F(AppRootTest, VerificationStartReadsNothingButMakesEverything) {
  prefs->seed(VaqProxyApp::kThemeModeKey, "dark");
  startRoot(/*smokeTest=*/true);
  EXPECT_FALSE(prefs->isOpen());
  EXPECT_EQ(root->themeMode(), ThemeMode::system);
  EXPECT_EQ(apisMade, 1);
  EXPECT_EQ(maintenanceStarts, 1);
  EXPECT_EQ(runtimesMade, 1);
  ASSERT_TRUE(root->shell());
  EXPECT_TRUE(root->shell()->config().smokeTest);
  EXPECT_EQ(clock.activeTimers(), 0);
}

// After dispose the root object still exists, so its shell can be asked whether it is mounted.
TEST_F(AppRootTest, DisposeClosesTheBackendClient) {
  startRoot();
  EXPECT_FALSE(api->isClosed());
  root->dispose();
  EXPECT_TRUE(api->isClosed());
  EXPECT_FALSE(root->shell()->mounted());
}

}  // namespace
}  // namespace halvyn::test
