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

#include "components/overlay_host.h"
#include "l10n/translations.h"
#include "models/json_readers.h"

namespace halvyn {

namespace {

QString domainTx(const std::string& language, std::string_view key) {
  return QString::fromStdString(t(language, key));
}

// A 460 wide dialog with a title, one text field and two buttons.
class RoutingDomainSheet final : public QFrame {
 public:
  RoutingDomainSheet(const std::string& language, const QString& title, const char* fieldKey,
                     const QString& text, const QString& hint, const QString& confirmLabel,
                     const char* confirmKey)
      : QFrame(nullptr) {
    setObjectName("routing-domain-dialog");
    setProperty("variant", "card");
    setFixedWidth(460);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 22, 24, 18);
    column->setSpacing(14);
    auto* heading = new QLabel(title, this);
    heading->setObjectName("routing-domain-title");
    heading->setStyleSheet("font-size: 18px; font-weight: 800; border: none;");
    column->addWidget(heading);
    field = new QLineEdit(text, this);
    field->setObjectName(fieldKey);
    field->setPlaceholderText(hint);
    field->setMinimumHeight(40);
    column->addWidget(field);
    auto* actions = new QHBoxLayout();
    actions->addStretch(1);
    auto* cancel = new QPushButton(domainTx(language, "Cancel"), this);
    cancel->setObjectName("routing-domain-cancel");
    cancel->setProperty("variant", "text");
    actions->addWidget(cancel);
    auto* confirm = new QPushButton(confirmLabel, this);
    confirm->setObjectName(confirmKey);
    confirm->setProperty("variant", "filled");
    actions->addWidget(confirm);
    column->addLayout(actions);
    connect(cancel, &QPushButton::clicked, this, [this] { finish(false); });
    connect(confirm, &QPushButton::clicked, this, [this] { finish(true); });
    connect(field, &QLineEdit::returnPressed, this, [this] { finish(true); });
  }

  QLineEdit* field = nullptr;
  std::function<void(bool confirmed)> onFinished;

 protected:
  void keyPressEvent(QKeyEvent* event) override {
    if (event->key() == Qt::Key_Escape) {
      finish(false);
      return;
    }
    QFrame::keyPressEvent(event);
  }

 private:
  void finish(bool confirmed) {
    if (onFinished) onFinished(confirmed);
  }
};

QCoro::Task<std::optional<std::string>> showDomainSheet(QPointer<QWidget> anchor,
                                                        RoutingDomainSheet* dialog, bool trim) {
  QPointer<ModalSheet> sheet = anchor ? ModalSheet::open(anchor, dialog, true) : nullptr;
  if (!sheet) {
    delete dialog;
    co_return std::nullopt;
  }
  auto outcome = std::make_shared<std::optional<std::string>>();
  dialog->onFinished = [sheet, dialog, outcome, trim](bool confirmed) {
    if (confirmed) {
      const std::string text = dialog->field->text().toStdString();
      *outcome = trim ? trimText(text) : text;
    }
    if (sheet) sheet->close();
  };
  dialog->field->setFocus(Qt::OtherFocusReason);
  co_await awaitSheet(sheet);
  co_return *outcome;
}

}  // namespace

QCoro::Task<std::optional<std::string>> askRoutingDomainDialog(QPointer<QWidget> anchor,
                                                               std::string languageCode,
                                                               RoutingAction action) {
  const QString title =
      domainTx(languageCode,
               action == RoutingAction::proxy ? "Always Proxy Websites" : "Always Direct Websites");
  auto* dialog =
      new RoutingDomainSheet(languageCode, title, "routing-domain-input", QString(), "example.com",
                             domainTx(languageCode, "Continue"), "routing-domain-continue");
  auto showing = showDomainSheet(std::move(anchor), dialog, false);
  std::optional<std::string> typed = co_await std::move(showing);
  co_return typed;
}

QCoro::Task<std::optional<std::string>> confirmRoutingDomainDialog(QPointer<QWidget> anchor,
                                                                   std::string languageCode,
                                                                   std::string domain) {
  auto* dialog =
      new RoutingDomainSheet(languageCode, domainTx(languageCode, "Confirm domain"),
                             "routing-confirmed-domain", QString::fromStdString(domain), QString(),
                             domainTx(languageCode, "Save"), "routing-domain-save");
  auto showing = showDomainSheet(std::move(anchor), dialog, true);
  std::optional<std::string> confirmed = co_await std::move(showing);
  co_return confirmed;
}

}  // namespace halvyn
