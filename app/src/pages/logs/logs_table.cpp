/*
 * Paints the log rows as one widget instead of a child widget per row, so layout, hit testing,
 * tooltips and keyboard focus are all worked out from a row index and the table's width. New rows
 * enter through setRows, which carries the keyboard spot over to them; painting, mouse and key
 * handling then share the same geometry helpers, so a button is drawn where it is clicked. A
 * choice made by mouse, key or menu goes out through the callbacks in _actions. The header is a
 * separate widget that repeats the column arithmetic of the wide layout.
 */
#include "pages/logs/logs_table.h"

#include <QHelpEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollArea>
#include <QTimer>
#include <QTextDocument>
#include <QToolTip>

#include "components/component_style.h"
#include "components/key_repeats.h"
#include "components/popup_placement.h"
#include "components/rebuild_focus.h"
#include "l10n/translations.h"

namespace halvyn {

namespace {

constexpr int kLogGap = 12;
constexpr int kLogTimeWidth = 86;
// The buttons need 28 + 6 + 28 = 62 px, so both fit in this column. The stacked layout also uses
// it to stop the time text before the buttons.
constexpr int kLogStatusWidth = 112;
constexpr int kLogActionsWidth = 84;
constexpr int kLogButton = 28;
constexpr int kLogButtonGap = 6;
constexpr int kLogPadX = 12;
constexpr int kLogPadY = 10;
constexpr int kLogWideRow = 58;
// Stacked: the time with the buttons, the target, and three labelled lines.
constexpr int kLogStackTop = 28;
constexpr int kLogStackTarget = 38;
constexpr int kLogStackCell = 38;
constexpr int kLogStackStatus = 22;
constexpr int kLogStackLabel = 104;
constexpr int kLogStackLine = 20;  // a label's line, and the first line of its value
// Adds up to 10 + 28 + 6 + 38 + 14 + 38 + 10 + 38 + 10 + 22 + 10 = 224 px. _paintRow steps down
// through the same parts, so a changed gap has to change in both places, or the last line leaves
// its row.
constexpr int kLogStackedRow = kLogPadY + kLogStackTop + 6 + kLogStackTarget + 14 + kLogStackCell +
                               10 + kLogStackCell + 10 + kLogStackStatus + kLogPadY;

QString logQs(const std::string& text) { return QString::fromStdString(text); }

struct LogTagColors {
  QRgb text;
  QRgb fill;
};

// Matches the raw outbound value, not the translated label, so the colours hold in any language. A
// value other than these three gets the grey pair.
LogTagColors logOutboundColors(const std::string& outbound) {
  if (outbound == "block") return {0xFFEF4444, 0xFFFFE4E6};
  if (outbound == "direct") return {0xFF16A34A, 0xFFDDFBEA};
  if (outbound == "proxy") return {0xFF2563EB, 0xFFDDF3FF};
  return {0xFF64748B, 0xFFF1F5F9};
}

// Cuts the text with an ellipsis to the width of the box. The font is set first because the
// painter's metrics, which decide the cut, follow its current font.
void drawLogLine(QPainter& painter, const QRect& box, const QString& text, const QFont& font,
                 const QColor& color, Qt::Alignment alignment = Qt::AlignLeft | Qt::AlignVCenter) {
  painter.setFont(font);
  painter.setPen(color);
  const QString shown = painter.fontMetrics().elidedText(text, Qt::ElideRight, box.width());
  painter.drawText(box, alignment | Qt::TextSingleLine, shown);
}

}  // namespace

// Mouse tracking is needed for the hover state: without it Qt sends move events only while a
// button is held down.
LogsTable::LogsTable(LogsTableActions actions, const HalvynTheme& theme, QWidget* parent)
    : QWidget(parent), _actions(std::move(actions)), _theme(theme) {
  setObjectName("logs-rows");
  setMouseTracking(true);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  // One Tab stop for all the rows (the page hides the table while it has none).
  setFocusPolicy(Qt::TabFocus);
}

// Finds the old row by value, so this must happen before _rows is replaced. With the spot on row 2
// and three new rows above it, the spot becomes 5. If equal rows exist, the first one is taken; if
// the row is gone, the index stays and is limited to the new last row.
void LogsTable::setRows(std::string language, std::vector<LogRowData> rows, bool rulesUsable) {
  // The keyboard stays on its row while new rows come in above it.
  const int before = _spot.row;
  if (_spot.row >= 0 && _spot.row < static_cast<int>(_rows.size())) {
    const auto kept = std::find(rows.begin(), rows.end(), _rows[_spot.row]);
    if (kept != rows.end()) _spot.row = static_cast<int>(kept - rows.begin());
  }
  _language = std::move(language);
  _rows = std::move(rows);
  _rulesUsable = rulesUsable;
  if (_rows.empty()) {
    _spot = {};
  } else if (_spot.row >= 0) {
    _spot.row = std::min(_spot.row, static_cast<int>(_rows.size()) - 1);
    // The new row, or the new rulesUsable, may offer no menu, and then the spot falls back to the
    // copy button. offersDomainMenu reads _rows and _rulesUsable, so both have to be stored by
    // now.
    if (_spot.button == Button::domain && !offersDomainMenu(_spot.row)) _spot.button = Button::copy;
  }
  // The accessible name says how many rows there are, for readers and tests alike.
  setAccessibleName(QString::number(_rows.size()));
  updateGeometry();
  update();
  if (_spot.row != before) _keepSpotInView();
}

void LogsTable::_keepSpotInView() {
  // Once the page has laid the table out again.
  if (!hasFocus() || _spot.row < 0) return;
  // The zero timer runs on a later turn of the event loop, and not at all if the table is
  // destroyed first. Focus and spot are tested again because either may have changed in between.
  QTimer::singleShot(0, this, [this] {
    if (hasFocus() && _spot.row >= 0) _moveSpot(_spot.row, _spot.button);
  });
}

void LogsTable::setTheme(const HalvynTheme& theme) {
  _theme = theme;
  update();
}

// Takes the width inside the row's padding and gives x positions relative to that inner left edge.
// The fixed columns and five gaps come off first and the rest is split 4:2:3. For 1000 px, flex is
// 658, so target gets 292, outbound 146 and rule 220; actions then starts at 916 and ends at
// exactly 1000.
LogsTable::Columns LogsTable::_columns(int width) const {
  const int flex =
      std::max(0, width - kLogTimeWidth - kLogStatusWidth - kLogActionsWidth - 5 * kLogGap);
  Columns c{};
  c.timeW = kLogTimeWidth;
  c.targetW = flex * 4 / 9;
  c.outboundW = flex * 2 / 9;
  // Takes what is left over instead of flex * 3 / 9, so the pixels lost to integer division land
  // here and the three columns still add up to flex.
  c.ruleW = flex - c.targetW - c.outboundW;
  c.statusW = kLogStatusWidth;
  c.actionsW = kLogActionsWidth;
  c.time = 0;
  c.target = c.time + c.timeW + kLogGap;
  c.outbound = c.target + c.targetW + kLogGap;
  c.rule = c.outbound + c.outboundW + kLogGap;
  c.status = c.rule + c.ruleW + kLogGap;
  c.actions = c.status + c.statusW + kLogGap;
  return c;
}

int LogsTable::_rowHeight(bool wide) const { return wide ? kLogWideRow : kLogStackedRow; }

// Decides the layout from the width it is given, not the current one, so a layout can ask about a
// width before applying it. No rows gives a height of 0.
int LogsTable::heightForWidth(int width) const {
  return static_cast<int>(_rows.size()) * _rowHeight(width >= kWideMinWidth);
}

QSize LogsTable::sizeHint() const { return {kWideMinWidth, heightForWidth(width())}; }

void LogsTable::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  const int isWide = wide() ? 1 : 0;
  // Crossing the threshold changes the height of a row, so the table's total height has to be
  // asked for again. The signal goes out only when the stored state differs, not on every resize.
  if (isWide != _wideState) {
    _wideState = isWide;
    updateGeometry();
    Q_EMIT wideChanged(isWide == 1);
  }
  _keepSpotInView();
}

// Does no range check: callers test the index first. The height comes from the current layout, so
// a rectangle kept across a resize may be out of date.
QRect LogsTable::rowRect(int row) const {
  const int height = _rowHeight(wide());
  return {0, row * height, width(), height};
}

int LogsTable::_rowAt(int y) const {
  // Tested before the division because integer division rounds towards zero: y = -5 would
  // otherwise give row 0.
  if (y < 0) return -1;
  const int row = y / _rowHeight(wide());
  return row < static_cast<int>(_rows.size()) ? row : -1;
}

// Checks the range itself, so callers may pass -1 for no row.
bool LogsTable::offersDomainMenu(int row) const {
  return row >= 0 && row < static_cast<int>(_rows.size()) &&
         logRowOffersDomainActions(_rows[row], _rulesUsable);
}

// Gives an empty rectangle for a row out of range or a menu the row does not offer. Such a
// rectangle contains no point, so the mouse and tooltip code can test the result directly.
QRect LogsTable::buttonRect(int row, Button button) const {
  if (row < 0 || row >= static_cast<int>(_rows.size())) return {};
  if (button == Button::domain && !offersDomainMenu(row)) return {};
  const QRect box = rowRect(row);
  const int right = box.right() - kLogPadX;
  const int top = wide() ? box.top() + (box.height() - kLogButton) / 2 : box.top() + kLogPadY;
  const bool menu = offersDomainMenu(row);
  // The menu button stands at the right end; the copy button left of it, or there alone.
  const int menuLeft = right - kLogButton + 1;
  const int copyLeft = menu ? menuLeft - kLogButtonGap - kLogButton : menuLeft;
  return {button == Button::domain ? menuLeft : copyLeft, top, kLogButton, kLogButton};
}

// Shared by _paintRow and toolTipAt, so a tip belongs to the line as drawn. In both layouts the 38
// px of the target split into 20 for the primary line and 18 for the secondary. A wide row without
// secondary text gives the whole height to the primary line and returns an empty second rectangle.
LogsTable::TargetLines LogsTable::_targetLines(int index, const QRect& box, bool isWide) const {
  const QRect inner = box.adjusted(kLogPadX, kLogPadY, -kLogPadX, -kLogPadY);
  if (isWide) {
    const Columns col = _columns(inner.width());
    const QRect target(inner.left() + col.target, inner.top(), col.targetW, inner.height());
    if (_rows[index].secondaryText.empty()) return {target, QRect()};
    return {target.adjusted(0, 0, 0, -18), target.adjusted(0, target.height() - 18, 0, 0)};
  }
  const QRect target(inner.left(), inner.top() + kLogStackTop + 6, inner.width(), kLogStackTarget);
  return {target.adjusted(0, 0, 0, -18), target.adjusted(0, 20, 0, 0)};
}

// Tries the buttons first, then the two target lines; the other cells give no tip. When there is a
// tip, area receives the rectangle it belongs to; otherwise area is left untouched.
QString LogsTable::toolTipAt(const QPoint& at, QRect* area) const {
  const int row = _rowAt(at.y());
  if (row < 0) return {};
  const auto holds = [area](const QRect& where, QString tip) {
    if (area) *area = where;
    return tip;
  };
  const QRect copy = buttonRect(row, Button::copy);
  if (copy.contains(at)) return holds(copy, logQs(t(_language, "Copy log")));
  const QRect menu = buttonRect(row, Button::domain);
  if (menu.contains(at)) return holds(menu, logQs(t(_language, "Domain routing actions")));
  // Only a line that the table cuts short: the tip shows what the ellipsis hides.
  const auto whole = [this, &holds](const QRect& line, const std::string& text, const QFont& font) {
    const QString full = logQs(text);
    const bool cut =
        QFontMetrics(font, this).elidedText(full, Qt::ElideRight, line.width()) != full;
    return cut ? holds(line, full) : QString();
  };
  const TargetLines target = _targetLines(row, rowRect(row), wide());
  if (target.primary.contains(at)) {
    return whole(target.primary, _rows[row].primaryText, componentFont(this, 14, 600));
  }
  if (target.secondary.contains(at)) {
    return whole(target.secondary, _rows[row].secondaryText, componentFont(this, 12));
  }
  return {};
}

// A failure wins over the kind of entry. Then runtime entries are blue for "Connection" and green
// otherwise, and network entries stay muted. The status is compared untranslated; _paintStatus
// translates it only when drawing.
QColor LogsTable::_statusColor(const LogRowData& row) const {
  if (row.failed) return QColor::fromRgba(kStateRed);
  if (!row.isNetwork()) {
    return QColor::fromRgba(row.status == "Connection" ? kStateBlue : kStateGreen);
  }
  return mutedText(_theme);
}

void LogsTable::paintEvent(QPaintEvent* event) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const bool isWide = wide();
  const int height = _rowHeight(isWide);
  const QRect exposed = event->rect();
  // Paints just the rows that touch the exposed area, which keeps a long log cheap to scroll. With
  // 58 px rows and an exposed area from y = 120 to 200, these are rows 2 and 3. Without rows, last
  // is -1 and the loop does not run.
  const int first = std::max(0, exposed.top() / height);
  const int last = std::min(static_cast<int>(_rows.size()) - 1, exposed.bottom() / height);
  for (int i = first; i <= last; ++i) _paintRow(painter, i, rowRect(i), isWide);
}

void LogsTable::_paintRow(QPainter& painter, int index, const QRect& box, bool isWide) {
  const LogRowData& row = _rows[index];
  const auto& c = _theme.colors;
  const QFont mono = [this] {
    QFont font = componentFont(this, 12);
    font.setFamilies({QStringLiteral("Consolas"), QStringLiteral("DejaVu Sans Mono"),
                      QStringLiteral("monospace")});
    font.setStyleHint(QFont::Monospace);
    return font;
  }();
  const QFont primary = componentFont(this, 14, 600);
  const QFont small = componentFont(this, 12);
  const QRect inner = box.adjusted(kLogPadX, kLogPadY, -kLogPadX, -kLogPadY);

  if (isWide) {
    const Columns col = _columns(inner.width());
    const auto cell = [&](int x, int w) {
      return QRect(inner.left() + x, inner.top(), w, inner.height());
    };
    drawLogLine(painter, cell(col.time, col.timeW), logQs(row.timeText), mono, c.secondaryText);
    const TargetLines target = _targetLines(index, box, true);
    drawLogLine(painter, target.primary, logQs(row.primaryText), primary, c.onSurface);
    if (!target.secondary.isEmpty()) {
      drawLogLine(painter, target.secondary, logQs(row.secondaryText), small, c.secondaryText);
    }
    _paintOutbound(painter, row, cell(col.outbound, col.outboundW));
    _paintRule(painter, row, cell(col.rule, col.ruleW));
    _paintStatus(painter, row, cell(col.status, col.statusW));
  } else {
    int y = inner.top();
    // The buttons share this line in the stacked layout, so the time gives up their width.
    drawLogLine(painter, QRect(inner.left(), y, inner.width() - kLogActionsWidth, kLogStackTop),
                logQs(row.timeText), mono, c.secondaryText);
    y += kLogStackTop + 6;
    const TargetLines target = _targetLines(index, box, false);
    drawLogLine(painter, target.primary, logQs(row.primaryText), primary, c.onSurface);
    drawLogLine(painter, target.secondary, logQs(row.secondaryText), small, c.secondaryText);
    y += kLogStackTarget + 14;
    // Draws the label, moves y on to the next block and returns the value's part of this one. The
    // calls below therefore have to stay in order: from the top of the row they start at 96, 144
    // and 192 px, and the last ends at 214, just above the bottom padding.
    const auto labelled = [&](const char* label, int height) {
      const QRect line(inner.left(), y, inner.width(), height);
      drawLogLine(painter, QRect(line.left(), line.top(), kLogStackLabel - 8, kLogStackLine),
                  logQs(t(_language, label)), small, c.secondaryText);
      y += height + 10;
      return line.adjusted(kLogStackLabel, 0, 0, 0);
    };
    _paintOutbound(painter, row, labelled("Outbound", kLogStackCell));
    _paintRule(painter, row, labelled("Matched rule", kLogStackCell));
    _paintStatus(painter, row, labelled("Status", kLogStackStatus));
  }

  const bool hoveredRow = _hover.x() == index;
  _paintButton(painter, buttonRect(index, Button::copy), QStringLiteral("copy"),
               hoveredRow && _hover.y() == static_cast<int>(Button::copy),
               _showsSpot(index, Button::copy));
  if (offersDomainMenu(index)) {
    _paintButton(painter, buttonRect(index, Button::domain), QStringLiteral("more"),
                 hoveredRow && _hover.y() == static_cast<int>(Button::domain),
                 _showsSpot(index, Button::domain));
  }
  painter.setPen(QPen(outlineColor(_theme), 1));
  painter.drawLine(box.left(), box.bottom(), box.right(), box.bottom());
}

// In the stacked layout a cell can be taller than its label. Limiting a one-line value to the
// height of the label's line puts the two on the same level.
QRect LogsTable::_singleLine(const QRect& cell) const {
  return wide() ? cell : QRect(cell.left(), cell.top(), cell.width(), kLogStackLine);
}

void LogsTable::_paintOutbound(QPainter& painter, const LogRowData& row, const QRect& cell) {
  const QFont small = componentFont(this, 12);
  if (!row.isNetwork()) {
    drawLogLine(painter, _singleLine(cell), logQs(t(_language, "Not applicable")), small,
                mutedText(_theme));
    return;
  }
  const QFont tagFont = componentFont(this, 12, kWeightBold);
  const LogTagColors colors = logOutboundColors(row.outbound);
  const QString label = logQs(row.outboundLabel);
  // Measured on this widget's screen, as it is drawn, with a little room for rounding.
  const int tagWidth =
      std::min(cell.width(), QFontMetrics(tagFont, this).horizontalAdvance(label) + 20);
  const bool withNode = !row.nodeName.empty();
  // The tag is centred only in a wide row without a node name. With a name below it, the tag takes
  // 20 px from the top and the name starts at 21 and is 16 high, which stays within the 38 px
  // cell.
  const QRect tag(cell.left(), withNode || !wide() ? cell.top() : cell.center().y() - 10, tagWidth,
                  20);
  paintBox(painter, tag, 6, QColor::fromRgba(colors.fill), Qt::transparent);
  drawLogLine(painter, tag.adjusted(8, 0, -6, 0), label, tagFont, QColor::fromRgba(colors.text));
  if (withNode) {
    drawLogLine(painter, QRect(cell.left(), tag.bottom() + 2, cell.width(), 16),
                logQs(row.nodeName), small, mutedText(_theme));
  }
}

void LogsTable::_paintRule(QPainter& painter, const LogRowData& row, const QRect& cell) {
  const QFont small = componentFont(this, 12);
  if (!row.isNetwork()) {
    drawLogLine(painter, _singleLine(cell), logQs(t(_language, "Not applicable")), small,
                mutedText(_theme));
    return;
  }
  const QFont label = componentFont(this, 13, 600);
  // Without a payload the label has the cell to itself and is centred in it; otherwise label and
  // payload are stacked as 20 + 16 px.
  if (row.rulePayload.empty()) {
    drawLogLine(painter, _singleLine(cell), logQs(row.ruleLabel), label, _theme.colors.onSurface);
    return;
  }
  drawLogLine(painter, QRect(cell.left(), cell.top(), cell.width(), 20), logQs(row.ruleLabel),
              label, _theme.colors.onSurface);
  drawLogLine(painter, QRect(cell.left(), cell.top() + 20, cell.width(), 16),
              logQs(row.rulePayload), small, mutedText(_theme));
}

void LogsTable::_paintStatus(QPainter& painter, const LogRowData& row, const QRect& cell) {
  const QColor color = _statusColor(row);
  const QString icon = row.failed                ? QStringLiteral("warning")
                       : row.status == "Success" ? QStringLiteral("check-circle")
                                                 : QStringLiteral("info");
  const QRect line = _singleLine(cell);
  const int top = line.center().y() - 8;
  painter.drawPixmap(QPoint(line.left(), top), iconPixmap(icon, color, 16, this));
  drawLogLine(painter, QRect(line.left() + 22, line.top(), line.width() - 22, line.height()),
              logQs(t(_language, row.status)), componentFont(this, 12, kWeightBold), color);
}

// Hover and keyboard focus share the tint and the accent icon; the ring is added for the keyboard
// alone. The 16 px icon sits 6 px in from each side of the 28 px button.
void LogsTable::_paintButton(QPainter& painter, const QRect& box, const QString& icon,
                             bool hovered, bool keyFocused) {
  if (box.isEmpty()) return;
  const bool lit = hovered || keyFocused;
  const QColor fill = lit ? withOpacity(_theme.colors.primary, 0.10) : QColor(Qt::transparent);
  paintBox(painter, QRectF(box).adjusted(0.5, 0.5, -0.5, -0.5), 7, fill, outlineColor(_theme));
  if (keyFocused) {
    // The keyboard's focus: a 2 px accent ring, as the page's other buttons show it.
    painter.setPen(QPen(_theme.colors.primary, 2));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(QRectF(box).adjusted(1, 1, -1, -1), 6.5, 6.5);
  }
  const QColor ink = lit ? _theme.colors.primary : _theme.colors.secondaryText;
  painter.drawPixmap(box.left() + 6, box.top() + 6, iconPixmap(icon, ink, 16, this));
}

bool LogsTable::_showsSpot(int row, Button button) const {
  // While the row's menu, opened from the keyboard, has the keys, its button keeps the ring.
  const bool menuOpen = _menu && _menu->isVisible();
  return _keyFocus && (hasFocus() || menuOpen) && _spot.row == row && _spot.button == button;
}

// The one place that moves the keyboard spot on a key press. It limits the row, so callers may
// pass row - 1 or row + page unchecked, and it replaces the menu button by the copy button on a
// row without a menu. Both the old and the new row are repainted, since the ring leaves one and
// enters the other.
void LogsTable::_moveSpot(int row, Button button) {
  if (_rows.empty()) return;
  row = std::clamp(row, 0, static_cast<int>(_rows.size()) - 1);
  if (button == Button::domain && !offersDomainMenu(row)) button = Button::copy;
  if (_spot.row >= 0 && _spot.row < static_cast<int>(_rows.size())) update(rowRect(_spot.row));
  _spot = {row, button};
  update(rowRect(row));
  // The page scrolls the row into view, with a little room round it.
  for (QWidget* up = parentWidget(); up; up = up->parentWidget()) {
    auto* scroll = qobject_cast<QScrollArea*>(up);
    // Skips scroll areas that do not hold this table in their content widget, and stops at the
    // nearest one that does.
    if (!scroll || !scroll->widget() || !scroll->widget()->isAncestorOf(this)) continue;
    const QRect box = rowRect(row);
    const QPoint centre = mapTo(scroll->widget(), box.center());
    // The vertical margin is counted from the row's centre: for a 58 px row it is 29 + 8 = 37,
    // which leaves 8 px free above and below the row.
    scroll->ensureVisible(centre.x(), centre.y(), 0, box.height() / 2 + 8);
    break;
  }
}

void LogsTable::keyPressEvent(QKeyEvent* event) {
  // The keypad modifier is masked out so that the keypad's own keys work like the others. Any
  // other modifier goes to the base class, except Shift+F10, which opens the menu as the Menu key
  // does.
  if (_rows.empty() || (event->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier) {
    if (event->key() == Qt::Key_F10 && event->modifiers() == Qt::ShiftModifier && !_rows.empty()) {
      if (isKeyRepeat(event) || !offersDomainMenu(_spot.row)) return;
      _moveSpot(_spot.row, Button::domain);
      openDomainMenu(_spot.row);
      return;
    }
    return QWidget::keyPressEvent(event);
  }
  const int row = std::max(_spot.row, 0);
  // Counts the rows that fit in the visible part of the table, not in its full height: 400 px of
  // 58 px rows makes a page of 6. The minimum of 1 keeps Page Up and Page Down moving when less
  // than one row shows.
  const int page = std::max(1, visibleRegion().boundingRect().height() / _rowHeight(wide()));
  const int last = static_cast<int>(_rows.size()) - 1;
  switch (event->key()) {
    case Qt::Key_Up: return _moveSpot(row - 1, _spot.button);
    case Qt::Key_Down: return _moveSpot(row + 1, _spot.button);
    case Qt::Key_PageUp: return _moveSpot(row - page, _spot.button);
    case Qt::Key_PageDown: return _moveSpot(row + page, _spot.button);
    case Qt::Key_Home: return _moveSpot(0, _spot.button);
    case Qt::Key_End: return _moveSpot(last, _spot.button);
    case Qt::Key_Left: return _moveSpot(row, Button::copy);
    // On a row without a menu, _moveSpot turns this into the copy button.
    case Qt::Key_Right: return _moveSpot(row, Button::domain);
    case Qt::Key_Menu:
      if (isKeyRepeat(event) || !offersDomainMenu(row)) return;
      _moveSpot(row, Button::domain);
      openDomainMenu(row);
      return;
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
      // Once per press, as a button takes it.
      if (isKeyRepeat(event)) return;
      if (_spot.button == Button::domain && offersDomainMenu(row)) {
        openDomainMenu(row);
      } else if (_actions.copy) {
        _actions.copy(_rows[row].copyText);
      }
      return;
    default: return QWidget::keyPressEvent(event);
  }
}

void LogsTable::focusInEvent(QFocusEvent* event) {
  // The ring shows only for focus that came by the keyboard. When a closing popup gives the focus
  // back, the earlier value is kept, so the ring returns only if it was there before.
  _keyFocus = isKeyboardFocusReason(event->reason()) ||
              (event->reason() == Qt::PopupFocusReason && _keyFocus);
  if (_spot.row < 0 && !_rows.empty()) _spot = {0, Button::copy};
  QWidget::focusInEvent(event);
  _moveSpot(_spot.row, _spot.button);
}

QVariant LogsTable::inputMethodQuery(Qt::InputMethodQuery query) const {
  // Where the keyboard is: the page brings this row into view, not the table's middle, when the
  // focus comes by Tab.
  if (query == Qt::ImCursorRectangle && _spot.row >= 0 &&
      _spot.row < static_cast<int>(_rows.size())) {
    return rowRect(_spot.row);
  }
  return QWidget::inputMethodQuery(query);
}

void LogsTable::focusOutEvent(QFocusEvent* event) {
  // A menu opened from the keyboard takes it for a while; the ring comes back with it.
  if (event->reason() != Qt::PopupFocusReason) _keyFocus = false;
  QWidget::focusOutEvent(event);
  if (_spot.row >= 0 && _spot.row < static_cast<int>(_rows.size())) update(rowRect(_spot.row));
}

// Returns null when the row offers no domain actions, and closes a menu that is still open before
// making the next. The new menu deletes itself on closing, so a caller must not keep the pointer
// beyond that.
QMenu* LogsTable::openDomainMenu(int row) {
  if (!offersDomainMenu(row)) return nullptr;
  if (_menu) _menu->close();
  // A copy, because setRows may replace the rows while the menu is open; the choice must still
  // apply to the domain it was opened for.
  const std::string domain = _rows[row].primaryText;
  auto* menu = new QMenu(this);
  menu->setObjectName("logs-domain-menu");
  menu->setAttribute(Qt::WA_DeleteOnClose);
  themePopup(menu, _theme);
  const auto add = [&](const char* key, const char* label, std::function<void()> run) {
    QAction* action = menu->addAction(logQs(t(_language, label)));
    action->setObjectName(key);
    connect(action, &QAction::triggered, this, std::move(run));
  };
  // The callbacks are looked up when chosen: the page may have new ones by then.
  add("logs-rule-always-proxy", "Always Proxy", [this, domain] {
    if (_actions.upsertRule) _actions.upsertRule(domain, RoutingAction::proxy);
  });
  add("logs-rule-always-direct", "Always Direct", [this, domain] {
    if (_actions.upsertRule) _actions.upsertRule(domain, RoutingAction::direct);
  });
  // Whether the delete entry appears is settled when the menu opens; a rule added or removed while
  // it is open does not change the entries.
  if (_actions.hasRuleFor && _actions.hasRuleFor(domain)) {
    add("logs-rule-delete", "Delete Custom Rule", [this, domain] {
      if (_actions.deleteRuleFor) _actions.deleteRuleFor(domain);
    });
  }
  _menu = menu;
  popupInWindow(menu, this, buttonRect(row, Button::domain), false);
  // Opened from the keyboard: the menu starts on its first choice.
  if (hasFocus() && _keyFocus) menu->setActiveAction(menu->actions().value(0));
  return menu;
}

// Acts on the press, not the release, and leaves the keyboard spot where it is. A press elsewhere
// in a row does nothing.
void LogsTable::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
  const QPoint at = event->position().toPoint();
  const int row = _rowAt(at.y());
  if (row < 0) return;
  if (buttonRect(row, Button::copy).contains(at)) {
    if (_actions.copy) _actions.copy(_rows[row].copyText);
    return;
  }
  if (buttonRect(row, Button::domain).contains(at)) openDomainMenu(row);
}

void LogsTable::mouseMoveEvent(QMouseEvent* event) {
  const QPoint at = event->position().toPoint();
  const int row = _rowAt(at.y());
  // The hover state packs two values into a point: x is the row and y the button, with -1, -1 for
  // neither. Comparing the points is enough to skip repainting while the pointer stays on the same
  // button.
  QPoint hover(-1, -1);
  if (row >= 0 && buttonRect(row, Button::copy).contains(at)) {
    hover = {row, static_cast<int>(Button::copy)};
  } else if (row >= 0 && buttonRect(row, Button::domain).contains(at)) {
    hover = {row, static_cast<int>(Button::domain)};
  }
  setCursor(hover.x() >= 0 ? Qt::PointingHandCursor : Qt::ArrowCursor);
  if (hover == _hover) return;
  if (_hover.x() >= 0) update(rowRect(_hover.x()));
  _hover = hover;
  if (_hover.x() >= 0) update(rowRect(_hover.x()));
}

// The pointer can leave straight from a button, with no further move event to clear the highlight.
void LogsTable::leaveEvent(QEvent* event) {
  if (_hover.x() >= 0) update(rowRect(_hover.x()));
  _hover = {-1, -1};
  QWidget::leaveEvent(event);
}

bool LogsTable::event(QEvent* event) {
  if (event->type() == QEvent::ToolTip) {
    auto* help = static_cast<QHelpEvent*>(event);
    QRect area;
    const QString tip = toolTipAt(help->pos(), &area);
    if (tip.isEmpty()) {
      QToolTip::hideText();
      event->ignore();
    } else {
      // A log line is plain text: one that looks like markup is escaped and shown as written.
      const QString shown =
          Qt::mightBeRichText(tip) ? QStringLiteral("<p>%1</p>").arg(tip.toHtmlEscaped()) : tip;
      // Passing the area makes Qt hide the tip once the pointer leaves that button or line.
      QToolTip::showText(help->globalPos(), shown, this, area);
    }
    return true;
  }
  return QWidget::event(event);
}

LogsTableHeader::LogsTableHeader(const HalvynTheme& theme, QWidget* parent)
    : QWidget(parent), _theme(theme) {
  setObjectName("logs-table-header");
  setFixedHeight(36);
}

void LogsTableHeader::setLanguage(std::string language) {
  if (language == _language) return;
  _language = std::move(language);
  update();
}

void LogsTableHeader::setTheme(const HalvynTheme& theme) {
  _theme = theme;
  update();
}

void LogsTableHeader::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const auto& c = _theme.colors;
  painter.fillRect(rect(), withOpacity(c.primary, 0.05));
  painter.setPen(QPen(outlineColor(_theme), 1));
  painter.drawLine(0, height() - 1, width(), height() - 1);
  const QRect inner = rect().adjusted(kLogPadX, 0, -kLogPadX, -1);
  // The same split as LogsTable::_columns, with the same padding, so titles stand over their cells
  // when header and table are equally wide. A change to the columns has to be made in both. The
  // actions column is subtracted but has no title.
  const int flex =
      std::max(0, inner.width() - kLogTimeWidth - kLogStatusWidth - kLogActionsWidth - 5 * kLogGap);
  const int widths[] = {kLogTimeWidth, flex * 4 / 9, flex * 2 / 9,
                        flex - flex * 4 / 9 - flex * 2 / 9, kLogStatusWidth};
  // These are translation keys, looked up at each paint, which is why a new language needs no more
  // than a repaint.
  const char* titles[] = {"Time", "Target / Event", "Outbound", "Matched rule", "Status"};
  const QFont font = componentFont(this, 12, kWeightBold);
  int x = inner.left();
  for (int i = 0; i < 5; ++i) {
    drawLogLine(painter, QRect(x, inner.top(), widths[i], inner.height()),
                QString::fromStdString(t(_language, titles[i])), font, c.secondaryText);
    x += widths[i] + kLogGap;
  }
}

}  // namespace halvyn
