#include "widgets/frame_pages.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QFile>
#include <QLineEdit>
#include <QVBoxLayout>
#include <memory>
#include <stdexcept>

#include "support/fake_runner.h"
#include "support/test_support.h"
#include "widgets/running_app.h"

namespace halvyn::test {
namespace {

class PagesHost final : public AppHost {
 public:
  PagesHost() { new QVBoxLayout(&parent); }
  Messenger& messenger() override { return runner.appMessenger(); }
  QWidget* viewParent() override { return &parent; }
  void firstFrameReady() override {}

  FakeRunner runner;
  QWidget parent;
};

// The app run in a folder of its own with a backend nobody answers at, shown at 1280 × 860.
class FramePagesTest : public ::testing::Test {
 protected:
  AppFrame* start() {
    RunningAppEnvironment environment;
    environment.supportDirectory = dir.path().toStdString();
    environment.executableDirectory = dir.path().toStdString();
    environment.apiBaseUrl = "https://127.0.0.1:9/api/v1";
    app =
        std::make_unique<RunningApp>(std::vector<std::string>{"--smoke-test"}, &host, environment);
    host.parent.resize(1280, 860);
    host.parent.show();
    return app->frame();
  }

  TempDir dir;
  PagesHost host;
  std::unique_ptr<RunningApp> app;
};

// The frame builds the nodes page and the sign-in card when they become the current page, and
// drops them when the user moves on, so their view state starts afresh each time.
TEST_F(FramePagesTest, NavigationShowsTheBuiltPagesAndDropsThemOnLeaving) {
  AppFrame* frame = start();
  ASSERT_TRUE(frame);
  const auto page = [&](const char* key) { return frame->findChild<QWidget*>(key); };
  const auto nav = [&](const char* label) {
    auto* button = frame->findChild<QAbstractButton*>(QStringLiteral("mono-nav-%1").arg(label));
    if (!button) throw std::runtime_error(std::string("no navigation button ") + label);
    return button;
  };

  nav("Nodes")->click();
  drainEvents();
  ASSERT_TRUE(page("nodes-page"));
  EXPECT_TRUE(page("nodes-page")->isVisible());
  EXPECT_FALSE(page("pagePlaceholder")->isVisible());
  auto* search = frame->findChild<QLineEdit*>("nodes-search");
  search->setText("tokyo");
  drainEvents();

  nav("Account")->click();
  drainEvents();
  // The navigation bar rebuilt for the new page still shows every page's button.
  for (const char* label : {"Overview", "Nodes", "Account", "Settings"}) {
    EXPECT_TRUE(nav(label)->isVisible()) << label;
    EXPECT_FALSE(nav(label)->visibleRegion().isEmpty()) << label;
  }
  EXPECT_FALSE(page("nodes-page"));
  ASSERT_TRUE(page("sign-in-page"));
  EXPECT_TRUE(page("login-account")->isVisible());

  nav("Nodes")->click();
  drainEvents();
  EXPECT_FALSE(page("sign-in-page"));
  EXPECT_TRUE(frame->findChild<QLineEdit*>("nodes-search")->text().isEmpty());

  // The routing rules view is made with the settings page it opens on, not before.
  EXPECT_FALSE(page("routing-rules-page"));
  nav("Settings")->click();
  drainEvents();
  EXPECT_FALSE(page("nodes-page"));
  ASSERT_TRUE(page("settings-page"));
  EXPECT_TRUE(page("settings-page")->isVisible());
  EXPECT_FALSE(page("pagePlaceholder")->isVisible());
  ASSERT_TRUE(page("routing-rules-page"));
  EXPECT_TRUE(page("routing-rules-page")->isVisible());

  nav("Overview")->click();
  drainEvents();
  EXPECT_FALSE(page("settings-page"));
}

// The card starts with the account of the last sign-in on this computer, keeps it when the user
// looks at registration and back, and leaves a field the user already typed in alone.
TEST_F(FramePagesTest, SignInCardOffersTheLastSignedInAccount) {
  {
    QFile preferences(dir.file("preferences.json"));
    ASSERT_TRUE(preferences.open(QIODevice::WriteOnly));
    preferences.write(R"({"halvyn.auth.last_login_account":"  Demo@Halvyn.test "})");
  }
  AppFrame* frame = start();
  ASSERT_TRUE(frame);
  const auto field = [&](const char* key) { return frame->findChild<QLineEdit*>(key); };

  frame->findChild<QAbstractButton*>("mono-nav-Account")->click();
  ASSERT_TRUE(spinUntil(
      [&] { return field("login-account") && !field("login-account")->text().isEmpty(); }));
  EXPECT_EQ(field("login-account")->text(), "Demo@Halvyn.test");

  frame->findChild<QAbstractButton*>("account-auth-mode-Register")->click();
  drainEvents();
  ASSERT_TRUE(field("register-email"));
  EXPECT_EQ(field("register-email")->text(), "");
  frame->findChild<QAbstractButton*>("account-auth-mode-Sign in")->click();
  drainEvents();
  EXPECT_EQ(field("login-account")->text(), "Demo@Halvyn.test");
}

// "Forgot password? Reset now" on the sign-in card goes through the shell to the reset dialog
// over the window; closing it leaves the card as it was.
TEST_F(FramePagesTest, ForgotPasswordOpensTheResetDialogOverTheWindow) {
  AppFrame* frame = start();
  ASSERT_TRUE(frame);
  auto* account = frame->findChild<QAbstractButton*>("mono-nav-Account");
  ASSERT_TRUE(account);
  account->click();
  drainEvents();
  auto* forgot = frame->findChild<QAbstractButton*>("login-forgot-password");
  ASSERT_TRUE(forgot);
  forgot->click();
  drainEvents();
  auto* dialog = frame->findChild<QWidget*>("password-reset-dialog");
  ASSERT_TRUE(dialog);
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_TRUE(frame->findChild<QWidget*>("password-reset-email")->isVisible());

  frame->findChild<QAbstractButton*>("password-reset-close")->click();
  drainEvents();
  for (auto* left : frame->findChildren<QWidget*>("password-reset-dialog")) {
    EXPECT_FALSE(left->isVisible());
  }
  EXPECT_TRUE(frame->findChild<QWidget*>("login-account")->isVisible());
}

}  // namespace
}  // namespace halvyn::test
