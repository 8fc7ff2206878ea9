#include "pages/update/release_update_views.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "pages/update/release_update_texts.h"
#include "shell/compose_screen.h"
#include "support/test_support.h"
#include "support/virtual_clock.h"
#include "widgets/frame_chrome.h"

namespace halvyn {
namespace {

using Stage = ReleaseInstallStage;

std::shared_ptr<const ReleaseInstallProgress> progressOf(Stage stage, std::int64_t received,
                                                         std::int64_t total) {
  return std::make_shared<const ReleaseInstallProgress>(
      ReleaseInstallProgress{stage, received, total});
}

TEST(ReleaseUpdateTextsTest, InstallLabelFollowsTheStage) {
  struct Case {
    const char* language;
    bool installing;
    std::shared_ptr<const ReleaseInstallProgress> progress;
    const char* label;
  };
  const Case cases[] = {
      {"en", false, progressOf(Stage::verifying, 1, 1), "Update now"},
      {"en", true, nullptr, "Update now"},
      {"en", true, progressOf(Stage::downloading, 0, 0), "Downloading update 0%"},
      {"en", true, progressOf(Stage::downloading, 1, 3), "Downloading update 33%"},
      {"en", true, progressOf(Stage::downloading, 2, 3), "Downloading update 67%"},
      {"en", true, progressOf(Stage::downloading, 9, 3), "Downloading update 100%"},
      {"en", true, progressOf(Stage::verifying, 3, 3), "Verifying update..."},
      {"en", true, progressOf(Stage::launchingInstaller, 3, 3), "Installing update..."},
      {"zh", true, progressOf(Stage::downloading, 1, 2), "正在下载更新 50%"},
      {"zh", false, nullptr, "立即更新"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(releaseInstallLabel(c.language, c.installing, c.progress.get()), c.label) << c.label;
  }
  EXPECT_FALSE(releaseInstallCancellable(false, nullptr));
  EXPECT_TRUE(releaseInstallCancellable(true, nullptr));
  EXPECT_TRUE(releaseInstallCancellable(true, progressOf(Stage::verifying, 0, 0).get()));
  EXPECT_FALSE(releaseInstallCancellable(true, progressOf(Stage::launchingInstaller, 0, 0).get()));
}

TEST(ReleaseUpdateTextsTest, NotesSummaryCountsWhatTheEyeSees) {
  EXPECT_EQ(releaseNotesSummary(" \n\t "), "");
  EXPECT_EQ(releaseNotesSummary("  Faster\n\n  start\tup  "), "Faster start up");
  const std::string five(500, 'a');
  EXPECT_EQ(releaseNotesSummary(five), five);
  EXPECT_EQ(releaseNotesSummary(five + "b"), std::string(499, 'a') + "…");
  // "e" with a combining accent is one character on screen, as is a flag.
  std::string accented;
  for (int i = 0; i < 500; ++i) accented += "e\xCC\x81";
  EXPECT_EQ(releaseNotesSummary(accented), accented);
  const std::string flag = "\xF0\x9F\x87\xAF\xF0\x9F\x87\xB5";
  std::string flags;
  for (int i = 0; i < 501; ++i) flags += flag;
  std::string cut;
  for (int i = 0; i < 499; ++i) cut += flag;
  EXPECT_EQ(releaseNotesSummary(flags), cut + "…");

  const std::pair<const char*, const char*> more[] = {
      {"en", "View more"},          {"es", "Ver más"},  {"pt", "Ver mais"},
      {"id", "Lihat selengkapnya"}, {"zh", "查看更多"}, {"fr", "View more"}};
  for (const auto& [code, label] : more) EXPECT_EQ(releaseNotesViewMoreLabel(code), label);
}

class RequiredUpdatePageTest : public ::testing::Test {
 protected:
  RequiredReleaseUpdatePageProps props(std::string notes = "Faster start.\nFixes.") {
    RequiredReleaseUpdatePageProps p;
    p.release.hasUpdate = true;
    p.release.latestVersion = "1.7.2";
    p.release.latestBuild = 2026120101;
    p.release.updateLevel = "required";
    p.release.releaseNotes = std::move(notes);
    p.onCheck = [this] { calls.push_back("check"); };
    p.onInstall = [this] { calls.push_back("install"); };
    p.onManualDownload = [this] { calls.push_back("manual"); };
    p.onCancel = [this] { calls.push_back("cancel"); };
    p.onViewReleaseNotes = [this] { calls.push_back("notes"); };
    return p;
  }

  template <typename T = QWidget>
  T* key(const char* name) {
    return page.findChild<T*>(name);
  }

  HalvynTheme theme = buildHalvynTheme(Brightness::light, kDefaultAccent);
  RequiredReleaseUpdatePage page{theme};
  std::vector<std::string> calls;
};

TEST_F(RequiredUpdatePageTest, OffersCheckDownloadAndInstallWithTheNotes) {
  page.resize(900, 700);
  page.setProps(props(), theme);
  page.show();
  test::drainEvents();

  EXPECT_EQ(key<QLabel>("required-release-update-title")->text(), "Update required");
  EXPECT_EQ(key<QLabel>("required-release-update-current-version-value")->text(), "v1.6.59");
  EXPECT_EQ(key<QLabel>("required-release-update-required-version-value")->text(), "v1.7.2");
  ASSERT_TRUE(key("required-release-update-notes-heading"));
  auto* notes = key<CompactReleaseNotes>("compact-release-notes");
  ASSERT_TRUE(notes);
  EXPECT_EQ(notes->summary(), "Faster start. Fixes.");
  EXPECT_FALSE(key("required-release-update-progress"));
  EXPECT_FALSE(key("required-release-update-error"));
  EXPECT_FALSE(key("required-release-update-cancel"));

  auto* install = key<QPushButton>("required-release-update-install");
  EXPECT_EQ(install->text(), "Update now");
  for (const char* name :
       {"required-release-update-check", "required-release-update-manual-download",
        "required-release-update-install", "compact-release-notes-view-more"}) {
    auto* button = key<QPushButton>(name);
    ASSERT_TRUE(button) << name;
    EXPECT_TRUE(button->isEnabled()) << name;
    button->click();
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"check", "manual", "install", "notes"}));
}

TEST_F(RequiredUpdatePageTest, InstallStatesAndErrors) {
  auto p = props(" \n ");
  p.installing = true;
  p.progress = progressOf(Stage::downloading, 1, 3);
  p.checkError = "Update check failed";
  page.setProps(p, theme);
  EXPECT_FALSE(key("required-release-update-notes-heading"));
  EXPECT_FALSE(key("compact-release-notes"));
  auto* bar = key<QProgressBar>("required-release-update-progress");
  ASSERT_TRUE(bar);
  EXPECT_EQ(bar->maximum(), 1000);
  EXPECT_EQ(bar->value(), 333);
  EXPECT_FALSE(key<QPushButton>("required-release-update-install")->isEnabled());
  EXPECT_FALSE(key<QPushButton>("required-release-update-check")->isEnabled());
  EXPECT_TRUE(key<QPushButton>("required-release-update-manual-download")->isEnabled());
  EXPECT_EQ(key<QLabel>("required-release-update-error")->text(), "Update check failed");
  key<QToolButton>("required-release-update-cancel")->click();
  EXPECT_EQ(calls, std::vector<std::string>{"cancel"});

  // The install's own error wins over the check's; the launch cannot be cancelled and its bar
  // runs without a value.
  p.languageCode = "zh";
  p.progress = progressOf(Stage::launchingInstaller, 3, 3);
  p.installError = "Update check failed";
  page.setProps(p, theme);
  EXPECT_EQ(key<QLabel>("required-release-update-title")->text(), "需要更新");
  EXPECT_EQ(key<QPushButton>("required-release-update-install")->text(), "正在安装更新...");
  EXPECT_FALSE(key("required-release-update-cancel"));
  EXPECT_EQ(key<QProgressBar>("required-release-update-progress")->maximum(), 0);

  p.installing = false;
  p.progress = nullptr;
  p.checking = true;
  p.installError.reset();
  p.checkError.reset();
  page.setProps(p, theme);
  EXPECT_EQ(key<QPushButton>("required-release-update-check")->text(), "检查中...");
  EXPECT_FALSE(key<QPushButton>("required-release-update-check")->isEnabled());
  EXPECT_TRUE(key<QPushButton>("required-release-update-install")->isEnabled());
  EXPECT_FALSE(key("required-release-update-progress"));
}

// The composed screen of a required update replaces the bars and every page.
class RequiredUpdateScreenTest : public ::testing::TestWithParam<std::tuple<bool, const char*>> {};

TEST_P(RequiredUpdateScreenTest, WindowPicture) {
  const auto [dark, language] = GetParam();
  test::VirtualClock clock;
  const HalvynTheme theme =
      buildHalvynTheme(dark ? Brightness::dark : Brightness::light, kDefaultAccent);
  QWidget frame;
  frame.setObjectName("appFrame");
  frame.setAttribute(Qt::WA_StyledBackground, true);
  frame.setPalette(theme.palette);
  frame.setStyleSheet(theme.styleSheet);
  frame.resize(1100, 760);
  auto* column = new QVBoxLayout(&frame);
  column->setContentsMargins(0, 0, 0, 0);
  auto* top = new QVBoxLayout();
  column->addLayout(top);
  auto* pages = new QVBoxLayout();
  column->addLayout(pages, 1);
  pages->addStretch(0);
  FrameChrome chrome(&frame, top, pages, &clock);

  DesktopShellState state(&clock);
  ReleaseUpdateInfo release;
  release.hasUpdate = true;
  release.latestVersion = "1.7.2";
  release.updateLevel = "required";
  release.releaseNotes =
      "A faster start, a steadier tunnel mode on networks that change often, and the node list "
      "keeps its order across restarts. Several fixes for the traffic chart and the tray menu.";
  state._releaseUpdate = release;
  state._releaseInstallInFlight.emplace();
  state._releaseInstallProgress = progressOf(Stage::downloading, 42, 100);
  ScreenEnvironment env;
  env.languageCode = language;
  env.context = ScreenContext(&frame);
  const ShellScreen screen = composeScreen(state, env, ShellActions{});
  ASSERT_EQ(screen.contentName, "required-update");
  ASSERT_TRUE(chrome.show(screen, theme));
  frame.show();
  test::drainEvents();
  EXPECT_FALSE(chrome.topNav()->isVisible());
  EXPECT_FALSE(chrome.topBar()->isVisible());
  ASSERT_TRUE(chrome.requiredUpdate());
  EXPECT_TRUE(chrome.requiredUpdate()->isVisible());
  EXPECT_FALSE(chrome.overview());
  // Nothing of the page is cut.
  for (auto* label : chrome.requiredUpdate()->findChildren<QLabel*>()) {
    if (label->wordWrap() || label->text().isEmpty()) continue;
    EXPECT_GE(label->width(), label->fontMetrics().horizontalAdvance(label->text()) - 1)
        << label->text().toStdString();
  }

  const QImage picture = frame.grab().toImage();
  QDir().mkpath(HALVYN_SCREENSHOT_DIR);
  const QString path =
      QDir(HALVYN_SCREENSHOT_DIR)
          .filePath(
              QStringLiteral("required_update_%1_%2.png").arg(dark ? "dark" : "light", language));
  ASSERT_TRUE(picture.save(path)) << path.toStdString();

  // Once the update is no longer required, the page goes and the overview comes back.
  state._releaseUpdate.reset();
  EXPECT_TRUE(chrome.show(composeScreen(state, env, ShellActions{}), theme));
  EXPECT_FALSE(chrome.requiredUpdate());
  EXPECT_TRUE(chrome.overview());
}

INSTANTIATE_TEST_SUITE_P(Looks, RequiredUpdateScreenTest,
                         ::testing::Combine(::testing::Bool(), ::testing::Values("en", "zh")));

}  // namespace
}  // namespace halvyn
