/*
 * A combo box for choosing a page, whose entries are composed on demand from a page count and a
 * language instead of being stored. showPage() updates the model first and then selects the page
 * without signals. The model also supplies the widest possible text, so the box keeps its width
 * from page to page. The popup is moved to stay within the window, and the arrow is painted over
 * the finished box.
 */
#include "pages/nodes/page_chooser.h"

#include <QAbstractItemView>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QStyledItemDelegate>
#include <QtMath>
#include <algorithm>

#include "l10n/translations.h"
#include "pages/nodes/steady_width_button.h"
#include "theme/halvyn_icons.h"

namespace halvyn {

bool PageChoices::set(int pageCount, std::string language) {
  if (pageCount == _pageCount && language == _language) return false;
  // A reset makes views drop their current item, so showPage() sets the index again after it.
  beginResetModel();
  _pageCount = pageCount;
  _language = std::move(language);
  endResetModel();
  return true;
}

int PageChoices::rowCount(const QModelIndex& parent) const {
  // A flat list: entries have no children, so a valid parent has no rows.
  return parent.isValid() ? 0 : _pageCount;
}

QVariant PageChoices::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || (role != Qt::DisplayRole && role != Qt::AccessibleTextRole)) return {};
  return QString::fromStdString(
      t(_language, "Page {page} of {total}", {{"page", index.row() + 1}, {"total", _pageCount}}));
}

QString PageChoices::widestText(const QFontMetrics& metrics) const {
  const std::string total = std::to_string(std::max(1, _pageCount));
  // A page number never has more digits than the total, so that many copies of the widest digit
  // bound every entry: 12 pages with 8 as widest digit measure "Page 88 of 12".
  const std::string page(total.size(), static_cast<char>(widestDigit(metrics).unicode()));
  return QString::fromStdString(
      t(_language, "Page {page} of {total}", {{"page", page}, {"total", total}}));
}

PageChooser::PageChooser(QWidget* parent) : QComboBox(parent), _choices(new PageChoices(this)) {
  setItemDelegate(new QStyledItemDelegate(this));
  setModel(_choices);
}

void PageChooser::showPage(int page, int pageCount, const std::string& language) {
  // Without this, a page set by the program would be signalled like one the user chose.
  const QSignalBlocker quiet(this);
  if (_choices->set(pageCount, language)) updateGeometry();
  // Pages count from 1 and rows from 0: page 3 is row 2.
  setCurrentIndex(page - 1);
}

QSize PageChooser::sizeHint() const {
  // Measured as QComboBox measures its items, with the style's padding, border and arrow.
  QStyleOptionComboBox option;
  initStyleOption(&option);
  const QFontMetrics metrics = fontMetrics();
  const QSize text(metrics.horizontalAdvance(_choices->widestText(metrics)),
                   std::max(qCeil(QFontMetricsF(metrics).height()), 14) + 2);
  const QSize size = style()->sizeFromContents(QStyle::CT_ComboBox, &option, text, this);
  return {std::max(size.width(), kLeastWidth), size.height()};
}

QSize PageChooser::minimumSizeHint() const { return sizeHint(); }

void PageChooser::showPopup() {
  // The base call comes first because it sizes and places the list that is adjusted below.
  QComboBox::showPopup();
  QWidget* list = view()->window();
  // When the list has no window of its own, the move below would shift the whole application
  // window.
  if (list == window()) return;
  constexpr int margin = 8;
  constexpr int gap = 4;
  const QWidget* host = window();
  const QRect area = QRect(host->mapToGlobal(QPoint(0, 0)), host->size())
                         .adjusted(margin, margin, -margin, -margin);
  const QPoint topLeft = mapToGlobal(QPoint(0, 0));
  const int below = topLeft.y() + height() + gap;
  // QRect::bottom() is the last row inside, hence the + 1.
  const int roomBelow = area.bottom() + 1 - below;
  const int roomAbove = topLeft.y() - gap - area.top();
  int listHeight = list->height();
  // Shortened only when it fits on neither side; it then exactly fills the larger one, which the
  // next line picks. Below is preferred when both fit.
  if (listHeight > roomBelow && listHeight > roomAbove) {
    listHeight = std::max(roomBelow, roomAbove);
    list->resize(list->width(), listHeight);
  }
  const int y = listHeight <= roomBelow ? below : topLeft.y() - gap - listHeight;
  // The inner max keeps the clamp's bounds in order when the list is wider than the area; it then
  // starts at the left margin.
  const int x =
      std::clamp(topLeft.x(), area.left(), std::max(area.left(), area.right() + 1 - list->width()));
  list->move(x, y);
}

void PageChooser::setArrowColor(const QColor& color) {
  const qreal ratio = devicePixelRatio();
  // Drawn in device pixels: at ratio 2 the image is 32 pixels, shown as 16.
  _arrow = renderTintedIcon(QStringLiteral("chevron-down"), color, qRound(16 * ratio));
  _arrow.setDevicePixelRatio(ratio);
  update();
}

void PageChooser::paintEvent(QPaintEvent* event) {
  QComboBox::paintEvent(event);
  if (_arrow.isNull()) return;
  QPainter painter(this);
  const QSize size = _arrow.deviceIndependentSize().toSize();
  painter.drawImage(QPoint(width() - 10 - size.width(), (height() - size.height()) / 2), _arrow);
}

}  // namespace halvyn
