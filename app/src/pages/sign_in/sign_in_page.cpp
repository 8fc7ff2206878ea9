/*
 * Builds the sign-in and registration card and keeps it in step with a SignInFlow, which holds the
 * texts, the mode, the countdowns and the errors. Edits, clicks and Enter call into the flow; its
 * changed signal comes back and _render rewrites the widgets from its state. focusRequested takes
 * a second path, through a zero timer to _focus and _showAskedField, which bring the wanted field
 * into view. The methods look fields up in _fields and _labels, so the constructor adds the fields
 * before it renders or installs the event filter.
 */
#include "pages/sign_in/sign_in_page.h"

#include <QApplication>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include "components/busy_spinner.h"
#include "components/component_style.h"
#include "components/mono_buttons.h"
#include "l10n/translations.h"
#include "pages/sign_in/device_limit_dialog.h"
#include "pages/sign_in/sign_in_rules.h"

namespace halvyn {

namespace {

using Field = SignInFlow::Field;

// Side of the square that holds the check mark, in pixels. _render keeps this much plus 4 free at
// the right end of the field, so that the text does not run under the mark; the smaller spinner is
// centred in the same square.
constexpr int kEmailMarkSize = 22;
constexpr int kEmailSpinnerSize = 16;

QString tx(const std::string& language, std::string_view key, const TranslationArgs& args = {}) {
  return QString::fromStdString(t(language, key, args));
}

// Written as #AARRGGBB, so a translucent theme colour keeps its alpha in the style sheet: opaque
// white becomes #ffffffff.
QString css(const QColor& color) { return color.name(QColor::HexArgb); }

// One seven-argument arg() fills the markers in a single pass, in the order of its arguments: %1
// surface, %2 outline, %3 the highest container, %4 secondary text, %5 primary, %6 disabled text,
// %7 error. A marker may stand in several rules, as %1 does for the card and for the checked mode
// button. A new colour needs a marker and an argument at the matching position.
QString pageStyle(const HalvynTheme& theme) {
  const HalvynColorScheme& c = theme.colors;
  return QStringLiteral(
             // The frame's ground shows through the scroller, as on the other pages.
             "QScrollArea#sign-in-scroll, QScrollArea#sign-in-scroll > QWidget, "
             "QWidget#sign-in-content { background: transparent; }\n"
             "QFrame#sign-in-card { background: %1; border: 1px solid %2; border-radius: 10px; }\n"
             "QFrame#sign-in-card QLabel { border: none; background: transparent; }\n"
             "QFrame#account-auth-mode { background: %3; border-radius: 10px; border: none; }\n"
             "QFrame#account-auth-mode QPushButton { background: transparent; color: %4; "
             "border: none; border-radius: 7px; padding: 7px 16px; font-size: 13px; "
             "font-weight: 800; outline: none; }\n"
             "QFrame#account-auth-mode QPushButton:checked { background: %1; color: %5; }\n"
             // The keyboard's ring, in the accent, in place of two pixels of padding.
             "QFrame#account-auth-mode QPushButton:focus { border: 2px solid %5; "
             "padding: 5px 14px; }\n"
             "QLineEdit { padding: 10px 12px; }\n"
             "QLabel[role=\"field-label\"] { color: %4; font-size: 12px; font-weight: 700; }\n"
             "QLabel[role=\"error\"] { color: %7; }\n"
             "QLabel#register-email-available { color: #16A34A; font-size: 16px; "
             "font-weight: 800; }\n"
             "QPushButton[variant=\"outlined\"]:disabled { color: %6; }\n"
             "QPushButton#login-submit, QPushButton#register-submit, "
             "QPushButton#login-switch-register { min-height: 20px; padding: 11px 16px; "
             "font-weight: 700; }\n")
      .arg(css(c.surface), css(c.outline), css(c.surfaceContainerHighest), css(c.secondaryText),
           css(c.primary), css(c.disabledText), css(c.error));
}

}  // namespace

SignInPage::SignInPage(SignInFlowServices services, const HalvynTheme& theme, QWidget* parent)
    : QWidget(parent), _theme(theme) {
  setObjectName("sign-in-page");
  // Filled in before services is moved into the flow. The lambda reads _flow when it is called,
  // not when it is made, so it may use a member that is assigned just below.
  if (!services.chooseDeviceToSignOut) {
    services.chooseDeviceToSignOut = [this](DeviceLimitChoice choice) {
      return showDeviceLimitDialog(QPointer<QWidget>(this), _flow->props().languageCode,
                                   std::move(choice));
    };
  }
  // A child of the page, which therefore deletes it; flow() hands out a pointer that the page
  // still owns.
  _flow = new SignInFlow(std::move(services), this);

  // The form scrolls in a low window rather than holding the window up to its own height.
  auto* page = new QVBoxLayout(this);
  page->setContentsMargins(0, 0, 0, 0);
  _scroll = new QScrollArea(this);
  _scroll->setObjectName("sign-in-scroll");
  _scroll->setFrameShape(QFrame::NoFrame);
  // The content follows the width of the viewport, so the card widens and narrows with the window,
  // and scrolling starts once the content needs more height than there is.
  _scroll->setWidgetResizable(true);
  _scroll->setFocusPolicy(Qt::NoFocus);  // Tab goes to the form, not to the scroller
  auto* content = new QWidget(_scroll);
  content->setObjectName("sign-in-content");
  content->setAutoFillBackground(false);
  _scroll->setWidget(content);
  _scroll->viewport()->setAutoFillBackground(false);
  page->addWidget(_scroll);
  // Whatever takes the focus in the form, by Tab from outside it or by the form asking for a
  // field, is scrolled into view.
  connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
    // The signal covers the whole application: now is null when the focus leaves it, and may be a
    // widget of some other page, so both are tested before scrolling.
    if (now && _scroll->widget()->isAncestorOf(now)) _scroll->ensureWidgetVisible(now);
  });
  auto* outer = new QVBoxLayout(content);
  outer->setContentsMargins(28, 20, 28, 28);
  auto* centre = new QHBoxLayout();
  centre->addStretch(1);
  _card = new QFrame(content);
  _card->setObjectName("sign-in-card");
  // Below the cap the card has a stretch of 10 against 1 on either side; past 520 the two side
  // stretches share the rest and keep it centred. The Maximum policy stops it growing taller than
  // its content, so spare height goes to the stretch underneath.
  _card->setMaximumWidth(520);
  _card->setMinimumWidth(360);
  _card->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Maximum);
  centre->addWidget(_card, 10);
  centre->addStretch(1);
  outer->addLayout(centre);
  outer->addStretch(1);

  auto* column = new QVBoxLayout(_card);
  column->setContentsMargins(20, 20, 20, 20);
  column->setSpacing(10);
  _title = makePlainLabel(_card);
  _title->setObjectName("sign-in-title");
  _title->setStyleSheet("font-size: 16px; font-weight: 700;");
  column->addWidget(_title);
  column->addSpacing(6);

  auto* modes = new QFrame(_card);
  modes->setObjectName("account-auth-mode");
  auto* modeRow = new QHBoxLayout(modes);
  modeRow->setContentsMargins(3, 3, 3, 3);
  modeRow->setSpacing(2);
  _modeSignIn = new QPushButton(modes);
  _modeSignIn->setObjectName("account-auth-mode-Sign in");
  _modeRegister = new QPushButton(modes);
  _modeRegister->setObjectName("account-auth-mode-Register");
  for (QPushButton* button : {_modeSignIn, _modeRegister}) {
    button->setCheckable(true);
    button->setCursor(Qt::PointingHandCursor);
    // From the keyboard only: a click leaves no ring behind.
    button->setFocusPolicy(Qt::TabFocus);
    modeRow->addWidget(button);
  }
  // A click toggles a checkable button by itself, so pressing the mode that is already active
  // would leave it unchecked. The render that follows sets both checks from registerMode() again.
  connect(_modeSignIn, &QPushButton::clicked, this, [this] {
    _flow->setRegisterMode(false);
    _render();
  });
  connect(_modeRegister, &QPushButton::clicked, this, [this] {
    _flow->setRegisterMode(true);
    _render();
  });
  auto* modeLine = new QHBoxLayout();
  modeLine->addWidget(modes);
  modeLine->addStretch(1);
  column->addLayout(modeLine);

  // Enters a label and its edit in the maps and adds them to the given layout. Where that layout
  // already belongs to a row widget, as for the two code fields, Qt moves both from the card to
  // that widget, so hiding the row hides them too. The lambda captures by reference and is used
  // within the constructor alone; the slot inside it takes field by value because it outlives this
  // call.
  const auto addField = [&](Field field, const char* key, QBoxLayout* into, bool secret) {
    auto* label = makePlainLabel(_card);
    label->setProperty("role", "field-label");
    auto* edit = new QLineEdit(_card);
    edit->setObjectName(key);
    if (secret) edit->setEchoMode(QLineEdit::Password);
    _fields[field] = edit;
    _labels[field] = label;
    auto* box = new QVBoxLayout();
    box->setSpacing(4);
    box->addWidget(label);
    box->addWidget(edit);
    into->addLayout(box, 1);
    // textEdited reports the user's edits and not setText, so what _render writes does not come
    // back as input. _syncing also drops an edit that would arrive while a render is under way.
    connect(edit, &QLineEdit::textEdited, this, [this, field](const QString& text) {
      if (!_syncing) _flow->setText(field, text.toStdString());
    });
    return edit;
  };

  auto* accountRow = new QHBoxLayout();
  QLineEdit* account = addField(Field::account, "login-account", accountRow, false);
  // The e-mail's mark stands inside the field at its right end, so the field keeps the width of
  // the others.
  _emailMark = makePlainLabel(account);
  _emailMark->setFixedSize(kEmailMarkSize, kEmailMarkSize);
  _emailMark->setAlignment(Qt::AlignCenter);
  // A child of the field, like the mark, so both move with it; it is a change of the field's size
  // that calls for _placeEmailMark.
  _emailSpinner = new SpinnerRing(theme.colors.primary, kEmailSpinnerSize, 2, account);
  _emailSpinner->setObjectName("register-email-checking");
  column->addLayout(accountRow);
  // Installed once the mark and the spinner exist, because a resize of the field goes through the
  // filter to _placeEmailMark, which moves them both.
  account->installEventFilter(this);
  connect(account, &QLineEdit::returnPressed, this, [this] { _flow->submitAccountField(); });

  _emailError = makePlainLabel(_card);
  _emailError->setObjectName("register-email-error");
  _emailError->setProperty("role", "error");
  _emailError->setWordWrap(true);
  reserveErrorLine(_emailError);
  column->addWidget(_emailError);

  auto* passwordRow = new QHBoxLayout();
  QLineEdit* password = addField(Field::password, "login-password", passwordRow, true);
  column->addLayout(passwordRow);
  // Enter goes on to the next field the user still has to fill: the confirmation when registering,
  // the code when the sign-in asks for one. With neither left it submits.
  connect(password, &QLineEdit::returnPressed, this, [this] {
    if (_flow->registerMode()) return _focus(Field::confirmPassword);
    if (_flow->loginCodeRequired()) return _focus(Field::loginCode);
    _flow->submit();
  });

  _loginCodeRow = new QWidget(_card);
  auto* loginCodeLayout = new QHBoxLayout(_loginCodeRow);
  loginCodeLayout->setContentsMargins(0, 0, 0, 0);
  loginCodeLayout->setSpacing(8);
  QLineEdit* loginCode = addField(Field::loginCode, "login-code", loginCodeLayout, false);
  loginCode->setMaxLength(6);
  // Zero to six digits count as acceptable, and QLineEdit emits returnPressed for acceptable input
  // alone. With an empty or half-typed code Enter therefore still reaches submit() instead of
  // doing nothing.
  loginCode->setValidator(
      new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,6}")), loginCode));
  loginCode->setInputMethodHints(Qt::ImhDigitsOnly);
  _loginSendCode = new QPushButton(_loginCodeRow);
  _loginSendCode->setObjectName("login-send-code");
  markOutlinedButton(_loginSendCode);
  _loginSendCode->setMinimumWidth(110);
  // The field beside it has a label on top, so the button is aligned to the bottom to stand level
  // with the edit rather than with the middle of label and edit together.
  loginCodeLayout->addWidget(_loginSendCode, 0, Qt::AlignBottom);
  column->addWidget(_loginCodeRow);
  connect(loginCode, &QLineEdit::returnPressed, this, [this] { _flow->submit(); });
  connect(_loginSendCode, &QPushButton::clicked, this, [this] { _flow->sendLoginCode(); });

  auto* confirmRow = new QHBoxLayout();
  QLineEdit* confirm =
      addField(Field::confirmPassword, "register-confirm-password", confirmRow, true);
  column->addLayout(confirmRow);
  // When registering, Enter leads through the fields in their order on the card: password,
  // confirmation, code, invite. From the invite it submits.
  connect(confirm, &QLineEdit::returnPressed, this, [this] { _focus(Field::registrationCode); });

  _registrationCodeRow = new QWidget(_card);
  auto* registrationCodeLayout = new QHBoxLayout(_registrationCodeRow);
  registrationCodeLayout->setContentsMargins(0, 0, 0, 0);
  registrationCodeLayout->setSpacing(8);
  QLineEdit* registrationCode =
      addField(Field::registrationCode, "register-code", registrationCodeLayout, false);
  registrationCode->setInputMethodHints(Qt::ImhDigitsOnly);
  _registrationSendCode = new QPushButton(_registrationCodeRow);
  _registrationSendCode->setObjectName("register-send-code");
  markOutlinedButton(_registrationSendCode);
  _registrationSendCode->setMinimumWidth(110);
  registrationCodeLayout->addWidget(_registrationSendCode, 0, Qt::AlignBottom);
  column->addWidget(_registrationCodeRow);
  connect(registrationCode, &QLineEdit::returnPressed, this, [this] { _focus(Field::invite); });
  connect(_registrationSendCode, &QPushButton::clicked, this,
          [this] { _flow->sendRegistrationCode(); });

  auto* inviteRow = new QHBoxLayout();
  QLineEdit* invite = addField(Field::invite, "register-invite", inviteRow, false);
  column->addLayout(inviteRow);
  connect(invite, &QLineEdit::returnPressed, this, [this] { _flow->submitRegistration(); });

  _formError = makePlainLabel(_card);
  _formError->setObjectName("sign-in-form-error");
  _formError->setProperty("role", "error");
  _formError->setWordWrap(true);
  reserveErrorLine(_formError);
  column->addWidget(_formError);

  auto* forgotRow = new QHBoxLayout();
  forgotRow->addStretch(1);
  _forgot = new QPushButton(_card);
  _forgot->setObjectName("login-forgot-password");
  markTextButton(_forgot);
  _forgot->setCursor(Qt::PointingHandCursor);
  forgotRow->addWidget(_forgot);
  column->addLayout(forgotRow);
  connect(_forgot, &QPushButton::clicked, this, [this] {
    // Read from the flow at the click, so a callback replaced through setProps takes effect
    // without connecting again. With none set the click does nothing.
    if (_flow->props().onOpenPasswordReset) _flow->props().onOpenPasswordReset();
  });

  _registerSubmit = new QPushButton(_card);
  _registerSubmit->setObjectName("register-submit");
  markFilledButton(_registerSubmit);
  column->addWidget(_registerSubmit);
  connect(_registerSubmit, &QPushButton::clicked, this, [this] { _flow->submitRegistration(); });

  // A widget rather than a bare layout, so that _render can hide both buttons with one setVisible,
  // which a layout does not have.
  _signInActions = new QWidget(_card);
  auto* actionRow = new QHBoxLayout(_signInActions);
  actionRow->setContentsMargins(0, 0, 0, 0);
  actionRow->setSpacing(10);
  _switchToRegister = new QPushButton(_signInActions);
  _switchToRegister->setObjectName("login-switch-register");
  markOutlinedButton(_switchToRegister);
  _signInSubmit = new QPushButton(_signInActions);
  _signInSubmit->setObjectName("login-submit");
  markFilledButton(_signInSubmit);
  actionRow->addWidget(_switchToRegister, 1);
  actionRow->addWidget(_signInSubmit, 1);
  column->addWidget(_signInActions);
  connect(_switchToRegister, &QPushButton::clicked, this, [this] { _flow->setRegisterMode(true); });
  connect(_signInSubmit, &QPushButton::clicked, this, [this] { _flow->submit(); });

  for (QPushButton* button : {_loginSendCode, _registrationSendCode, _forgot, _registerSubmit,
                              _switchToRegister, _signInSubmit}) {
    button->setCursor(Qt::PointingHandCursor);
  }

  connect(_flow, &SignInFlow::changed, this, [this] { _render(); });
  connect(_flow, &SignInFlow::focusRequested, this, [this](Field field) {
    // After the next frame, when the field the request names is on screen.
    QTimer::singleShot(0, this, [this, field] {
      // The focus goes first: it can set off the focusChanged handler above, which scrolls for the
      // edit alone. _showAskedField then has the last word and brings in the label and the
      // messages.
      _focus(field);
      _showAskedField(field);
    });
  });
  // Both calls need the finished widgets: setTheme uses _scroll and _emailSpinner, and _render
  // writes to the labels, fields and buttons made above.
  setTheme(theme);
  _render();
}

// The field is deleted by the QWidget base, after the members of this class are gone. The filter
// reads _fields, so it is taken off while the map still exists.
SignInPage::~SignInPage() {
  if (auto* account = _fields[Field::account]) account->removeEventFilter(this);
}

// Renders on its own account, without waiting for the flow to signal a change, since props such as
// the language alter texts that the page looks up itself.
void SignInPage::setProps(AccountPageProps props) {
  _flow->setProps(std::move(props));
  _render();
}

// The sheet reaches what its selectors match. The scroll bars and the spinner get their colours by
// separate calls and have to be told again when the theme changes.
void SignInPage::setTheme(const HalvynTheme& theme) {
  _theme = theme;
  setThemedStyleSheet(this, theme, pageStyle(theme));
  styleScrollBars(_scroll, theme);
  _emailSpinner->setColor(theme.colors.primary);
}

// Uses at(), which works on a const map; a field that the constructor did not add throws
// std::out_of_range instead of yielding a null edit.
QLineEdit* SignInPage::_field(Field field) const { return _fields.at(field); }

void SignInPage::_focus(Field field) {
  QLineEdit* edit = _field(field);
  // Qt remembers a focus request to a hidden widget and grants it once the widget is shown, so
  // without this test a field of the other mode could take the focus after a later switch.
  if (edit->isVisible()) edit->setFocus(Qt::OtherFocusReason);
}

void SignInPage::_enableSendCode(QPushButton* button, bool enabled, Field codeField) {
  // Pressed from the keyboard, it waits out its countdown disabled: the focus goes on to the
  // field the code is typed into, not to whatever follows the button.
  if (!enabled && button->hasFocus() && _field(codeField)->isVisible()) {
    _field(codeField)->setFocus(Qt::TabFocusReason);
  }
  button->setEnabled(enabled);
}

void SignInPage::_showAskedField(Field field) {
  // A refused form asks for a field: the field comes into view with its label (and the e-mail's
  // message under it), and the form's message by the buttons too where both fit in the view.
  QLineEdit* edit = _field(field);
  if (!edit->isVisible()) return;
  QWidget* content = _scroll->widget();
  // Measured in the coordinates of the content, which do not shift with scrolling, so the results
  // compare directly with the value of the scroll bar.
  const auto top = [content](QWidget* w) { return w->mapTo(content, QPoint(0, 0)).y(); };
  const auto bottom = [&](QWidget* w) { return top(w) + w->height(); };
  QWidget* last = field == Field::account && !_emailError->text().isEmpty()
                      ? static_cast<QWidget*>(_emailError)
                      : edit;
  QWidget* first = _labels[field];
  constexpr int kMargin = 8;
  const int view = _scroll->viewport()->height();
  QScrollBar* bar = _scroll->verticalScrollBar();
  // The new position is worked out here and set once at the end. With a view 400 high, the bar at
  // 0, the label's top at 500 and the edit's bottom at 550, the field needs 550 + 8 - 400 = 158.
  // If the form's message ends at 700, the span 700 - 500 + 16 = 216 fits in 400, so the position
  // becomes 700 + 8 - 400 = 308.
  int at = bar->value();
  // The field's block in view, its top first where it is taller than the view.
  if (bottom(last) + kMargin > at + view) at = bottom(last) + kMargin - view;
  // Comes after the bottom test so that the top wins: with a view of 40, a top at 100 and a bottom
  // at 160, the step above gives 128 and this one goes back to 92.
  if (top(first) - kMargin < at) at = top(first) - kMargin;
  // The span test also protects the label: when it holds, the message's bottom + 8 - view is at
  // most the label's top - 8, so scrolling down to the message cannot push the label out.
  if (!_formError->text().isEmpty() && bottom(_formError) + kMargin > at + view &&
      bottom(_formError) - top(first) + 2 * kMargin <= view) {
    at = bottom(_formError) + kMargin - view;
  }
  // setValue holds the position within the bar's range, so a field near either end of the form
  // needs no further check.
  bar->setValue(at);
}

// Catches two events of the account field: the loss of focus is passed to the flow, and a resize
// puts the mark back at the right end. The base call returns false, so the field still handles
// both events itself.
bool SignInPage::eventFilter(QObject* watched, QEvent* event) {
  if (watched == _fields[Field::account] && event->type() == QEvent::FocusOut) {
    _flow->accountFocusLost();
  }
  if (watched == _fields[Field::account] && event->type() == QEvent::Resize) _placeEmailMark();
  return QWidget::eventFilter(watched, event);
}

// For a field 400 wide and 40 high the mark goes to x = 400 - 22 - 8 = 370 and y = (40 - 22) / 2 =
// 9. The spinner is inset by (22 - 16) / 2 = 3 and lands at 373, 12, in the middle of the mark's
// square.
void SignInPage::_placeEmailMark() {
  QLineEdit* account = _fields[Field::account];
  _emailMark->move(account->width() - kEmailMarkSize - 8, (account->height() - kEmailMarkSize) / 2);
  const int inset = (kEmailMarkSize - kEmailSpinnerSize) / 2;
  _emailSpinner->move(_emailMark->pos() + QPoint(inset, inset));
}

void SignInPage::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // The account field is offered the focus on the first show alone, so coming back to the page
  // does not pull it away from where the user was. The zero timer waits until the show is done,
  // and the test for a signed-in user is made then, with the props of that moment.
  if (_focusedOnce) return;
  _focusedOnce = true;
  QTimer::singleShot(0, this, [this] {
    if (!_flow->props().auth.user) _focus(Field::account);
  });
}

// Sets texts, visibility and enabled states from the flow without comparing them to what was shown
// before. A control added to the page needs its state set here for both modes, or what one mode
// set would remain after a switch to the other.
void SignInPage::_render() {
  _syncing = true;
  const std::string& language = _flow->props().languageCode;
  const bool registering = _flow->registerMode();
  const bool submitting = _flow->submitting();

  _title->setText(tx(language, registering ? "Register" : "Sign in"));
  _modeSignIn->setText(tx(language, "Sign in"));
  _modeRegister->setText(tx(language, "Register"));
  _modeSignIn->setChecked(!registering);
  _modeRegister->setChecked(registering);

  for (auto& [field, edit] : _fields) {
    const QString text = QString::fromStdString(_flow->text(field));
    // Written only on a difference, because setText moves the cursor to the end and clears the
    // selection and undo history. Without the test a render in the middle of typing would throw
    // the cursor out of place.
    if (edit->text() != text) edit->setText(text);
  }
  QLineEdit* account = _field(Field::account);
  // The account and password edits serve both modes and change their object names with them, so
  // code in this class finds them through _fields and not by name.
  account->setObjectName(registering ? "register-email" : "login-account");
  _field(Field::password)->setObjectName(registering ? "register-password" : "login-password");
  _labels[Field::account]->setText(tx(language, registering ? "Email" : "Email or username"));
  _labels[Field::password]->setText(tx(language, "Password"));
  _labels[Field::loginCode]->setText(tx(language, "Verification code"));
  _labels[Field::confirmPassword]->setText(tx(language, "Confirm password"));
  _labels[Field::registrationCode]->setText(tx(language, "Verification code"));
  _labels[Field::invite]->setText(tx(language, "Invite code (optional)"));

  // The e-mail's mark: a small turning ring while it is checked, a green check once it is free.
  const bool checkingEmail = registering && _flow->checkingRegistrationEmail();
  _emailSpinner->setSpinning(checkingEmail);
  if (checkingEmail) {
    _emailMark->setObjectName("register-email-mark");
    _emailMark->clear();
  } else if (registering && _flow->emailMarkedAvailable()) {
    _emailMark->setObjectName("register-email-available");
    _emailMark->setText(QStringLiteral("✓"));
  } else {
    _emailMark->setObjectName("register-email-mark");
    _emailMark->clear();
  }
  // Qt does not match the page's name selectors again when an object name changes. Setting a sheet
  // on the label itself makes the green appear, or go, in the same render.
  _emailMark->setStyleSheet(_emailMark->objectName() == "register-email-available"
                                ? "color: #16A34A; font-size: 16px; font-weight: 800;"
                                : "");
  _emailMark->setVisible(registering);
  // Keeps 22 + 4 = 26 pixels free for the mark while registering, and gives them back to the text
  // when signing in.
  account->setTextMargins(0, 0, registering ? kEmailMarkSize + 4 : 0, 0);
  _placeEmailMark();

  const auto& emailError = _flow->registrationEmailError();
  // Its room stays while the form registers, so that a message does not push the form down.
  _emailError->setVisible(registering);
  _emailError->setText(emailError ? tx(language, *emailError) : QString());

  _loginCodeRow->setVisible(!registering && _flow->loginCodeRequired());
  _loginSendCode->setText(
      QString::fromStdString(sendCodeLabel(language, _flow->loginCodeCooldown())));
  // Has to follow the setVisible of the row: _enableSendCode passes the focus on to the code field
  // only if that field is visible.
  _enableSendCode(_loginSendCode, _flow->loginSendCodeEnabled(), Field::loginCode);

  // The confirmation and the invite have no row widget of their own, so edit and label are
  // switched one by one; the registration code goes with its row.
  for (QWidget* w :
       {static_cast<QWidget*>(_field(Field::confirmPassword)),
        static_cast<QWidget*>(_labels[Field::confirmPassword]),
        static_cast<QWidget*>(_registrationCodeRow), static_cast<QWidget*>(_field(Field::invite)),
        static_cast<QWidget*>(_labels[Field::invite])}) {
    w->setVisible(registering);
  }
  _registrationSendCode->setText(
      QString::fromStdString(sendCodeLabel(language, _flow->registrationCodeCooldown())));
  _enableSendCode(_registrationSendCode, _flow->registrationSendCodeEnabled(),
                  Field::registrationCode);

  const auto& formError = _flow->formError();
  // The label is not hidden when there is no error. _showAskedField takes its empty text to mean
  // that there is no message to scroll to.
  _formError->setText(formError ? tx(language, *formError) : QString());

  _forgot->setVisible(!registering);
  _forgot->setText(tx(language, "Forgot password? Reset now"));
  _forgot->setEnabled(!submitting);

  _registerSubmit->setVisible(registering);
  _registerSubmit->setText(tx(language, submitting ? "Registering..." : "Register"));
  _registerSubmit->setEnabled(!submitting);
  _signInActions->setVisible(!registering);
  _switchToRegister->setText(tx(language, "Register"));
  _switchToRegister->setEnabled(!submitting);
  _signInSubmit->setText(tx(language, submitting ? "Signing in..." : "Sign in"));
  _signInSubmit->setEnabled(!submitting);
  // The mode buttons follow the flow's own rule for switching, not the submitting flag that
  // governs the submit buttons and the links beside them.
  _modeSignIn->setEnabled(_flow->modeSwitchEnabled());
  _modeRegister->setEnabled(_flow->modeSwitchEnabled());
  // Cleared at the very end: a return added further up would leave it set, and what the user types
  // would no longer reach the flow.
  _syncing = false;
}

}  // namespace halvyn
