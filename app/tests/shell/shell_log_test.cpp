/*
 * Checks how the shell keeps runtime log lines and shows toasts. Lines are stored in English,
 * newest first and up to a limit, and are translated only when rows are built for a reader, so one
 * stored log can be shown in either language. Toasts are translated at once but carry a key in
 * English. After dispose neither a line nor a toast may come through.
 */
#include "components/texts/log_rows.h"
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
  // The zone is eight hours ahead of UTC, so 09:05:03 has to be shown as 17:05:03.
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
  // dispose ends the shell but does not free it, so a late caller can still reach _addLog, which
  // then has to do nothing.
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
  // A toast lists its message, its key and its kind. In English the message and the key read the
  // same.
  EXPECT_EQ(ui.toasts, (std::vector<ShownToast>{{"Logs cleared", "Logs cleared", "success"},
                                                {"Logs copied", "Logs copied", "success"}}));
}

// Lines keep the app's own English text and take the reader's language where they are shown: a
// line written while the app spoke Chinese reads in English after a switch, and back.
TEST_F(RuntimeLogTest, ALineWrittenInOneLanguageShowsInTheOtherAfterASwitch) {
  language = "zh";
  start();
  shell->_addLog("Connection", "Proxy is running");
  shell->_addLog("Error", "Connection failed: Request timed out");
  // Values in the first map go in as they are, like a count. Those in the second are words with a
  // translation of their own: "Dedicated" is stored in English and translated for each reader.
  shell->_addLogText("Info",
                     "Selected the {scene} scene; it will be applied on the next connection", {},
                     {{"scene", "Dedicated"}});
  shell->_addLogText("Info", "Imported {count} own proxy nodes", {{"count", "3"}});
  // The stored line is English whatever the language it was written in.
  EXPECT_EQ(state()._runtimeLogs.front().message,
            t("en", "Imported {count} own proxy nodes", {{"count", "3"}}));
  // The stored line ends in a full stop that the lookup text lacks, so the lookup text itself is
  // no match for what the log holds.
  EXPECT_EQ(state()._runtimeLogs[1].message,
            "Selected the Dedicated scene; it will be applied on the next connection.");

  // Builds the rows afresh from the stored log on each call, so one log can be read in both
  // languages.
  const auto shownIn = [&](const std::string& reader) {
    std::vector<std::string> texts;
    for (const auto& row :
         filteredLogRows(reader, state()._runtimeLogs, {}, LogFilter::all, "", false)) {
      texts.push_back(row.primaryText);
    }
    return texts;
  };
  // The expected texts run newest first, the reverse of the order of writing. A line like
  // "Connection failed: Request timed out" is translated in two parts, before and after the colon.
  const auto inReader = [](const std::string& reader) {
    return std::vector<std::string>{
        t(reader, "Imported {count} own proxy nodes", {{"count", "3"}}),
        t(reader, "Selected the {scene} scene; it will be applied on the next connection",
          {{"scene", t(reader, "Dedicated")}}),
        t(reader, "Connection failed") + ": " + t(reader, "Request timed out"),
        t(reader, "Proxy is running")};
  };
  EXPECT_EQ(shownIn("zh"), inReader("zh"));
  // Guards the test itself: if the translations were missing, both lists would be equal and the
  // checks would prove nothing.
  EXPECT_NE(inReader("zh"), inReader("en"));

  shell->didUpdateConfiguration("en", ThemeMode::system);
  shell->_addLog("Connection", "Proxy is stopped");
  std::vector<std::string> english = inReader("en");
  // The new line is the newest, so it goes in front and moves the others down by one.
  english.insert(english.begin(), "Proxy is stopped");
  EXPECT_EQ(shownIn("en"), english);
  std::vector<std::string> chinese = inReader("zh");
  chinese.insert(chinese.begin(), t("zh", "Proxy is stopped"));
  EXPECT_EQ(shownIn("zh"), chinese);

  // What is copied is what is shown, and the search finds a line in either language.
  const auto rows = filteredLogRows("en", state()._runtimeLogs, {}, LogFilter::all, "", false);
  // Row 1 is the import line, now that "Proxy is stopped" is in front. Only the end is compared,
  // which leaves room for what the copied line puts before the text.
  EXPECT_TRUE(rows[1].copyText.ends_with(english[1])) << rows[1].copyText;
  // The rows are in Chinese and the search is English with a small "i", so the match has to come
  // from the stored text with case ignored.
  EXPECT_EQ(
      filteredLogRows("zh", state()._runtimeLogs, {}, LogFilter::all, "imported 3", false).size(),
      1u);
}

using ShellToastTest = ShellTest;

TEST_F(ShellToastTest, MessagesAreTranslatedAndKeyedByTheirEnglishText) {
  language = "zh";
  start();
  shell->_showStateToast("Logs copied", "success");
  ASSERT_EQ(ui.toasts.size(), 1u);
  EXPECT_EQ(ui.toasts[0].message, t("zh", "Logs copied"));
  // Makes sure that a Chinese text exists; without one, the check before this would pass on the
  // untranslated message.
  EXPECT_NE(ui.toasts[0].message, "Logs copied");
  EXPECT_EQ(ui.toasts[0].key, "Logs copied");
}

// The key joins title and reason with a bare colon, so two failures with the same title but
// different reasons get different keys. The repeated refusal is still passed on as a third toast:
// the shell does not filter by key.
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
  // The context was made while the page lived and has to notice that it is gone. The shell is
  // still mounted at this point, so only the missing caller can hold the first two toasts back.
  page.reset();
  shell->_showToast(context, "Logs copied", "success");
  shell->_showRuntimeToast(context, "Connection failed",
                           std::make_exception_ptr(std::runtime_error("x")));
  shell->dispose();
  // This call names no caller, so here it is the disposed shell that keeps the toast from being
  // shown.
  shell->_showStateToast("Logs copied");
  EXPECT_TRUE(ui.toasts.empty());
}

}  // namespace
}  // namespace halvyn::test
