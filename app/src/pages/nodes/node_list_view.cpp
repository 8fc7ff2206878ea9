/*
 * Draws the node list and answers its clicks and tooltips. The model hands out rows (card headers,
 * nodes, gaps), and the delegate measures and paints each from shared geometry helpers, so what is
 * drawn, what a click hits and how tall a row is stay in step. NodeListFit gives the delegate the
 * list's width and font, then sets the list's height to the sum of its rows. setRows replaces all
 * rows in a model reset, which also makes the delegate gather the rows whose test rings turn.
 * Clicks leave as signals carrying the node's id; the delegate changes no row itself.
 */
#include "pages/nodes/node_list_view.h"

#include <QAbstractItemView>
#include <QHelpEvent>
#include <QListView>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QToolTip>
#include <algorithm>
#include <array>
#include <cmath>

#include "components/busy_spinner.h"
#include "components/node_tile.h"
#include "components/texts/node_texts.h"
#include "l10n/translations.h"
#include "models/json_readers.h"
#include "theme/halvyn_icons.h"

namespace halvyn {

namespace {

constexpr QRgb kAmber = 0xFFD97706;

// Replaces the colour's alpha rather than scaling it; 0 is clear and 1 opaque.
QColor withAlpha(QColor color, double alpha) {
  color.setAlphaF(alpha);
  return color;
}

// Keeps the family of the base font but replaces its size and weight. Any font already changed by
// this function can therefore serve as base again with the same result, which the painting code
// below relies on when it passes painter->font().
QFont pixelFont(const QFont& base, int pixels, int weight) {
  QFont font = base;
  font.setPixelSize(pixels);
  font.setWeight(static_cast<QFont::Weight>(weight));
  return font;
}

// Draws the flag's picture, or the code as text on a muted ground when there is no picture. Pen
// and brush are left changed, so callers set their own afterwards.
void paintFlag(QPainter* painter, const QRectF& rect, const std::string& code,
               const HalvynColorScheme& colors, const QFont& font) {
  QPainterPath clip;
  clip.addRoundedRect(rect, 2, 2);
  const QPixmap image = regionFlagPixmap(QString::fromStdString(code), rect.size().toSize(), 2.0);
  painter->save();
  painter->setClipPath(clip);
  if (!image.isNull()) {
    painter->drawPixmap(rect, image, QRectF(image.rect()));
  } else {
    painter->fillRect(rect, colors.mutedFill);
    painter->setPen(colors.secondaryText);
    painter->setFont(pixelFont(font, 8, QFont::Bold));
    painter->drawText(rect, Qt::AlignCenter, QString::fromStdString(code));
  }
  // The clip has to be gone before the border is drawn: the stroke lies half outside the path, and
  // that half would be cut away.
  painter->restore();
  painter->setPen(QPen(QColor(0, 0, 0, 36), 1));
  painter->setBrush(Qt::NoBrush);
  painter->drawPath(clip);
}

// Asks for the icon at twice the rect's width and lets drawImage scale it into place, which keeps
// it sharp on dense screens.
void paintIcon(QPainter* painter, const QRect& rect, const QString& name, const QColor& color) {
  painter->drawImage(rect, renderTintedIcon(name, color, rect.width() * 2));
}

// A small pill with a label, as tags are drawn.
int paintTag(QPainter* painter, int x, int centerY, const QString& label, const QColor& text,
             const QColor& background, const QFont& base) {
  const QFont font = pixelFont(base, 11, QFont::ExtraBold);
  // Seven pixels of padding on each side. lineLayout() reserves the same 14 for its tags, so the
  // two have to change together. The width is returned so that the caller can move on past the
  // pill.
  const int width = QFontMetrics(font).horizontalAdvance(label) + 14;
  const QRectF pill(x, centerY - 9, width, 18);
  painter->setPen(Qt::NoPen);
  painter->setBrush(background);
  painter->drawRoundedRect(pill, 9, 9);
  painter->setPen(text);
  painter->setFont(font);
  painter->drawText(pill, Qt::AlignCenter, label);
  return width;
}

// The server glyph of the load indicator: two stacked rounded boxes with a dot and a line.
void paintServerGlyph(QPainter* painter, const QRectF& rect, const QColor& color) {
  // The glyph is laid out on a grid of 24 units: in the 16-pixel rect of a node row one unit is
  // 2/3 of a pixel, and the boxes span units 4 to 10 and 14 to 20 from the top.
  const double unit = std::min(rect.width(), rect.height()) / 24.0;
  const auto at = [&](double x, double y) { return rect.topLeft() + QPointF(x * unit, y * unit); };
  painter->save();
  painter->setPen(QPen(color, 2 * unit, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  painter->setBrush(Qt::NoBrush);
  for (double top : {4.0, 14.0}) {
    painter->drawRoundedRect(QRectF(at(4, top), at(20, top + 6)), 1.5 * unit, 1.5 * unit);
    painter->drawLine(at(11, top + 3), at(17, top + 3));
    // Filled for the dot alone and reset right after, or the second box would be painted solid.
    painter->setBrush(color);
    painter->drawEllipse(at(7, top + 3), unit, unit);
    painter->setBrush(Qt::NoBrush);
  }
  painter->restore();
}

// Ten points 36 degrees apart, starting at the top, alternate between the outer and inner radius
// and so make five tips. A 17-pixel rect gives radii 8.5 and 3.825. Only the width is used, so the
// rect should be square.
void paintStar(QPainter* painter, const QRectF& rect, bool filled, const QColor& color) {
  QPolygonF star;
  const QPointF c = rect.center();
  const double outer = rect.width() / 2, inner = outer * 0.45;
  for (int i = 0; i < 10; ++i) {
    const double angle = -M_PI / 2 + i * M_PI / 5;
    const double r = (i % 2 == 0) ? outer : inner;
    star << QPointF(c.x() + r * std::cos(angle), c.y() + r * std::sin(angle));
  }
  painter->save();
  painter->setPen(QPen(color, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  painter->setBrush(filled ? QBrush(color) : QBrush(Qt::NoBrush));
  painter->drawPolygon(star);
  painter->restore();
}

// A gauge: an open arc with a needle.
void paintGauge(QPainter* painter, const QRectF& rect, const QColor& color) {
  painter->save();
  painter->setPen(QPen(color, 2, Qt::SolidLine, Qt::RoundCap));
  painter->setBrush(Qt::NoBrush);
  // Qt counts arcs in sixteenths of a degree, anticlockwise from three o'clock. Starting at 200
  // degrees and running 220 clockwise, the arc passes over the top and ends at -20, open at the
  // bottom.
  painter->drawArc(rect.adjusted(0, 2, 0, 2), 200 * 16, -220 * 16);
  painter->drawLine(rect.center() + QPointF(0, 2), rect.center() + QPointF(4, -3));
  painter->restore();
}

// Where the information of a node row's first line ends: before the latency bars and text (and
// the two buttons beside them), or at the tile's inner edge for a guest-locked node.
int infoRight(const QRect& rect, const NodeListRow& row, const std::string& language,
              const QFont& base) {
  const NodeInfo& node = row.node;
  const QRect tile = NodeRowDelegate::tileRect(rect);
  if (NodeRowDelegate::guestLocked(node)) return tile.right() - 14;
  const QString latencyText =
      QString::fromStdString(latencyLabel(language, node.latencyMs, node.available));
  // At least 52 pixels, so that the latency bars of rows with short texts line up in one column.
  const int textWidth =
      std::max(52, QFontMetrics(pixelFont(base, 12, QFont::Black)).horizontalAdvance(latencyText));
  // Repeats the steps by which paintNode() moves left from the star: 4 pixels of gap, the text and
  // 6, the bars' 20 and 10. With the star's left at 400 and a text of 52 the information ends at
  // 308. A change in either place has to be made in both, or the name runs under the bars.
  return NodeRowDelegate::favoriteRect(rect).left() - 4 - (textWidth + 6) - (20 + 10);
}

// Bold text is wider, so a piece has to be measured with the same `soon` it is painted with.
QFont lifetimeFont(const QFont& base, bool soon) {
  return pixelFont(base, 12, soon ? QFont::Bold : QFont::Normal);
}

QColor lifetimeSoonInk(const HalvynTheme& theme) {
  return QColor::fromRgba(theme.brightness == Brightness::dark ? 0xFFFBBF24 : 0xFF92400E);
}

}  // namespace

NodeListModel::NodeListModel(QObject* parent) : QAbstractListModel(parent) {}

// Rows and language change inside one reset, so no view reads new rows with the old language. Row
// numbers, model indexes and references from rowAt() taken before the call no longer hold.
void NodeListModel::setRows(std::vector<NodeListRow> rows, std::string language) {
  beginResetModel();
  _rows = std::move(rows);
  _language = std::move(language);
  endResetModel();
}

// A linear search that skips headers and gaps. It gives -1 when no row shows the node, for
// instance because it is filtered out or on another page.
int NodeListModel::rowOfNode(const std::string& nodeId) const {
  for (std::size_t i = 0; i < _rows.size(); ++i) {
    if (_rows[i].kind == NodeListRow::Kind::node && _rows[i].node.id == nodeId) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// Nodes are enabled but not selectable for Qt: the chosen node is marked by the row's own
// `selected`, not by the view's selection. Headers and gaps get no flags, so they cannot be acted
// on as items.
Qt::ItemFlags NodeListModel::flags(const QModelIndex& index) const {
  if (!index.isValid() || index.row() >= rowCount()) return Qt::NoItemFlags;
  return rowAt(index.row()).kind == NodeListRow::Kind::node ? Qt::ItemIsEnabled : Qt::NoItemFlags;
}

// A flat list: a valid parent is itself a row, and rows have no children.
int NodeListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(_rows.size());
}

QVariant NodeListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rowCount()) return {};
  const NodeListRow& row = rowAt(index.row());
  switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
      if (row.kind == NodeListRow::Kind::node) return QString::fromStdString(row.node.name);
      // A header's own title wins, then "Nodes" for a card without a region, and the region's
      // label otherwise. paintHeader() chooses in the same order.
      if (row.kind == NodeListRow::Kind::header) {
        return QString::fromStdString(!row.title.empty() ? t(_language, row.title)
                                      : row.region.empty()
                                          ? t(_language, "Nodes")
                                          : regionLabel(_language, row.region, row.countryCode));
      }
      return {};
    case KeyRole:
      // The prefix depends on the node's state, so a node that stops being guest-locked changes
      // its key from "guest-locked-" to "node-tile-" while its id stays.
      if (row.kind == NodeListRow::Kind::node) {
        return QString::fromStdString(
            (NodeRowDelegate::guestLocked(row.node) ? "guest-locked-" : "node-tile-") +
            row.node.id);
      }
      if (row.kind == NodeListRow::Kind::header) {
        return QString::fromStdString("node-group-" + row.region);
      }
      return {};
    case NodeIdRole:
      return row.kind == NodeListRow::Kind::node ? QString::fromStdString(row.node.id) : QVariant();
    case LifetimeRole: {
      // Only private nodes have a lifetime text. Other rows give an invalid value, which reads as
      // an empty string where the description below asks for it.
      if (row.kind != NodeListRow::Kind::node || !row.node.isPrivateNode()) return {};
      QStringList items;
      for (const auto& item : privateNodeLifetimeItems(_language, row.lifetime)) {
        items << QString::fromStdString(item.text);
      }
      return items.join(QStringLiteral("  "));
    }
    case Qt::AccessibleDescriptionRole: {
      // The flag the row draws, as a flag's label reads ("JP flag"); for a node then what its
      // tile shows of its latency: the figure, or why there is none; then a private node's
      // lifetime.
      const std::string code =
          row.kind == NodeListRow::Kind::node
              ? regionFlagCode(row.node.countryCode.empty() ? row.node.region
                                                            : row.node.countryCode)
              : regionFlagCode(row.countryCode.empty() ? row.region : row.countryCode);
      QStringList parts;
      if (row.kind != NodeListRow::Kind::gap && !code.empty()) {
        parts << regionFlagLabel(QString::fromStdString(code));
      }
      if (row.kind == NodeListRow::Kind::node) {
        parts << QString::fromStdString(
            row.testing ? t(_language, "Testing speed...")
                        : latencyLabel(_language, row.node.latencyMs, row.node.available));
        // Asks its own LifetimeRole, so the spoken description and that role cannot differ in
        // wording.
        const QString lifetime = data(index, LifetimeRole).toString();
        if (!lifetime.isEmpty()) parts << lifetime;
      }
      if (parts.isEmpty()) return {};
      return parts.join(QStringLiteral(", "));
    }
    default:
      return {};
  }
}

// Starts with the light theme, so that a paint has real colours from the first call.
NodeRowDelegate::NodeRowDelegate(QObject* parent)
    : QStyledItemDelegate(parent), _theme(buildHalvynTheme(Brightness::light, kDefaultAccent)) {}

// Takes both signs: a node that still has the tag but is available is treated as an ordinary node.
bool NodeRowDelegate::guestLocked(const NodeInfo& node) {
  return !node.available &&
         std::find(node.tags.begin(), node.tags.end(), "guest-locked") != node.tags.end();
}

// A guest-locked node can be pressed although it is unavailable; an unavailable node without the
// tag cannot.
bool NodeRowDelegate::selectable(const NodeInfo& node) {
  return node.available || guestLocked(node);
}

// The first line of a node, 48 pixels high whatever the row's height. Buttons, latency and name
// are placed against it, so they stay at the top when lifetime lines make the row taller.
QRect NodeRowDelegate::tileRect(const QRect& rect) {
  return QRect(rect.left() + kCardInset, rect.top(), rect.width() - 2 * kCardInset, 48);
}

// The whole painted tile: the row less the gap below it, which is larger or smaller for a card's
// last node. It has to subtract the same gap that nodeRowHeight() adds. The minimum of 48 keeps
// the box no smaller than the first line.
QRect NodeRowDelegate::tileBox(const QRect& rect, const NodeListRow& row) {
  const int gap = row.lastInCard ? kLastNodeHeight - 48 : kNodeHeight - 48;
  return QRect(rect.left() + kCardInset, rect.top(), rect.width() - 2 * kCardInset,
               std::max(48, rect.height() - gap));
}

// A 32-pixel square, centred in the 48 pixels of the line (8 + 32 + 8) and moved 6 pixels into the
// tile's 14-pixel padding. It is larger than the 16-pixel glyph so that it is easy to hit.
QRect NodeRowDelegate::testRect(const QRect& rect) {
  const QRect tile = tileRect(rect);
  return QRect(tile.right() - 14 - 32 + 6, tile.top() + 8, 32, 32);
}

// The same square, 36 pixels to the left: its own 32 and a gap of 4.
QRect NodeRowDelegate::favoriteRect(const QRect& rect) { return testRect(rect).translated(-36, 0); }

QSize NodeRowDelegate::sizeHint(const QStyleOptionViewItem& option,
                                const QModelIndex& index) const {
  const auto* model = qobject_cast<const NodeListModel*>(index.model());
  if (!model) return QStyledItemDelegate::sizeHint(option, index);
  const NodeListRow& row = model->rowAt(index.row());
  switch (row.kind) {
    case NodeListRow::Kind::header:
      return {option.rect.width(), kHeaderHeight};
    case NodeListRow::Kind::gap:
      return {option.rect.width(), kGapHeight};
    case NodeListRow::Kind::node:
      break;
  }
  // The measured width is preferred because listHeight() passes an empty option whose rect has no
  // width. Until setRowMeasure() has been called, a private node would there be laid out in no
  // room at all.
  const int width = _rowWidth > 0 ? _rowWidth : option.rect.width();
  return {option.rect.width(), nodeRowHeight(width, row, model->language(), _rowFont)};
}

// Only stores the values. Rows already laid out keep their height until the view lays its items
// out again, which NodeListFit::refit() sees to.
void NodeRowDelegate::setRowMeasure(int width, const QFont& font) {
  _rowWidth = width;
  _rowFont = font;
}

// Adds up the same sizeHint() that the view lays rows out by, so the sum fits the content. Spacing
// between items is not counted.
int NodeRowDelegate::listHeight(const NodeListModel& model) const {
  int height = 0;
  for (int row = 0; row < model.rowCount(); ++row) {
    height += sizeHint(QStyleOptionViewItem(), model.index(row)).height();
  }
  return height;
}

// Places the lifetime texts of a private node, either beside the first line or wrapped below it,
// and tells where that line has to end. Coordinates start at the row's own corner, so callers move
// them by the row's position. The height, the painting and the first line all use this result and
// therefore agree on the wrapping.
NodeRowDelegate::LifetimeLayout NodeRowDelegate::lifetimeLayout(int width, const NodeListRow& row,
                                                                const std::string& language,
                                                                const QFont& base) {
  const QRect rect(0, 0, width, kNodeHeight);
  const QRect tile = tileRect(rect);
  const int left = tile.left() + 14 + 18 + 12;  // after the state mark
  const int right = infoRight(rect, row, language, base);
  LifetimeLayout out;
  out.lineRight = right;
  // For other nodes the line keeps its full width, there are no pieces, and `bottom` stays unset
  // by this function.
  if (row.kind != NodeListRow::Kind::node || !row.node.isPrivateNode()) return out;
  const int info = std::max(0, right - left);
  out.beside = info >= 700;
  const int lineHeight = QFontMetrics(lifetimeFont(base, false)).height();
  int from = left;
  int room = info;
  int y = tile.top() + 12 + 24 + 6;
  if (out.beside) {
    // Three fifths go to the line and the rest to the lifetime, with 12 pixels between. With 712
    // pixels of information the line gets 420, the lifetime starts at 432 and has 280.
    out.lineRight = left + (info - 12) * 3 / 5;
    from = out.lineRight + 12;
    room = right - from;
    // Centres the first line of text on the tile. Further lines go below it, and nodeRowHeight()
    // makes the row taller for them.
    y = tile.center().y() - lineHeight / 2;
  }
  int x = from;
  for (const auto& item : privateNodeLifetimeItems(language, row.lifetime)) {
    const QString text = QString::fromStdString(item.text);
    const int need = QFontMetrics(lifetimeFont(base, item.soon)).horizontalAdvance(text) + 1;
    // Wraps only when something already stands on the line. A piece wider than the whole room
    // therefore stays on its own line, cut to the room, and leaves no blank line before it.
    if (x > from && x + need > from + room) {
      x = from;
      y += lineHeight + 4;
    }
    out.pieces.push_back({text, item.soon, QRect(x, y, std::min(need, room), lineHeight)});
    // Moves on by the full need, not the cut width, so that the piece after an overlong one wraps.
    x += need + 10;
  }
  // 0 without pieces, which leaves the row at the 48 pixels of its first line.
  out.bottom = out.pieces.empty() ? 0 : y + lineHeight;
  return out;
}

int NodeRowDelegate::nodeRowHeight(int width, const NodeListRow& row, const std::string& language,
                                   const QFont& base) {
  const int gap = row.lastInCard ? kLastNodeHeight - 48 : kNodeHeight - 48;
  if (!row.node.isPrivateNode()) return 48 + gap;
  // Below the line, text 15 pixels high starts at 42 and ends at 57; with 12 of padding the tile
  // is 69 high. Beside the line, one such text ends at 31 and the tile stays at 48.
  return std::max(48, lifetimeLayout(width, row, language, base).bottom + 12) + gap;
}

void NodeRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                            const QModelIndex& index) const {
  const auto* model = qobject_cast<const NodeListModel*>(index.model());
  if (!model) return;
  const NodeListRow& row = model->rowAt(index.row());
  if (row.kind == NodeListRow::Kind::gap) return;
  painter->save();
  painter->setRenderHint(QPainter::Antialiasing, true);
  // The card comes first, as the header or tile is painted over it.
  paintCard(painter, option.rect, row);
  if (row.kind == NodeListRow::Kind::header) {
    paintHeader(painter, option.rect, row, model->language());
  } else {
    paintNode(painter, option.rect, row, model->language(),
              option.state.testFlag(QStyle::State_MouseOver));
    // The list takes the keyboard by Tab only: its current row shows where the keys act.
    if (option.state.testFlag(QStyle::State_HasFocus)) paintKeyRing(painter, option.rect, row);
  }
  painter->restore();
}

void NodeRowDelegate::paintKeyRing(QPainter* painter, const QRect& rect,
                                   const NodeListRow& row) const {
  const std::vector<Part> offered = parts(row);
  // The keyboard may come from a row with more parts: on a guest-locked node, which offers only
  // the tile, the ring falls back to the tile. _keyPart itself is kept, so the star or test button
  // has the ring again on the next row that offers it.
  const Part part =
      std::find(offered.begin(), offered.end(), _keyPart) != offered.end() ? _keyPart : Part::tile;
  const QRect box = part == Part::test       ? testRect(rect)
                    : part == Part::favorite ? favoriteRect(rect)
                                             : tileBox(rect, row);
  // Inside the tile, clear of its edge: the chosen node's own border stays a line of its own.
  const double inset = part == Part::tile ? 3.5 : 1;
  painter->setPen(QPen(_theme.colors.primary, 2));
  painter->setBrush(Qt::NoBrush);
  painter->drawRoundedRect(QRectF(box).adjusted(inset, inset, -inset, -inset), 6, 6);
}

// Listed from left to right as they are drawn. A header or gap offers nothing, and a guest-locked
// node has no buttons.
std::vector<NodeRowDelegate::Part> NodeRowDelegate::parts(const NodeListRow& row) {
  if (row.kind != NodeListRow::Kind::node) return {};
  if (guestLocked(row.node)) return {Part::tile};
  return {Part::tile, Part::favorite, Part::test};
}

void NodeRowDelegate::press(const NodeListRow& row, Part part) {
  if (row.kind != NodeListRow::Kind::node) return;
  // A copy made before any signal, and each signal is the last thing done: a handler may replace
  // the rows, after which `row` must not be read.
  const QString id = QString::fromStdString(row.node.id);
  // On a guest-locked node no buttons are drawn, so a press on any part of it counts as one on the
  // tile.
  if (!guestLocked(row.node)) {
    if (part == Part::test) {
      // The return stands outside the condition: pressing a test button that cannot run does
      // nothing, rather than falling through and choosing the node.
      if (row.node.available && !row.testing && !row.testBusy) Q_EMIT testRequested(id);
      return;
    }
    if (part == Part::favorite) {
      Q_EMIT favoriteRequested(id);
      return;
    }
  }
  if (selectable(row.node)) Q_EMIT selectRequested(id);
}

void NodeRowDelegate::paintCard(QPainter* painter, const QRect& rect,
                                const NodeListRow& row) const {
  // Every row draws the one card of its group, stretched past its own edges where the card goes
  // on, and clipped to the row.
  const bool top = row.kind == NodeListRow::Kind::header;
  const bool bottom = row.kind == NodeListRow::Kind::node && row.lastInCard;
  // The 20 pixels exceed the corner radius of 10, so the corners of a row inside the card fall
  // outside the clip and only the straight sides show. The half pixels put the outline on pixel
  // centres, where one pixel stays one pixel.
  QRectF card = QRectF(rect).adjusted(0.5, top ? 0.5 : -20, -0.5, bottom ? -0.5 : 20);
  painter->save();
  painter->setClipRect(rect);
  painter->setPen(QPen(_theme.colors.outline, 1));
  painter->setBrush(_theme.colors.surface);
  painter->drawRoundedRect(card, 10, 10);
  painter->restore();
}

void NodeRowDelegate::paintHeader(QPainter* painter, const QRect& rect, const NodeListRow& row,
                                  const std::string& language) const {
  const HalvynColorScheme& c = _theme.colors;
  const QRect line(rect.left() + kCardInset, rect.top() + kCardInset, rect.width() - 2 * kCardInset,
                   24);
  int x = line.left();
  QString title;
  // The card of own nodes shows a tag in place of the count and leaves kOwnHeaderActionsWidth free
  // at the right for buttons that are not painted here.
  if (row.ownNodes) {
    paintIcon(painter, QRect(x, line.center().y() - 9, 18, 18), "account", c.primary);
    x += 26;
    painter->setFont(pixelFont(painter->font(), 16, QFont::ExtraBold));
    painter->setPen(c.onSurface);
    const QFontMetrics metrics = painter->fontMetrics();
    const QString mine = QString::fromStdString(t(language, row.title));
    // The title's own width (the painter's metrics, with a pixel to spare), up to what leaves
    // room for the tag and the buttons.
    const int titleWidth = std::min(metrics.horizontalAdvance(mine) + 2,
                                    std::max(0, line.right() - kOwnHeaderActionsWidth - 70 - x));
    painter->drawText(QRect(x, line.top(), titleWidth, line.height()),
                      Qt::AlignLeft | Qt::AlignVCenter,
                      metrics.elidedText(mine, Qt::ElideRight, titleWidth));
    x += titleWidth + 8;
    paintTag(painter, x, line.center().y(), QString::fromStdString(t(language, "Ultra")),
             c.onPrimaryContainer, c.primaryContainer, painter->font());
    return;
  }
  if (!row.title.empty()) {
    title = QString::fromStdString(t(language, row.title));
  } else if (row.region.empty()) {
    paintIcon(painter, QRect(x, line.center().y() - 9, 18, 18), "nodes", c.primary);
    x += 26;
    title = QString::fromStdString(t(language, "Nodes"));
  } else {
    // The country code decides the flag, and the region stands in when there is none. If neither
    // gives a code the title moves to the left edge, as x is advanced only with a flag.
    const std::string code = regionFlagCode(row.countryCode.empty() ? row.region : row.countryCode);
    if (!code.empty()) {
      paintFlag(painter, QRectF(x, line.center().y() - 7.65, 23, 15.3), code, c, painter->font());
      x += 31;
    }
    title = QString::fromStdString(regionLabel(language, row.region, row.countryCode));
  }
  const QString trailing =
      QString::fromStdString(t(language, "{count} nodes", {{"count", row.count}}));
  const QFont small = pixelFont(painter->font(), 12, QFont::DemiBold);
  // The count is measured before the title is placed, because the title gets what is left of the
  // line less a gap of 12 and is cut to fit.
  const int trailingWidth = QFontMetrics(small).horizontalAdvance(trailing);
  painter->setFont(small);
  painter->setPen(c.secondaryText);
  painter->drawText(QRect(line.right() - trailingWidth, line.top(), trailingWidth, line.height()),
                    Qt::AlignRight | Qt::AlignVCenter, trailing);
  const QFont bold = pixelFont(painter->font(), 15, QFont::Bold);
  painter->setFont(bold);
  painter->setPen(c.onSurface);
  const QRect titleRect(x, line.top(), line.right() - trailingWidth - 12 - x, line.height());
  painter->drawText(titleRect, Qt::AlignLeft | Qt::AlignVCenter,
                    QFontMetrics(bold).elidedText(title, Qt::ElideRight, titleRect.width()));
}

// Works out the first line of a node row before anything is drawn, so that paintNode() and the
// tooltip over the load agree on its place. Width is shared out in a fixed order: what follows the
// name is reserved in full, then the name and the place divide the rest.
NodeRowDelegate::NodeLineLayout NodeRowDelegate::lineLayout(const QRect& rect,
                                                            const NodeListRow& row,
                                                            const std::string& language,
                                                            const QFont& base) {
  const NodeInfo& node = row.node;
  const bool locked = guestLocked(node);
  const QRect tile = tileRect(rect);
  NodeLineLayout out;
  int x = tile.left() + 14 + 18 + 12;  // after the state mark
  // The right side as it is drawn: test and favourite buttons, latency text and bars; a private
  // node's lifetime beside the line where the row is wide.
  const int right = rect.left() + lifetimeLayout(rect.width(), row, language, base).lineRight;
  out.flagCode = regionFlagCode(node.countryCode.empty() ? node.region : node.countryCode);
  if (!out.flagCode.empty()) {
    out.flagX = x;
    x += 23 + 6;
  }
  // Trimmed first, so a city of blanks counts as none and the region's label is shown.
  const std::string city = QString::fromStdString(node.city).trimmed().toStdString();
  out.place = QString::fromStdString(row.preferCity && !city.empty()
                                         ? city
                                         : regionLabel(language, node.region, node.countryCode));
  out.name = QString::fromStdString(node.name);

  // What follows the name, measured first.
  const QFont loadFont = pixelFont(base, 12, QFont::ExtraBold);
  const QFont tagFont = pixelFont(base, 11, QFont::ExtraBold);
  // Sums gaps and widths exactly as paintNode() spends them after the name: 6 before the protocol
  // tag, 8 before load, locked text and current tag. An item added to the painting without its
  // width here would push the last one under the latency bars.
  int trailing = 0;
  if (node.isImported) {
    const QString tag = node.protocol.empty() ? QString::fromStdString(t(language, "Imported"))
                                              : QString::fromStdString(node.protocol).toUpper();
    trailing += 6 + QFontMetrics(tagFont).horizontalAdvance(tag) + 14;
  }
  if (!node.isImported && !locked) {
    const QString loadText =
        node.loadPercent < 0 ? QStringLiteral("--") : QString::number(node.loadPercent) + "%";
    trailing += 8 + 16 + 4 + QFontMetrics(loadFont).horizontalAdvance(loadText);
  }
  if (locked) {
    trailing += 8 + QFontMetrics(pixelFont(base, 12, QFont::Bold))
                        .horizontalAdvance(
                            QString::fromStdString(t(language, "Sign in to unlock all nodes")));
  }
  if (row.selected) {
    trailing +=
        8 +
        QFontMetrics(tagFont).horizontalAdvance(QString::fromStdString(t(language, "Current"))) +
        14;
  }

  // The name takes the room it needs first; the place has the rest, though never less than a
  // short start of it (the flag names the country too). Advances are rounded: a pixel of slack
  // keeps a text that fits from being cut.
  const QFontMetrics placeMetrics(pixelFont(base, 12, QFont::Bold));
  const QFontMetrics nameMetrics(pixelFont(base, 14, QFont::ExtraBold));
  // The 8 is the gap between place and name. With a room of 200, a place needing 90 and a name
  // needing 130, the name gets all 130 and the place 70. With a room of 150 the place is held at
  // 48 and the name at 102, which is too short and leads to the case below.
  const int room = std::max(0, right - x - 8 - trailing);
  const int placeNeed = placeMetrics.horizontalAdvance(out.place) + 2;
  const int nameNeed = nameMetrics.horizontalAdvance(out.name) + 2;
  const int placeLeast = std::min(placeNeed, 48);
  out.nameWidth = std::max(0, std::min(nameNeed, room - placeLeast));
  out.placeWidth = std::max(0, std::min(placeNeed, room - out.nameWidth));
  out.placeX = x;
  if (out.nameWidth < nameNeed && !out.flagCode.empty()) {
    // Still short of room (a tag beside the name in a narrow row): the flag alone names the
    // country, and the place's start goes to the name.
    out.placeWidth = 0;
    // The gap after the place is free again once the place is dropped, hence room + 8: a room of
    // 150 now holds the 130-pixel name whole.
    out.nameWidth = std::min(nameNeed, room + 8);
  }
  out.shownPlace = placeMetrics.elidedText(out.place, Qt::ElideRight, out.placeWidth);
  // A cut place is narrower than its room: the name follows it at the usual gap.
  if (out.shownPlace != out.place) {
    out.placeWidth = std::min(out.placeWidth, placeMetrics.horizontalAdvance(out.shownPlace) + 2);
  }
  // Without a place the name starts right after the flag, with no second gap.
  out.nameX = out.placeWidth > 0 ? x + out.placeWidth + 8 : x;
  // Cut in the middle: names of one place differ at their ends ("Tokyo 01", "Tokyo 02").
  out.shownName = nameMetrics.elidedText(out.name, Qt::ElideMiddle, out.nameWidth);
  // A cut name is narrower than its room: what follows it keeps its gap after the name.
  if (out.shownName != out.name) {
    out.nameWidth = std::min(out.nameWidth, nameMetrics.horizontalAdvance(out.shownName) + 2);
  }
  if (!node.isImported && !locked) {
    const QString loadText =
        node.loadPercent < 0 ? QStringLiteral("--") : QString::number(node.loadPercent) + "%";
    // Covers glyph, gap and figure (16 + 4 + text) over the full height of the tile. It follows
    // the name directly, as a node with a load has no protocol tag. For imported and locked nodes
    // it stays empty and contains no point, so no load tooltip appears there.
    out.load = QRect(out.nameX + out.nameWidth + 8, tile.top(),
                     20 + QFontMetrics(loadFont).horizontalAdvance(loadText), tile.height());
  }
  return out;
}

void NodeRowDelegate::paintNode(QPainter* painter, const QRect& rect, const NodeListRow& row,
                                const std::string& language, bool hovered) const {
  const HalvynColorScheme& c = _theme.colors;
  const bool dark = _theme.brightness == Brightness::dark;
  const NodeInfo& node = row.node;
  const bool locked = guestLocked(node);
  const QRect tile = tileRect(rect);

  QColor background = row.selected ? (dark ? withAlpha(c.primary, 0.18) : QColor(0xFFEAF1FF))
                                   : c.surfaceContainerHighest;
  // A chosen tile keeps its colour under the mouse, and a node that cannot be chosen does not
  // light up.
  if (hovered && !row.selected && selectable(node)) background = c.mutedFill;
  painter->setPen(row.selected ? QPen(c.primary, 1) : QPen(Qt::NoPen));
  painter->setBrush(background);
  painter->drawRoundedRect(QRectF(tileBox(rect, row)).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
  // Painted over the tile's background, which would cover it if it came earlier.
  if (node.isPrivateNode()) paintLifetime(painter, rect, row, language);

  const int centerY = tile.center().y();
  int x = tile.left() + 14;
  // State mark: a lock, or a radio mark.
  const QColor markColor = (row.selected || locked) ? c.primary : c.outlineVariant;
  const QRectF mark(x, centerY - 9, 18, 18);
  painter->setBrush(Qt::NoBrush);
  painter->setPen(QPen(markColor, 1.8));
  if (locked) {
    painter->drawRoundedRect(QRectF(x + 3, centerY - 2, 12, 9), 2, 2);
    // The upper half of an ellipse, from 0 to 180 degrees, makes the shackle above the lock's
    // body.
    painter->drawArc(QRectF(x + 5, centerY - 8, 8, 10), 0, 180 * 16);
  } else {
    painter->drawEllipse(mark.adjusted(1.5, 1.5, -1.5, -1.5));
    if (row.selected) {
      painter->setBrush(markColor);
      painter->setPen(Qt::NoPen);
      painter->drawEllipse(mark.adjusted(5, 5, -5, -5));
    }
  }
  x += 18 + 12;

  // The right side, laid out from the right edge: test and favourite buttons, latency.
  int right = tile.right() - 14;
  if (!locked) {
    const QRect test = testRect(rect);
    // The same conditions under which press() asks for a test: the gauge looks disabled exactly
    // when pressing it does nothing.
    const bool testEnabled = node.available && !row.testing && !row.testBusy;
    const QRectF mark(test.center().x() - 8, test.center().y() - 8, 16, 16);
    if (row.testing) {
      // A turning ring while its test runs.
      paintSpinnerRing(*painter, mark, c.primary, 2, _testTurn ? _testTurn->angle() : 0);
    } else {
      paintGauge(painter, mark, testEnabled ? c.onSurface : c.disabledText);
    }
    const QRect star = favoriteRect(rect);
    paintStar(painter, QRectF(star.center().x() - 8.5, star.center().y() - 8.5, 17, 17),
              row.favorite, row.favorite ? QColor::fromRgba(kAmber) : c.secondaryText);
    right = star.left() - 4;

    const LatencyStatus status = latencyStatusOf(node.latencyMs, node.available);
    const QColor latency = latencyStatusColor(_theme, status);
    const QFont latencyFont = pixelFont(painter->font(), 12, QFont::Black);
    const QString latencyText =
        QString::fromStdString(latencyLabel(language, node.latencyMs, node.available));
    const int textWidth = std::max(52, QFontMetrics(latencyFont).horizontalAdvance(latencyText));
    painter->setFont(latencyFont);
    // The text uses an ink derived from the status colour, while the bars below are filled with
    // that colour itself.
    painter->setPen(nodeTileInk(latency, _theme));
    painter->drawText(QRect(right - textWidth, tile.top(), textWidth, tile.height()),
                      Qt::AlignRight | Qt::AlignVCenter, latencyText);
    right -= textWidth + 6;
    const int lit = latencyBarCount(status);
    // Drawn from the right, tallest first: heights 14, 11, 8 and 5 on a common foot at centerY +
    // 7. The shortest light up first, so with two lit bars those of 5 and 8 are coloured. Three
    // pixels each at steps of five take 18 of the 20 reserved.
    for (int i = 3; i >= 0; --i) {
      const int height = 5 + 3 * i;
      const QRectF bar(right - 3 - (3 - i) * 5, centerY + 7 - height, 3, height);
      painter->setPen(Qt::NoPen);
      painter->setBrush(i < lit ? latency : c.outline);
      painter->drawRoundedRect(bar, 1.5, 1.5);
    }
    right -= 20 + 10;
  }

  // The node's information: flag, place, name, tags, load.
  const NodeLineLayout line = lineLayout(rect, row, language, painter->font());
  if (!line.flagCode.empty()) {
    paintFlag(painter, QRectF(line.flagX, centerY - 7.65, 23, 15.3), line.flagCode, c,
              painter->font());
  }
  const QFont placeFont = pixelFont(painter->font(), 12, QFont::Bold);
  painter->setFont(placeFont);
  painter->setPen(c.secondaryText);
  painter->drawText(QRect(line.placeX, tile.top(), line.placeWidth, tile.height()),
                    Qt::AlignLeft | Qt::AlignVCenter, line.shownPlace);
  x = line.nameX;

  const QString loadText =
      node.loadPercent < 0 ? QStringLiteral("--") : QString::number(node.loadPercent) + "%";
  const QFont loadFont = pixelFont(painter->font(), 12, QFont::ExtraBold);
  const QString importedTag =
      node.isImported ? QString::fromStdString(
                            node.protocol.empty()
                                ? t(language, "Imported")
                                : QString::fromStdString(node.protocol).toUpper().toStdString())
                      : QString();
  const QString currentTag = row.selected ? QString::fromStdString(t(language, "Current")) : "";
  const QString lockedText =
      locked ? QString::fromStdString(t(language, "Sign in to unlock all nodes")) : QString();
  const QFont nameFont = pixelFont(painter->font(), 14, QFont::ExtraBold);
  const int nameWidth = line.nameWidth;
  painter->setFont(nameFont);
  painter->setPen(node.available ? c.onSurface : c.secondaryText);
  // The name was already shortened to this width in lineLayout(), so it is drawn as it stands.
  painter->drawText(QRect(x, tile.top(), nameWidth, tile.height()),
                    Qt::AlignLeft | Qt::AlignVCenter, line.shownName);
  x += nameWidth;
  if (!importedTag.isEmpty()) {
    x += 6;
    x += paintTag(painter, x, centerY, importedTag, QColor(0xFF0B8ED0), c.primaryContainer,
                  painter->font());
  }
  // From here on x moves by the amounts lineLayout() has reserved; the 20 is the 16-pixel glyph
  // and a gap of 4, as in line.load.
  if (!node.isImported && !locked) {
    x += 8;
    const QColor color = nodeLoadColor(_theme, node.loadPercent);
    paintServerGlyph(painter, QRectF(x, centerY - 8, 16, 16), color);
    x += 20;
    painter->setFont(loadFont);
    painter->setPen(nodeTileInk(color, _theme));
    const int width = QFontMetrics(loadFont).horizontalAdvance(loadText);
    painter->drawText(QRect(x, tile.top(), width, tile.height()), Qt::AlignLeft | Qt::AlignVCenter,
                      loadText);
    x += width;
  }
  if (locked) {
    x += 8;
    const QFont font = pixelFont(painter->font(), 12, QFont::Bold);
    painter->setFont(font);
    painter->setPen(c.primary);
    // A locked row has no buttons or latency at the right, so this text may run to the tile's
    // padding and is cut there.
    painter->drawText(QRect(x, tile.top(), std::max(0, tile.right() - 14 - x), tile.height()),
                      Qt::AlignLeft | Qt::AlignVCenter,
                      QFontMetrics(font).elidedText(lockedText, Qt::ElideRight,
                                                    std::max(0, tile.right() - 14 - x)));
  }
  if (!currentTag.isEmpty()) {
    x += 8;
    const TagColors colors = currentTagColors(_theme);
    paintTag(painter, x, centerY, currentTag, colors.ink, colors.fill, painter->font());
  }
}

// Keeps the rings of running tests turning. It is to be called once per delegate, as a second call
// would add another SpinnerTurn and another connection, and before the rows are set, since testing
// rows are gathered only at a reset. The model is held as a plain pointer and has to outlive the
// turning.
void NodeRowDelegate::turnTestRings(QListView* list, NodeListModel* model) {
  _testList = list;
  _testTurn = new SpinnerTurn(
      list->viewport(), 900,
      [this, model] {
        if (!_testList) return;
        // Repaints just the test buttons of these rows, not the whole list. Their places are asked
        // anew at each step, so they are right after the list has moved or changed its width.
        for (int row : _testingRows) {
          _testList->viewport()->update(testRect(_testList->visualRect(model->index(row))));
        }
      },
      this);
  connect(model, &QAbstractItemModel::modelReset, this, [this, model] {
    // Row numbers mean nothing after a reset, so the list is always rebuilt from scratch.
    _testingRows.clear();
    for (int row = 0; row < model->rowCount(); ++row) {
      const NodeListRow& shown = model->rowAt(row);
      if (shown.kind == NodeListRow::Kind::node && shown.testing) _testingRows.push_back(row);
    }
    // With no test running the turning stops, and an idle list is not repainted for it.
    _testTurn->setBusy(!_testingRows.empty());
  });
}

// False also before turnTestRings() has been called.
bool NodeRowDelegate::testRingsTurning() const { return _testTurn && _testTurn->turning(); }

void NodeRowDelegate::paintLifetime(QPainter* painter, const QRect& rect, const NodeListRow& row,
                                    const std::string& language) const {
  // Measured again at the row's current width and with the painter's family. The boxes come
  // relative to the row's corner, hence the translation below.
  const LifetimeLayout lifetime = lifetimeLayout(rect.width(), row, language, painter->font());
  for (const LifetimePiece& piece : lifetime.pieces) {
    const QFont font = lifetimeFont(painter->font(), piece.soon);
    painter->setFont(font);
    painter->setPen(piece.soon ? lifetimeSoonInk(_theme) : _theme.colors.secondaryText);
    const QRect box = piece.box.translated(rect.topLeft());
    // Cuts only a piece wider than the room it was given; the others fit their box with a pixel to
    // spare.
    painter->drawText(box, Qt::AlignLeft | Qt::AlignVCenter,
                      QFontMetrics(font).elidedText(piece.text, Qt::ElideRight, box.width()));
  }
}

// Turns a left-button release on a node's tile into press(). For everything else it returns false,
// which leaves the event to the view.
bool NodeRowDelegate::editorEvent(QEvent* event, QAbstractItemModel* model,
                                  const QStyleOptionViewItem& option, const QModelIndex& index) {
  if (event->type() != QEvent::MouseButtonRelease) return false;
  auto* mouse = static_cast<QMouseEvent*>(event);
  if (mouse->button() != Qt::LeftButton) return false;
  const auto* nodes = qobject_cast<const NodeListModel*>(model);
  if (!nodes) return false;
  const NodeListRow& row = nodes->rowAt(index.row());
  if (row.kind != NodeListRow::Kind::node) return false;
  const QPoint at = mouse->position().toPoint();
  // The gap below a tile belongs to the row but not to the tile, so a click there does nothing.
  if (!tileBox(option.rect, row).contains(at)) return false;
  // The two buttons lie inside the tile, so they are asked first; the other way round the tile
  // would take every click.
  press(row, testRect(option.rect).contains(at)       ? Part::test
             : favoriteRect(option.rect).contains(at) ? Part::favorite
                                                      : Part::tile);
  return true;
}

bool NodeRowDelegate::helpEvent(QHelpEvent* event, QAbstractItemView* view,
                                const QStyleOptionViewItem& option, const QModelIndex& index) {
  const auto* nodes = qobject_cast<const NodeListModel*>(index.model());
  // Only tooltips over this model are handled here; other help events go to the base class.
  if (!nodes || event->type() != QEvent::ToolTip) {
    return QStyledItemDelegate::helpEvent(event, view, option, index);
  }
  const NodeListRow& row = nodes->rowAt(index.row());
  QString tip;
  if (row.kind == NodeListRow::Kind::node && !guestLocked(row.node)) {
    const std::string& language = nodes->language();
    // Goes from the small areas to the large one: both buttons and the load lie inside the tile,
    // whose tip with the node's name is left for the remaining space.
    if (testRect(option.rect).contains(event->pos())) {
      tip = QString::fromStdString(t(language, "Test node latency"));
    } else if (favoriteRect(option.rect).contains(event->pos())) {
      tip = QString::fromStdString(t(language, row.favorite ? "Remove favorite" : "Add favorite"));
    } else if (lineLayout(option.rect, row, language, option.font).load.contains(event->pos())) {
      tip = QString::fromStdString(t(language, "Load"));
    } else if (tileBox(option.rect, row).contains(event->pos())) {
      // The whole name, which a narrow tile shows cut; escaped inside a paragraph of our own,
      // so that a name that looks like markup is shown as the text it is.
      tip = QStringLiteral("<p style='white-space:pre'>%1</p>")
                .arg(QString::fromStdString(row.node.name).toHtmlEscaped());
    }
  }
  // Headers, gaps, guest-locked nodes and the space around a tile have no tip. Hiding matters
  // because the tip of the row the mouse has just left may still be showing.
  if (tip.isEmpty()) {
    QToolTip::hideText();
    return false;
  }
  QToolTip::showText(event->globalPos(), tip, view);
  return true;
}

// The list is the parent, so this object goes when the list does. Model and delegate are plain
// pointers and have to stay alive as long as it does.
NodeListFit::NodeListFit(QListView* list, NodeListModel* model, NodeRowDelegate* delegate)
    : QObject(list), _list(list), _model(model), _delegate(delegate) {
  _list->installEventFilter(this);
}

// Brings row heights and the list's height in line with its width. Nothing here listens to the
// model, so after new rows are set it has to be called; a change of width calls it through the
// event filter.
void NodeListFit::refit() {
  // Compared before the next line stores the new width, after which the two would always be equal.
  const bool newWidth = _list->width() != _delegate->rowWidth();
  _delegate->setRowMeasure(_list->width(), _list->font());
  // Only a private node's row changes its height with the width.
  if (newWidth) {
    for (int row = 0; row < _model->rowCount(); ++row) {
      if (_model->rowAt(row).kind == NodeListRow::Kind::node &&
          _model->rowAt(row).node.isPrivateNode()) {
        // One call lays out every row, so the first private node found ends the search. Without
        // one the heights are the same at any width and no new layout is needed.
        _list->doItemsLayout();
        break;
      }
    }
  }
  // As tall as all its rows together, the list has nothing to scroll by itself. The height comes
  // last because it is summed from the measure set above.
  _list->setFixedHeight(_delegate->listHeight(*_model));
}

bool NodeListFit::eventFilter(QObject* watched, QEvent* event) {
  // refit() changes the list's height and so causes another resize event. The width then equals
  // the stored one, so the call does not repeat itself.
  if (watched == _list && event->type() == QEvent::Resize &&
      _list->width() != _delegate->rowWidth()) {
    refit();
  }
  // Never consumes the event: the list still has to handle its own resize.
  return false;
}

}  // namespace halvyn
