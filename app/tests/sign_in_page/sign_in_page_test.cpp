#include "pages/sign_in/sign_in_page.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>
#include <QVBoxLayout>

#include "components/busy_spinner.h"
#include "components/overlay_host.h"
#include "services/api/api_error.h"
#include "support/frame_window.h"
#include "support/keyed_widgets.h"
#include "support/scripted_call.h"
#include "support/test_support.h"
#include "support/virtual_clock.h"

namespace halvyn::test {
namespace {

std::exception_ptr apiError(const std::string& code, const std::string& message,
                            const std::string& detail = "") {
  return std::make_exception_ptr(HALVYNApiError(code, message, detail, 403));
}

// The sign-in card inside a themed frame, wired to scripted shell operations and the virtual
// clock.
class SignInPageTest : public ::testing::Test {
 protected:
  SignInPageTest() {
    props.onLogin = login.callback();
    props.onLoginRevokingDevice = loginRevoking.callback();
    props.onCheckRegistrationEmail = checkEmail.callback();
    props.onSendLoginCode = sendLoginCode.callback();
    props.onSendRegistrationCode = sendRegistrationCode.callback();
    props.onRegister = registerAccount.callback();
    props.onRegistrationStarted = [this] { ++registrationsStarted; };
    props.onOpenPasswordReset = [this] { ++passwordResets; };
    saveLast.alwaysSucceed();
  }

  void TearDown() override {
    frame.reset();
    login.abandon();
    loginRevoking.abandon();
    checkEmail.abandon();
    sendLoginCode.abandon();
    sendRegistrationCode.abandon();
    registerAccount.abandon();
    drainEvents();
  }

  void open(std::string lastAccount = "", Brightness brightness = Brightness::light) {
    loadLast.willSucceed(lastAccount);
    const HalvynTheme theme = buildHalvynTheme(brightness, kDefaultAccent);
    frame = std::make_unique<QWidget>();
    styleAsAppFrame(*frame, theme);
    auto* layout = new QVBoxLayout(frame.get());
    layout->setContentsMargins(0, 0, 0, 0);
    SignInFlowServices services;
    services.timers = &clock;
    services.loadLastLoginAccount = loadLast.callback();
    services.saveLastLoginAccount = saveLast.callback();
    new OverlayHost(frame.get(), &clock, theme);
    page = new SignInPage(std::move(services), theme, frame.get());
    layout->addWidget(page);
    page->setProps(props);
    frame->resize(900, 860);
    frame->show();
    // Focus moves only within the active window.
    QApplication::setActiveWindow(frame.get());
    drainEvents();
  }

  template <typename W = QWidget>
  W* key(const char* name) {
    return keyed<W>(frame.get(), name);
  }
  bool shown(const char* name) { return keyShown(frame.get(), name); }
  void type(const char* name, const QString& text) { typeInto(frame.get(), name, text); }
  void click(const char* name) { clickKey(frame.get(), name); }
  QString formError() {
    return shown("sign-in-form-error") ? key<QLabel>("sign-in-form-error")->text() : QString();
  }
  QString emailError() {
    return shown("register-email-error") ? key<QLabel>("register-email-error")->text() : QString();
  }

  VirtualClock clock;
  AccountPageProps props;
  ScriptedCall<void, std::string, std::string, std::string> login;
  ScriptedCall<void, std::string, std::string, std::string, DeviceSessionInfo> loginRevoking;
  ScriptedCall<RegistrationEmailStatus, std::string> checkEmail;
  ScriptedCall<void, std::string> sendLoginCode;
  ScriptedCall<void, std::string> sendRegistrationCode;
  ScriptedCall<void, std::string, std::string, std::string, std::string> registerAccount;
  ScriptedCall<std::string> loadLast;
  ScriptedCall<void, std::string> saveLast;
  int registrationsStarted = 0;
  int passwordResets = 0;
  std::unique_ptr<QWidget> frame;
  SignInPage* page = nullptr;
};

TEST_F(SignInPageTest, SignsInWithTheTrimmedAccountAndRemembersIt) {
  open("last@example.com");
  EXPECT_EQ(key<QLineEdit>("login-account")->text(), "last@example.com");

  type("login-account", "   ");
  click("login-submit");
  EXPECT_EQ(formError(), "Please enter account");
  type("login-account", "  Alice@Example.com ");
  click("login-submit");
  EXPECT_EQ(formError(), "Please enter password");
  EXPECT_TRUE(login.calls().empty());

  type("login-password", " secret ");
  QTest::keyClick(key<QLineEdit>("login-password"), Qt::Key_Return);
  drainEvents();
  ASSERT_EQ(login.calls().size(), 1u);
  EXPECT_EQ(login.calls()[0], std::make_tuple(std::string("Alice@Example.com"),
                                              std::string(" secret "), std::string()));
  EXPECT_EQ(key<QPushButton>("login-submit")->text(), "Signing in...");
  EXPECT_FALSE(key<QPushButton>("login-submit")->isEnabled());
  EXPECT_FALSE(key<QPushButton>("login-forgot-password")->isEnabled());
  EXPECT_FALSE(key<QPushButton>("account-auth-mode-Register")->isEnabled());

  login.succeed();
  drainEvents();
  EXPECT_EQ(key<QPushButton>("login-submit")->text(), "Sign in");
  EXPECT_TRUE(key<QLineEdit>("login-password")->text().isEmpty());
  ASSERT_EQ(saveLast.calls().size(), 1u);
  EXPECT_EQ(std::get<0>(saveLast.calls()[0]), "Alice@Example.com");

  // Register mode starts empty; back in sign-in mode the last good account returns.
  click("account-auth-mode-Register");
  EXPECT_TRUE(key<QLineEdit>("register-email")->text().isEmpty());
  EXPECT_EQ(registrationsStarted, 1);
  click("account-auth-mode-Sign in");
  EXPECT_EQ(key<QLineEdit>("login-account")->text(), "Alice@Example.com");
}

// The shell leaves the account page as soon as the new session is in place, so the card is gone
// when the sign-in completes: the account is remembered all the same.
TEST_F(SignInPageTest, AccountIsRememberedAfterTheCardWentAwayWithTheSuccess) {
  open();
  type("login-account", " bob@example.com");
  type("login-password", "secret");
  click("login-submit");
  ASSERT_EQ(login.calls().size(), 1u);
  delete page;
  page = nullptr;
  login.succeed();
  drainEvents();
  ASSERT_EQ(saveLast.calls().size(), 1u);
  EXPECT_EQ(std::get<0>(saveLast.calls()[0]), "bob@example.com");
}

TEST_F(SignInPageTest, LockedAccountAsksForAnEmailCodeWithASixtySecondCooldown) {
  open();
  type("login-account", "Bob@Example.com");
  type("login-password", "pw");
  click("login-submit");
  login.fail(apiError("AUTH_LOGIN_LOCKED", "Too many attempts. Verify by e-mail."));
  drainEvents();
  EXPECT_EQ(formError(), "Too many attempts. Verify by e-mail.");
  ASSERT_TRUE(shown("login-code"));

  // Digits only, at most six.
  type("login-code", "12a345678");
  EXPECT_EQ(key<QLineEdit>("login-code")->text(), "123456");
  type("login-code", "12345");
  click("login-submit");
  EXPECT_EQ(formError(), "Please enter verification code");
  EXPECT_EQ(login.calls().size(), 1u);

  click("login-send-code");
  ASSERT_EQ(sendLoginCode.calls().size(), 1u);
  EXPECT_EQ(std::get<0>(sendLoginCode.calls()[0]), "bob@example.com");
  sendLoginCode.succeed();
  drainEvents();
  auto* sendCode = key<QPushButton>("login-send-code");
  EXPECT_EQ(sendCode->text(), "60s");
  EXPECT_FALSE(sendCode->isEnabled());
  clock.advance(Millis(1000));
  EXPECT_EQ(sendCode->text(), "59s");
  clock.advance(Millis(58'000));
  EXPECT_EQ(sendCode->text(), "1s");
  clock.advance(Millis(1000));
  EXPECT_EQ(sendCode->text(), "Send code");
  EXPECT_TRUE(sendCode->isEnabled());
  EXPECT_EQ(clock.activeTimers(), 0);

  // A second code, then an edit of the account: the row goes and the countdown stops.
  click("login-send-code");
  sendLoginCode.succeed();
  drainEvents();
  EXPECT_EQ(sendCode->text(), "60s");
  type("login-account", "Bob@Example.org");
  EXPECT_FALSE(shown("login-code"));
  EXPECT_EQ(formError(), "");
  EXPECT_EQ(clock.activeTimers(), 0);
}

TEST_F(SignInPageTest, CodeRequestsNeedAnEmailAndStaleAnswersAreDropped) {
  open();
  type("login-account", "bob");
  type("login-password", "pw");
  click("login-submit");
  login.fail(apiError("AUTH_LOGIN_CAPTCHA_REQUIRED", "Verification needed"));
  drainEvents();
  click("login-send-code");
  EXPECT_EQ(formError(), "Please enter a valid email");
  EXPECT_TRUE(sendLoginCode.calls().empty());

  // An answer that comes after the account changed counts for nothing.
  type("login-account", "bob@example.com");
  click("login-submit");
  login.fail(apiError("AUTH_LOGIN_RETRY_WARNING", "One more try"));
  drainEvents();
  click("login-send-code");
  type("login-account", "bob@example.net");
  sendLoginCode.fail(apiError("AUTH_RATE", "slow down"));
  drainEvents();
  EXPECT_EQ(formError(), "");
  EXPECT_TRUE(key<QPushButton>("login-send-code")->text() == "Send code");
}

TEST_F(SignInPageTest, DeviceLimitOffersTheDevicesAndSignsOneOut) {
  const std::string detail =
      R"({"device_limit": 2, "active_devices": [)"
      R"({"device_id": "dev-a", "device_name": "Laptop", "platform": "windows", "os_version": "10.0.22631", "last_seen_at": "2026-01-01 10:00"},)"
      R"({"device_id": " ", "device_name": "Phone", "platform": "android"}]})";
  open();
  type("login-account", "carol@example.com");
  type("login-password", "pw");
  click("login-submit");
  login.fail(apiError("AUTH_DEVICE_LIMIT", "Too many devices", detail));
  drainEvents();

  ASSERT_TRUE(shown("device-limit-dialog"));
  EXPECT_EQ(key<QLabel>("device-limit-message")->text(), "Too many devices");
  EXPECT_EQ(key<QLabel>("device-limit-count")->text(), "Device limit: 2");
  EXPECT_TRUE(key<QPushButton>("device-limit-device-dev-a")->isEnabled());
  // A device without an id cannot be chosen.
  EXPECT_FALSE(key<QPushButton>("device-limit-device-0")->isEnabled());
  EXPECT_EQ(key<QPushButton>("login-submit")->text(), "Signing in...");

  click("device-limit-device-dev-a");
  ASSERT_EQ(loginRevoking.calls().size(), 1u);
  EXPECT_EQ(std::get<3>(loginRevoking.calls()[0]).deviceId, "dev-a");
  EXPECT_EQ(std::get<0>(loginRevoking.calls()[0]), "carol@example.com");
  loginRevoking.succeed();
  drainEvents();
  EXPECT_FALSE(shown("device-limit-dialog"));
  EXPECT_EQ(formError(), "");
  EXPECT_EQ(saveLast.calls().size(), 1u);

  // Cancelled, the first refusal is what the form shows.
  click("login-submit");
  EXPECT_EQ(formError(), "Please enter password");
  type("login-password", "pw");
  click("login-submit");
  login.fail(apiError("AUTH_DEVICE_LIMIT", "Too many devices", detail));
  drainEvents();
  QTest::keyClick(key<QPushButton>("device-limit-cancel"), Qt::Key_Escape);
  drainEvents();
  EXPECT_FALSE(shown("device-limit-dialog"));
  EXPECT_EQ(formError(), "Too many devices");
  EXPECT_EQ(loginRevoking.calls().size(), 1u);

  // Without devices in its detail the refusal is only text.
  click("login-submit");
  login.fail(apiError("AUTH_DEVICE_LIMIT", "Device limit reached on the server"));
  drainEvents();
  EXPECT_FALSE(shown("device-limit-dialog"));
  EXPECT_EQ(formError(), "Device limit reached on the server");
}

TEST_F(SignInPageTest, GeneratedAccountsAndDisabledAccountsGetTheirOwnTexts) {
  open();
  type("login-account", "gen-123");
  type("login-password", "pw");
  click("login-submit");
  login.fail(apiError("AUTH_LOGIN_LOCKED", "Locked"));
  drainEvents();
  ASSERT_TRUE(shown("login-code"));
  type("login-code", "123456");
  click("login-submit");
  login.fail(apiError("AUTH_GENERATED_ACCOUNT_RECOVERY_REQUIRED", "ignored"));
  drainEvents();
  EXPECT_FALSE(shown("login-code"));
  EXPECT_EQ(formError().toStdString(),
            "This generated account cannot receive email verification codes. Wait before "
            "trying again or ask your channel administrator to reset its credentials.");

  click("login-submit");
  login.fail(std::make_exception_ptr(std::runtime_error("authentication session changed")));
  drainEvents();
  EXPECT_EQ(formError(), "authentication session changed");
  click("login-forgot-password");
  EXPECT_EQ(passwordResets, 1);
}

TEST_F(SignInPageTest, RegistrationChecksTheEmailSendsACodeAndRegisters) {
  open();
  click("login-switch-register");
  ASSERT_TRUE(shown("register-email"));
  auto* sendCode = key<QPushButton>("register-send-code");
  EXPECT_FALSE(sendCode->isEnabled());

  // Leaving an empty field asks for an e-mail.
  key<QLineEdit>("register-email")->setFocus();
  key<QLineEdit>("register-invite")->setFocus();
  drainEvents();
  EXPECT_EQ(emailError(), "Please enter a valid email");

  type("register-email", "New@Example.com");
  key<QLineEdit>("register-password")->setFocus();
  drainEvents();
  ASSERT_EQ(checkEmail.calls().size(), 1u);
  EXPECT_EQ(std::get<0>(checkEmail.calls()[0]), "new@example.com");
  EXPECT_TRUE(shown("register-email-checking"));
  // A small ring turns there while the address is checked.
  auto* checking = keyed<SpinnerRing>(frame.get(), "register-email-checking");
  ASSERT_TRUE(checking);
  EXPECT_TRUE(checking->turning());
  checkEmail.succeed(RegistrationEmailStatus{true, true});
  drainEvents();
  EXPECT_FALSE(checking->turning());
  EXPECT_FALSE(shown("register-email-checking"));
  EXPECT_TRUE(shown("register-email-available"));
  EXPECT_TRUE(sendCode->isEnabled());
  // The mark stands inside the e-mail field, which is as wide as the other fields.
  auto* email = key<QLineEdit>("register-email");
  EXPECT_EQ(email->width(), key<QLineEdit>("register-password")->width());
  EXPECT_EQ(email->width(), key<QLineEdit>("register-invite")->width());
  QWidget* mark = key("register-email-available");
  EXPECT_TRUE(email->rect().contains(QRect(mark->mapTo(email, QPoint(0, 0)), mark->size())));

  // A second check of the marked e-mail sends nothing.
  key<QLineEdit>("register-email")->setFocus();
  key<QLineEdit>("register-password")->setFocus();
  drainEvents();
  EXPECT_EQ(checkEmail.calls().size(), 1u);

  click("register-send-code");
  ASSERT_EQ(sendRegistrationCode.calls().size(), 1u);
  sendRegistrationCode.succeed();
  drainEvents();
  EXPECT_EQ(sendCode->text(), "60s");
  clock.advance(Millis(60'000));
  EXPECT_EQ(sendCode->text(), "Send code");

  type("register-password", "short");
  type("register-confirm-password", "short");
  click("register-submit");
  EXPECT_EQ(formError(), "Password must be at least 10 characters");
  type("register-password", "Longer password 1");
  click("register-submit");
  EXPECT_EQ(formError(), "Passwords do not match");
  type("register-confirm-password", "Longer password 1");
  click("register-submit");
  EXPECT_EQ(formError(), "Please enter verification code");
  type("register-code", " 9876 ");
  type("register-invite", " FRIEND ");
  click("register-submit");
  ASSERT_EQ(registerAccount.calls().size(), 1u);
  EXPECT_EQ(registerAccount.calls()[0],
            std::make_tuple(std::string("New@Example.com"), std::string("Longer password 1"),
                            std::string("9876"), std::string("FRIEND")));
  EXPECT_EQ(key<QPushButton>("register-submit")->text(), "Registering...");
  registerAccount.succeed();
  drainEvents();
  EXPECT_TRUE(key<QLineEdit>("register-password")->text().isEmpty());
  EXPECT_TRUE(key<QLineEdit>("register-code")->text().isEmpty());
  EXPECT_TRUE(saveLast.calls().empty());
}

TEST_F(SignInPageTest, EditingTheEmailDropsTheMarkAndALateAnswer) {
  open();
  click("login-switch-register");
  type("register-email", "taken@example.com");
  key<QLineEdit>("register-password")->setFocus();
  drainEvents();
  checkEmail.succeed(RegistrationEmailStatus{true, false});
  drainEvents();
  EXPECT_EQ(emailError(), "Email is already registered");

  type("register-email", "free@example.com");
  EXPECT_EQ(emailError(), "");
  key<QLineEdit>("register-password")->setFocus();
  drainEvents();
  type("register-email", "free2@example.com");
  // The answer for the former text arrives after the edit.
  checkEmail.succeed(RegistrationEmailStatus{true, true});
  drainEvents();
  EXPECT_FALSE(shown("register-email-available"));
  click("register-submit");
  EXPECT_EQ(formError(), "");
  EXPECT_EQ(emailError(), "Check email availability first");
}

// Registering, the form never signs in and never leaves the user without a way on: Enter in
// the e-mail field goes on to the password, Register pressed before the address was checked
// checks it (the message gives way to the answer), and an address the check found taken keeps
// that reason.
TEST_F(SignInPageTest, TheRegisterFormChecksTheAddressItWasGivenAndNeverSignsIn) {
  open();
  click("login-switch-register");
  type("register-password", "a long enough password");
  auto* email = key<QLineEdit>("register-email");
  email->setFocus();
  type("register-email", "new@example.com");
  drainEvents();
  ASSERT_TRUE(checkEmail.calls().empty());
  QTest::keyClick(email, Qt::Key_Return);
  drainEvents();
  EXPECT_TRUE(login.calls().empty());
  EXPECT_TRUE(key<QLineEdit>("register-password")->hasFocus());
  ASSERT_EQ(checkEmail.calls().size(), 1u);  // the field's leaving checks it
  checkEmail.succeed(RegistrationEmailStatus{true, false});
  drainEvents();
  EXPECT_EQ(emailError(), "Email is already registered");
  // Register keeps the check's reason.
  click("register-submit");
  drainEvents();
  EXPECT_EQ(emailError(), "Email is already registered");
  EXPECT_EQ(checkEmail.calls().size(), 1u);

  // A new address, Register pressed while its field keeps the focus: the check runs.
  type("register-email", "fresh@example.com");
  email->setFocus();
  drainEvents();
  page->findChild<QPushButton*>("register-submit")->click();
  drainEvents();
  EXPECT_TRUE(email->hasFocus());
  ASSERT_EQ(checkEmail.calls().size(), 2u);
  EXPECT_EQ(std::get<0>(checkEmail.calls()[1]), "fresh@example.com");
  EXPECT_EQ(emailError(), "Check email availability first");
  checkEmail.succeed(RegistrationEmailStatus{true, true});
  drainEvents();
  EXPECT_EQ(emailError(), "");
  EXPECT_TRUE(shown("register-email-available"));
  EXPECT_TRUE(key<QPushButton>("register-send-code")->isEnabled());
  EXPECT_TRUE(login.calls().empty());

  // A check that failed is tried again by Register.
  type("register-email", "slow@example.com");
  email->setFocus();
  drainEvents();
  page->findChild<QPushButton*>("register-submit")->click();
  drainEvents();
  ASSERT_EQ(checkEmail.calls().size(), 3u);
  checkEmail.fail(std::make_exception_ptr(std::runtime_error("API request timed out")));
  drainEvents();
  EXPECT_EQ(emailError(), "API request timed out");
  page->findChild<QPushButton*>("register-submit")->click();
  drainEvents();
  ASSERT_EQ(checkEmail.calls().size(), 4u);
  checkEmail.succeed(RegistrationEmailStatus{true, true});
  drainEvents();
  EXPECT_EQ(emailError(), "");
  EXPECT_TRUE(shown("register-email-available"));

  // "Send code" pressed from the keyboard hands the focus to the code's field while it waits.
  auto* sendCode = key<QPushButton>("register-send-code");
  sendCode->setFocus(Qt::TabFocusReason);
  drainEvents();
  QTest::keyClick(sendCode, Qt::Key_Space);
  drainEvents();
  ASSERT_EQ(sendRegistrationCode.calls().size(), 1u);
  EXPECT_FALSE(sendCode->isEnabled());
  EXPECT_TRUE(key<QLineEdit>("register-code")->hasFocus());
}

// "Send code" is offered as soon as the field holds an address: typing it and pressing the
// button at once (the focus never left the field) checks the address and then sends the code.
TEST_F(SignInPageTest, RegistrationSendCodeWorksStraightAfterTyping) {
  open();
  click("login-switch-register");
  auto* sendCode = key<QPushButton>("register-send-code");
  key<QLineEdit>("register-email")->setFocus();
  QTest::keyClicks(key<QLineEdit>("register-email"), "fresh@example.com");
  drainEvents();
  EXPECT_TRUE(key<QLineEdit>("register-email")->hasFocus());
  EXPECT_TRUE(checkEmail.calls().empty());
  EXPECT_TRUE(sendCode->isEnabled());

  click("register-send-code");
  ASSERT_EQ(checkEmail.calls().size(), 1u);
  EXPECT_TRUE(sendRegistrationCode.calls().empty());
  EXPECT_FALSE(sendCode->isEnabled());  // once is enough
  checkEmail.succeed(RegistrationEmailStatus{true, true});
  drainEvents();
  ASSERT_EQ(sendRegistrationCode.calls().size(), 1u);
  EXPECT_EQ(std::get<0>(sendRegistrationCode.calls()[0]), "fresh@example.com");
  sendRegistrationCode.succeed();
  drainEvents();
  EXPECT_EQ(sendCode->text(), "60s");

  // A taken address sends nothing, and the button waits for a change of the field.
  clock.advance(Millis(60'000));
  type("register-email", "taken@example.com");
  click("register-send-code");
  ASSERT_EQ(checkEmail.calls().size(), 2u);
  checkEmail.succeed(RegistrationEmailStatus{true, false});
  drainEvents();
  EXPECT_EQ(sendRegistrationCode.calls().size(), 1u);
  EXPECT_EQ(emailError(), "Email is already registered");
  EXPECT_FALSE(sendCode->isEnabled());
  type("register-email", "other@example.com");
  EXPECT_TRUE(sendCode->isEnabled());

  // Text that is no address yet: the press says so instead of the button standing disabled
  // without a word.
  type("register-email", "foo@");
  ASSERT_TRUE(sendCode->isEnabled());
  click("register-send-code");
  EXPECT_EQ(emailError(), "Please enter a valid email");
  EXPECT_EQ(checkEmail.calls().size(), 2u);
  EXPECT_FALSE(sendCode->isEnabled());
}

// An error line coming under the fields does not push the submit button down (a quick second
// click would land in the gap): the line's room is kept while it is empty.
TEST_F(SignInPageTest, AnErrorLineLeavesTheSubmitButtonInPlace) {
  open();
  const auto at = [this](const char* name) {
    QWidget* button = key(name);
    return button->mapTo(frame.get(), QPoint(0, 0));
  };
  const QPoint signIn = at("login-submit");
  type("login-account", "bob");
  type("login-password", "pw");
  click("login-submit");
  login.fail(apiError("AUTH_LOGIN_FAILED", "Wrong password"));
  drainEvents();
  ASSERT_FALSE(formError().isEmpty());
  EXPECT_EQ(at("login-submit"), signIn);

  click("login-switch-register");
  const QPoint registration = at("register-submit");
  type("register-email", "foo@");
  click("register-send-code");
  ASSERT_EQ(emailError(), "Please enter a valid email");
  EXPECT_EQ(at("register-submit"), registration);
}

// A window lower than the form (660 x 480) keeps its size: the form scrolls, its fields keep
// their height, and its last button can be scrolled to.
TEST_F(SignInPageTest, ALowWindowScrollsTheFormInsteadOfGrowing) {
  open();
  click("login-switch-register");  // the taller of the two forms
  frame->resize(660, 480);
  drainEvents();
  EXPECT_LE(frame->minimumSizeHint().height(), 480);
  EXPECT_EQ(frame->height(), 480);
  auto* scroll = key<QScrollArea>("sign-in-scroll");
  ASSERT_TRUE(scroll);
  QWidget* email = key("register-email");
  EXPECT_GE(email->height(), email->sizeHint().height());
  QWidget* submit = key("register-submit");
  scroll->ensureWidgetVisible(submit);
  drainEvents();
  EXPECT_TRUE(
      frame->rect().contains(QRect(submit->mapTo(frame.get(), QPoint(0, 0)), submit->size())));
  // Sent without an e-mail from down there: the e-mail field is asked for and comes into view.
  click("register-submit");
  drainEvents();
  EXPECT_TRUE(email->hasFocus());
  EXPECT_TRUE(
      frame->rect().contains(QRect(email->mapTo(frame.get(), QPoint(0, 0)), email->size())));
  // The mode switch, reached from outside the form while it is scrolled down, comes into view.
  scroll->ensureWidgetVisible(submit);
  drainEvents();
  QWidget* modeSwitch = key("account-auth-mode-Sign in");
  modeSwitch->setFocus(Qt::TabFocusReason);
  drainEvents();
  EXPECT_TRUE(frame->rect().contains(
      QRect(modeSwitch->mapTo(frame.get(), QPoint(0, 0)), modeSwitch->size())));
  // Beside the card the scroller shows the frame's own ground, in both themes.
  for (const Brightness brightness : {Brightness::light, Brightness::dark}) {
    const HalvynTheme themed = buildHalvynTheme(brightness, kDefaultAccent);
    styleAsAppFrame(*frame, themed);
    page->setTheme(themed);
    drainEvents();
    const QImage drawn = frame->grab().toImage();
    EXPECT_EQ(drawn.pixelColor(12, drawn.height() - 12).name().toStdString(),
              themed.colors.background.name().toStdString())
        << (brightness == Brightness::dark ? "dark" : "light");
  }
}

// A form refused in a low window asks for a field near the top: the field comes into view with
// its label and its message, under it or by the buttons, wherever the view is scrolled to. The
// register form's e-mail says it under the field, where it is seen beside the field.
TEST_F(SignInPageTest, ARefusedFormInALowWindowShowsTheFieldWithItsMessage) {
  struct Case {
    const char* what;
    bool registering;
    const char* submit;
    const char* asked;
    const char* message;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"register without an e-mail", true, "register-submit", "register-email",
       "register-email-error", "Please enter a valid email"},
      {"sign in without an account", false, "login-submit", "login-account", "sign-in-form-error",
       "Please enter account"},
  };
  for (const Case& c : cases) {
    for (const int height : {390, 300}) {
      SCOPED_TRACE(std::string(c.what) + " " + std::to_string(height));
      open();
      if (c.registering) click("login-switch-register");
      frame->resize(660, height);
      drainEvents();
      auto* scroll = key<QScrollArea>("sign-in-scroll");
      scroll->ensureWidgetVisible(key(c.submit));
      drainEvents();
      click(c.submit);
      drainEvents();
      const auto inView = [&](QWidget* w) {
        return scroll->viewport()->rect().contains(
            QRect(w->mapTo(scroll->viewport(), QPoint(0, 0)), w->size()));
      };
      QWidget* asked = key(c.asked);
      auto* message = key<QLabel>(c.message);
      // The field's label stands right above it.
      QLabel* label = nullptr;
      for (auto* l : asked->parentWidget()->findChildren<QLabel*>()) {
        if (l->property("role") == "field-label" && l->isVisible() &&
            std::abs(l->geometry().bottom() - asked->geometry().top()) < 12) {
          label = l;
        }
      }
      ASSERT_TRUE(label);
      EXPECT_TRUE(asked->hasFocus());
      EXPECT_EQ(message->text().toStdString(), c.text);
      EXPECT_TRUE(inView(asked));
      EXPECT_TRUE(inView(label));
      EXPECT_TRUE(inView(message));
      // Said once.
      for (auto* other : page->findChildren<QLabel*>()) {
        if (other != message && other->isVisible()) EXPECT_NE(other->text(), message->text());
      }
      frame.reset();
    }
  }
}

// The Sign in / Register switch: a click changes the form and leaves no focus frame behind; the
// keyboard's focus shows as the accent ring on the edge of the item, which keeps its size.
TEST_F(SignInPageTest, TheModeSwitchShowsTheRingForTheKeyboardOnly) {
  open();
  const QColor accent = buildHalvynTheme(Brightness::light, kDefaultAccent).colors.primary;
  auto* registerMode = key<QPushButton>("account-auth-mode-Register");
  const auto leftEdge = [](QWidget* control) {
    const QImage shot = control->grab().toImage();
    return shot.pixelColor(0, shot.height() / 2);
  };
  const QSize atRest = registerMode->size();
  QTest::mouseClick(registerMode, Qt::LeftButton);
  drainEvents();
  EXPECT_TRUE(shown("register-email"));
  EXPECT_FALSE(registerMode->hasFocus());
  EXPECT_NE(leftEdge(registerMode), accent);

  registerMode->setFocus(Qt::TabFocusReason);
  drainEvents();
  ASSERT_TRUE(registerMode->hasFocus());
  EXPECT_EQ(leftEdge(registerMode), accent);
  EXPECT_EQ(registerMode->size(), atRest);
}

// The card in both themes, with an error shown, for a look by eye.
TEST_F(SignInPageTest, RendersInLightAndDark) {
  const QString folder = QStringLiteral(HALVYN_SCREENSHOT_DIR);
  QDir().mkpath(folder);
  for (Brightness brightness : {Brightness::light, Brightness::dark}) {
    open("", brightness);
    const char* name = brightness == Brightness::light ? "light" : "dark";
    type("login-account", "bob@example.com");
    type("login-password", "pw");
    click("login-submit");
    login.fail(apiError("AUTH_LOGIN_LOCKED", "Too many attempts. Verify by e-mail."));
    drainEvents();
    EXPECT_TRUE(
        frame->grab().save(QDir(folder).filePath(QString("sign_in_page_%1.png").arg(name))));
    click("login-switch-register");
    EXPECT_TRUE(
        frame->grab().save(QDir(folder).filePath(QString("register_page_%1.png").arg(name))));
    frame.reset();
  }
}

}  // namespace
}  // namespace halvyn::test
