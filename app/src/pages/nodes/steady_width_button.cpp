#include "pages/nodes/steady_width_button.h"

#include <QFontMetrics>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionToolButton>
#include <algorithm>

#include "l10n/translations.h"

namespace halvyn {

void SteadyWidthButton::setReservedText(const QString& text) {
  if (text == _reserved) return;
  _reserved = text;
  updateGeometry();
}

QSize SteadyWidthButton::sizeHint() const {
  const QSize own = QPushButton::sizeHint();
  if (_reserved.isEmpty()) return own;
  return {std::max(own.width(), widthFor(_reserved)), own.height()};
}

int SteadyWidthButton::widthFor(const QString& text) const {
  // Measured as the button measures its own text, with its style's padding and border.
  QStyleOptionButton option;
  initStyleOption(&option);
  option.text = text;
  QSize size = fontMetrics().size(Qt::TextShowMnemonic, text);
  // The icon and its gap come before the text, as in the button's own size hint.
  if (!icon().isNull()) size.rwidth() += iconSize().width() + 4;
  return style()->sizeFromContents(QStyle::CT_PushButton, &option, size, this).width();
}

void ChoiceWidthToolButton::setChoiceTexts(const QStringList& texts) {
  if (texts == _choices) return;
  _choices = texts;
  updateGeometry();
}

QSize ChoiceWidthToolButton::sizeHint() const {
  const QSize own = QToolButton::sizeHint();
  int width = own.width();
  for (const QString& text : _choices) width = std::max(width, widthFor(text));
  return {width, own.height()};
}

int ChoiceWidthToolButton::widthFor(const QString& text) const {
  // Measured as the tool button measures its own text: the icon, 4 px, the text with a space's
  // room on either side, then the style's padding and border (and a menu arrow where drawn).
  ensurePolished();
  QStyleOptionToolButton option;
  initStyleOption(&option);
  option.text = text;
  const QFontMetrics metrics = fontMetrics();
  int w = 0;
  int h = 0;
  if (option.toolButtonStyle != Qt::ToolButtonTextOnly) {
    w = option.iconSize.width();
    h = option.iconSize.height();
  }
  if (option.toolButtonStyle != Qt::ToolButtonIconOnly) {
    QSize textSize = metrics.size(Qt::TextShowMnemonic, text);
    textSize.setWidth(textSize.width() + metrics.horizontalAdvance(QLatin1Char(' ')) * 2);
    if (option.toolButtonStyle == Qt::ToolButtonTextUnderIcon) {
      h += 4 + textSize.height();
      w = std::max(w, textSize.width());
    } else if (option.toolButtonStyle == Qt::ToolButtonTextBesideIcon) {
      w += 4 + textSize.width();
      h = std::max(h, textSize.height());
    } else {
      w = textSize.width();
      h = textSize.height();
    }
  }
  option.rect.setSize(QSize(w, h));
  if (popupMode() == QToolButton::MenuButtonPopup) {
    w += style()->pixelMetric(QStyle::PM_MenuButtonIndicator, &option, this);
  }
  return style()->sizeFromContents(QStyle::CT_ToolButton, &option, QSize(w, h), this).width();
}

QChar widestDigit(const QFontMetrics& metrics) {
  QChar widest = u'0';
  for (char16_t digit = u'1'; digit <= u'9'; ++digit) {
    if (metrics.horizontalAdvance(QChar(digit)) > metrics.horizontalAdvance(widest)) {
      widest = QChar(digit);
    }
  }
  return widest;
}

QString widestProgressText(const std::string& language, int total, const QFontMetrics& metrics) {
  const std::string totalText = std::to_string(std::max(0, total));
  const std::string done(totalText.size(), static_cast<char>(widestDigit(metrics).unicode()));
  return QString::fromStdString(
      t(language, "Testing progress", {{"done", done}, {"total", totalText}}));
}

}  // namespace halvyn
