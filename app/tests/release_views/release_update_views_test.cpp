/*
 * Checks how an available release is shown, from single texts up to the whole window. The text
 * tests cover the install label, the cancel rule and the shortened notes. The page and banner
 * tests hand a set of props to a view, find its controls by object name, click them and read the
 * recorded callbacks, so a view changes only when new props are given. The window tests go one
 * level higher: they fill the shell state, let composeScreen() turn it into a screen, show that
 * through the frame and save a picture for each theme, language and width. Both views follow the
 * same install stages, so a change to a stage usually touches tests at each level.
 */
#include "pages/update/release_update_views.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "components/busy_spinner.h"
#include "components/component_style.h"
#include "components/mono_buttons.h"
#include "pages/update/release_update_texts.h"
#include "shell/compose_screen.h"
#include "support/frame_window.h"
#include "support/markup_checks.h"
#include "support/test_support.h"
#include "support/virtual_clock.h"
#include "window/frame_chrome.h"

namespace halvyn {
namespace {

using Stage = ReleaseInstallStage;

// Returns a shared pointer to a const value, the form that the props and the shell state hold. The
// text functions take the plain pointer from get().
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
  // Without an install under way the progress is ignored. A total of 0 gives 0% without dividing,
  // 1 of 3 and 2 of 3 are rounded to 33 and 67, and 9 of 3 is held at 100.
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
  // Cancelling is possible from the start of an install, even before the first report, until the
  // installer is being launched.
  EXPECT_FALSE(releaseInstallCancellable(false, nullptr));
  EXPECT_TRUE(releaseInstallCancellable(true, nullptr));
  // The temporary shared pointer lives until the end of the full expression, so the plain pointer
  // is valid during the call.
  EXPECT_TRUE(releaseInstallCancellable(true, progressOf(Stage::verifying, 0, 0).get()));
  EXPECT_FALSE(releaseInstallCancellable(true, progressOf(Stage::launchingInstaller, 0, 0).get()));
}

TEST(ReleaseUpdateTextsTest, NotesSummaryCountsWhatTheEyeSees) {
  EXPECT_EQ(releaseNotesSummary(" \n\t "), "");
  // Each run of blanks, tabs and line breaks becomes one space, and those at both ends go.
  EXPECT_EQ(releaseNotesSummary("  Faster\n\n  start\tup  "), "Faster start up");
  const std::string five(500, 'a');
  // Exactly 500 characters stay whole. With 501, the first 499 are kept and the ellipsis is the
  // 500th.
  EXPECT_EQ(releaseNotesSummary(five), five);
  EXPECT_EQ(releaseNotesSummary(five + "b"), std::string(499, 'a') + "…");
  // "e" with a combining accent is one character on screen, as is a flag.
  std::string accented;
  // Each accented letter takes three bytes, so this text has 1500 bytes and 1000 code points but
  // still 500 visible characters, and nothing is cut.
  for (int i = 0; i < 500; ++i) accented += "e\xCC\x81";
  EXPECT_EQ(releaseNotesSummary(accented), accented);
  // A flag is two code points of four bytes each. Cutting by bytes or code points could leave half
  // a flag, while the expected text ends after 499 whole ones.
  const std::string flag = "\xF0\x9F\x87\xAF\xF0\x9F\x87\xB5";
  std::string flags;
  for (int i = 0; i < 501; ++i) flags += flag;
  std::string cut;
  for (int i = 0; i < 499; ++i) cut += flag;
  EXPECT_EQ(releaseNotesSummary(flags), cut + "…");

  // "fr" has no label of its own and falls back to English.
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
    // Each callback only notes its name, so a click leaves the page as it is until the test hands
    // over new props.
    p.onCheck = [this] { calls.push_back("check"); };
    p.onInstall = [this] { calls.push_back("install"); };
    p.onManualDownload = [this] { calls.push_back("manual"); };
    p.onCancel = [this] { calls.push_back("cancel"); };
    p.onViewReleaseNotes = [this] { calls.push_back("notes"); };
    return p;
  }

  // Gives null when no child has this name or when its type is not T, which is how the tests show
  // that a control is absent. Look a control up again after setProps(), as the page may have been
  // rebuilt.
  template <typename T = QWidget>
  T* key(const char* name) {
    return page.findChild<T*>(name);
  }

  // Members are built in the order they are declared, so the theme has to stand before the page
  // that is constructed from it.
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
  // props() sets no current version, so this one comes from the code under test and the text here
  // has to follow when it changes.
  EXPECT_EQ(key<QLabel>("required-release-update-current-version-value")->text(), "v1.6.59");
  EXPECT_EQ(key<QLabel>("required-release-update-required-version-value")->text(), "v1.7.2");
  ASSERT_TRUE(key("required-release-update-notes-heading"));
  auto* notes = key<CompactReleaseNotes>("compact-release-notes");
  ASSERT_TRUE(notes);
  // The line break in the notes has become a space, as in releaseNotesSummary().
  EXPECT_EQ(notes->summary(), "Faster start. Fixes.");
  EXPECT_FALSE(key("required-release-update-progress"));
  EXPECT_FALSE(key("required-release-update-error"));
  EXPECT_FALSE(key("required-release-update-cancel"));

  auto* install = key<QPushButton>("required-release-update-install");
  EXPECT_EQ(install->text(), "Update now");
  // The buttons are clicked in the order of this list, and the recorded calls are compared in that
  // same order, so both lists change together.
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

// The release's texts come from the backend: drawn as written, never as markup. An image that
// names /dev/zero in the version made the window read it without end.
TEST_F(RequiredUpdatePageTest, TheReleasesTextsAreDrawnAsWritten) {
  page.resize(900, 700);
  auto given = props(test::markupText("notes"));
  given.release.latestVersion = test::markupText("version");
  page.setProps(given, theme);
  page.show();
  test::drainEvents();
  test::expectDrawnAsWritten(&page, {"version", "notes"}, {"version"});

  given.release.latestVersion = "<img src=\"/dev/zero\">";
  page.setProps(given, theme);
  test::drainEvents();
  auto* version = key<QLabel>("required-release-update-required-version-value");
  ASSERT_TRUE(version);
  // Checked before the page is drawn: drawn as markup, it would never finish.
  ASSERT_EQ(version->textFormat(), Qt::PlainText);
  // The "v" is put before whatever the release names as its version, even when that is not a
  // number.
  EXPECT_EQ(version->text(), "v<img src=\"/dev/zero\">");
  EXPECT_FALSE(page.grab().isNull());
}

TEST_F(RequiredUpdatePageTest, InstallStatesAndErrors) {
  // Notes made only of blanks have an empty summary, so neither the heading nor the notes are
  // built.
  auto p = props(" \n ");
  p.installing = true;
  p.progress = progressOf(Stage::downloading, 1, 3);
  p.checkError = "Update check failed";
  page.setProps(p, theme);
  EXPECT_FALSE(key("required-release-update-notes-heading"));
  EXPECT_FALSE(key("compact-release-notes"));
  auto* bar = key<QProgressBar>("required-release-update-progress");
  ASSERT_TRUE(bar);
  // The bar counts in thousandths, finer than the label's percent: 1 of 3 gives 333 here and 33%
  // there.
  EXPECT_EQ(bar->maximum(), 1000);
  EXPECT_EQ(bar->value(), 333);
  // A running install turns off installing and checking, but the manual download stays as a way
  // out.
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
  // Qt draws a bar whose minimum and maximum are both 0 as busy, without a value. This stage
  // reports no progress of its own.
  EXPECT_EQ(key<QProgressBar>("required-release-update-progress")->maximum(), 0);

  // Everything from the install is cleared on the same props object, so the next state shows a
  // check alone.
  p.installing = false;
  p.progress = nullptr;
  p.checking = true;
  p.installError.reset();
  p.checkError.reset();
  page.setProps(p, theme);
  EXPECT_EQ(key<QPushButton>("required-release-update-check")->text(), "检查中...");
  EXPECT_FALSE(key<QPushButton>("required-release-update-check")->isEnabled());
  // The spinner is looked up inside the check button, so one running elsewhere on the page would
  // not count.
  auto* ring = key<QPushButton>("required-release-update-check")->findChild<ButtonSpinner*>();
  ASSERT_TRUE(ring);
  EXPECT_TRUE(ring->spinning());
  // A running check does not block the install, while a running install does block the check.
  EXPECT_TRUE(key<QPushButton>("required-release-update-install")->isEnabled());
  EXPECT_FALSE(key("required-release-update-progress"));
}

// A build without an installer offers the manual download only, on the page and the banner.
// A control pressed from the keyboard keeps it through the rebuild its press led to: the view
// holds the keyboard while the control is off and hands it back once it is on again.
TEST_F(RequiredUpdatePageTest, TheKeyboardComesBackToTheControlThatWasPressed) {
  page.resize(900, 700);
  auto p = props();
  page.setProps(p, theme);
  page.show();
  // A widget has the keyboard only in the active window, so without this line hasFocus() would
  // stay false.
  QApplication::setActiveWindow(&page);
  test::drainEvents();
  struct Case {
    const char* key;
    // A plain function pointer is enough, because the lambdas in the table capture nothing.
    void (*start)(RequiredReleaseUpdatePageProps&);
  };
  const Case cases[] = {
      {"required-release-update-check",
       [](RequiredReleaseUpdatePageProps& q) { q.checking = true; }},
      {"required-release-update-install",
       [](RequiredReleaseUpdatePageProps& q) { q.installing = true; }},
  };
  // The page keeps its state between the cases: the second one begins with the error that the
  // first one left on show.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    key(c.key)->setFocus();
    test::drainEvents();
    ASSERT_TRUE(key(c.key)->hasFocus());
    // p itself is never changed. Both later states are copies of it, so each differs from the idle
    // page only in what is set here.
    auto running = p;
    c.start(running);
    page.setProps(running, theme);
    test::drainEvents();
    QWidget* focused = QApplication::focusWidget();
    // While the pressed control is off, the keyboard must be somewhere within the page. With no
    // focused widget at all, isAncestorOf() gets null and returns false, so the check fails as it
    // should.
    EXPECT_TRUE(focused == &page || page.isAncestorOf(focused));
    // The failed state adds an error line that the idle page did not have, so the focus has to
    // survive a change of layout as well.
    auto failed = p;
    failed.checkError = "Release check failed";
    page.setProps(failed, theme);
    test::drainEvents();
    EXPECT_TRUE(key(c.key)->hasFocus());
  }
}

TEST_F(RequiredUpdatePageTest, WithoutAnInstallTheReleaseIsOnlyDownloadedByHand) {
  auto p = props();
  p.onInstall = nullptr;
  page.setProps(p, theme);
  page.show();
  test::drainEvents();
  // The button still exists and is only hidden, so it can be found and asked. isVisibleTo() tells
  // whether it would show together with the page.
  EXPECT_FALSE(key("required-release-update-install")->isVisibleTo(&page));
  EXPECT_TRUE(key("required-release-update-manual-download")->isVisibleTo(&page));

  // The banner follows the same rule when onInstall is left unset.
  RecommendedReleaseUpdateBannerProps b;
  b.release = p.release;
  b.release.updateLevel = "recommended";
  b.onManualDownload = [] {};
  RecommendedReleaseUpdateBanner banner(theme);
  banner.setProps(b, theme);
  banner.show();
  test::drainEvents();
  EXPECT_FALSE(
      banner.findChild<QWidget*>("recommended-release-update-install")->isVisibleTo(&banner));
  EXPECT_TRUE(banner.findChild<QWidget*>("recommended-release-update-manual-download")
                  ->isVisibleTo(&banner));
}

class RecommendedUpdateBannerTest : public ::testing::Test {
 protected:
  // Differs from the required page's props in the update level and in offering onDismiss where the
  // page has onCheck.
  RecommendedReleaseUpdateBannerProps props(std::string notes = "Faster start.\nFixes.") {
    RecommendedReleaseUpdateBannerProps p;
    p.release.hasUpdate = true;
    p.release.latestVersion = "1.7.2";
    p.release.latestBuild = 2026120101;
    p.release.updateLevel = "recommended";
    p.release.releaseNotes = std::move(notes);
    p.onInstall = [this] { calls.push_back("install"); };
    p.onManualDownload = [this] { calls.push_back("manual"); };
    p.onDismiss = [this] { calls.push_back("dismiss"); };
    p.onCancel = [this] { calls.push_back("cancel"); };
    p.onViewReleaseNotes = [this] { calls.push_back("notes"); };
    return p;
  }

  // Gives null for a missing name or another type. Whether the cancel or the dismiss button exists
  // depends on the install state, so null is an expected answer here.
  template <typename T = QWidget>
  T* key(const char* name) {
    return banner.findChild<T*>(name);
  }

  HalvynTheme theme = buildHalvynTheme(Brightness::light, kDefaultAccent);
  RecommendedReleaseUpdateBanner banner{theme};
  std::vector<std::string> calls;
};

TEST_F(RecommendedUpdateBannerTest, OffersDownloadInstallAndRemindLater) {
  banner.resize(900, 80);
  banner.setProps(props(), theme);
  banner.show();
  test::drainEvents();

  EXPECT_EQ(key<ElidedLabel>("recommended-release-update-message")->text(),
            "New version 1.7.2 available");
  auto* notes = key<CompactReleaseNotes>("compact-release-notes");
  ASSERT_TRUE(notes);
  EXPECT_EQ(notes->summary(), "Faster start. Fixes.");
  // With no install under way the banner has a dismiss button and no cancel button.
  EXPECT_FALSE(key("recommended-release-update-cancel"));
  auto* install = key<MonoActionButton>("recommended-release-update-install");
  EXPECT_EQ(install->text(), "Update now");
  EXPECT_EQ(install->props().tone, MonoActionTone::warning);
  auto* dismiss = key<QToolButton>("recommended-release-update-dismiss");
  ASSERT_TRUE(dismiss);
  EXPECT_EQ(dismiss->toolTip(), "Remind me later");
  // The braced list needs one common element type for the loop, so the different buttons are cast
  // to the base class that has click() and isEnabled().
  for (QAbstractButton* button :
       {static_cast<QAbstractButton*>(
            key<MonoActionButton>("recommended-release-update-manual-download")),
        static_cast<QAbstractButton*>(install), static_cast<QAbstractButton*>(dismiss),
        static_cast<QAbstractButton*>(key<QPushButton>("compact-release-notes-view-more"))}) {
    ASSERT_TRUE(button);
    EXPECT_TRUE(button->isEnabled()) << button->objectName().toStdString();
    button->click();
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"manual", "install", "dismiss", "notes"}));

  // The same values handed again (the shell's every update) build nothing anew.
  const int builds = banner.builds();
  banner.setProps(props(), theme);
  EXPECT_EQ(banner.builds(), builds);
}

TEST_F(RecommendedUpdateBannerTest, TheReleasesTextsAreDrawnAsWritten) {
  banner.resize(900, 80);
  auto given = props(test::markupText("notes"));
  given.release.latestVersion = test::markupText("version");
  banner.setProps(given, theme);
  banner.show();
  test::drainEvents();
  // The banner shows the version inside a sentence and the notes in shortened form, and markup has
  // to stay plain text in both.
  test::expectDrawnAsWritten(&banner, {"version", "notes"}, {"version"});
}

TEST_F(RecommendedUpdateBannerTest, InstallStates) {
  struct Case {
    std::shared_ptr<const ReleaseInstallProgress> progress;
    const char* label;
    // Cancel and dismiss take turns as the banner's only tool button. During the launch it is the
    // dismiss button that is there, but switched off.
    const char* closeKey;
    bool closeEnabled;
    const char* call;
  };
  // The first row is an install that has not reported yet: the label is still "Update now", but
  // the button is off and cancelling already works.
  const Case cases[] = {
      {nullptr, "Update now", "recommended-release-update-cancel", true, "cancel"},
      {progressOf(Stage::downloading, 0, 0), "Downloading update 0%",
       "recommended-release-update-cancel", true, "cancel"},
      {progressOf(Stage::verifying, 3, 3), "Verifying update...",
       "recommended-release-update-cancel", true, "cancel"},
      {progressOf(Stage::launchingInstaller, 3, 3), "Installing update...",
       "recommended-release-update-dismiss", false, nullptr},
  };
  for (const auto& c : cases) {
    auto p = props(" \n\t ");
    p.installing = true;
    p.progress = c.progress;
    banner.setProps(p, theme);
    // The recorder is shared by all rows, so it is emptied before the row's own click.
    calls.clear();
    SCOPED_TRACE(c.label);
    EXPECT_FALSE(key("compact-release-notes"));
    auto* install = key<MonoActionButton>("recommended-release-update-install");
    EXPECT_EQ(install->text(), c.label);
    EXPECT_FALSE(install->isEnabled());
    EXPECT_TRUE(key<MonoActionButton>("recommended-release-update-manual-download")->isEnabled());
    auto* close = key<QToolButton>(c.closeKey);
    ASSERT_TRUE(close);
    EXPECT_EQ(close->isEnabled(), c.closeEnabled);
    // click() does nothing on a disabled button, so the launch row expects no call.
    close->click();
    // The test for null comes first because a std::string must not be built from a null pointer.
    EXPECT_EQ(calls, c.call ? std::vector<std::string>{c.call} : std::vector<std::string>{});
    // Exactly one tool button may remain, so a rebuild has to remove the one from the row before.
    EXPECT_EQ(banner.findChildren<QToolButton*>().size(), 1u);
  }
}

TEST_F(RecommendedUpdateBannerTest, TheKeyboardComesBackToInstallAfterAFailedInstall) {
  banner.resize(900, 80);
  auto p = props();
  banner.setProps(p, theme);
  banner.show();
  QApplication::setActiveWindow(&banner);
  test::drainEvents();
  key("recommended-release-update-install")->setFocus();
  test::drainEvents();
  ASSERT_TRUE(key("recommended-release-update-install")->hasFocus());
  // Turning the install on switches off the button that holds the keyboard, and Qt takes the focus
  // away from a disabled widget.
  auto running = p;
  running.installing = true;
  running.progress = progressOf(Stage::downloading, 1, 3);
  banner.setProps(running, theme);
  test::drainEvents();
  QWidget* focused = QApplication::focusWidget();
  EXPECT_TRUE(focused == &banner || banner.isAncestorOf(focused));
  // Going back to the first props stands for an install that ended without success. The banner has
  // to remember by itself which button to give the keyboard to.
  banner.setProps(p, theme);
  test::drainEvents();
  EXPECT_TRUE(key("recommended-release-update-install")->hasFocus());
}

TEST_F(RecommendedUpdateBannerTest, ActionsGoUnderTheMessageWhenNarrow) {
  auto p = props();
  p.languageCode = "fr";  // no catalogue: the English keys show
  banner.setProps(p, theme);
  banner.show();
  // 700 is the narrowest width with the actions beside the message and 699 the first with them
  // below. Ending on 1200 shows that the layout also switches back.
  for (const auto& [width, beside] : {std::pair{700, true}, {699, false}, {1200, true}}) {
    banner.resize(width, 160);
    test::drainEvents();
    EXPECT_EQ(banner.actionsBesideMessage(), beside) << width;
    const QRect message = key("recommended-release-update-message")->geometry();
    const QWidget* install = key("recommended-release-update-install");
    const QPoint installAt = install->mapTo(&banner, QPoint(0, 0));
    // The lower left corner of the message in banner coordinates, so its y is where the message
    // ends and its x is where it begins.
    const QPoint messageAt =
        key("recommended-release-update-message")->mapTo(&banner, QPoint(0, message.height()));
    if (beside) {
      // Being to the right is not enough: the button has to start more than 100 pixels after the
      // message does.
      EXPECT_GT(installAt.x(), messageAt.x() + 100) << width;
    } else {
      // Below the message, at the right edge.
      EXPECT_GE(installAt.y(), messageAt.y()) << width;
      const QWidget* close = key("recommended-release-update-dismiss");
      // The right edge of the close button may lie at most 18 pixels inside the banner, so at a
      // width of 699 it has to reach 681.
      EXPECT_GE(close->mapTo(&banner, QPoint(close->width(), 0)).x(), width - 16 - 2) << width;
    }
  }
  // The texts stay in English through the resizing, as "fr" falls back to it.
  EXPECT_EQ(key<QPushButton>("compact-release-notes-view-more")->text(), "View more");
  EXPECT_EQ(key<ElidedLabel>("recommended-release-update-message")->text(),
            "New version 1.7.2 available");
}

// The composed screen of a required update replaces the bars and every page.
class RequiredUpdateScreenTest
    : public ::testing::TestWithParam<std::tuple<bool, const char*, int>> {};

TEST_P(RequiredUpdateScreenTest, WindowPicture) {
  const auto [dark, language, width] = GetParam();
  test::VirtualClock clock;
  const HalvynTheme theme =
      buildHalvynTheme(dark ? Brightness::dark : Brightness::light, kDefaultAccent);
  QWidget frame;
  test::styleAsAppFrame(frame, theme);
  frame.resize(width, 760);
  auto* column = new QVBoxLayout(&frame);
  column->setContentsMargins(0, 0, 0, 0);
  auto* top = new QVBoxLayout();
  column->addLayout(top);
  auto* pages = new QVBoxLayout();
  column->addLayout(pages, 1);
  pages->addStretch(0);
  // The chrome fills the two empty layouts: the bars go into the first one and the page into the
  // second, which takes the remaining height.
  FrameChrome chrome(&frame, top, pages, &clock);

  DesktopShellState state(&clock);
  ReleaseUpdateInfo release;
  release.hasUpdate = true;
  release.latestVersion = "1.7.2";
  release.updateLevel = "required";
  release.releaseNotes =
      "A faster start, a steadier tunnel mode on networks that change often, and the node list "
      "keeps its order across restarts. Several fixes for the traffic chart and the tray menu.";
  // The state is filled directly instead of through the shell's actions, so no check or download
  // runs behind the picture.
  state._releaseUpdate = release;
  // Marks an install as under way, to go with the progress of 42 of 100.
  state._releaseInstallInFlight.emplace();
  state._releaseInstallProgress = progressOf(Stage::downloading, 42, 100);
  ScreenEnvironment env;
  env.languageCode = language;
  env.context = ScreenContext(&frame);
  ShellActions actions;
  // Does nothing, but it has to be set, as the composed page's onInstall is asserted below and the
  // page hides its install button without one.
  actions.startReleaseInstall = [](ReleaseUpdateInfo) {};
  const ShellScreen screen = composeScreen(state, env, actions);
  // This and the next check stop the test at once, because the later steps rely on the screen
  // being the required update.
  ASSERT_EQ(screen.contentName, "required-update");
  ASSERT_TRUE(screen.requiredUpdate->onInstall);
  ASSERT_TRUE(chrome.show(screen, theme));
  frame.show();
  test::drainEvents();
  EXPECT_FALSE(chrome.topNav()->isVisible());
  EXPECT_FALSE(chrome.topBar()->isVisible());
  ASSERT_TRUE(chrome.requiredUpdate());
  EXPECT_TRUE(chrome.requiredUpdate()->isVisible());
  // The overview must not exist at all here, not merely be covered by the update page.
  EXPECT_FALSE(chrome.overview());
  // Nothing of the page is cut.
  for (auto* label : chrome.requiredUpdate()->findChildren<QLabel*>()) {
    // A label that wraps may be narrower than its text on one line, so only single-line labels can
    // be measured this way.
    if (label->wordWrap() || label->text().isEmpty()) continue;
    // One pixel is allowed for rounding between the label's width and the measured text.
    EXPECT_GE(label->width(), label->fontMetrics().horizontalAdvance(label->text()) - 1)
        << label->text().toStdString();
  }

  const QImage picture = frame.grab().toImage();
  QDir().mkpath(HALVYN_SCREENSHOT_DIR);
  // All three parameters go into the file name, so the runs do not overwrite each other's
  // pictures. The picture is saved for a person to look at and is not compared with another one.
  const QString path = QDir(HALVYN_SCREENSHOT_DIR)
                           .filePath(QStringLiteral("required_update_%1_%2_%3.png")
                                         .arg(dark ? "dark" : "light", language)
                                         .arg(width));
  ASSERT_TRUE(picture.save(path)) << path.toStdString();

  // Once the update is no longer required, the page goes and the overview comes back.
  state._releaseUpdate.reset();
  EXPECT_TRUE(chrome.show(composeScreen(state, env, actions), theme));
  EXPECT_FALSE(chrome.requiredUpdate());
  EXPECT_TRUE(chrome.overview());
}

// Two themes, two languages and two widths make eight runs.
INSTANTIATE_TEST_SUITE_P(Looks, RequiredUpdateScreenTest,
                         ::testing::Combine(::testing::Bool(), ::testing::Values("en", "zh"),
                                            ::testing::Values(1100, 660)));

// A recommended update: the strip sits under the title bar on the overview, over the guest strip,
// and goes after "Remind me later". Dark pictures show an install under way; the narrow ones
// stack the actions under the message.
class RecommendedUpdateScreenTest
    : public ::testing::TestWithParam<std::tuple<bool, const char*, int>> {};

TEST_P(RecommendedUpdateScreenTest, WindowPicture) {
  const auto [dark, language, width] = GetParam();
  test::VirtualClock clock;
  const HalvynTheme theme =
      buildHalvynTheme(dark ? Brightness::dark : Brightness::light, kDefaultAccent);
  test::FrameWindow window(theme, QSize(width, 760), &clock);
  QWidget& frame = window.frame;
  FrameChrome& chrome = window.chrome();

  DesktopShellState state(&clock);
  ReleaseUpdateInfo release;
  release.hasUpdate = true;
  release.latestVersion = "1.7.2";
  release.latestBuild = 2026120101;
  release.updateLevel = "recommended";
  release.releaseNotes =
      "A faster start, a steadier tunnel mode on networks that change often, and the node list "
      "keeps its order across restarts. Several fixes for the traffic chart and the tray menu.";
  state._releaseUpdate = release;
  // The dark runs therefore check the running install and the light ones the idle banner with its
  // dismiss button.
  if (dark) {
    state._releaseInstallInFlight.emplace();
    state._releaseInstallProgress = progressOf(Stage::downloading, 42, 100);
  }
  std::vector<std::string> dismissed;
  ShellActions actions;
  actions.startReleaseInstall = [](ReleaseUpdateInfo) {};
  // Stores the identity in the state as well as noting it, because the next composeScreen() call
  // reads the state to leave the banner out. The lambda refers to local variables, so both have to
  // outlive the chrome's use of it.
  actions.dismissReleaseUpdate = [&](std::string identity) {
    dismissed.push_back(identity);
    state._dismissedReleaseIdentity = identity;
  };
  ScreenEnvironment env;
  env.languageCode = language;
  env.context = ScreenContext(&frame);
  ASSERT_TRUE(chrome.show(composeScreen(state, env, actions), theme));
  frame.show();
  test::drainEvents();
  RecommendedReleaseUpdateBanner* banner = chrome.updateBanner();
  ASSERT_TRUE(banner);
  EXPECT_TRUE(banner->isVisible());
  // At 1100 the actions sit beside the message and at 660 below it, the same limit of 700 as in
  // the banner's own test.
  EXPECT_EQ(banner->actionsBesideMessage(), width >= 700);
  // QRect::bottom() is the last row inside the rectangle, so one more is the first row below the
  // title bar. This leaves no gap and no overlap.
  EXPECT_EQ(banner->y(), chrome.topBar()->geometry().bottom() + 1);
  EXPECT_EQ(banner->width(), width);
  ASSERT_TRUE(chrome.overview());
  EXPECT_GE(chrome.overview()->y(), banner->geometry().bottom());
  // Every button shows its whole label.
  for (auto* button : banner->findChildren<MonoActionButton*>()) {
    // A button narrower than its size hint would cut its label. The check after it makes sure that
    // the button was not pushed out over the right edge instead.
    EXPECT_GE(button->width(), button->sizeHint().width()) << button->text().toStdString();
    EXPECT_LE(button->mapTo(banner, QPoint(button->width(), 0)).x(), width);
  }

  const QImage picture = frame.grab().toImage();
  QDir().mkpath(HALVYN_SCREENSHOT_DIR);
  const QString path = QDir(HALVYN_SCREENSHOT_DIR)
                           .filePath(QStringLiteral("update_banner_%1_%2_%3.png")
                                         .arg(dark ? "dark" : "light", language)
                                         .arg(width));
  ASSERT_TRUE(picture.save(path)) << path.toStdString();

  if (dark) return;  // an install under way offers no "Remind me later"
  auto* dismiss = banner->findChild<QToolButton*>("recommended-release-update-dismiss");
  ASSERT_TRUE(dismiss);
  dismiss->click();
  // The identity joins version and build with a plus sign, so a new build of the same version
  // counts as another release and is not covered by this dismissal.
  EXPECT_EQ(dismissed, std::vector<std::string>{"1.7.2+2026120101"});
  // The click changed only the state, so the screen has to be composed and shown again before the
  // banner can go. The banner pointer from above is not used after this.
  chrome.show(composeScreen(state, env, actions), theme);
  test::drainEvents();
  EXPECT_FALSE(chrome.updateBanner());
  EXPECT_TRUE(chrome.overview());
}

// Of these eight runs the four dark ones end after saving their picture, and the four light ones
// go on to dismiss the banner.
INSTANTIATE_TEST_SUITE_P(Looks, RecommendedUpdateScreenTest,
                         ::testing::Combine(::testing::Bool(), ::testing::Values("en", "zh"),
                                            ::testing::Values(1100, 660)));

}  // namespace
}  // namespace halvyn
