/*
 * Checks how a chosen path becomes an application entry, first through the path function alone and
 * then along the whole route from channel call to open-file dialog and back. Each fixture test
 * starts a pickExecutable call, acts on the dialog while the call is pending, and only then runs
 * the task for its answer. That order matters, because outcome() runs the task to its end.
 */
#include "executable_picker.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QWidget>

#include "application_discovery.h"
#include "applications_channel.h"
#include "host/host_fakes.h"

namespace halvyn::runner {
namespace {

using halvyn::test::spinUntil;
using test::ChannelHarness;
using test::outcome;

std::u16string u(const char* text) { return QString::fromUtf8(text).toStdU16String(); }

// An absent entry becomes "none", so one expected string per row covers both refusals and full
// entries.
std::string entryText(const std::optional<ApplicationEntry>& entry) {
  if (!entry) return "none";
  return ChannelValue(applicationEntryToValue(*entry)).debugText();
}

TEST(PickedExecutableEntry, FromTheChosenPath) {
  const PickerRules windows = windowsPickerRules();
  const PickerRules posix = posixPickerRules([](const std::u16string& path) {
    return !QString::fromStdU16String(path).endsWith(".md");  // as if everything else ran
  });
  // The Windows rows show that slashes and ".." are resolved before the entry is built:
  // "C:/Tools//old/../x.y.exe" becomes C:\Tools\x.y.exe, and only the last suffix is dropped,
  // giving "x.y". The program's own executables are refused whatever their letter case, and so is
  // a relative path such as "tool".
  const struct {
    const PickerRules* rules;
    const char* path;
    const char* entry;
  } cases[] = {
      {&windows, "C:\\Tools\\App.EXE",
       R"({"displayName": "App", "executablePath": "C:\\Tools\\App.EXE", )"
       R"("processName": "App.EXE", "running": false})"},
      {&windows, "C:/Tools//old/../x.y.exe",
       R"({"displayName": "x.y", "executablePath": "C:\\Tools\\x.y.exe", )"
       R"("processName": "x.y.exe", "running": false})"},
      {&windows, "C:\\Tools\\run.bat", "none"},
      {&windows, "C:\\Program Files\\HALVYN\\halvyn.exe", "none"},
      {&windows, "D:\\HALVYNSERVICE.EXE", "none"},
      {&posix, "/opt/tool/bin/tool",
       R"({"displayName": "tool", "executablePath": "/opt/tool/bin/tool", )"
       R"("processName": "tool", "running": false})"},
      {&posix, "/opt/HALVYN/halvyn", "none"},
      {&posix, "/opt/tool/README.md", "none"},
      {&posix, "tool", "none"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(entryText(pickedExecutableEntry(u(c.path), c.rules->paths)), c.entry) << c.path;
  }
}

// The picker as the app reaches it: the channel, its handler and the real open-file dialog
// (offscreen) over an owner window.
struct PickerFixture : ::testing::Test {
  halvyn::test::TempDir dir;
  // Held by pointer so that a test can destroy the owner while its dialog is open.
  std::unique_ptr<QWidget> owner = std::make_unique<QWidget>();
  // The handler refers to applications and the harness to the handler, so this order destroys each
  // user before what it uses.
  std::unique_ptr<SystemApplications> applications;
  std::unique_ptr<ApplicationsChannelHandler> handler;
  std::unique_ptr<ChannelHarness> channel;

  void serve(PickerRules rules) {
    applications = std::make_unique<SystemApplications>(
        std::make_shared<QtTimerService>(),  // the list is not asked for here
        [](const std::atomic<bool>&) { return std::vector<ApplicationEntry>{}; },
        [](const std::u16string&) { return std::vector<std::uint8_t>{}; }, std::move(rules));
    // The owner is passed as a function, so a pick started after a test replaces the widget gets
    // the new one.
    handler =
        std::make_unique<ApplicationsChannelHandler>(*applications, [this] { return owner.get(); });
    channel = std::make_unique<ChannelHarness>("halvyn/applications", *handler);
  }
  void SetUp() override { serve(posixPickerRules()); }

  QString makeFile(const QString& name, bool executable = true) {
    QFile file(dir.file(name));
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    if (executable) file.setPermissions(file.permissions() | QFileDevice::ExeOwner);
    return file.fileName();
  }
  // Opens the dialog through the channel and waits until it shows.
  QCoro::Task<ChannelValue> openDialog() {
    // The dialog may appear only once the event loop runs, hence the wait. The task is returned
    // still pending, for the caller to finish after acting on the dialog.
    auto call = channel->start("pickExecutable");
    EXPECT_TRUE(spinUntil([&] {
      QFileDialog* dialog = applications->picker().dialog();
      return dialog && dialog->isVisible();
    }));
    return call;
  }
  QFileDialog* dialog() { return applications->picker().dialog(); }
  // Types `file` into the file name box, as the user would, and presses Open.
  void choose(const QString& file) {
    // This is the object name inside Qt's own widget dialog; a native platform dialog would have
    // no such child.
    auto* name = dialog()->findChild<QLineEdit*>("fileNameEdit");
    ASSERT_TRUE(name);
    name->setText(file);
    // accept() is protected in QFileDialog but public in QDialog, and the virtual call still
    // reaches the override.
    static_cast<QDialog*>(dialog())->accept();  // the file dialog's own check of the choice runs
  }
};

TEST_F(PickerFixture, ChoosingAFileAnswersItsEntry) {
  const QString tool = makeFile("tool");
  auto call = openDialog();
  ASSERT_TRUE(dialog());
  EXPECT_EQ(dialog()->parentWidget(), owner.get());
  choose(tool);
  EXPECT_EQ(outcome(std::move(call)), "value {\"displayName\": \"tool\", \"executablePath\": \"" +
                                          tool.toStdString() +
                                          "\", \"processName\": \"tool\", \"running\": false}");
  // The picker has let go of its dialog by the time the answer arrives.
  EXPECT_FALSE(dialog());
}

TEST_F(PickerFixture, CancelledOrUnsuitableChoicesAnswerNull) {
  auto cancelled = openDialog();
  dialog()->reject();
  EXPECT_EQ(outcome(std::move(cancelled)), "value null");

  // The file has its execute bit set, so its name is what gets it refused.
  const QString own = makeFile("halvyn");
  auto runner = openDialog();
  choose(own);
  EXPECT_EQ(outcome(std::move(runner)), "value null");

  // A document is no application.
  const QString readme = makeFile("README.md", false);
  auto document = openDialog();
  choose(readme);
  EXPECT_EQ(outcome(std::move(document)), "value null");
}

TEST_F(PickerFixture, WindowsRulesOfferExecutablesAndRefuseOtherFiles) {
  // Replaces the posix rules from SetUp, and must come before a dialog opens.
  serve(windowsPickerRules());
  const QString script = makeFile("run.bat");
  const QString program = makeFile("App.EXE");
  auto refused = openDialog();
  EXPECT_EQ(dialog()->nameFilters(), (QStringList{"Applications (*.exe)", "All files (*.*)"}));
  EXPECT_EQ(dialog()->selectedNameFilter(), "Applications (*.exe)");
  // The name filter limits what the dialog lists, not what can be typed, so run.bat gets as far as
  // the rules, which refuse it.
  choose(script);
  EXPECT_EQ(outcome(std::move(refused)), "value null");

  auto chosen = openDialog();
  choose(program);
  const std::string answer = outcome(std::move(chosen));
  EXPECT_NE(answer.find("\"displayName\": \"App\""), std::string::npos) << answer;
  EXPECT_NE(answer.find("\"processName\": \"App.EXE\""), std::string::npos) << answer;
}

TEST_F(PickerFixture, AnOwnerThatGoesOrATeardownClosesTheDialogWithNull) {
  auto ownerGone = openDialog();
  // The dialog is a child of the owner and goes with it, yet the pending call must still be
  // answered.
  owner.reset();
  EXPECT_EQ(outcome(std::move(ownerGone)), "value null");

  owner = std::make_unique<QWidget>();
  auto first = openDialog();
  auto second = channel->start("pickExecutable");
  // Both calls must have reached the handler before cancel(), or the second would not be among
  // those it answers.
  ASSERT_TRUE(spinUntil([&] { return handler->pickingCount() == 2; }));
  handler->cancel();
  EXPECT_EQ(outcome(std::move(first)), "value null");
  EXPECT_EQ(outcome(std::move(second)), "value null");
  EXPECT_FALSE(dialog());
}

}  // namespace
}  // namespace halvyn::runner
