/*
 * Draws one row of a server list, with its latency bars, load figure, flag, lifetime notes and
 * icon buttons, and reports clicks and key presses through the callbacks in its props. NodeTile's
 * constructor turns the props into child widgets, and _buildInfo() makes the middle column that
 * resizeEvent() later rearranges. Colours start from a status or load figure and, where they ink
 * text, go through nodeTileInk() to stay readable on the tile's grounds. The small painted widgets
 * get their pictures from a cache, so each cache key has to name whatever changes the drawing.
 */
#include "components/node_tile.h"

#include <QBoxLayout>
#include <QDateTime>
#include <QEnterEvent>
#include <QFile>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPixmapCache>
#include <QSvgRenderer>

#include "components/busy_spinner.h"
#include "components/component_style.h"
#include "components/flow_layout.h"
#include "components/key_repeats.h"
#include "components/mono_figures.h"
#include "components/rebuild_focus.h"
#include "components/texts/date_texts.h"
#include "l10n/translations.h"

namespace halvyn {

namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }

QString tx(const std::string& language, const char* key, const TranslationArgs& args = {}) {
  return qs(t(language, key, args));
}

}  // namespace

// verySlow and failed share red, so the colour alone can't tell them apart; a status without a
// case of its own gets the muted text colour. LatencyBars paints this colour as it is, while the
// latency text passes it through nodeTileInk() first.
QColor latencyStatusColor(const HalvynTheme& theme, LatencyStatus status) {
  switch (status) {
    case LatencyStatus::excellent:
      return QColor::fromRgba(kStateGreen);
    case LatencyStatus::usable:
      return theme.colors.primary;
    case LatencyStatus::slow:
      return QColor::fromRgba(kStateOrange);
    case LatencyStatus::verySlow:
    case LatencyStatus::failed:
      return QColor::fromRgba(kStateRed);
    default:
      return mutedText(theme);
  }
}

// The fill is settled first because the green ink is then adjusted against that very fill;
// changing one of the two hex colours affects the pair.
TagColors currentTagColors(const HalvynTheme& theme) {
  const bool dark = isDark(theme);
  const QColor fill = QColor::fromRgba(dark ? 0xFF0E3B26 : 0xFFDDFBEA);
  return {fill, readableOn(QColor::fromRgba(dark ? 0xFF4ADE80 : 0xFF0F9F58), fill, dark)};
}

QColor nodeTileInk(const QColor& ink, const HalvynTheme& theme) {
  // Over every ground a tile or a list row has: its plain fill, the hovered row's and the chosen
  // one's tint.
  const bool dark = isDark(theme);
  // readableOn() needs the ground as it is seen, so the translucent dark tint is first laid over
  // the surface. The 0.18 and the light 0xFFEAF1FF repeat the values in
  // NodeTile::backgroundColor(); change both places together, or the ink is fitted to a ground
  // that is no longer painted.
  const QColor chosen = dark ? over(withOpacity(theme.colors.primary, 0.18), theme.colors.surface)
                             : QColor::fromRgba(0xFFEAF1FF);
  // One ink is chosen against all three grounds at once, so a label keeps its colour when its row
  // is hovered or chosen.
  return readableOn(ink, {theme.colors.surfaceContainerHighest, theme.colors.mutedFill, chosen},
                    dark);
}

// Upper bounds are inclusive: 25 is green, 26 is primary, 50 is still primary, 51 is amber, 75 is
// still amber and 76 is red. Anything above 100 stays red, and a negative load, having no place on
// the scale, is muted.
QColor nodeLoadColor(const HalvynTheme& theme, std::int64_t loadPercent) {
  if (loadPercent < 0) return mutedText(theme);
  if (loadPercent <= 25) return QColor::fromRgba(kStateGreen);
  if (loadPercent <= 50) return theme.colors.primary;
  if (loadPercent <= 75) return QColor::fromRgba(kStateAmber);
  return QColor::fromRgba(kStateRed);
}

// Returns the flag at `size` logical pixels, rendered for the given pixel ratio. A code that isn't
// two characters long, an empty size, a missing resource or an unreadable SVG gives a null pixmap,
// which RegionFlagIcon replaces with a neutral plate. Such failures are not cached, so the next
// call tries again.
QPixmap regionFlagPixmap(const QString& code, const QSize& size, qreal devicePixelRatio) {
  if (code.size() != 2 || size.isEmpty()) return {};
  const QString lower = code.toLower();
  // The ratio is part of the key because the same logical size needs a different number of pixels
  // on another screen. The lower-cased code lets "DE" and "de" share one entry.
  const QString key = QStringLiteral("halvyn-flag-%1-%2x%3@%4")
                          .arg(lower)
                          .arg(size.width())
                          .arg(size.height())
                          .arg(devicePixelRatio);
  QPixmap pixmap;
  if (QPixmapCache::find(key, &pixmap)) return pixmap;
  QFile file(QStringLiteral(":/halvyn/flags/%1.svg").arg(lower));
  if (!file.open(QIODevice::ReadOnly)) return {};
  QSvgRenderer renderer(file.readAll());
  if (!renderer.isValid()) return {};
  // The image is made in device pixels: 23x16 at ratio 2 becomes 46x32.
  const QSize pixels = (QSizeF(size) * devicePixelRatio).toSize();
  QImage image(pixels, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  {
    // The inner block ends the painter before the image is converted to a pixmap below.
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    // Fill the whole plate, cropping the flag's longer side evenly.
    const QSizeF flag =
        QSizeF(renderer.defaultSize()).scaled(QSizeF(pixels), Qt::KeepAspectRatioByExpanding);
    // The offsets are zero or negative, so the overhang is cut equally on both sides. A 640x480
    // flag on 46x32 pixels scales to 46x34.5 and is drawn at y = -1.25.
    renderer.render(&painter, QRectF(QPointF((pixels.width() - flag.width()) / 2,
                                             (pixels.height() - flag.height()) / 2),
                                     flag));
  }
  pixmap = QPixmap::fromImage(image);
  // Set before the pixmap is stored, so that cache hits carry the ratio too and are drawn at the
  // logical size instead of the pixel size.
  pixmap.setDevicePixelRatio(devicePixelRatio);
  QPixmapCache::insert(key, pixmap);
  return pixmap;
}

LatencyBars::LatencyBars(std::int64_t latencyMs, bool available, const HalvynTheme& theme,
                         QWidget* parent)
    : QWidget(parent), _latencyMs(latencyMs), _available(available), _theme(theme) {
  // Matches the drawing in paintEvent(): the fourth bar spans x 17 to 20 and is 14 high, so a
  // smaller widget would cut it off.
  setFixedSize(20, 14);
}

// The count and litColor() both derive from the same status, so bars and colour can't disagree
// about one latency.
int LatencyBars::litBars() const {
  return latencyBarCount(latencyStatusOf(_latencyMs, _available));
}

QColor LatencyBars::litColor() const {
  return latencyStatusColor(_theme, latencyStatusOf(_latencyMs, _available));
}

void LatencyBars::paintEvent(QPaintEvent*) {
  const int lit = litBars();
  const QColor on = litColor();
  const QColor off = faintOutline(_theme);
  const int h = height();
  // The number of lit bars and both colours are in the key because the drawing depends on them;
  // size and pixel ratio are passed beside it. A new input to the drawing must join the key, or an
  // old picture could be shown for it.
  const QPixmap picture =
      cachedPicture(QStringLiteral("latency-bars|%1|%2|%3").arg(lit).arg(on.rgba()).arg(off.rgba()),
                    size(), devicePixelRatioF(), [&](QPainter& painter) {
                      painter.setPen(Qt::NoPen);
                      // The bars start at x 2, 7, 12 and 17 and are 5, 8, 11 and 14 high.
                      // Subtracting the height from h stands them on a common base line.
                      for (int i = 0; i < 4; ++i) {
                        const double barHeight = 5 + 3 * i;
                        const QRectF bar(2 + i * 5, h - barHeight, 3, barHeight);
                        painter.setBrush(i < lit ? on : off);
                        painter.drawRoundedRect(bar, 1.5, 1.5);
                      }
                    });
  QPainter painter(this);
  painter.drawPixmap(0, 0, picture);
}

ServerLoadGlyph::ServerLoadGlyph(QColor color, QWidget* parent) : QWidget(parent), _color(color) {
  setFixedSize(16, 16);
}

// Draws two stacked boxes, each with a dot and a line. At 16x16 the scale is 16 / 24, about 0.67,
// so the 2-unit pen comes out about 1.3 pixels wide.
void ServerLoadGlyph::paintEvent(QPaintEvent*) {
  // A 24-unit grid scaled to the shorter side.
  const double scale = std::min(width(), height()) / 24.0;
  const QColor color = _color;
  const QPixmap picture =
      cachedPicture(QStringLiteral("server-load|%1").arg(color.rgba()), size(), devicePixelRatioF(),
                    [&](QPainter& painter) {
                      painter.scale(scale, scale);
                      QPen pen(color, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
                      for (double top : {4.0, 14.0}) {
                        // Pen and brush are set again on each pass because the dot at the end of
                        // the previous pass switched the pen off and filled the brush.
                        painter.setPen(pen);
                        painter.setBrush(Qt::NoBrush);
                        painter.drawRoundedRect(QRectF(4, top, 16, 6), 1.5, 1.5);
                        painter.drawLine(QPointF(11, top + 3), QPointF(17, top + 3));
                        painter.setPen(Qt::NoPen);
                        painter.setBrush(color);
                        painter.drawEllipse(QPointF(7, top + 3), 1, 1);
                      }
                    });
  QPainter painter(this);
  painter.drawPixmap(0, 0, picture);
}

// The glyph takes the plain load colour, while the text beside it takes the nodeTileInk() variant,
// so the two may differ slightly in shade.
NodeLoadIndicator::NodeLoadIndicator(const QString& nodeId, const std::string& languageCode,
                                     std::int64_t loadPercent, const HalvynTheme& theme,
                                     QWidget* parent)
    : QWidget(parent) {
  setObjectName(QStringLiteral("node-load-") + nodeId);
  setToolTip(tx(languageCode, "Load"));
  const QColor color = nodeLoadColor(theme, loadPercent);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(4);
  _glyph = new ServerLoadGlyph(color, this);
  _glyph->setObjectName(QStringLiteral("node-load-icon-") + nodeId);
  row->addWidget(_glyph);
  _text = new ElidedLabel(qs(nodeLoadText(loadPercent)), nodeTileInk(color, theme), 12,
                          kWeightExtraBold, this);
  // An elided label could otherwise be squeezed by the layout; its full width as minimum keeps the
  // figure whole, and the node's row gives way elsewhere.
  _text->setMinimumWidth(_text->sizeHint().width());
  row->addWidget(_text);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QString regionFlagLabel(const QString& code) { return code + QStringLiteral(" flag"); }

RegionFlagIcon::RegionFlagIcon(const std::string& region, const std::string& countryCode,
                               double width, double height, const HalvynTheme& theme,
                               QWidget* parent)
    : QWidget(parent), _width(width), _height(height), _theme(theme) {
  // The country code wins, and the region is consulted only when it is empty. With no code at all
  // the widget shrinks to 0x0 and gets no object or accessible name; NodeTile checks code() to
  // leave out the gap after it as well.
  _code = qs(regionFlagCode(countryCode.empty() ? region : countryCode));
  if (_code.isEmpty()) {
    setFixedSize(0, 0);
    return;
  }
  setObjectName(QStringLiteral("region-flag-") + _code);
  setAccessibleName(regionFlagLabel(_code));
  // Widgets have whole-pixel sizes, so the fractional plate is rounded up: 23 x 15.3 gives a
  // widget of 23x16.
  setFixedSize(static_cast<int>(std::ceil(width)), static_cast<int>(std::ceil(height)));
  // Ratio 1 is enough to learn whether an image exists; painting asks again with the real ratio,
  // which is a separate cache entry when it differs.
  _hasImage = !regionFlagPixmap(_code, size(), 1).isNull();
}

QSize RegionFlagIcon::sizeHint() const {
  if (_code.isEmpty()) return {0, 0};
  return {static_cast<int>(std::ceil(_width)), static_cast<int>(std::ceil(_height))};
}

void RegionFlagIcon::paintEvent(QPaintEvent*) {
  if (_code.isEmpty()) return;
  const qreal ratio = devicePixelRatioF();
  // Centres the fractional plate in the rounded-up height: 15.3 in 16 leaves 0.35 above and below.
  const QRectF plate(0, (height() - _height) / 2, _width, _height);
  const QColor neutral = _theme.colors.mutedFill;
  // The plate is the same in every tile of the same place: it is drawn once per look.
  const QPixmap picture =
      cachedPicture(QStringLiteral("flag-plate|%1|%2x%3|%4")
                        .arg(_code)
                        .arg(_width)
                        .arg(_height)
                        .arg(neutral.rgba()),
                    size(), ratio, [&](QPainter& painter) {
                      QPainterPath clip;
                      clip.addRoundedRect(plate, 2, 2);
                      // Asked for at the widget's size, not the plate's, so it covers the plate
                      // completely; the clip trims the surplus and rounds the corners.
                      const QPixmap flag = regionFlagPixmap(_code, size(), ratio);
                      painter.save();
                      painter.setClipPath(clip);
                      if (flag.isNull()) {
                        // No image for this code: a neutral plate.
                        painter.fillRect(plate, neutral);
                      } else {
                        painter.drawPixmap(QPointF(0, 0), flag);
                      }
                      // Drops the clip, so that the outline's smooth edge isn't cut by it.
                      painter.restore();
                      painter.setPen(QPen(QColor(0, 0, 0, 36), 1));
                      painter.setBrush(Qt::NoBrush);
                      // A 1-pixel pen is centred on its path, so the half-pixel inset keeps the
                      // whole line within the plate.
                      painter.drawRoundedRect(plate.adjusted(0.5, 0.5, -0.5, -0.5), 2, 2);
                    });
  QPainter painter(this);
  painter.drawPixmap(0, 0, picture);
}

QColor privateNodeSoonColor(const HalvynTheme& theme) {
  return QColor::fromRgba(isDark(theme) ? 0xFFFBBF24 : 0xFF92400E);
}

// The lifetime is worked out once for `nowMs` and written into the labels. Nothing here refreshes
// it as time passes; a later moment needs a new widget.
PrivateNodeLifetime::PrivateNodeLifetime(const NodeInfo& node, const std::string& languageCode,
                                         std::int64_t nowMs, const HalvynTheme& theme,
                                         QWidget* parent)
    : QWidget(parent), _info(privateNodeLifetimeAt(node, nowMs)) {
  setObjectName(QStringLiteral("private-node-lifetime-") + qs(node.id));
  auto* flow = new FlowLayout(this, 10, 4);
  for (const auto& item : privateNodeLifetimeItems(languageCode, _info)) {
    auto* label =
        makeTextLabel(qs(item.text), item.soon ? privateNodeSoonColor(theme) : mutedText(theme), 12,
                      item.soon ? kWeightBold : QFont::Normal, this);
    label->setObjectName(item.soon ? QStringLiteral("private-node-expires-soon")
                                   : QStringLiteral("private-node-lifetime-item"));
    flow->addWidget(label);
    _labels.push_back(label);
  }
}

// Reads the labels back in the order they were added, so the result is what is displayed.
QString PrivateNodeLifetime::text() const {
  QStringList items;
  for (const QLabel* label : _labels) items << label->text();
  return items.join(QLatin1Char(' '));
}

TileIconButton::TileIconButton(QString icon, QColor color, int iconSize, const HalvynTheme& theme,
                               QWidget* parent)
    : QAbstractButton(parent),
      _icon(std::move(icon)),
      _color(color),
      _iconSize(iconSize),
      _theme(theme) {
  setFixedSize(32, 32);
  setCursor(Qt::PointingHandCursor);
  _turn = new SpinnerTurn(this, 900, [this] { update(); });
}

// The flag selects ring or icon in paintEvent(), and the turn supplies the ring's angle. The
// update() here shows the switch at once, without relying on the turn's own callback.
void TileIconButton::setSpinning(bool spinning) {
  _spinning = spinning;
  _turn->setBusy(spinning);
  update();
}

bool TileIconButton::spinnerTurning() const { return _turn->turning(); }

void TileIconButton::enterEvent(QEnterEvent* event) {
  _hovered = true;
  update();
  QAbstractButton::enterEvent(event);
}

void TileIconButton::leaveEvent(QEvent* event) {
  _hovered = false;
  update();
  QAbstractButton::leaveEvent(event);
}

// Layers from back to front: the hover box, then either the ring or the icon.
void TileIconButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  if (_hovered && isEnabled()) {
    paintBox(painter, QRectF(rect()), 8, withOpacity(_theme.colors.onSurface, 0.06),
             QColor(Qt::transparent));
  }
  const QColor color = isEnabled() ? _color : withOpacity(mutedText(_theme), 0.45);
  // The ring keeps the full primary colour even on a disabled button. NodeTile disables the test
  // button while its test runs, and the ring would look faded if it used the disabled colour.
  if (_spinning) {
    paintSpinnerRing(painter, QRectF(width() / 2.0 - 8, height() / 2.0 - 8, 16, 16),
                     _theme.colors.primary, 2, _turn->angle());
    return;
  }
  painter.drawPixmap(QPointF((width() - _iconSize) / 2.0, (height() - _iconSize) / 2.0),
                     iconPixmap(_icon, color, _iconSize, this));
}

NodeTile::NodeTile(NodeTileProps props, const HalvynTheme& theme, QWidget* parent)
    : QWidget(parent), _props(std::move(props)), _theme(theme) {
  // Refers to the member, because the `props` parameter has already been moved from.
  const NodeInfo& node = _props.node;
  const QString id = qs(node.id);
  // Must be set before clickable() and _buildInfo() are called, since both read it.
  _guestLocked = nodeIsGuestLocked(node);
  setObjectName((_guestLocked ? QStringLiteral("guest-locked-") : QStringLiteral("node-tile-")) +
                id);
  setCursor(clickable() ? Qt::PointingHandCursor : Qt::ArrowCursor);
  // A tile that can be chosen is a Tab stop of its own; Enter or Space chooses it.
  setFocusPolicy(clickable() ? Qt::TabFocus : Qt::NoFocus);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);

  const bool compact = _props.compact;
  const int gapBelow = compact ? 8 : 10;
  auto* row = new QHBoxLayout(this);
  // The bottom margin includes the gap to the next tile, so the gap belongs to this widget: a
  // compact tile has 10 + 8 = 18 below its content. paintEvent() and mouseReleaseEvent() compute
  // the same gap to leave it unpainted and unclickable, so the three must change together.
  row->setContentsMargins(compact ? 12 : 14, compact ? 10 : 12, compact ? 12 : 14,
                          (compact ? 10 : 12) + gapBelow);
  row->setSpacing(0);

  // The lock takes precedence over the selection: a locked tile shows it even when selected.
  const QString stateIcon = _guestLocked      ? QStringLiteral("lock")
                            : _props.selected ? QStringLiteral("radio-on")
                                              : QStringLiteral("radio-off");
  const QColor stateColor =
      _props.selected || _guestLocked ? theme.colors.primary : outlineColor(theme);
  auto* state = makePlainLabel(this);
  state->setObjectName(QStringLiteral("node-state-icon"));
  state->setPixmap(iconPixmap(stateIcon, stateColor, 18, this));
  state->setFixedSize(18, 18);
  row->addWidget(state, 0, Qt::AlignVCenter);
  row->addSpacing(12);
  row->addWidget(_buildInfo(), 1);

  // Locked tiles leave out the bars and the latency text; _buildInfo() puts a sign-in hint in
  // their row.
  if (!_guestLocked) {
    const LatencyStatus status = latencyStatusOf(node.latencyMs, node.available);
    row->addSpacing(10);
    _bars = new LatencyBars(node.latencyMs, node.available, theme, this);
    row->addWidget(_bars, 0, Qt::AlignVCenter);
    row->addSpacing(6);
    _latency = new ElidedLabel(
        qs(latencyLabel(_props.languageCode, node.latencyMs, node.available)),
        nodeTileInk(latencyStatusColor(theme, status), theme), 12, kWeightHeaviest, this);
    _latency->setObjectName(QStringLiteral("node-latency-") + id);
    _latency->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    _latency->setMinimumWidth(_latency->sizeHint().width());
    row->addWidget(_latency, 0, Qt::AlignVCenter);
  }
  // Compact and locked tiles have no buttons; elsewhere a button appears only if its callback is
  // set, so an empty callback is the way to leave one out.
  const bool buttons = !compact && !_guestLocked;
  if (buttons && _props.onToggleFavorite) {
    row->addSpacing(4);
    _favorite = new TileIconButton(
        _props.favorite ? QStringLiteral("star-filled") : QStringLiteral("star"),
        _props.favorite ? QColor::fromRgba(kStateAmber) : mutedText(theme), 19, theme, this);
    _favorite->setObjectName(QStringLiteral("node-favorite-") + id);
    _favorite->setToolTip(
        tx(_props.languageCode, _props.favorite ? "Remove favorite" : "Add favorite"));
    connect(_favorite, &QAbstractButton::clicked, this, [this] {
      if (_props.onToggleFavorite) _props.onToggleFavorite();
    });
    row->addWidget(_favorite, 0, Qt::AlignVCenter);
  }
  if (buttons && _props.onTest) {
    row->addSpacing(4);
    _test = new TileIconButton(QStringLiteral("gauge"), mutedText(theme), 18, theme, this);
    _test->setObjectName(QStringLiteral("node-test-") + id);
    _test->setToolTip(tx(_props.languageCode, "Test node latency"));
    _test->setSpinning(_props.testing);
    // `testing` both turns the ring and disables the button, whereas `testBusy` only disables it
    // and leaves the gauge icon in view.
    _test->setEnabled(node.available && !_props.testing && !_props.testBusy);
    connect(_test, &QAbstractButton::clicked, this, [this] {
      if (_props.onTest) _props.onTest();
    });
    row->addWidget(_test, 0, Qt::AlignVCenter);
  }
  // The gap counts here too: 44 + 8 = 52 for a compact tile and 48 + 10 = 58 for a full one.
  setMinimumHeight((compact ? 44 : 48) + gapBelow);
}

// Builds the column between the state icon and the latency: one line of flag, place, name and
// tags, and for a private node the lifetime as a second item. The order matters to resizeEvent(),
// which sets stretches by index, 0 for the line and 1 for the lifetime.
QWidget* NodeTile::_buildInfo() {
  const NodeInfo& node = _props.node;
  const std::string& language = _props.languageCode;
  _info = new QWidget(this);
  // A plain QBoxLayout, because its direction can be changed later when the tile becomes wide or
  // narrow.
  _infoLayout = new QBoxLayout(QBoxLayout::TopToBottom, _info);
  _infoLayout->setContentsMargins(0, 0, 0, 0);
  _infoLayout->setSpacing(6);

  auto* line = new QWidget(_info);
  auto* row = new QHBoxLayout(line);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  auto* flag = new RegionFlagIcon(node.region, node.countryCode, _props.compact ? 20 : 23,
                                  _props.compact ? 13.3 : 15.3, _theme, line);
  row->addWidget(flag, 0, Qt::AlignVCenter);
  if (!flag->code().isEmpty()) row->addSpacing(6);
  const std::string city = trimmedText(node.city);
  // The city is used only when the props ask for it and it isn't blank; otherwise the region's
  // label fills the place.
  const std::string place = _props.preferCity && !city.empty()
                                ? city
                                : regionLabel(language, node.region, node.countryCode);
  _place = new ElidedLabel(qs(place), mutedText(_theme), 12, kWeightBold, line);
  row->addWidget(_place, 0, Qt::AlignVCenter);
  row->addSpacing(8);
  _name =
      new ElidedLabel(qs(node.name), node.available ? _theme.colors.onSurface : mutedText(_theme),
                      14, kWeightExtraBold, line);
  _name->setObjectName(QStringLiteral("node-name-") + qs(node.id));
  row->addWidget(_name, 0, Qt::AlignVCenter);
  // An imported node shows its protocol in capitals, for example "trojan" as "TROJAN", or the
  // translated "Imported" when the protocol is blank. It gets no load indicator further down.
  if (node.isImported) {
    row->addSpacing(6);
    const QString protocol = qs(trimmedText(node.protocol)).toUpper();
    row->addWidget(new MonoTag(protocol.isEmpty() ? tx(language, "Imported") : protocol,
                               _theme.colors.primaryContainer, QColor::fromRgba(0xFF0B8ED0), line),
                   0, Qt::AlignVCenter);
  }
  row->addSpacing(8);
  if (!node.isImported && !_guestLocked) {
    row->addWidget(new NodeLoadIndicator(qs(node.id), language, node.loadPercent, _theme, line), 0,
                   Qt::AlignVCenter);
  }
  if (_guestLocked) {
    row->addSpacing(8);
    auto* unlock = new ElidedLabel(tx(language, "Sign in to unlock all nodes"),
                                   _theme.colors.primary, 12, kWeightBold, line);
    unlock->setObjectName(QStringLiteral("node-unlock-hint"));
    row->addWidget(unlock, 0, Qt::AlignVCenter);
  }
  // A compact tile leaves the tag out; its border, tint and state icon still mark the selection.
  if (_props.selected && !_props.compact) {
    row->addSpacing(8);
    const TagColors colors = currentTagColors(_theme);
    auto* current = new MonoTag(tx(language, "Current"), colors.fill, colors.ink, line);
    current->setObjectName(QStringLiteral("node-current-tag"));
    row->addWidget(current, 0, Qt::AlignVCenter);
  }
  // Takes up the spare width, so the items stay packed to the left.
  row->addStretch(1);
  _infoLayout->addWidget(line);
  if (node.isPrivateNode()) {
    // A time given in the props replaces the system clock, which makes the lifetime text
    // repeatable.
    const std::int64_t now = _props.nowMs.value_or(QDateTime::currentMSecsSinceEpoch());
    _lifetime = new PrivateNodeLifetime(node, language, now, _theme, _info);
    _infoLayout->addWidget(_lifetime);
  }
  return _info;
}

// The layout's direction is itself the record of the current arrangement, so there is no separate
// flag to keep in step.
bool NodeTile::lifetimeBeside() const {
  return _infoLayout->direction() == QBoxLayout::LeftToRight;
}

void NodeTile::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (!_lifetime) return;
  // Wide tiles put the lifetime beside the row (3 : 2), narrow ones under it.
  const bool beside = _info->width() >= 700;
  // Most resizes don't cross the threshold, and stopping here spares them a needless change of
  // layout.
  if (beside == lifetimeBeside()) return;
  _infoLayout->setDirection(beside ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
  _infoLayout->setSpacing(beside ? 12 : 6);
  // Beside each other at 700 wide, 688 remain after the 12 spacing and are shared at about 413 and
  // 275. Stacked, the stretches return to 0, or the 3 : 2 split would apply to the heights.
  _infoLayout->setStretch(0, beside ? 3 : 0);
  _infoLayout->setStretch(1, beside ? 2 : 0);
}

// A locked node counts as clickable even when unavailable, so onSelect also runs for locked tiles
// and its receiver has to expect them.
bool NodeTile::clickable() const { return _props.node.available || _guestLocked; }

QColor NodeTile::borderColor() const {
  return _props.selected ? _theme.colors.primary : QColor(Qt::transparent);
}

// The dark tint is translucent and the light one opaque. nodeTileInk() repeats both values to fit
// the text colours to them.
QColor NodeTile::backgroundColor() const {
  if (!_props.selected) return _theme.colors.surfaceContainerHighest;
  return isDark(_theme) ? withOpacity(_theme.colors.primary, 0.18) : QColor::fromRgba(0xFFEAF1FF);
}

void NodeTile::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const int gapBelow = _props.compact ? 8 : 10;
  const QRectF box = QRectF(rect()).adjusted(0, 0, 0, -gapBelow);
  paintBox(painter, box, 8, backgroundColor(), borderColor());
  // Both tests are needed: _keyFocus keeps its last value after the focus has left, and hasFocus()
  // alone would also draw the ring for focus that didn't come from the keyboard.
  if (hasFocus() && _keyFocus) {
    // The keyboard's focus: a 2 px accent ring inside the tile, clear of its edge (the chosen
    // tile's own border stays a line of its own).
    painter.setPen(QPen(_theme.colors.primary, 2));
    painter.setBrush(Qt::NoBrush);
    // With its 2-pixel pen centred on a 3.5 inset, the ring covers the band from 2.5 to 4.5 pixels
    // inside the edge.
    painter.drawRoundedRect(box.adjusted(3.5, 3.5, -3.5, -3.5), 6, 6);
  }
}

void NodeTile::keyPressEvent(QKeyEvent* event) {
  const int key = event->key();
  const bool press = key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space;
  // The keypad modifier is masked out because the keypad's Enter carries it. With any other
  // modifier, such as Ctrl or Shift, the key isn't a choice and goes to the base class.
  if (!press || (event->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier) {
    return QWidget::keyPressEvent(event);
  }
  // Accepted before the repeat check, so the repeats of a held key end here and don't travel on to
  // a parent widget.
  event->accept();
  // Once per press, as a button takes it.
  if (!isKeyRepeat(event) && clickable() && _props.onSelect) _props.onSelect();
}

// Remembers how the focus arrived, which paintEvent() needs later when the reason is no longer
// available.
void NodeTile::focusInEvent(QFocusEvent* event) {
  _keyFocus = isKeyboardFocusReason(event->reason());
  update();
  QWidget::focusInEvent(event);
}

// Only a repaint is needed to remove the ring, because paintEvent() also tests hasFocus().
void NodeTile::focusOutEvent(QFocusEvent* event) {
  update();
  QWidget::focusOutEvent(event);
}

// The choice is made on release, and only inside the painted box: dragging off the tile before
// letting go chooses nothing. On a compact tile 52 high, y 0 to 43 counts and the 8 rows of the
// gap below don't.
void NodeTile::mouseReleaseEvent(QMouseEvent* event) {
  const int gapBelow = _props.compact ? 8 : 10;
  const bool inside = rect().adjusted(0, 0, 0, -gapBelow).contains(event->position().toPoint());
  if (event->button() == Qt::LeftButton && inside && clickable() && _props.onSelect) {
    _props.onSelect();
  }
  QWidget::mouseReleaseEvent(event);
}

}  // namespace halvyn
