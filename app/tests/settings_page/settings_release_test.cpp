// The client-update line of the settings page offscreen: the page's own check with its status
// line and toasts, the buttons each state offers, and the install's progress and error from the
// shell.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QProgressBar>
#include <QTest>

#include "components/mono_buttons.h"
#include "pages/settings/release_update_row.h"
#include "pages/settings/settings_page.h"
#include "support/keyed_widgets.h"
#include "support/test_support.h"

namespace halvyn::test {
namespace {

// Flattens each toast into one "message | key | tone" string, so a single vector comparison checks
// text, key, tone, order and count together. Clipboard writes are dropped.
class ReleaseUi final : public ShellUi {
 public:
  void showToast(const std::string& message, const std::string& key,
                 const std::string& tone) override {
    toasts.push_back(message + " | " + key + " | " + tone);
  }
  void copyToClipboard(const std::string&) override {}
  std::vector<std::string> toasts;
};

// Level "none" means no update: version, address and notes stay empty and only the build number
// and level are filled in. Any other level yields a full 1.7.0 offer, with the address replaceable
// by the caller.
ReleaseUpdateInfo offeredRelease(const std::string& level,
                                 const std::string& url = "https://d/x.exe") {
  ReleaseUpdateInfo info;
  info.hasUpdate = level != "none";
  info.latestVersion = info.hasUpdate ? "1.7.0" : "";
  info.latestBuild = 2026121001;
  info.downloadUrl = info.hasUpdate ? url : "";
  info.releaseNotes = info.hasUpdate ? "Faster connections" : "";
  info.updateLevel = level;
  return info;
}

// Holds a check open until the test sets the gate. Both parameters are taken by value, so the
// suspended coroutine keeps its own copies even after the fixture moves on to another gate. An
// empty answer becomes an exception, so this helper covers failed checks but cannot deliver an
// empty result.
QCoro::Task<std::optional<ReleaseUpdateInfo>> answerAfter(Shared<void> gate,
                                                          std::optional<ReleaseUpdateInfo> answer) {
  co_await gate;
  if (!answer) throw std::runtime_error("release service down");
  co_return answer;
}

// Takes the release by value so the coroutine owns it; the vector is only pointed to and must
// outlive the task.
QCoro::Task<void> recordInstall(std::vector<std::string>* calls, ReleaseUpdateInfo release) {
  calls->push_back("install " + release.identity());
  co_return;
}

class SettingsReleaseTest : public ::testing::Test {
 protected:
  SettingsReleaseTest() : page(&ui, buildHalvynTheme(Brightness::light, kDefaultAccent)) {
    page.resize(1100, 900);
    props.onCheckReleaseUpdate = [this] {
      ++checks;
      // Every check gets a fresh gate. Reusing one that was already set would let the next check
      // finish at once, and the "Checking..." state could not be observed.
      gate = Shared<void>();
      // The answer is copied at this moment, so a test has to fill nextAnswer before it triggers
      // the check.
      return answerAfter(gate, nextAnswer);
    };
    props.onInstallRelease = [this](ReleaseUpdateInfo info) {
      return recordInstall(&calls, std::move(info));
    };
    props.onOpenDownloadCenter = [this] { calls.push_back("download centre"); };
    page.setProps(props);
    page.selectTab(SettingsPage::Tab::general);
    page.show();
    drainEvents();
  }

  // Presses "Check update" and lets the shell answer (none: the check fails).
  void checkAnswering(std::optional<ReleaseUpdateInfo> answer) {
    nextAnswer = std::move(answer);
    QTest::mouseClick(keyed<QAbstractButton>(&page, "release-update-check"), Qt::LeftButton);
    drainEvents();
    // Must follow the click: the click's callback replaces the gate, so setting it earlier would
    // release the previous check and leave the new one waiting.
    gate.setValue();
    runTask(page.tasks().idle());
    drainEvents();
  }

  QString details() { return keyed<QLabel>(&page, "release-update-details")->text(); }
  // The shown buttons in order, "label" or "label (disabled)".
  std::vector<std::string> buttons() {
    std::vector<std::string> shown;
    // The result follows the order of this list, not the buttons' positions on screen. Hidden
    // buttons are skipped, so an exact match also proves which ones are not offered.
    for (const char* key :
         {"release-update-manual-download", "release-update-install", "release-update-check"}) {
      if (!keyShown(&page, key)) continue;
      auto* button = keyed<MonoActionButton>(&page, key);
      shown.push_back(button->text().toStdString() + (button->isEnabled() ? "" : " (disabled)"));
    }
    return shown;
  }
  using Buttons = std::vector<std::string>;

  // Declared before the page, which receives its address in the constructor, so it is built first
  // and destroyed last.
  ReleaseUi ui;
  SettingsPage page;
  SettingsPageProps props;
  // Belongs to the latest check only; setting it lets that check finish.
  Shared<void> gate;
  std::optional<ReleaseUpdateInfo> nextAnswer;
  int checks = 0;
  std::vector<std::string> calls;
};

// The pressed button turns disabled during the check, and Qt takes focus away from a disabled
// widget. The row has to hold the focus meanwhile and give it back to the button once the answer
// is in.
TEST_F(SettingsReleaseTest, CheckUpdatePressedFromTheKeyboardKeepsTheKeyboard) {
  // A widget reports hasFocus() only inside the active window, so the page is activated before
  // focus is set.
  QApplication::setActiveWindow(&page);
  drainEvents();
  auto* check = keyed<QAbstractButton>(&page, "release-update-check");
  check->setFocus();
  drainEvents();
  ASSERT_TRUE(check->hasFocus());
  nextAnswer = offeredRelease("recommended");
  QTest::keyClick(check, Qt::Key_Space);
  drainEvents();
  EXPECT_EQ(checks, 1);
  QWidget* focused = QApplication::focusWidget();
  auto* row = page.findChild<ReleaseUpdateRow*>();
  ASSERT_TRUE(row);
  EXPECT_TRUE(focused == row || row->isAncestorOf(focused));
  gate.setValue();
  runTask(page.tasks().idle());
  drainEvents();
  EXPECT_TRUE(keyed<QAbstractButton>(&page, "release-update-check")->hasFocus());
}

TEST_F(SettingsReleaseTest, TheCheckWalksTheRowThroughItsStatesWithAToastForEachAnswer) {
  EXPECT_EQ(details(), "Updates are checked automatically");
  EXPECT_EQ(buttons(), (Buttons{"Check update"}));

  nextAnswer = offeredRelease("recommended");
  QTest::mouseClick(keyed<QAbstractButton>(&page, "release-update-check"), Qt::LeftButton);
  drainEvents();
  EXPECT_EQ(details(), "Checking update...");
  EXPECT_EQ(buttons(), (Buttons{"Checking... (disabled)"}));
  // The gate is still unset, so this call can finish only by returning without waiting for the
  // running check. The counter staying at 1 shows the callback was not called again.
  runTask(page.checkReleaseUpdate());  // ignored while the first runs
  EXPECT_EQ(checks, 1);
  gate.setValue();
  runTask(page.tasks().idle());
  drainEvents();
  EXPECT_EQ(details(), "New version 1.7.0 available");
  EXPECT_TRUE(keyShown(&page, "release-update-notes"));
  EXPECT_EQ(buttons(), (Buttons{"Manual download", "Update now", "Check update"}));

  checkAnswering(offeredRelease("none"));
  EXPECT_EQ(details(), "Current version is up to date");
  EXPECT_EQ(buttons(), (Buttons{"Check update"}));  // the recommended release is gone

  checkAnswering(std::nullopt);
  EXPECT_EQ(details(), "Update check failed");
  // Three answers give exactly three toasts; the ignored second call adds none.
  EXPECT_EQ(ui.toasts, (std::vector<std::string>{
                           "New version 1.7.0 available | release-update-available:1.7.0 | warning",
                           "Current version is up to date | release-update-current | success",
                           "Update check failed | release-update-failed | error"}));
}

// However the check ends, the line leaves "Checking update...": a check that ends without an
// answer (the shell went away meanwhile) puts back what the line said before.
TEST_F(SettingsReleaseTest, ACheckThatEndsWithoutAnAnswerLeavesCheckingBehind) {
  // Moves the line off its initial text first, so the final comparison shows that the previous
  // status came back and not the default one.
  checkAnswering(offeredRelease("none"));
  ASSERT_EQ(details(), "Current version is up to date");
  props.onCheckReleaseUpdate = [this]() -> QCoro::Task<std::optional<ReleaseUpdateInfo>> {
    gate = Shared<void>();
    // The gate is passed as a parameter because coroutine parameters are copied into the
    // coroutine's frame. A capture would live in this temporary lambda, which is gone before the
    // wait ends.
    return [](Shared<void> wait) -> QCoro::Task<std::optional<ReleaseUpdateInfo>> {
      co_await wait;
      co_return std::nullopt;
    }(gate);
  };
  page.setProps(props);
  QTest::mouseClick(keyed<QAbstractButton>(&page, "release-update-check"), Qt::LeftButton);
  drainEvents();
  EXPECT_EQ(details(), "Checking update...");
  gate.setValue();
  runTask(page.tasks().idle());
  drainEvents();
  EXPECT_FALSE(page.checkingRelease());
  EXPECT_EQ(details(), "Current version is up to date");
  EXPECT_EQ(buttons(), (Buttons{"Check update"}));
}

TEST_F(SettingsReleaseTest, ARequiredReleaseStaysOfferedWhileCheckingAndAfterAFailure) {
  // Here the offer comes from the shell through the props, not from a check made by the page.
  props.releaseUpdate = offeredRelease("required");
  page.setProps(props);
  drainEvents();
  EXPECT_EQ(details(), "New version 1.7.0 available");

  nextAnswer = std::nullopt;
  QTest::mouseClick(keyed<QAbstractButton>(&page, "release-update-check"), Qt::LeftButton);
  drainEvents();
  EXPECT_EQ(buttons(), (Buttons{"Manual download", "Update now", "Checking... (disabled)"}));
  gate.setValue();
  runTask(page.tasks().idle());
  drainEvents();
  EXPECT_EQ(details(), "Update check failed");
  // The failure changes only the status line; the required release is kept and both of its buttons
  // still work below.
  ASSERT_TRUE(page.availableUpdate().has_value());
  EXPECT_TRUE(page.availableUpdate()->isRequired());

  QTest::mouseClick(keyed<QAbstractButton>(&page, "release-update-install"), Qt::LeftButton);
  QTest::mouseClick(keyed<QAbstractButton>(&page, "release-update-manual-download"),
                    Qt::LeftButton);
  runTask(page.tasks().idle());
  // The identity joins version and build with a plus sign: 1.7.0 and 2026121001.
  EXPECT_EQ(calls, (std::vector<std::string>{"install 1.7.0+2026121001", "download centre"}));
}

// What the row shows for the shell's install state.
TEST_F(SettingsReleaseTest, TheInstallStateOfTheShellShowsInTheRow) {
  struct Case {
    std::string name;
    bool installing;
    std::optional<ReleaseInstallProgress> progress;
    std::optional<std::string> installError;
    bool installer;
    Buttons buttons;
    std::optional<int> barValue;  // none: no bar; -1: runs without a value
  };
  const auto at = [](ReleaseInstallStage stage, std::int64_t received, std::int64_t total) {
    ReleaseInstallProgress p;
    p.stage = stage;
    p.receivedBytes = received;
    p.totalBytes = total;
    return p;
  };
  // With 1 of 3 bytes the label shows 33% while the bar, counting in thousandths, stands at 333. A
  // total of 0 gives 0% and a bar without a value, and verifying also has none although all 3
  // bytes arrived. "Check update" is absent while installing and returns after a failure.
  const std::vector<Case> cases = {
      {"downloading",
       true,
       at(ReleaseInstallStage::downloading, 1, 3),
       std::nullopt,
       true,
       {"Manual download", "Downloading update 33% (disabled)"},
       333},
      {"size unknown",
       true,
       at(ReleaseInstallStage::downloading, 0, 0),
       std::nullopt,
       true,
       {"Manual download", "Downloading update 0% (disabled)"},
       -1},
      {"verifying",
       true,
       at(ReleaseInstallStage::verifying, 3, 3),
       std::nullopt,
       true,
       {"Manual download", "Verifying update... (disabled)"},
       -1},
      {"failed",
       false,
       std::nullopt,
       "Update installation failed",
       true,
       {"Manual download", "Update now", "Check update"},
       std::nullopt},
      {"no installer",
       false,
       std::nullopt,
       std::nullopt,
       false,
       {"Manual download", "Check update"},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a copy of the fixture's props, so progress, error or a removed
    // installer does not leak into the next.
    SettingsPageProps p = props;
    p.releaseUpdate = offeredRelease("recommended");
    p.releaseInstalling = c.installing;
    if (c.progress)
      p.releaseInstallProgress = std::make_shared<ReleaseInstallProgress>(*c.progress);
    p.releaseInstallError = c.installError;
    // An empty callback means the shell cannot install, which removes "Update now" but keeps the
    // manual download.
    if (!c.installer) p.onInstallRelease = {};
    page.setProps(p);
    drainEvents();
    EXPECT_EQ(buttons(), c.buttons);
    EXPECT_EQ(details(), "New version 1.7.0 available");
    EXPECT_EQ(keyShown(&page, "release-update-install-error"), c.installError.has_value());
    if (c.installError) {
      EXPECT_EQ(keyed<QLabel>(&page, "release-update-install-error")->text(),
                "Update installation failed");
    }
    EXPECT_EQ(keyShown(&page, "release-update-progress"), c.barValue.has_value());
    if (c.barValue) {
      auto* bar = keyed<QProgressBar>(&page, "release-update-progress");
      // A QProgressBar whose minimum and maximum are both 0 shows a busy animation, so for -1 the
      // maximum is checked instead of the value.
      EXPECT_EQ(*c.barValue < 0 ? bar->maximum() : bar->value(), *c.barValue < 0 ? 0 : *c.barValue);
    }
  }
  // A release without a download address offers no download and no install.
  SettingsPageProps p = props;
  // Two spaces are not an empty string, yet the address counts as missing. The install callback is
  // still set, so the address alone removes both buttons.
  p.releaseUpdate = offeredRelease("recommended", "  ");
  page.setProps(p);
  drainEvents();
  EXPECT_EQ(buttons(), (Buttons{"Check update"}));
}

}  // namespace
}  // namespace halvyn::test
