#include "l10n/translations.h"
#include "shell_fixture.h"

namespace halvyn::test {
namespace {

using RuntimeLogTest = ShellTest;

TEST_F(RuntimeLogTest, KeepsTheNewest500EntriesNewestFirst) {
  start();
  for (int i = 1; i <= 501; ++i) shell->_addLog("Info", "line " + std::to_string(i));
  ASSERT_EQ(state()._runtimeLogs.size(), 500u);
  EXPECT_EQ(state()._runtimeLogs.front().message, "line 501");
  EXPECT_EQ(state()._runtimeLogs.back().message, "line 2");
}

TEST_F(RuntimeLogTest, EntriesCarryTheLocalTimeLevelAndDetailFlag) {
  ScopedTimeZone zone("Asia/Shanghai");
  clock.setNowMs(1'767'225'600'000 + 9 * 3600'000 + 5 * 60'000 + 3'000);  // 09:05:03 UTC
  start();
  shell->_addLog("Warning", "diagnostics", /*detailedOnly=*/true);
  const auto& entry = state()._runtimeLogs.front();
  EXPECT_EQ(entry.time, "17:05:03");
  EXPECT_EQ(entry.level, "Warning");
  EXPECT_EQ(entry.message, "diagnostics");
  EXPECT_TRUE(entry.detailedOnly);
}

TEST_F(RuntimeLogTest, LinesAfterTheShellLeftAreDropped) {
  start();
  shell->dispose();
  shell->_addLog("Info", "too late");
  EXPECT_TRUE(state()._runtimeLogs.empty());
}

TEST_F(RuntimeLogTest, ClearEmptiesBothLogsAndCopyUsesTheClipboard) {
  start();
  shell->_addLog("Error", "something");
  shell->_clearLogs(shell.get());
  EXPECT_TRUE(state()._runtimeLogs.empty());
  EXPECT_TRUE(state()._networkLogs.empty());
  shell->_copyLogs(shell.get(), "all the lines");
  EXPECT_EQ(ui.clipboard, (std::vector<std::string>{"all the lines"}));
  EXPECT_EQ(ui.toasts, (std::vector<ShownToast>{{"Logs cleared", "Logs cleared", "success"},
                                                {"Logs copied", "Logs copied", "success"}}));
}

using ShellToastTest = ShellTest;

TEST_F(ShellToastTest, MessagesAreTranslatedAndKeyedByTheirEnglishText) {
  language = "zh";
  start();
  shell->_showStateToast("Logs copied", "success");
  ASSERT_EQ(ui.toasts.size(), 1u);
  EXPECT_EQ(ui.toasts[0].message, t("zh", "Logs copied"));
  EXPECT_NE(ui.toasts[0].message, "Logs copied");
  EXPECT_EQ(ui.toasts[0].key, "Logs copied");
}

TEST_F(ShellToastTest, RuntimeToastKeyCarriesTheReason) {
  start();
  const auto refused =
      std::make_exception_ptr(std::runtime_error("Node failed, unable to connect"));
  const auto timedOut = std::make_exception_ptr(std::runtime_error("Request timed out"));
  shell->_showStateRuntimeToast("Connection failed", refused);
  shell->_showStateRuntimeToast("Connection failed", timedOut);
  shell->_showStateRuntimeToast("Connection failed", refused);
  EXPECT_EQ(
      ui.toasts,
      (std::vector<ShownToast>{
          {"Connection failed: Node failed, unable to connect",
           "Connection failed:Node failed, unable to connect", "error"},
          {"Connection failed: Request timed out", "Connection failed:Request timed out", "error"},
          {"Connection failed: Node failed, unable to connect",
           "Connection failed:Node failed, unable to connect", "error"}}));
}

TEST_F(ShellToastTest, NothingIsShownForAGoneCallerOrAfterDispose) {
  start();
  auto page = std::make_unique<QObject>();
  CallerContext context(page.get());
  page.reset();
  shell->_showToast(context, "Logs copied", "success");
  shell->_showRuntimeToast(context, "Connection failed",
                           std::make_exception_ptr(std::runtime_error("x")));
  shell->dispose();
  shell->_showStateToast("Logs copied");
  EXPECT_TRUE(ui.toasts.empty());
}

}  // namespace
}  // namespace halvyn::test
