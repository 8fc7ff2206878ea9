/*
 * Builds the two modal steps for adding a website rule, typing a domain and then confirming it, on
 * one shared dialog class. Each public coroutine creates the dialog with its own texts and keys
 * and hands it to a helper that opens it on the anchor's overlay and waits for the sheet to close.
 * Inside the dialog, the button and Enter lead through an optional asynchronous check, whose
 * refusal is shown under the field. The answer travels back through a callback and a shared slot
 * that stays empty unless a text was accepted.
 */
#include "pages/routing_rules/routing_domain_dialogs.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <functional>
#include <memory>

#include "base/async/task_tracker.h"
#include "components/component_style.h"
#include "components/mono_buttons.h"
#include "components/overlay_host.h"
#include "l10n/runtime_error_text.h"
#include "l10n/translations.h"
#include "models/json_readers.h"

namespace halvyn {

namespace {

constexpr int kDialogWidth = 460;

QString domainTx(const std::string& language, std::string_view key) {
  return QString::fromStdString(t(language, key));
}

// A 460 wide dialog with a title, one text field with its message line below it, and two
// buttons. The confirming button (and Enter in the field) first runs the check, if there is one.
class RoutingDomainSheet final : public QFrame {
 public:
  RoutingDomainSheet(std::string language, const QString& title, const QString& fieldKey,
                     const QString& text, const QString& hint, const QString& confirmLabel,
                     const char* confirmKey, RoutingDomainCheck check, const HalvynTheme& theme)
      : QFrame(nullptr), _language(std::move(language)), _check(std::move(check)) {
    setObjectName("routing-domain-dialog");
    setProperty("variant", "card");
    setFixedWidth(kDialogWidth);
    auto* column = new QVBoxLayout(this);
    // Side margins of 24 leave 412 of the 460 for the field and its message, which is the width
    // the message wraps at.
    column->setContentsMargins(24, 22, 24, 18);
    column->setSpacing(14);
    auto* heading = makePlainLabel(title, this);
    heading->setObjectName("routing-domain-title");
    heading->setStyleSheet("font-size: 18px; font-weight: 800; border: none;");
    column->addWidget(heading);
    auto* fieldBlock = new QVBoxLayout();
    fieldBlock->setSpacing(6);
    field = new QLineEdit(text, this);
    field->setObjectName(fieldKey);
    field->setPlaceholderText(hint);
    field->setMinimumHeight(40);
    fieldBlock->addWidget(field);
    // The reason the text was not taken, in the colour and size of the app's other field errors.
    // A server's text shows as it is, never as markup.
    error = makeTextLabel({}, theme.colors.error, 12, kWeightBold, this);
    error->setObjectName(fieldKey + QStringLiteral("-error"));
    error->setTextFormat(Qt::PlainText);
    error->setWordWrap(true);
    error->hide();
    fieldBlock->addWidget(error);
    column->addLayout(fieldBlock);
    auto* actions = new QHBoxLayout();
    actions->addStretch(1);
    auto* cancel = new QPushButton(domainTx(_language, "Cancel"), this);
    cancel->setObjectName("routing-domain-cancel");
    markTextButton(cancel);
    actions->addWidget(cancel);
    confirm = new QPushButton(confirmLabel, this);
    confirm->setObjectName(confirmKey);
    styleFilledButton(confirm, theme);
    actions->addWidget(confirm);
    column->addLayout(actions);
    connect(cancel, &QPushButton::clicked, this, [this] { _finish(std::nullopt); });
    connect(confirm, &QPushButton::clicked, this, [this] { _submit(); });
    // Enter does not depend on the button being enabled, so it can still arrive during a check;
    // _submit turns it away itself.
    connect(field, &QLineEdit::returnPressed, this, [this] { _submit(); });
    // textEdited fires for the user's typing but not for setText, so a message goes with the first
    // real edit.
    connect(field, &QLineEdit::textEdited, this, [this] { _setError(QString()); });
  }

  // The dialog grows by the message's lines at its fixed width.
  QSize sizeHint() const override {
    // heightForWidth gives -1 when nothing visible in the layout wraps, as can happen while the
    // message is hidden; the ordinary size hint then supplies the height.
    const int height = heightForWidth(kDialogWidth);
    return {kDialogWidth, height > 0 ? height : QFrame::sizeHint().height()};
  }

  QLineEdit* field = nullptr;
  QLabel* error = nullptr;
  QPushButton* confirm = nullptr;
  // With the text the dialog closes with, or none when it was cancelled.
  std::function<void(std::optional<std::string>)> onFinished;

 protected:
  void keyPressEvent(QKeyEvent* event) override {
    if (event->key() == Qt::Key_Escape) {
      _finish(std::nullopt);
      return;
    }
    QFrame::keyPressEvent(event);
  }

 private:
  void _submit() {
    if (_checking) return;
    std::string text = field->text().toStdString();
    if (!_check) {
      _finish(std::move(text));
      return;
    }
    _setChecking(true);
    // The coroutine gets a guarded pointer and its own copy of the check, because Cancel can
    // destroy the dialog while the check is still waiting.
    _tasks.start(_runCheck(QPointer<RoutingDomainSheet>(this), _check, std::move(text)),
                 "routing domain check");
  }

  static QCoro::Task<void> _runCheck(QPointer<RoutingDomainSheet> self, RoutingDomainCheck check,
                                     std::string text) {
    // Copied before the first suspension: the catch block may run after the dialog has gone and
    // still needs the language.
    const std::string language = self->_language;
    std::optional<std::string> refusal;
    try {
      // The check receives a copy, so the dialog later closes with exactly the text that was
      // checked.
      auto checking = check(text);
      refusal = co_await std::move(checking);
    } catch (...) {
      // A check that throws counts as a refusal: the error becomes a message and the dialog stays
      // open for another try.
      refusal = formatLocalizedRuntimeError(language, std::current_exception());
    }
    // Cancelled meanwhile: the dialog is gone and its answer already given.
    if (!self) co_return;
    self->_setChecking(false);
    if (!refusal) {
      self->_finish(std::move(text));
      co_return;
    }
    // A refusal holding an empty string still keeps the dialog open, just without a visible
    // message.
    self->_setError(QString::fromStdString(*refusal));
    self->field->setFocus(Qt::OtherFocusReason);
  }

  // While a check runs the text stays put and in the keyboard's hold; the button waits.
  void _setChecking(bool checking) {
    _checking = checking;
    field->setReadOnly(checking);
    confirm->setEnabled(!checking);
  }

  void _setError(const QString& message) {
    // Ordinary typing with no message showing ends here, so a keystroke does not trigger a new
    // layout and placement.
    if (message == error->text() && error->isVisible() == !message.isEmpty()) return;
    error->setText(message);
    error->setVisible(!message.isEmpty());
    // The sheet placed the dialog at its former height: place it again at the new one.
    layout()->invalidate();
    if (OverlayHost* host = OverlayHost::find(this)) host->place(parentWidget());
  }

  void _finish(std::optional<std::string> text) {
    // The first answer wins. After Escape during a check, the dialog may still exist when the
    // check succeeds, and that late text is dropped here. The flag is set before the callback so
    // that a nested call is ignored too.
    if (_finished) return;
    _finished = true;
    if (onFinished) onFinished(std::move(text));
  }

  std::string _language;
  RoutingDomainCheck _check;
  bool _checking = false;
  bool _finished = false;
  TaskTracker _tasks;
};

// Takes over the dialog: if no sheet can be opened, it is deleted here and the caller gets no
// answer.
QCoro::Task<std::optional<std::string>> showDomainSheet(QPointer<QWidget> anchor,
                                                        RoutingDomainSheet* dialog, bool trim) {
  QPointer<ModalSheet> sheet = anchor ? ModalSheet::open(anchor, dialog, true) : nullptr;
  if (!sheet) {
    delete dialog;
    co_return std::nullopt;
  }
  // Shared between this coroutine and the callback stored in the dialog, so neither depends on the
  // other's lifetime. It starts empty, which is also the result when the sheet closes without the
  // callback running.
  auto outcome = std::make_shared<std::optional<std::string>>();
  dialog->onFinished = [sheet, outcome, trim](std::optional<std::string> text) {
    // Trimming happens after the check, which saw the field's text untrimmed. With trim on, "
    // example.com " is returned as "example.com"; with it off, the spaces stay.
    if (text) *outcome = trim ? trimText(*text) : *text;
    if (sheet) sheet->close();
  };
  dialog->field->setFocus(Qt::OtherFocusReason);
  co_await awaitSheet(sheet);
  co_return *outcome;
}

// The dialog is constructed before it is known whether a sheet can open, so a theme is needed even
// without an anchor or overlay; the light default fills in.
HalvynTheme themeOf(const QWidget* anchor) {
  const OverlayHost* host = anchor ? OverlayHost::find(anchor) : nullptr;
  return host ? host->theme() : buildHalvynTheme(Brightness::light, kDefaultAccent);
}

}  // namespace

QCoro::Task<std::optional<std::string>> askRoutingDomainDialog(QPointer<QWidget> anchor,
                                                               std::string languageCode,
                                                               RoutingAction action,
                                                               RoutingDomainCheck check) {
  const QString title =
      domainTx(languageCode,
               action == RoutingAction::proxy ? "Always Proxy Websites" : "Always Direct Websites");
  // Built while anchor is still intact, since themeOf reads it; the pointer is moved away only in
  // the call below.
  auto* dialog =
      new RoutingDomainSheet(languageCode, title, QStringLiteral("routing-domain-input"), QString(),
                             "example.com", domainTx(languageCode, "Continue"),
                             "routing-domain-continue", std::move(check), themeOf(anchor));
  auto showing = showDomainSheet(std::move(anchor), dialog, false);
  std::optional<std::string> typed = co_await std::move(showing);
  co_return typed;
}

QCoro::Task<std::optional<std::string>> confirmRoutingDomainDialog(QPointer<QWidget> anchor,
                                                                   std::string languageCode,
                                                                   std::string domain,
                                                                   RoutingDomainCheck check) {
  auto* dialog = new RoutingDomainSheet(
      languageCode, domainTx(languageCode, "Confirm domain"),
      QStringLiteral("routing-confirmed-domain"), QString::fromStdString(domain), QString(),
      domainTx(languageCode, "Save"), "routing-domain-save", std::move(check), themeOf(anchor));
  // Passing true asks for the trimmed text, unlike the first step, which returns it as typed.
  auto showing = showDomainSheet(std::move(anchor), dialog, true);
  std::optional<std::string> confirmed = co_await std::move(showing);
  co_return confirmed;
}

}  // namespace halvyn
