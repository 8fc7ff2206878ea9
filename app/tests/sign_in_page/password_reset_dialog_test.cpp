#include "pages/password_reset/password_reset_dialog.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>

#include "components/overlay_host.h"
#include "scripted_auth_api.h"
#include "services/api/api_error.h"
#include "support/keyed_widgets.h"
#include "support/layout_checks.h"
#include "support/scripted_call.h"
#include "support/test_support.h"
#include "support/virtual_clock.h"

namespace halvyn::test {
namespace {

constexpr const char* kGoodPassword = "Correct-Horse-42";

// The dialog opened on the overlay of a themed window, as the app frame opens it.
class PasswordResetDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const HalvynTheme theme = buildHalvynTheme(Brightness::light, kDefaultAccent);
    window = std::make_unique<QWidget>();
    applyHalvynTheme(window.get(), theme);
    new QVBoxLayout(window.get());
    new OverlayHost(window.get(), &clock, theme);
    window->resize(900, 760);
    window->show();
    QApplication::setActiveWindow(window.get());
    opening = std::make_unique<QCoro::Task<void>>(
        showPasswordResetDialog(QPointer<QWidget>(window.get()), language, api, &clock));
    drainEvents();
    dialog = window->findChild<PasswordResetDialog*>("password-reset-dialog");
    ASSERT_TRUE(dialog);
  }

  void TearDown() override {
    api->sendCode.abandon();
    api->reset.abandon();
    // The window takes the sheet with it, which ends the dialog's wait.
    window.reset();
    drainEvents();
    opening.reset();
  }

  template <typename W = QWidget>
  W* key(const char* name) {
    if (!dialog) ADD_FAILURE() << "no dialog";
    return dialog ? keyed<W>(dialog, name) : nullptr;
  }
  bool shown(const char* name) { return key(name)->isVisibleTo(dialog); }
  void type(const char* name, const QString& text) { typeInto(dialog, name, text); }
  void click(const char* name) { clickKey(dialog, name); }
  QString error() {
    return shown("password-reset-error") ? key<QLabel>("password-reset-error")->text() : QString();
  }
  bool open() const { return opening && !opening->isReady(); }

  std::string language = "en";
  VirtualClock clock;
  std::shared_ptr<ScriptedAuthApi> api = std::make_shared<ScriptedAuthApi>();
  std::unique_ptr<QWidget> window;
  std::unique_ptr<QCoro::Task<void>> opening;
  QPointer<PasswordResetDialog> dialog;
};

TEST_F(PasswordResetDialogTest, RefusesBadInputBeforeAnyRequestInItsOrder) {
  struct Case {
    const char* email;
    const char* code;
    const char* password;
    const char* button;
    const char* error;
  };
  const Case cases[] = {
      {"name@example", "", "", "password-reset-send-code", "Enter a valid email address"},
      {"na me@example.com", "", "", "password-reset-send-code", "Enter a valid email address"},
      {"a@b@example.com", "", "", "password-reset-send-code", "Enter a valid email address"},
      {"", "123456", kGoodPassword, "password-reset-submit", "Enter a valid email address"},
      {"a@example.com", "123456", "short", "password-reset-submit",
       "Password must be at least 10 characters"},
      {"a@example.com", "  ", kGoodPassword, "password-reset-submit", "Enter verification code"},
  };
  // The error line's room is kept: the buttons do not move as the line fills.
  const auto submitAt = [this] { return rectIn(key("password-reset-submit"), dialog); };
  const QRect submit = submitAt();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.email) + " / " + c.button);
    type("password-reset-email", c.email);
    type("password-reset-code", c.code);
    type("password-reset-password", c.password);
    click(c.button);
    EXPECT_EQ(error(), c.error);
    EXPECT_EQ(submitAt(), submit);
  }
  EXPECT_TRUE(api->sendCode.calls().empty());
  EXPECT_TRUE(api->reset.calls().empty());
  // The line is drawn in the theme's error colour (the light theme's differs from the state red).
  auto* line = key<QLabel>("password-reset-error");
  line->ensurePolished();
  EXPECT_EQ(line->palette().color(line->foregroundRole()),
            buildHalvynTheme(Brightness::light, kDefaultAccent).colors.error);
}

TEST_F(PasswordResetDialogTest, SendCodeNeedsOnlyTheAddressAndCountsDownSixtySeconds) {
  type("password-reset-email", "  someone@example.com ");
  click("password-reset-send-code");
  ASSERT_EQ(api->sendCode.calls().size(), 1u);
  EXPECT_EQ(api->sendCode.calls()[0],
            std::make_tuple(std::string("someone@example.com"), std::string("password_reset")));
  EXPECT_TRUE(shown("password-reset-progress"));
  EXPECT_FALSE(key<QLineEdit>("password-reset-email")->isEnabled());
  EXPECT_FALSE(key<QPushButton>("password-reset-close")->isEnabled());

  // A failed request keeps the fields, shows the short text as it came and starts no cooldown.
  api->sendCode.fail(std::make_exception_ptr(
      HALVYNApiError("AUTH_RATE_LIMITED", "Too many codes, try later", "", 429)));
  drainEvents();
  EXPECT_EQ(error(), "Too many codes, try later");
  EXPECT_FALSE(shown("password-reset-progress"));
  auto* sendCode = key<QPushButton>("password-reset-send-code");
  EXPECT_EQ(sendCode->text(), "Send code");
  EXPECT_TRUE(sendCode->isEnabled());
  EXPECT_EQ(key<QLineEdit>("password-reset-email")->text(), "  someone@example.com ");

  click("password-reset-send-code");
  api->sendCode.succeed();
  drainEvents();
  EXPECT_EQ(error(), "");
  EXPECT_EQ(sendCode->text(), "60s");
  EXPECT_FALSE(sendCode->isEnabled());
  click("password-reset-send-code");
  EXPECT_EQ(api->sendCode.calls().size(), 2u);
  // Editing goes on during the cooldown.
  EXPECT_TRUE(key<QLineEdit>("password-reset-code")->isEnabled());
  clock.advance(Millis(1000));
  EXPECT_EQ(sendCode->text(), "59s");
  clock.advance(Millis(59'000));
  EXPECT_EQ(sendCode->text(), "Send code");
  EXPECT_TRUE(sendCode->isEnabled());
  EXPECT_EQ(clock.activeTimers(), 0);
}

TEST_F(PasswordResetDialogTest, ResetSendsThePasswordAsTypedAndEndsWithTheSignInHint) {
  type("password-reset-email", "someone@example.com");
  type("password-reset-code", " 123456 ");
  type("password-reset-password", QString(" ") + kGoodPassword + " ");
  click("password-reset-submit");
  ASSERT_EQ(api->reset.calls().size(), 1u);
  EXPECT_EQ(api->reset.calls()[0],
            std::make_tuple(std::string(" 123456 "), std::string("someone@example.com"),
                            " " + std::string(kGoodPassword) + " "));
  EXPECT_FALSE(key<QPushButton>("password-reset-submit")->isEnabled());
  api->reset.succeed();
  drainEvents();

  EXPECT_TRUE(shown("password-reset-done"));
  EXPECT_EQ(key<QLabel>("password-reset-done")->text(),
            "Password reset. Sign in with your new password.");
  EXPECT_FALSE(shown("password-reset-password"));
  EXPECT_FALSE(shown("password-reset-submit"));
  EXPECT_TRUE(dialog->flow()->text(PasswordResetFlow::Field::password).empty());
  EXPECT_TRUE(dialog->flow()->text(PasswordResetFlow::Field::code).empty());
  click("password-reset-close");
  EXPECT_FALSE(open());
}

TEST_F(PasswordResetDialogTest, ClosingWhileARequestRunsStopsTheFormAndDropsTheLateAnswer) {
  type("password-reset-email", "someone@example.com");
  click("password-reset-send-code");
  ASSERT_EQ(api->sendCode.waiting(), 1);
  QPointer<PasswordResetFlow> flow = dialog->flow();
  // A click beside the dialog closes it, even while the request runs.
  auto* sheet = window->findChild<ModalSheet*>("modal-sheet");
  ASSERT_TRUE(sheet);
  QTest::mouseClick(sheet, Qt::LeftButton, {}, QPoint(5, 5));
  drainEvents();
  EXPECT_FALSE(open());
  if (flow) {
    EXPECT_TRUE(flow->closed());
    api->sendCode.succeed();
    drainEvents();
    EXPECT_EQ(flow->cooldownSeconds(), 0);
  }
  EXPECT_EQ(clock.activeTimers(), 0);
}

// The dialog opens on the e-mail field. Enter in a field goes on to the next one still empty, and
// sends the form (as Enter in the password field does) once none after it is empty.
TEST_F(PasswordResetDialogTest, EnterGoesOnToTheNextEmptyFieldThenSends) {
  auto* email = key<QLineEdit>("password-reset-email");
  auto* code = key<QLineEdit>("password-reset-code");
  auto* password = key<QLineEdit>("password-reset-password");
  EXPECT_EQ(window->focusWidget(), email);
  QTest::keyClicks(email, QStringLiteral("someone@example.com"));
  QTest::keyClick(email, Qt::Key_Return);
  EXPECT_EQ(window->focusWidget(), code);
  QTest::keyClicks(code, QStringLiteral("123456"));
  QTest::keyClick(code, Qt::Key_Enter, Qt::KeypadModifier);
  EXPECT_EQ(window->focusWidget(), password);
  EXPECT_TRUE(api->reset.calls().empty());
  EXPECT_EQ(error(), "");

  // Every field filled: Enter in the code field sends, as in the password field.
  QTest::keyClicks(password, QString::fromUtf8(kGoodPassword));
  code->setFocus();
  QTest::keyClick(code, Qt::Key_Return);
  ASSERT_EQ(api->reset.calls().size(), 1u);
  EXPECT_EQ(api->reset.calls()[0],
            std::make_tuple(std::string("123456"), std::string("someone@example.com"),
                            std::string(kGoodPassword)));
  api->reset.fail(
      std::make_exception_ptr(HALVYNApiError("AUTH_CODE_INVALID", "Code expired", "", 400)));
  drainEvents();
  // Enter in the e-mail field with the rest filled sends too; a form that cannot go names why.
  type("password-reset-password", "short");
  email->setFocus();
  QTest::keyClick(email, Qt::Key_Return);
  EXPECT_EQ(api->reset.calls().size(), 1u);
  EXPECT_EQ(error(), "Password must be at least 10 characters");
}

// The cooldown's count on the disabled "Send code" link is drawn in the disabled ink, not in the
// link's accent.
TEST_F(PasswordResetDialogTest, TheCountdownIsDrawnAsDisabled) {
  auto* sendCode = key<QPushButton>("password-reset-send-code");
  const auto accentPixels = [&] {
    const QImage image = sendCode->grab().toImage();
    int count = 0;
    for (int y = 0; y < image.height(); ++y) {
      for (int x = 0; x < image.width(); ++x) {
        const QColor c = image.pixelColor(x, y);
        if (c.blue() - std::max(c.red(), c.green()) > 40) ++count;
      }
    }
    return count;
  };
  ASSERT_GT(accentPixels(), 0) << "the enabled link is drawn in the accent";
  type("password-reset-email", "someone@example.com");
  click("password-reset-send-code");
  api->sendCode.succeed();
  drainEvents();
  ASSERT_FALSE(sendCode->isEnabled());
  ASSERT_EQ(sendCode->text(), "60s");
  EXPECT_EQ(accentPixels(), 0);
}

// The window going away with the dialog open ends the wait too.
TEST_F(PasswordResetDialogTest, AWindowClosedUnderTheDialogEndsItsWait) {
  window.reset();
  drainEvents();
  EXPECT_FALSE(open());
}

TEST_F(PasswordResetDialogTest, EscapeClosesAndReopeningStartsEmpty) {
  type("password-reset-email", "someone@example.com");
  click("password-reset-send-code");
  api->sendCode.succeed();
  drainEvents();
  QTest::keyClick(dialog, Qt::Key_Escape);
  drainEvents();
  EXPECT_FALSE(open());
  EXPECT_EQ(clock.activeTimers(), 0);

  opening = std::make_unique<QCoro::Task<void>>(
      showPasswordResetDialog(QPointer<QWidget>(window.get()), language, api, &clock));
  drainEvents();
  PasswordResetDialog* again = nullptr;
  for (auto* candidate : window->findChildren<PasswordResetDialog*>()) {
    if (candidate->isVisible()) again = candidate;
  }
  ASSERT_TRUE(again);
  dialog = again;
  EXPECT_TRUE(key<QLineEdit>("password-reset-email")->text().isEmpty());
  EXPECT_EQ(key<QPushButton>("password-reset-send-code")->text(), "Send code");
}

// In a window 660 wide and too short for the whole form, in English and Chinese: the form
// scrolls up and down only, so no field focus moves it sideways, and every label and the
// "Send code" button stand whole inside the dialog's view.
TEST_F(PasswordResetDialogTest, ShortNarrowWindowScrollsTheFormUpAndDownOnly) {
  for (const char* code : {"en", "zh"}) {
    SCOPED_TRACE(code);
    window->resize(660, 420);
    if (std::string(code) != language) {
      QTest::keyClick(dialog, Qt::Key_Escape);
      drainEvents();
      language = code;
      opening = std::make_unique<QCoro::Task<void>>(
          showPasswordResetDialog(QPointer<QWidget>(window.get()), language, api, &clock));
      drainEvents();
      for (auto* candidate : window->findChildren<PasswordResetDialog*>()) {
        if (candidate->isVisible()) dialog = candidate;
      }
    }
    drainEvents();
    auto* scroll = key<QScrollArea>("password-reset-scroll");
    ASSERT_TRUE(scroll);
    ASSERT_TRUE(scroll->verticalScrollBar()->isVisible());  // the window is short
    for (const char* field :
         {"password-reset-email", "password-reset-code", "password-reset-password"}) {
      key<QLineEdit>(field)->setFocus();
      drainEvents();
      EXPECT_EQ(scroll->horizontalScrollBar()->value(), 0) << field;
    }
    test::expectNoSidewaysScroll(dialog);
    QWidget* view = scroll->viewport();
    const QRect inView(QPoint(0, 0), view->size());
    for (QWidget* part : scroll->widget()->findChildren<QWidget*>()) {
      if (!part->isVisibleTo(dialog) ||
          !(qobject_cast<QLabel*>(part) || qobject_cast<QAbstractButton*>(part))) {
        continue;
      }
      const QRect at = test::rectIn(part, view);
      EXPECT_GE(at.left(), 0) << part->objectName().toStdString();
      EXPECT_LE(at.right(), inView.right()) << part->objectName().toStdString();
    }
    test::expectTextsFit(dialog);
  }
}

}  // namespace
}  // namespace halvyn::test
