/*
 * Drives the shell through a fake tray. A test starts the shell, sends a command by name with a
 * QVariant argument, and compares the returned text, which is empty when there is no error, with
 * the shell state, the stored preferences and the published tray states. Seeds and a refusing tray
 * are set before start(), because the start already publishes; a write failure is switched on
 * after it. Checks on published states call settle() first.
 */
#include "shell_fixture.h"

namespace halvyn::test {
namespace {

using TrayChannelTest = ShellTest;

struct SetModeCase {
  // A null QVariant stands for a command sent without an argument.
  QVariant argument;
  ProxyMode mode;
  // Serves twice: as the stored preference and as the mode part of the published signature.
  const char* stored;
};

TEST_F(TrayChannelTest, SetModeParsesTheTextLeniently) {
  // Spaces and case are ignored and "tun" means tunnel; "direct", empty and missing text fall back
  // to rule.
  const SetModeCase cases[] = {
      {QString("TUN "), ProxyMode::tunnel, "tunnel"},
      {QString(" Global"), ProxyMode::global, "global"},
      {QString("tunnel"), ProxyMode::tunnel, "tunnel"},
      {QString("direct"), ProxyMode::rule, "rule"},
      {QString(""), ProxyMode::rule, "rule"},
      {QVariant(), ProxyMode::rule, "rule"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argument.toString().toStdString());
    prefs = std::make_shared<MemoryPreferencesStore>();
    // The seed has to differ from the expected mode, or a command that did nothing would pass.
    prefs->seed("halvyn.connection_mode", "global");
    if (c.mode == ProxyMode::global) prefs->seed("halvyn.connection_mode", "rule");
    start();
    EXPECT_EQ(tray.call("setMode", c.argument), "");
    settle();
    EXPECT_EQ(state()._mode, c.mode);
    EXPECT_EQ(prefs->getString("halvyn.connection_mode"), c.stored);
    // The 6 is the length of "false|", so for "tunnel" the first 12 characters are compared.
    EXPECT_EQ(tray.publishedStates().back().substr(0, 6 + std::string(c.stored).size()),
              std::string("false|") + c.stored);
    // Ends this round's shell before the next round replaces its store.
    shell.reset();
  }
}

TEST_F(TrayChannelTest, SetModeWithANonTextArgumentIsAnErrorAndChangesNothing) {
  start();
  EXPECT_NE(tray.call("setMode", QVariant(true)), "");
  EXPECT_EQ(state()._mode, ProxyMode::rule);
  // The key is absent, not merely "rule", which shows that nothing was written.
  EXPECT_FALSE(prefs->get("halvyn.connection_mode"));
}

TEST_F(TrayChannelTest, ModeSwitchLogsOnceAndTheSameModeIsQuiet) {
  start();
  EXPECT_EQ(tray.call("setMode", QString("global")), "");
  EXPECT_EQ(tray.call("setMode", QString("global")), "");
  // The whole log is compared, so the repeated command may add no line.
  EXPECT_EQ(logLines(), (std::vector<std::string>{"Connection Mode: Global"}));
}

TEST_F(TrayChannelTest, ToggleStartOnBootFlipsTheSetting) {
  start();
  EXPECT_EQ(tray.call("toggleStartOnBoot"), "");
  EXPECT_EQ(systemSettings->startOnBootCalls, (std::vector<bool>{true}));
  EXPECT_TRUE(state()._settings.startOnBoot);
  EXPECT_EQ(tray.call("toggleStartOnBoot"), "");
  EXPECT_EQ(systemSettings->startOnBootCalls, (std::vector<bool>{true, false}));
  EXPECT_FALSE(state()._settings.startOnBoot);
}

TEST_F(TrayChannelTest, StoreFailureDuringToggleStartOnBootAnswersWithAnError) {
  start();
  prefs->failWrites("disk full");
  EXPECT_EQ(tray.call("toggleStartOnBoot"), "disk full");
  EXPECT_FALSE(state()._settings.startOnBoot);
}

TEST_F(TrayChannelTest, WindowVisibility) {
  start();
  EXPECT_EQ(tray.call("windowVisibilityChanged", false), "");
  EXPECT_FALSE(state()._windowVisible);
  EXPECT_EQ(tray.call("windowVisibilityChanged", false), "");
  EXPECT_FALSE(state()._windowVisible);
  EXPECT_EQ(tray.call("windowVisibilityChanged", true), "");
  EXPECT_TRUE(state()._windowVisible);
  // Anything but a boolean counts as hidden.
  EXPECT_EQ(tray.call("windowVisibilityChanged", QString("true")), "");
  EXPECT_FALSE(state()._windowVisible);
}

TEST_F(TrayChannelTest, UnknownMethodsAreAnsweredWithoutEffect) {
  start();
  // The start itself sends messages, so the count is compared with this baseline, not with zero.
  const auto before = tray.sent.size();
  EXPECT_EQ(tray.call("somethingElse", QString("x")), "");
  EXPECT_TRUE(logLines().empty());
  EXPECT_EQ(tray.sent.size(), before);
  // A refresh without a session is answered too; it reports its failed account refresh itself.
  EXPECT_EQ(tray.call("refreshData"), "");
}

TEST_F(TrayChannelTest, PublishingSwallowsARefusingRunner) {
  tray.refuse = true;
  start();
  EXPECT_TRUE(shell->tasks().escapedFailures().empty());
  // The refused publication is still recorded as an attempt.
  EXPECT_FALSE(tray.publishedStates().empty());
}

TEST_F(TrayChannelTest, TheBuildPublishesOnlyWhenTheSignatureChanges) {
  start();
  const auto before = tray.publishedStates().size();
  // A log line changes the state but no part of the signature.
  shell->_addLog("Info", "no tray change");
  settle();
  EXPECT_EQ(tray.publishedStates().size(), before);
  EXPECT_EQ(shell->_traySignature(), "false|rule|en|false|true");
}

}  // namespace
}  // namespace halvyn::test
