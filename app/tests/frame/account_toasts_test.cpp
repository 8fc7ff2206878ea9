// The account dialogs in the running window (offscreen) against the demo backend: the
// change-password dialog's refusals and failure as toasts, then its success toast, and the
// deletion's success toast, which shows although the sign-out that follows a deletion builds the
// account page anew.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include "app/running_app.h"
#include "fake_host.h"
#include "fixtures/demo_backend/demo_backend.h"
#include "support/fake_runner.h"
#include "support/test_support.h"
#include "window/app_frame.h"

namespace halvyn::test {
namespace {

class AccountToastsTest : public ::testing::Test {
 protected:
  AccountToastsTest()
      : state(demo::DemoState::open(dir.file("state").toStdString())),
        backend(state.ca()),
        demo(state, backend, demoOptions()) {}

  static demo::DemoOptions demoOptions() {
    demo::DemoOptions options;
    options.nodeCount = 8;
    options.regionCount = 2;
    return options;
  }

  std::unique_ptr<RunningApp> start() {
    const DevSwitchParse parsed = parseDevBackendSwitches(demo.clientArguments());
    EXPECT_TRUE(parsed.errors.empty());
    RunningAppEnvironment environment;
    environment.supportDirectory = dir.file("client").toStdString();
    environment.executableDirectory = dir.path().toStdString();
    EXPECT_TRUE(applyDevBackendSwitches(parsed.switches, environment).empty());
    host.runner.answer(FakeRunner::kTray, "setTrayState");
    auto app = std::make_unique<RunningApp>(parsed.remaining, &host, environment);
    host.parent.resize(1100, 760);
    host.parent.show();
    return app;
  }

  QWidget* shown(const char* key) {
    for (auto* widget : host.parent.findChildren<QWidget*>(key)) {
      if (widget->isVisible()) return widget;
    }
    return nullptr;
  }
  // A click on a control as drawn, once it has its place.
  void click(const char* key) {
    QPointer<QWidget> widget;
    ASSERT_TRUE(spinUntil([&] {
      widget = shown(key);
      return widget && !widget->rect().isEmpty();
    })) << key;
    QTest::mouseClick(widget, Qt::LeftButton, {}, widget->rect().center());
  }
  void type(const char* key, const QString& text) {
    auto* field = qobject_cast<QLineEdit*>(shown(key));
    ASSERT_TRUE(field) << key;
    field->selectAll();
    QTest::keyClicks(field, text);
  }
  // Waits for the window's toast to read `text`.
  bool toastReads(RunningApp& app, const QString& text) {
    return spinUntil([&] { return app.frame()->toastText() == text; });
  }

  TempDir dir;
  demo::DemoState state;
  FakeBackend backend;
  demo::DemoBackend demo;
  FakeHost host;
};

TEST_F(AccountToastsTest, ThePasswordChangeAndTheDeletionEndWithTheirToasts) {
  std::unique_ptr<RunningApp> app = start();
  DesktopShell* shell = app->root()->shell();
  const std::string password = state.accountPassword();
  runTask(shell->_login(demo::DemoOptions::kAccountEmail, password));
  click("mono-nav-Account");

  // Refused before anything is sent, then refused by the backend, then changed.
  click("account-change-password-action");
  ASSERT_TRUE(spinUntil([&] { return shown("change-password-dialog") != nullptr; }));
  click("change-password-submit");
  EXPECT_TRUE(toastReads(*app, "Please enter current password"));
  type("change-password-current", "wrong-password");
  type("change-password-new", "short");
  click("change-password-submit");
  EXPECT_TRUE(toastReads(*app, "Password must be at least 10 characters"))
      << app->frame()->toastText().toStdString();
  type("change-password-new", "Another-pass-11");
  type("change-password-confirm", "Another-pass-22");
  click("change-password-submit");
  EXPECT_TRUE(toastReads(*app, "Passwords do not match"));
  type("change-password-confirm", "Another-pass-11");
  click("change-password-submit");
  EXPECT_TRUE(spinUntil([&] {
    return app->frame()->toastText().startsWith("Change password failed: ");
  })) << app->frame()->toastText().toStdString();
  ASSERT_TRUE(shown("change-password-dialog"));
  type("change-password-current", QString::fromStdString(password));
  click("change-password-submit");
  EXPECT_TRUE(toastReads(*app, "Password changed"));
  EXPECT_TRUE(spinUntil([&] { return shown("change-password-dialog") == nullptr; }));

  // The deletion signs out and the page is built anew; the toast still shows.
  click("account-delete-account-action");
  ASSERT_TRUE(spinUntil([&] { return shown("delete-account-dialog") != nullptr; }));
  type("delete-account-password", "Another-pass-11");
  type("delete-account-confirmation", "DELETE");
  click("delete-account-submit");
  EXPECT_TRUE(toastReads(*app, "Your account has been deleted."))
      << app->frame()->toastText().toStdString();
  EXPECT_FALSE(shell->state()._authState.signedIn);
  EXPECT_EQ(shown("delete-account-dialog"), nullptr);
}

}  // namespace
}  // namespace halvyn::test
