#include "pages/nodes/steady_width_button.h"

#include <QFontMetrics>
#include <QStyle>
#include <QStyleOptionButton>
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
  const QSize size = fontMetrics().size(Qt::TextShowMnemonic, text);
  return style()->sizeFromContents(QStyle::CT_PushButton, &option, size, this).width();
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
