/*
 * Checks that the controls leading to website pages hand the right address to the browser
 * launcher, and that a failed launch is reported as an error toast. The fixture puts its own
 * launcher behind the links, and offerRelease plants an update so that the update controls exist.
 * Each test then takes a screen and runs its callbacks directly, switching the launcher's refusal
 * on to reach the failure path.
 */
#include <functional>

#include "session_fixture.h"

namespace halvyn::test {
namespace {

// A browser that starts, or that cannot be started at all.
class WebsitePagesLauncher final : public BrowserLauncher {
 public:
  void open(const std::string& address) override {
    // Throws before the address is recorded, so a refused launch leaves the opened list unchanged.
    if (refuse) throw BrowserLaunchError("cannot start the browser");
    opened.push_back(address);
  }
  std::vector<std::string> opened;
  bool refuse = false;
};

struct WebsitePageControl {
  const char* what;
  std::string page;  // the address's end
  std::function<Action(const ShellScreen&)> control;
};

class WebsitePagesTest : public SessionTest {
 protected:
  void SetUp() override {
    // The links with the test's launcher are set before the session starts.
    links = std::make_shared<HALVYNLinks>(ApiEndpoints(), &launcher);
    startSession();
    settleAll();
  }

  // Writes the release straight into the shell's state. The level decides what the tests find on
  // the next screen: "recommended" comes with the update banner, "required" with the
  // required-update page.
  void offerRelease(const std::string& level) {
    ReleaseUpdateInfo release;
    release.hasUpdate = true;
    release.latestVersion = "2.1.0";
    release.latestBuild = 40;
    release.downloadUrl = "https://downloads.a.test/halvyn-2.1.0.exe";
    release.releaseNotes = "Faster start";
    release.updateLevel = level;
    const_cast<DesktopShellState&>(state())._releaseUpdate = release;
  }

  ShellScreen screen() { return shell->screen(CallerContext(shell.get())); }

  WebsitePagesLauncher launcher;
};

// Every control that opens a page of the website: where it is, the page, and the control.
std::vector<WebsitePageControl> websitePageControls() {
  // Turns a pointer to a callback member into a function that reads it from a given screen, so the
  // table can be built before a screen exists.
  auto settings = [](auto member) {
    return [member](const ShellScreen& s) { return s.settings.*member; };
  };
  auto account = [](auto member) {
    return [member](const ShellScreen& s) { return s.account.*member; };
  };
  return {
      {"settings: View more", "/downloads?view=versions",
       settings(&SettingsPageProps::onViewReleaseNotes)},
      {"settings: Manual download", "/downloads", settings(&SettingsPageProps::onOpenDownloadCenter)},
      {"banner: View more", "/downloads?view=versions",
       [](const ShellScreen& s) { return s.updateBanner->onViewReleaseNotes; }},
      {"banner: Manual download", "/downloads",
       [](const ShellScreen& s) { return s.updateBanner->onManualDownload; }},
      {"account: privacy policy", "/privacy/", account(&AccountPageProps::onOpenPrivacyPolicy)},
      {"account: how deletion works", "/delete-account/",
       account(&AccountPageProps::onOpenAccountDeletionInfo)},
  };
}

TEST_F(WebsitePagesTest, EachPageOpensInTheBrowserOrTellsWhyItCouldNot) {
  offerRelease("recommended");
  const ShownToast failure{"Unable to open HALVYN website: cannot start the browser",
                           "Unable to open HALVYN website: {error}", "error"};
  for (const auto& c : websitePageControls()) {
    SCOPED_TRACE(c.what);
    const ShellScreen shown = screen();
    ASSERT_TRUE(shown.updateBanner);
    launcher.refuse = false;
    launcher.opened.clear();
    ui.toasts.clear();
    c.control(shown)();
    ASSERT_EQ(launcher.opened.size(), 1u);
    // Comparing the end leaves the host open yet still tells the two download pages apart: an
    // address ending in "/downloads?view=versions" does not end in "/downloads".
    EXPECT_TRUE(launcher.opened[0].ends_with(c.page)) << launcher.opened[0];
    EXPECT_TRUE(ui.toasts.empty());

    launcher.refuse = true;
    c.control(shown)();
    // The toasts were empty after the successful opening, so equality means this one refusal
    // showed exactly one toast.
    EXPECT_EQ(ui.toasts, std::vector<ShownToast>{failure});
  }
}

TEST_F(WebsitePagesTest, TheRequiredUpdatePageReportsABrowserThatDoesNotStart) {
  offerRelease("required");
  const ShellScreen shown = screen();
  ASSERT_TRUE(shown.requiredUpdate);
  launcher.refuse = true;
  shown.requiredUpdate->onViewReleaseNotes();
  shown.requiredUpdate->onManualDownload();
  ASSERT_EQ(ui.toasts.size(), 2u);
  for (const auto& toast : ui.toasts) EXPECT_EQ(toast.tone, "error");
  EXPECT_TRUE(launcher.opened.empty());
}

TEST_F(WebsitePagesTest, AFailureOfAPageClosedMeanwhileShowsNothing) {
  offerRelease("recommended");
  // This context is made without the shell, unlike the one in screen(), and stands for a page that
  // is gone when its callback fails.
  const ShellScreen shown = shell->screen(CallerContext());
  launcher.refuse = true;
  shown.settings.onViewReleaseNotes();
  shown.account.onOpenPrivacyPolicy();
  EXPECT_TRUE(ui.toasts.empty());
  // The privacy policy's failure is still in the log.
  EXPECT_EQ(logLines().front(),
            "Warning Open privacy policy failed: cannot start the browser");
}

}  // namespace
}  // namespace halvyn::test
