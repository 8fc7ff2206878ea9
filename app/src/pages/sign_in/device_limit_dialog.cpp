/*
 * Builds the dialog that lets a user sign out one device when the account has too many, and waits
 * for the answer. The constructor lays out a title, a scrolling body and a cancel row, and each
 * device button emits its position in the list instead of the device itself. showDeviceLimitDialog
 * puts the dialog on a modal sheet, turns both signals into closing that sheet, and awaits the
 * sheet's result. The position is then looked up in the coroutine's own copy of the choice, so the
 * list must keep one order from construction to answer.
 */
#include "pages/sign_in/device_limit_dialog.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include "components/component_style.h"
#include "components/dialog_body_scroll.h"
#include "components/mono_buttons.h"
#include "components/overlay_host.h"
#include "l10n/translations.h"

namespace halvyn {

namespace {

QString tx(const std::string& language, std::string_view key, const TranslationArgs& args = {}) {
  return QString::fromStdString(t(language, key, args));
}

// The devices icon of a device's button, drawn in the colour of the button's texts (which the
// window's theme gives once the dialog is on screen), not a character that needs an emoji font.
class DeviceGlyph final : public QWidget {
 public:
  using QWidget::QWidget;
  QSize sizeHint() const override { return {kSize, kSize}; }

 protected:
  // Centres the icon, since the row may stretch the widget beyond its hint: at a height of 40 the
  // icon starts at y = (40 - 18) / 2 = 11.
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    const QRect area((width() - kSize) / 2, (height() - kSize) / 2, kSize, kSize);
    painter.drawPixmap(area, iconPixmap(QStringLiteral("devices"),
                                        palette().color(QPalette::WindowText), kSize, this));
  }

 private:
  static constexpr int kSize = 18;
};

}  // namespace

DeviceLimitDialog::DeviceLimitDialog(std::string language, const DeviceLimitChoice& choice,
                                     QWidget* parent)
    : QFrame(parent) {
  setObjectName("device-limit-dialog");
  // Key events go to the focused widget, so the dialog itself must be able to hold the focus for
  // keyPressEvent to see Escape.
  setFocusPolicy(Qt::StrongFocus);
  setProperty("variant", "card");
  setFixedWidth(460);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(24, 22, 24, 18);
  column->setSpacing(12);

  auto* title = makePlainLabel(tx(language, "Device limit reached"), this);
  title->setObjectName("device-limit-title");
  title->setStyleSheet("font-size: 18px; font-weight: 800; border: none;");
  column->addWidget(title);

  // Between the title and "Cancel" the message and the devices scroll where the window is too
  // low for all of them.
  auto* body = new QWidget();
  body->setObjectName("device-limit-body");
  auto* list = new QVBoxLayout(body);
  list->setContentsMargins(0, 0, 0, 0);
  list->setSpacing(12);

  // The backend's own words are shown as they came.
  auto* message =
      makePlainLabel(choice.message.empty() ? tx(language, "Choose a device to sign out")
                                            : QString::fromStdString(choice.message),
                     body);
  message->setObjectName("device-limit-message");
  // The text can come from the backend, so markup in it is shown as characters and not rendered.
  message->setTextFormat(Qt::PlainText);
  message->setWordWrap(true);
  message->setStyleSheet("border: none;");
  list->addWidget(message);
  if (choice.deviceLimit > 0) {
    auto* limit = makePlainLabel(
        tx(language, "Device limit: {count}", {{"count", choice.deviceLimit}}), body);
    limit->setObjectName("device-limit-count");
    limit->setProperty("variant", "secondary");
    limit->setStyleSheet("font-size: 12px; border: none;");
    list->addWidget(limit);
  }

  // Devices without an id still get a button and use up an index, so the emitted index matches
  // activeDevices without any mapping.
  for (int index = 0; index < static_cast<int>(choice.activeDevices.size()); ++index) {
    const DeviceSessionInfo& device = choice.activeDevices[static_cast<std::size_t>(index)];
    auto* button = new QPushButton(body);
    // An id of blanks counts as none: with deviceId "  " and id 7 the button is named
    // "device-limit-device-7" and stays disabled.
    const QString id = QString::fromStdString(device.deviceId).trimmed();
    button->setObjectName("device-limit-device-" +
                          (id.isEmpty() ? QString::number(device.id) : id));
    markOutlinedButton(button);
    button->setEnabled(!id.isEmpty());
    button->setCursor(id.isEmpty() ? Qt::ArrowCursor : Qt::PointingHandCursor);
    auto* row = new QHBoxLayout(button);
    row->setContentsMargins(14, 8, 14, 8);
    row->setSpacing(10);
    auto* glyph = new DeviceGlyph(button);
    glyph->setObjectName("device-limit-glyph");
    auto* texts = new QVBoxLayout();
    texts->setSpacing(2);
    auto* name = makePlainLabel(tx(language, device.privacySafeDisplayName()), button);
    name->setStyleSheet("font-weight: 700; border: none; background: transparent;");
    texts->addWidget(name);
    if (!device.lastSeenAt.empty()) {
      auto* seen =
          makePlainLabel(tx(language, "Last seen: {time}", {{"time", device.lastSeenAt}}), button);
      seen->setProperty("variant", "secondary");
      seen->setStyleSheet("font-size: 12px; border: none; background: transparent;");
      texts->addWidget(seen);
    }
    auto* signOut = makePlainLabel(tx(language, "Sign out"), button);
    signOut->setStyleSheet("font-weight: 700; border: none; background: transparent;");
    row->addWidget(glyph);
    row->addLayout(texts, 1);
    row->addWidget(signOut);
    // A QPushButton sizes itself from its own text and icon, not from a layout set on it. Without
    // this minimum the two lines of text could be cut off.
    button->setMinimumHeight(row->sizeHint().height());
    connect(button, &QPushButton::clicked, this, [this, index] { Q_EMIT chosen(index); });
    list->addWidget(button);
  }
  auto* scroll = new DialogBodyScroll(body, this);
  scroll->setObjectName("device-limit-scroll");
  // The stretch gives the body the spare height, while the title and the cancel row keep theirs.
  column->addWidget(scroll, 1);

  auto* actions = new QHBoxLayout();
  actions->addStretch(1);
  auto* cancel = new QPushButton(tx(language, "Cancel"), this);
  cancel->setObjectName("device-limit-cancel");
  markTextButton(cancel);
  connect(cancel, &QPushButton::clicked, this, [this] { Q_EMIT cancelled(); });
  actions->addWidget(cancel);
  column->addLayout(actions);
}

// Escape ends here with the same signal as the Cancel button; other keys get the default handling.
void DeviceLimitDialog::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    Q_EMIT cancelled();
    return;
  }
  QFrame::keyPressEvent(event);
}

// The parameters are taken by value because they must outlive the suspension: a reference could
// dangle by the time the user answers.
QCoro::Task<std::optional<DeviceSessionInfo>> showDeviceLimitDialog(QPointer<QWidget> anchor,
                                                                    std::string language,
                                                                    DeviceLimitChoice choice) {
  if (!anchor) co_return std::nullopt;
  auto* dialog = new DeviceLimitDialog(std::move(language), choice);
  QPointer<ModalSheet> sheet = ModalSheet::open(anchor, dialog, true);
  if (!sheet) {
    // No sheet took the dialog, and it was created without a parent, so it has to be deleted here.
    delete dialog;
    co_return std::nullopt;
  }
  // The sheet is the context object of both connections, so they end with it and the lambdas don't
  // run on a destroyed sheet.
  QObject::connect(dialog, &DeviceLimitDialog::chosen, sheet,
                   [sheet](int index) { sheet->close(index); });
  QObject::connect(dialog, &DeviceLimitDialog::cancelled, sheet, [sheet] { sheet->close(); });
  dialog->setFocus(Qt::OtherFocusReason);
  const QVariant result = co_await awaitSheet(sheet);
  // An invalid QVariant converts to 0, which is also the first device's index, so validity and
  // `ok` are tested before the range. With three devices, 0 to 2 pass.
  bool ok = false;
  const int index = result.toInt(&ok);
  if (!result.isValid() || !ok || index < 0 ||
      index >= static_cast<int>(choice.activeDevices.size())) {
    co_return std::nullopt;
  }
  std::optional<DeviceSessionInfo> device = choice.activeDevices[static_cast<std::size_t>(index)];
  co_return device;
}

}  // namespace halvyn
