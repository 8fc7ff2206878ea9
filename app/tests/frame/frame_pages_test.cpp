#include "window/frame_pages.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QFile>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QTest>
#include <QTextEdit>
#include <QVBoxLayout>
#include <algorithm>
#include <memory>
#include <stdexcept>

#include "app/running_app.h"
#include "fake_host.h"
#include "support/fake_runner.h"
#include "support/test_support.h"

namespace halvyn::test {
namespace {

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
  FakeHost host;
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

// Enter on a focused button of a page presses it, as Space does (a push button takes only Space
// itself outside a dialog).
TEST_F(FramePagesTest, EnterPressesTheFocusedButtonOfAPage) {
  AppFrame* frame = start();
  ASSERT_TRUE(frame);
  frame->findChild<QAbstractButton*>("mono-nav-Account")->click();
  drainEvents();
  auto* forgot = frame->findChild<QAbstractButton*>("login-forgot-password");
  ASSERT_TRUE(forgot);
  forgot->setFocus(Qt::TabFocusReason);
  drainEvents();
  ASSERT_TRUE(forgot->hasFocus());
  QTest::keyClick(forgot, Qt::Key_Return);
  drainEvents();
  auto* dialog = frame->findChild<QWidget*>("password-reset-dialog");
  ASSERT_TRUE(dialog);
  EXPECT_TRUE(dialog->isVisible());
  frame->findChild<QAbstractButton*>("password-reset-close")->click();
  drainEvents();
  // A held key's repeats press nothing.
  int presses = 0;
  QObject::connect(forgot, &QAbstractButton::clicked, [&presses] { ++presses; });
  forgot->setFocus(Qt::TabFocusReason);
  drainEvents();
  ASSERT_TRUE(forgot->hasFocus());
  for (int i = 0; i < 3; ++i) {
    QKeyEvent repeat(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, QString("\r"), true);
    QApplication::sendEvent(forgot, &repeat);
  }
  drainEvents();
  EXPECT_EQ(presses, 0);
  // Nor repeats the toolkit failed to mark (a busy X connection): a release and a press at one
  // time. A press after the key was let go is a press again.
  const auto send = [forgot](QEvent::Type type, quint64 time) {
    QKeyEvent key(type, Qt::Key_Return, Qt::NoModifier, QString("\r"), false);
    key.setTimestamp(time);
    QApplication::sendEvent(forgot, &key);
  };
  for (quint64 time : {9000, 9040}) {
    send(QEvent::KeyRelease, time);
    send(QEvent::KeyPress, time);
  }
  drainEvents();
  EXPECT_EQ(presses, 0);
  send(QEvent::KeyRelease, 9060);
  send(QEvent::KeyPress, 9300);
  drainEvents();
  EXPECT_EQ(presses, 1);
  for (auto* close : frame->findChildren<QAbstractButton*>("password-reset-close")) {
    if (close->isVisible()) close->click();
  }
  drainEvents();
  // A page button of the navigation too.
  auto* nodes = frame->findChild<QAbstractButton*>("mono-nav-Nodes");
  nodes->setFocus(Qt::TabFocusReason);
  drainEvents();
  QTest::keyClick(nodes, Qt::Key_Enter, Qt::KeypadModifier);
  drainEvents();
  EXPECT_TRUE(frame->findChild<QWidget*>("nodes-page"));
}

// What takes a Tab stop without being a control that shows the focus: a box of other widgets or
// a scroll area round them (a scrolling list or text is a control of its own).
bool containerOnly(const QWidget* widget) {
  if (qobject_cast<const QAbstractItemView*>(widget) ||
      qobject_cast<const QPlainTextEdit*>(widget) || qobject_cast<const QTextEdit*>(widget)) {
    return false;
  }
  const QString kind = QString::fromLatin1(widget->metaObject()->className());
  return qobject_cast<const QAbstractScrollArea*>(widget) || kind == QLatin1String("QWidget") ||
         kind == QLatin1String("QFrame");
}

// On every page of the window, Tab goes through the parts in the order they show, each a
// block: from the navigation bar's last control (the profile button) through the title bar's
// controls, and from the last of them straight to the page's first control, along the page's
// controls only (the page and the boxes and scroll areas that hold its controls are no stops of
// their own), and then round to the navigation bar's page buttons.
TEST_F(FramePagesTest, TabGoesThroughTheBarsAndThePageAsTheyShowWithoutHiddenStops) {
  AppFrame* frame = start();
  ASSERT_TRUE(frame);
  QApplication::setActiveWindow(&host.parent);
  const struct {
    const char* nav;
    const char* page;
    const char* first;  // the page's first control, where it is known here
  } pages[] = {{"Overview", "overview-page", "mono-power-toggle"},
               {"Nodes", "nodes-page", nullptr},
               {"Package", "package-page", nullptr},
               {"Account", "sign-in-page", "account-auth-mode-Sign in"},
               {"Test", "network-test-page", nullptr},
               {"Settings", "settings-page", nullptr},
               {"Overview", "overview-page", "mono-power-toggle"}};
  QWidget* nav = frame->findChild<QWidget*>("mono-top-nav");
  QWidget* bar = frame->findChild<QWidget*>("mono-top-bar");
  ASSERT_TRUE(nav && bar);
  for (const auto& entry : pages) {
    SCOPED_TRACE(entry.nav);
    auto* button = frame->findChild<QAbstractButton*>(QStringLiteral("mono-nav-%1").arg(entry.nav));
    ASSERT_TRUE(button);
    button->click();
    drainEvents();
    QWidget* page = frame->findChild<QWidget*>(entry.page);
    ASSERT_TRUE(page);
    QWidget* profile = frame->findChild<QWidget*>("mono-profile-button");
    ASSERT_TRUE(profile);
    profile->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(profile->hasFocus());

    // Round the whole window, back to the profile button, noting in which part each stop lies.
    std::string parts;
    std::vector<QWidget*> stops;
    for (int i = 0; i < 400; ++i) {
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
      QWidget* focused = QApplication::focusWidget();
      ASSERT_TRUE(focused);
      if (focused == profile) break;
      stops.push_back(focused);
      const char part = bar->isAncestorOf(focused)    ? 'b'
                        : page->isAncestorOf(focused) ? 'p'
                        : nav->isAncestorOf(focused)  ? 'n'
                                                      : '?';
      if (parts.empty() || parts.back() != part) parts.push_back(part);
    }
    ASSERT_TRUE(profile->hasFocus()) << "Tab does not come round";
    EXPECT_EQ(parts, "bpn");
    const auto firstOnPage = std::find_if(stops.begin(), stops.end(),
                                          [&](QWidget* stop) { return page->isAncestorOf(stop); });
    ASSERT_NE(firstOnPage, stops.end());
    if (entry.first) EXPECT_EQ((*firstOnPage)->objectName().toStdString(), entry.first);
    for (QWidget* stop : stops) {
      EXPECT_TRUE(stop->isVisible()) << stop->objectName().toStdString();
      EXPECT_FALSE(containerOnly(stop))
          << stop->metaObject()->className() << " " << stop->objectName().toStdString();
    }
  }
}

}  // namespace
}  // namespace halvyn::test
