/*
 * Builds the card where a user types a redeem code, and hands the text to a callback supplied by
 * the owner. The constructor wires the Enter key and the button to one submit path, which is
 * closed while the panel is busy. The owner switches the busy state through setBusy, since
 * submitting does not set it. Both that switch and a resize end in the same layout pass, which
 * measures the field and the button and puts them beside the texts or below them.
 */
#include "pages/package/redeem_code_panel.h"

#include <QBoxLayout>
#include <QFontMetricsF>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <cmath>

#include "components/accessible_roles.h"
#include "components/component_style.h"
#include "components/mono_buttons.h"
#include "components/overlay_host.h"
#include "components/page_frame.h"
#include "l10n/translations.h"

namespace halvyn {

namespace {

QString redeemText(const std::string& language, const char* key) {
  return QString::fromStdString(t(language, key));
}

}  // namespace

RedeemCodePanel::RedeemCodePanel(std::string languageCode, const HalvynTheme& theme,
                                 std::function<void(std::string)> onRedeem, QWidget* parent)
    : QWidget(parent),
      _language(std::move(languageCode)),
      _theme(theme),
      _onRedeem(std::move(onRedeem)) {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* content = new QWidget();
  _body = new QBoxLayout(QBoxLayout::LeftToRight, content);
  _body->setContentsMargins(0, 0, 0, 0);
  _body->setSpacing(24);
  auto* texts = new QVBoxLayout();
  texts->setSpacing(4);
  texts->addWidget(makeTextLabel(redeemText(_language, "Plan redeem"), theme.colors.onSurface, 14,
                                 kWeightBold, content));
  auto* hint = makeTextLabel(redeemText(_language, "Redeem a code to refresh plans and nodes"),
                             mutedText(theme), 12, 400, content);
  hint->setWordWrap(true);
  texts->addWidget(hint);
  // The stretch of 1 gives spare width to the texts, so the controls stay at the right edge in the
  // wide layout.
  _body->addLayout(texts, 1);
  _controls = new QBoxLayout(QBoxLayout::LeftToRight);
  _controls->setSpacing(10);
  _field = new QLineEdit(content);
  _field->setObjectName("package-redeem-code-input");
  _field->setPlaceholderText(redeemText(_language, "Enter redeem code"));
  QFont mono(QStringLiteral("monospace"));
  // Where no family is named "monospace", the hint steers Qt to a fixed-pitch font. fieldWidth()
  // measures with this same font.
  mono.setStyleHint(QFont::Monospace);
  mono.setPixelSize(16);
  _field->setFont(mono);
  // The fields' usual padding leaves a 40 px field too little height for this larger font:
  // the code would be cut at the top and bottom.
  _field->setStyleSheet(QStringLiteral("QLineEdit { padding: 0px 14px; }"));
  _field->setMinimumHeight(40);
  _controls->addWidget(_field);
  _button = new QPushButton(redeemText(_language, "Redeem"), content);
  _button->setObjectName("package-redeem-code-submit");
  markFilledButton(_button);
  _button->setMinimumHeight(40);
  _controls->addWidget(_button);
  _body->addLayout(_controls);
  connect(_field, &QLineEdit::returnPressed, this, [this] { _submit(); });
  connect(_button, &QPushButton::clicked, this, [this] { _submit(); });

  auto* title = new QWidget();
  auto* titleRow = new QHBoxLayout(title);
  titleRow->setContentsMargins(0, 0, 0, 0);
  titleRow->setSpacing(8);
  auto* icon = makePlainLabel(title);
  icon->setPixmap(iconPixmap("ticket", theme.colors.primary, 18, this));
  hideFromAccessibility(icon);
  titleRow->addWidget(icon);
  titleRow->addWidget(makeTextLabel(redeemText(_language, "Redeem code"), theme.colors.onSurface,
                                    16, kWeightBold, title));
  titleRow->addStretch(1);
  auto* card = new CardPanel({QString(), content, title, nullptr}, theme, this);
  card->setObjectName("package-redeem-code-panel");
  outer->addWidget(card);
  // Sets the label, the enabled state and the first layout in one go, so the field, the button and
  // both box layouts must exist by now.
  setBusy(false);
}

// Wide enough for "VAQ-" and 32 hexadecimal digits. Each digit is tried in turn because a fallback
// font may not give them equal widths. The added 36 covers the 14 px padding on both sides (28)
// and leaves 8 to spare.
int RedeemCodePanel::fieldWidth() const {
  const QFontMetricsF metrics(_field->font());
  double widest = 0;
  for (const char digit : QByteArray("0123456789ABCDEF")) {
    widest = std::max(widest, metrics.horizontalAdvance("VAQ-" + QString(32, QChar(digit))));
  }
  return static_cast<int>(std::ceil(widest)) + 36;
}

// Follows the label of the moment, so the result differs between "Redeem" and "Processing...".
int RedeemCodePanel::buttonWidth() const {
  QFont font = _button->font();
  font.setPixelSize(14);
  font.setWeight(QFont::DemiBold);
  const int text =
      static_cast<int>(std::ceil(QFontMetricsF(font).horizontalAdvance(_button->text())));
  return std::max(64, text + 36);
}

void RedeemCodePanel::setBusy(bool busy) {
  // Focus is read before the controls are disabled, as disabling takes it away. A repeated
  // setBusy(true) skips this and keeps the control remembered first.
  if (busy && !_busy && (_field->hasFocus() || _button->hasFocus())) {
    // A disabled control hands the keyboard to the next one in the window, and the page scrolls
    // to wherever that is. The panel holds it meanwhile and gives it back when the redeem ends.
    _focusWhileBusy = _field->hasFocus() ? static_cast<QWidget*>(_field) : _button;
    setFocus(Qt::OtherFocusReason);
  }
  _busy = busy;
  _field->setEnabled(!busy);
  _button->setEnabled(!busy);
  if (!busy && _focusWhileBusy) {
    // Runs after the controls are enabled, since a disabled widget cannot take focus. If the user
    // has moved on to something else meanwhile, focus stays there.
    if (hasFocus()) _focusWhileBusy->setFocus(Qt::OtherFocusReason);
    _focusWhileBusy = nullptr;
  }
  _button->setText(redeemText(_language, busy ? "Processing..." : "Redeem"));
  // The new label changes the button's width, and with it perhaps the choice of layout.
  _place();
}

void RedeemCodePanel::_submit() {
  if (_busy || !_onRedeem) return;
  // The text goes out as typed, untrimmed and possibly empty.
  _onRedeem(_field->text().toStdString());
}

void RedeemCodePanel::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // The redeem's outcome comes as a toast, whose corner is where the panel stands in a wide
  // window: it shows above the panel, not over the code and the button just used.
  if (auto* host = OverlayHost::find(this)) host->keepToastsClearOf(this);
}

void RedeemCodePanel::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  _place();
}

void RedeemCodePanel::_place() {
  const int field = fieldWidth();
  const int button = buttonWidth();
  const int controls = field + 10 + button;
  // 24 is the gap between texts and controls, and 240 the width kept for the texts. With a field
  // of 400 and a button of 90, the controls take 500 and the panel stacks below 764; with 300 and
  // 80 the sum is 654, so 760 decides.
  const bool stacked = width() < std::max(760, controls + 24 + 240);
  _stacked = stacked;
  _body->setDirection(stacked ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight);
  _body->setSpacing(stacked ? 14 : 24);
  _controls->setDirection(stacked ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight);
  if (stacked) {
    // setFixedWidth in the other branch sets both minimum and maximum, so both are released here
    // to let the controls fill the row.
    _field->setMinimumWidth(0);
    _field->setMaximumWidth(QWIDGETSIZE_MAX);
    _button->setMinimumWidth(0);
    _button->setMaximumWidth(QWIDGETSIZE_MAX);
  } else {
    _field->setFixedWidth(field);
    _button->setFixedWidth(button);
  }
}

}  // namespace halvyn
