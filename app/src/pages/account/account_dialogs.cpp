/*
 * Shows the two account dialogs, one that changes the password and one that deletes the account,
 * and runs their requests. The show functions build a dialog and hand it to runDialog, which puts
 * it in a modal sheet and waits for the answer. In a dialog, submit checks the fields, sets busy
 * and starts the coroutine _run with the typed texts; _run awaits the caller's action, then emits
 * finished(true) or shows the failure and clears busy. The busy flag holds off a second submit,
 * Cancel, Escape and clicks outside while the action runs.
 */
#include "pages/account/account_dialogs.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "components/busy_spinner.h"
#include "components/component_style.h"
#include "components/dialog_body_scroll.h"
#include "components/mono_buttons.h"
#include "components/mono_toast.h"
#include "components/overlay_host.h"
#include "components/texts/account_texts.h"
#include "l10n/runtime_error_text.h"
#include "l10n/translations.h"
#include "models/account_deletion.h"
#include "pages/sign_in/sign_in_rules.h"

namespace halvyn {

namespace {

QString dialogText(const std::string& language, std::string_view key) {
  return QString::fromStdString(t(language, key));
}

QLabel* dialogTitle(const QString& text, QWidget* parent) {
  auto* title = makePlainLabel(text, parent);
  title->setStyleSheet("font-size: 18px; font-weight: 800; border: none;");
  return title;
}

QLineEdit* passwordField(const QString& placeholder, const char* key, QWidget* parent) {
  auto* edit = new QLineEdit(parent);
  edit->setObjectName(key);
  edit->setPlaceholderText(placeholder);
  edit->setEchoMode(QLineEdit::Password);
  return edit;
}

}  // namespace

ChangePasswordDialog::ChangePasswordDialog(std::string languageCode,
                                           ChangePasswordAction onChangePassword, QWidget* parent)
    : QFrame(parent),
      _language(std::move(languageCode)),
      _onChangePassword(std::move(onChangePassword)) {
  setObjectName("change-password-dialog");
  setProperty("variant", "card");
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(24, 22, 24, 18);
  column->setSpacing(14);
  column->addWidget(dialogTitle(dialogText(_language, "Change password"), this));
  _current =
      passwordField(dialogText(_language, "Current password"), "change-password-current", this);
  _new = passwordField(dialogText(_language, "New password"), "change-password-new", this);
  _confirm =
      passwordField(dialogText(_language, "Confirm password"), "change-password-confirm", this);
  for (QLineEdit* field : {_current, _new, _confirm}) {
    field->setFixedWidth(420);
    column->addWidget(field);
  }
  // Enter walks from field to field and submits from the last one. It ends in the same submit as
  // the button, so both ways pass the same checks.
  connect(_current, &QLineEdit::returnPressed, _new, [this] { _new->setFocus(); });
  connect(_new, &QLineEdit::returnPressed, _confirm, [this] { _confirm->setFocus(); });
  connect(_confirm, &QLineEdit::returnPressed, this, &ChangePasswordDialog::submit);
  auto* actions = new QHBoxLayout();
  actions->addStretch(1);
  _cancel = new QPushButton(dialogText(_language, "Cancel"), this);
  _cancel->setObjectName("change-password-cancel");
  markTextButton(_cancel);
  connect(_cancel, &QPushButton::clicked, this, [this] {
    if (!_busy) Q_EMIT finished(false);
  });
  actions->addWidget(_cancel);
  _submit = new QPushButton(dialogText(_language, "Change password"), this);
  _submit->setObjectName("change-password-submit");
  markFilledButton(_submit);
  connect(_submit, &QPushButton::clicked, this, &ChangePasswordDialog::submit);
  actions->addWidget(_submit);
  column->addLayout(actions);
  _current->setFocus(Qt::OtherFocusReason);
}

void ChangePasswordDialog::_warn(const std::string& message) {
  // The English message is the key: the same warning twice is one toast.
  MonoToast::show(this, dialogText(_language, message), QString::fromStdString(message),
                  QStringLiteral("warning"));
}

// The checks run in a fixed order and the first that fails shows its warning and stops, so the
// user sees one problem at a time and nothing is sent until all three pass.
void ChangePasswordDialog::submit() {
  if (_busy) return;
  const std::string current = _current->text().toStdString();
  const std::string next = _new->text().toStdString();
  // Trimming serves this check alone: a text of blanks is refused, but a password with blanks
  // around it goes to the action exactly as typed.
  if (QString::fromStdString(current).trimmed().isEmpty()) {
    _warn("Please enter current password");
    return;
  }
  if (const auto problem = accountPasswordValidationError(next)) {
    _warn(*problem);
    return;
  }
  if (next != _confirm->text().toStdString()) {
    _warn("Passwords do not match");
    return;
  }
  // Busy has to be set before the task is made. A QCoro task runs at once up to its first
  // suspension, so an action that fails without suspending would clear busy first and the dialog
  // would then stay locked.
  _setBusy(true);
  _tasks.start(_run(this, current, next), "change password");
}

// Static, with a QPointer instead of this, because the dialog can be deleted while the action is
// awaited. The two texts are taken by value so that they live in the coroutine's frame across the
// suspension.
QCoro::Task<void> ChangePasswordDialog::_run(QPointer<ChangePasswordDialog> self,
                                             std::string current, std::string next) {
  std::exception_ptr failure;
  try {
    // An empty action is skipped rather than called, which would throw; no failure is recorded
    // then, and the run ends in finished(true).
    if (self->_onChangePassword) {
      auto changing = self->_onChangePassword(current, next);
      co_await std::move(changing);
    }
  } catch (...) {
    // The exception is kept instead of handled here, so that the check for a deleted dialog below
    // stands before both outcomes.
    failure = std::current_exception();
  }
  if (!self) co_return;
  // Success leaves the dialog busy on purpose of order: finished(true) goes out while submit,
  // Cancel and Escape are still held off, so no second answer can follow from them.
  if (!failure) {
    Q_EMIT self->finished(true);
    co_return;
  }
  // A reference into the dialog is enough from here on, since no further co_await gives it a
  // chance to be deleted in between.
  const std::string& language = self->_language;
  // The user reads the localized error, while the toast's key is made from the unlocalized one, so
  // different failures carry different keys.
  MonoToast::show(
      self,
      dialogText(language, "Change password failed: {error}")
          .replace(QStringLiteral("{error}"),
                   QString::fromStdString(formatLocalizedRuntimeError(language, failure))),
      QString::fromStdString("change-password-failed:" + formatRuntimeError(failure)),
      QStringLiteral("error"));
  self->_setBusy(false);
}

// The one place that changes _busy, so the flag, the fields, both buttons and the listeners of
// busyChanged move together.
void ChangePasswordDialog::_setBusy(bool busy) {
  _busy = busy;
  Q_EMIT busyChanged(busy);
  for (QLineEdit* field : {_current, _new, _confirm}) field->setEnabled(!busy);
  _cancel->setEnabled(!busy);
  _submit->setEnabled(!busy);
  _submit->setText(dialogText(_language, busy ? "Changing..." : "Change password"));
}

void ChangePasswordDialog::keyPressEvent(QKeyEvent* event) {
  // Escape is consumed here in both cases. Passed on to the base class while busy, it would be
  // ignored there and travel up to the parent widgets.
  if (event->key() == Qt::Key_Escape) {
    if (!_busy) Q_EMIT finished(false);
    return;
  }
  QFrame::keyPressEvent(event);
}

DeleteAccountDialog::DeleteAccountDialog(std::string languageCode,
                                         DeleteAccountAction onDeleteAccount,
                                         std::function<void()> onOpenAccountDeletionInfo,
                                         const HalvynTheme& theme, QWidget* parent)
    : QFrame(parent),
      _language(std::move(languageCode)),
      _onDeleteAccount(std::move(onDeleteAccount)) {
  setObjectName("delete-account-dialog");
  setProperty("variant", "card");
  setFixedWidth(488);
  // The link under the warning is a text button: its text stands its margin and padding in from
  // its edge, where its focus ring is drawn. So that the text lines up with the warning's, the
  // dialog's contents stand that much further in than the link itself, and the scrolling body
  // reaches out to the link's edge, leaving its ring room to show whole.
  constexpr int kLinkInset = 10;  // the text button's margin (2) and padding (8)
  auto* outer = new QVBoxLayout(this);
  // The left margin is 24 - 10 = 14, and the title, the warning and the fields add the 10 again,
  // so their text starts at 24, the same distance as the right margin. The link adds nothing, and
  // its edge stays at 14.
  outer->setContentsMargins(24 - kLinkInset, 22, 24, 18);
  outer->setSpacing(10);
  auto* title = dialogTitle(dialogText(_language, "Delete your account permanently"), this);
  title->setContentsMargins(kLinkInset, 0, 0, 0);
  outer->addWidget(title);
  // Between the title and the buttons, the warning and the fields scroll where the window is
  // too low for all of them.
  auto* body = new QWidget();
  body->setObjectName("delete-account-body");
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(10);
  auto* warning = makeTextLabel(
      dialogText(_language,
                 "This permanently deletes your account, signed-in devices, subscription access "
                 "(any remaining plan time and wallet balance are forfeited), routing settings "
                 "and subscription links. Order and payment records are kept only as long as "
                 "accounting and tax law requires. This cannot be undone."),
      mutedText(theme), 13, 600, body);
  warning->setObjectName("delete-account-warning");
  warning->setWordWrap(true);
  warning->setContentsMargins(kLinkInset, 0, 0, 0);
  column->addWidget(warning);
  _info = new QPushButton(dialogText(_language, "How account deletion works"), body);
  _info->setObjectName("delete-account-info-link");
  markTextButton(_info);
  // The callback is moved into the handler, so the dialog needs no member for it; an empty one
  // makes the click do nothing.
  connect(_info, &QPushButton::clicked, this, [open = std::move(onOpenAccountDeletionInfo)] {
    if (open) open();
  });
  column->addWidget(_info, 0, Qt::AlignLeft);
  auto* fields = new QVBoxLayout();
  fields->setContentsMargins(kLinkInset, 0, 0, 0);
  fields->setSpacing(10);
  _password =
      passwordField(dialogText(_language, "Current password"), "delete-account-password", body);
  fields->addWidget(_password);
  _confirmation = new QLineEdit(body);
  _confirmation->setObjectName("delete-account-confirmation");
  // The word to type is a fixed literal and is not translated, unlike the hint that asks for it.
  _confirmation->setPlaceholderText(QStringLiteral("DELETE"));
  _confirmation->setToolTip(dialogText(_language, "Type DELETE to confirm"));
  fields->addWidget(makeTextLabel(dialogText(_language, "Type DELETE to confirm"), mutedText(theme),
                                  12, kWeightBold, body));
  fields->addWidget(_confirmation);
  column->addLayout(fields);
  auto* scroll = new DialogBodyScroll(body, this);
  scroll->setObjectName("delete-account-scroll");
  outer->addWidget(scroll, 1);
  // The error line follows the fields but stays out of the scrolling part: in a low window a
  // refused deletion shows beside the buttons instead of below the fields out of view.
  _errorLabel = makeTextLabel({}, theme.colors.error, 13, kWeightBold, this);
  _errorLabel->setObjectName("delete-account-error");
  _errorLabel->setWordWrap(true);
  _errorLabel->setContentsMargins(kLinkInset, 0, 0, 0);
  reserveErrorLine(_errorLabel);
  outer->addWidget(_errorLabel);
  auto* actions = new QHBoxLayout();
  actions->addStretch(1);
  _cancel = new QPushButton(dialogText(_language, "Cancel"), this);
  _cancel->setObjectName("delete-account-cancel");
  markTextButton(_cancel);
  connect(_cancel, &QPushButton::clicked, this, [this] {
    if (!_busy) Q_EMIT finished(false);
  });
  actions->addWidget(_cancel);
  // Made without a text: _render sets it, along with the enabled state, from the busy flag and the
  // fields.
  _submit = new QPushButton(this);
  _submit->setObjectName("delete-account-submit");
  styleFilledButton(_submit, theme, theme.colors.error);
  // 16 px as the spinner, so the button keeps the height of the dialog's other buttons.
  _submit->setIconSize(QSize(16, 16));
  // While the deletion runs a 16 px spinner turns where the icon stands, in the label's ink.
  _spinner = new ButtonSpinner(_submit, theme.colors.onPrimary, 16, 2);
  _spinner->setIdleIcon(
      QIcon(iconPixmap(QStringLiteral("delete-forever"), theme.colors.onPrimary, 16, this)));
  connect(_submit, &QPushButton::clicked, this, &DeleteAccountDialog::submit);
  actions->addWidget(_submit);
  outer->addLayout(actions);
  // Every change of either text runs _render, so the submit button turns on as soon as both fields
  // pass and off again when one no longer does. An earlier error stays in view while typing, since
  // only submit clears it.
  connect(_password, &QLineEdit::textChanged, this, [this] { _render(); });
  connect(_confirmation, &QLineEdit::textChanged, this, [this] { _render(); });
  connect(_password, &QLineEdit::returnPressed, _confirmation,
          [this] { _confirmation->setFocus(); });
  connect(_confirmation, &QLineEdit::returnPressed, this, &DeleteAccountDialog::submit);
  _password->setFocus(Qt::OtherFocusReason);
  // Has to come after the spinner, the error line and the buttons are made, because _render
  // touches them all. With both fields still empty it sets the first state of the submit button.
  _render();
}

// The single rule for both ways to submit: _render enables the button by it, and submit asks it
// again.
bool DeleteAccountDialog::canSubmit() const {
  return !_busy && accountDeletionCanSubmit(_confirmation->text().toStdString(),
                                            _password->text().toStdString());
}

void DeleteAccountDialog::submit() {
  // Enter in the confirmation field gets here even while the button is disabled, so the rule is
  // checked again; it also turns away a second call while busy.
  if (!canSubmit()) return;
  // The flag and the cleared error come first because _render reads both, and all of it precedes
  // the task, which may run to its end before start is reached if the action never suspends.
  _busy = true;
  _error.reset();
  _render();
  Q_EMIT busyChanged(true);
  _tasks.start(_run(this, _password->text().toStdString(), _confirmation->text().toStdString()),
               "delete account");
}

// Follows the password dialog's pattern: a weak pointer to the dialog, texts by value, and one
// check after the await before anything of the dialog is touched.
QCoro::Task<void> DeleteAccountDialog::_run(QPointer<DeleteAccountDialog> self,
                                            std::string password, std::string confirmation) {
  std::exception_ptr failure;
  try {
    if (self->_onDeleteAccount) {
      auto deleting = self->_onDeleteAccount(password, confirmation);
      co_await std::move(deleting);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return;
  if (!failure) {
    Q_EMIT self->finished(true);
    co_return;
  }
  // Busy is cleared before _render, as canSubmit would otherwise still refuse. The typed texts
  // were left in place, so the button comes back at once for another try. The failure is stored as
  // a text key, which _render translates.
  self->_busy = false;
  self->_error = accountDeletionErrorKeyFor(failure);
  self->_render();
  Q_EMIT self->busyChanged(false);
}

// Sets the whole visible state from _busy, _error and the two texts and keeps nothing itself, so
// it can be called after any change and any number of times.
void DeleteAccountDialog::_render() {
  for (QWidget* field : {static_cast<QWidget*>(_password), static_cast<QWidget*>(_confirmation),
                         static_cast<QWidget*>(_info), static_cast<QWidget*>(_cancel)}) {
    field->setEnabled(!_busy);
  }
  _submit->setText(
      dialogText(_language, _busy ? "Deleting account..." : "Delete account permanently"));
  _spinner->setSpinning(_busy);
  _submit->setEnabled(canSubmit());
  _errorLabel->setText(_error ? dialogText(_language, *_error) : QString());
}

void DeleteAccountDialog::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    if (!_busy) Q_EMIT finished(false);
    return;
  }
  QFrame::keyPressEvent(event);
}

namespace {

// Serves both dialogs, which share no base class but have the same two signals, finished and
// busyChanged. Its own result is true only when the sheet was closed with true.
template <typename Dialog>
QCoro::Task<bool> runDialog(QPointer<QWidget> context, Dialog* dialog) {
  QPointer<ModalSheet> sheet = ModalSheet::open(context, dialog, true);
  if (!sheet) {
    // No sheet was opened, so nothing has taken over the dialog; it was made without a parent and
    // has to be deleted here.
    delete dialog;
    co_return false;
  }
  // The sheet is the receiver, so the connection ends with it, and the captured QPointer covers
  // the sheet being gone.
  QObject::connect(dialog, &Dialog::finished, sheet, [sheet](bool done) {
    if (sheet) sheet->close(done);
  });
  // Ties the outside click to the request: busy true turns dismissal off, and the false after a
  // failure turns it on again.
  QObject::connect(dialog, &Dialog::busyChanged, sheet, [sheet](bool busy) {
    if (sheet) sheet->setDismissOnOutsideClick(!busy);
  });
  const QVariant result = co_await awaitSheet(sheet);
  // A sheet that ends without a value gives an empty QVariant, which converts to false and so
  // counts as not done.
  co_return result.toBool();
}

}  // namespace

// The arguments come by value because the coroutine outlives the call that started it.
QCoro::Task<bool> showChangePasswordDialog(QPointer<QWidget> context, std::string languageCode,
                                           ChangePasswordAction onChangePassword) {
  if (!context) co_return false;
  auto* dialog = new ChangePasswordDialog(std::move(languageCode), std::move(onChangePassword));
  auto running = runDialog(context, dialog);
  co_return co_await std::move(running);
}

QCoro::Task<bool> showDeleteAccountDialog(QPointer<QWidget> context, std::string languageCode,
                                          DeleteAccountAction onDeleteAccount,
                                          std::function<void()> onOpenAccountDeletionInfo,
                                          HalvynTheme theme) {
  // The window may be gone already; then no dialog is built at all. The theme is held by value in
  // this frame and read by the dialog's constructor only.
  if (!context) co_return false;
  auto* dialog = new DeleteAccountDialog(std::move(languageCode), std::move(onDeleteAccount),
                                         std::move(onOpenAccountDeletionInfo), theme);
  auto running = runDialog(context, dialog);
  co_return co_await std::move(running);
}

}  // namespace halvyn
