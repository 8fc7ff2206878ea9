#include "pages/password_reset/password_reset_dialog.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "components/component_style.h"
#include "components/dialog_body_scroll.h"
#include "components/mono_buttons.h"
#include "components/overlay_host.h"
#include "l10n/translations.h"
#include "pages/sign_in/sign_in_rules.h"  // sendCodeLabel

namespace halvyn {

namespace {

QString tx(const std::string& language, std::string_view key) {
  return QString::fromStdString(t(language, key));
}

}  // namespace

PasswordResetDialog::PasswordResetDialog(std::string language, std::shared_ptr<AuthApiClient> api,
                                         TimerService* timers, const QColor& errorInk,
                                         QWidget* parent)
    : QFrame(parent), _language(std::move(language)) {
  using Field = PasswordResetFlow::Field;
  setObjectName("password-reset-dialog");
  setFocusPolicy(Qt::StrongFocus);
  setProperty("variant", "card");
  setFixedWidth(468);
  _flow = new PasswordResetFlow(std::move(api), timers, this);

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(24, 22, 24, 18);
  outer->setSpacing(12);
  auto* title = makePlainLabel(tx(_language, "Reset password"), this);
  title->setObjectName("password-reset-title");
  title->setStyleSheet("font-size: 18px; font-weight: 800; border: none;");
  outer->addWidget(title);

  // Between the title and the buttons the content (420 wide) is as tall as it needs at that
  // width, and scrolls up and down only where the window is lower.
  auto* content = new QWidget();
  content->setObjectName("password-reset-content");
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(10);

  _doneText =
      makePlainLabel(tx(_language, "Password reset. Sign in with your new password."), content);
  _doneText->setObjectName("password-reset-done");
  _doneText->setWordWrap(true);
  _doneText->setStyleSheet("border: none;");
  column->addWidget(_doneText);

  _form = new QWidget(content);
  auto* form = new QVBoxLayout(_form);
  form->setContentsMargins(0, 0, 0, 0);
  form->setSpacing(8);
  const auto addField = [&](Field field, const char* key, const char* label) {
    auto* caption = makePlainLabel(tx(_language, label), _form);
    caption->setStyleSheet("font-size: 12px; font-weight: 700; border: none;");
    auto* edit = new QLineEdit(_form);
    edit->setObjectName(key);
    form->addWidget(caption);
    form->addWidget(edit);
    _fields[field] = edit;
    connect(edit, &QLineEdit::textEdited, this,
            [this, field](const QString& text) { _flow->setText(field, text.toStdString()); });
    return edit;
  };
  QLineEdit* email = addField(Field::email, "password-reset-email", "Email");
  email->setInputMethodHints(Qt::ImhEmailCharactersOnly);
  addField(Field::code, "password-reset-code", "Verification code");
  auto* sendRow = new QHBoxLayout();
  sendRow->addStretch(1);
  _sendCode = new QPushButton(_form);
  _sendCode->setObjectName("password-reset-send-code");
  markTextButton(_sendCode);
  _sendCode->setCursor(Qt::PointingHandCursor);
  sendRow->addWidget(_sendCode);
  form->addLayout(sendRow);
  connect(_sendCode, &QPushButton::clicked, _flow, &PasswordResetFlow::sendCode);
  QLineEdit* password = addField(Field::password, "password-reset-password", "New password");
  password->setEchoMode(QLineEdit::Password);
  password->setStyleSheet("lineedit-password-character: 8226;");  // "•"
  connect(password, &QLineEdit::returnPressed, _flow, &PasswordResetFlow::resetPassword);
  // Enter in the e-mail or code field goes on to the next field still empty, as a form filled in
  // from the top down; once every field after it holds text, it sends the form as Enter in the
  // password field does (whose refusal then names what is missing above).
  for (const Field field : {Field::email, Field::code}) {
    connect(_fields[field], &QLineEdit::returnPressed, this, [this, field] {
      for (const Field next : {Field::code, Field::password}) {
        if (next > field && _fields[next]->text().isEmpty()) {
          _fields[next]->setFocus(Qt::TabFocusReason);
          return;
        }
      }
      _flow->resetPassword();
    });
  }
  column->addWidget(_form);
  auto* scroll = new DialogBodyScroll(content, this);
  scroll->setObjectName("password-reset-scroll");
  outer->addWidget(scroll, 1);

  // The error line and the progress bar follow the fields but stay out of the scrolling part: in
  // a low window a refusal shows beside the buttons instead of below the fields out of view.
  _error = makePlainLabel(this);
  _error->setObjectName("password-reset-error");
  _error->setWordWrap(true);
  _error->setStyleSheet(
      QStringLiteral("color: %1; border: none;").arg(errorInk.name(QColor::HexArgb)));
  reserveErrorLine(_error);
  outer->addWidget(_error);
  _progress = new QProgressBar(this);
  _progress->setObjectName("password-reset-progress");
  _progress->setRange(0, 0);
  _progress->setTextVisible(false);
  _progress->setFixedHeight(4);
  outer->addWidget(_progress);

  auto* actions = new QHBoxLayout();
  actions->addStretch(1);
  _close = new QPushButton(tx(_language, "Close"), this);
  _close->setObjectName("password-reset-close");
  markTextButton(_close);
  connect(_close, &QPushButton::clicked, this, [this] { Q_EMIT closeRequested(); });
  actions->addWidget(_close);
  _submit = new QPushButton(tx(_language, "Reset password"), this);
  _submit->setObjectName("password-reset-submit");
  markFilledButton(_submit);
  connect(_submit, &QPushButton::clicked, _flow, &PasswordResetFlow::resetPassword);
  actions->addWidget(_submit);
  outer->addLayout(actions);

  connect(_flow, &PasswordResetFlow::changed, this, &PasswordResetDialog::_render);
  _render();
}

void PasswordResetDialog::_render() {
  const bool busy = _flow->busy();
  const bool done = _flow->done();
  _doneText->setVisible(done);
  _form->setVisible(!done);
  _submit->setVisible(!done);
  _submit->setEnabled(!busy);
  _close->setEnabled(!busy);
  for (const auto& [field, edit] : _fields) {
    const QString text = QString::fromStdString(_flow->text(field));
    if (edit->text() != text) edit->setText(text);
    edit->setEnabled(!busy);
  }
  _sendCode->setText(QString::fromStdString(sendCodeLabel(_language, _flow->cooldownSeconds())));
  _sendCode->setEnabled(_flow->sendCodeEnabled());
  const auto& error = _flow->error();
  // The form's own messages are translated; a failed request's short text is shown as it came.
  _error->setText(!error                        ? QString()
                  : _flow->errorIsFormMessage() ? tx(_language, *error)
                                                : QString::fromStdString(*error));
  _progress->setVisible(busy);
}

void PasswordResetDialog::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    Q_EMIT closeRequested();
    return;
  }
  QFrame::keyPressEvent(event);
}

QCoro::Task<void> showPasswordResetDialog(QPointer<QWidget> anchor, std::string language,
                                          std::shared_ptr<AuthApiClient> api,
                                          TimerService* timers) {
  if (!anchor) co_return;
  const OverlayHost* host = OverlayHost::find(anchor);
  const QColor errorInk = host ? host->theme().colors.error : QColor(Qt::red);
  auto* dialog = new PasswordResetDialog(std::move(language), std::move(api), timers, errorInk);
  QPointer<ModalSheet> sheet = ModalSheet::open(anchor, dialog, true);
  if (!sheet) {
    delete dialog;
    co_return;
  }
  QPointer<PasswordResetDialog> watched(dialog);
  QObject::connect(dialog, &PasswordResetDialog::closeRequested, sheet,
                   [sheet] { sheet->close(); });
  co_await awaitSheet(sheet);
  // However the sheet went, the form stops: its cooldown ends and late answers are dropped.
  if (watched) watched->flow()->close();
}

}  // namespace halvyn
