/*
 * Draws small display widgets in the app's theme: a text pill, a clickable connection pill, a
 * figure card and a progress bar. Props and colours come in through the constructors, and the
 * paint events work from those stored copies. The two pills work out their size from the same
 * fonts and paddings that their painting uses, so the two have to be changed together. The
 * progress bar splits its work: the widget paints the track, and a child widget paints the fill
 * and is laid out again on resize and show.
 */
#include "components/mono_figures.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "components/component_style.h"
#include "l10n/translations.h"

namespace halvyn {

namespace {

QString tx(const std::string& language, const char* key) {
  return QString::fromStdString(t(language, key));
}

// The bar of a progress bar: the filled part, clipped to its track's rounded shape.
class ProgressFill final : public QWidget {
 public:
  // The parent must be the track, never null: the paint event takes the rounded shape from
  // parentWidget().
  ProgressFill(QColor color, QWidget* parent) : QWidget(parent), _color(color) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QWidget* track = parentWidget();
    // The inside of the track, one pixel in from its border, moved into the bar's own coordinates
    // by taking off pos(). On a 120 by 10 track the shape is 118 by 8 with radius 4, so a
    // half-full bar, 59 wide, is round at the left and straight at the right, while a full one
    // follows both curves.
    const QRectF inner = QRectF(track->rect()).adjusted(1, 1, -1, -1).translated(-pos());
    QPainterPath clip;
    clip.addRoundedRect(inner, inner.height() / 2, inner.height() / 2);
    painter.setClipPath(clip);
    painter.fillRect(rect(), _color);
  }

 private:
  QColor _color;
};

}  // namespace

MonoTag::MonoTag(QString label, QColor backgroundColor, QColor textColor, QWidget* parent)
    : QWidget(parent), _label(std::move(label)), _background(backgroundColor), _text(textColor) {
  // Fixed both ways, so a layout keeps the tag at its sizeHint() and the pill hugs its text.
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize MonoTag::sizeHint() const {
  // Has to be the font paintEvent() sets, or the text would no longer fit the pill. A label 40
  // wide and 14 high gives 55 by 20: 7 at each side and one spare pixel, 3 above and below.
  const QFontMetrics metrics(componentFont(this, 11, kWeightExtraBold));
  return {metrics.horizontalAdvance(_label) + 2 * 7 + 1, metrics.height() + 2 * 3};
}

void MonoTag::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF box = QRectF(rect());
  paintBox(painter, box, box.height() / 2, _background, QColor(Qt::transparent));
  painter.setFont(componentFont(this, 11, kWeightExtraBold));
  painter.setPen(_text);
  painter.drawText(box, Qt::AlignCenter, _label);
}

StatusBadge::StatusBadge(StatusBadgeProps props, const HalvynTheme& theme, QWidget* parent)
    : QAbstractButton(parent), _props(std::move(props)), _theme(theme) {
  setObjectName(QStringLiteral("mono-connection-status"));
  // The label is set once from the props, and sizeHint() and paintEvent() both read it back
  // through text().
  setText(tx(_props.languageCode, _props.connected ? "Connected" : "Disconnected"));
  setToolTip(tx(_props.languageCode, "Open Dashboard connection controls"));
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::TabFocus);  // a click leaves no focus look behind
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  connect(this, &QAbstractButton::clicked, this, [this] {
    // The badge stays clickable without a callback; the click then does nothing.
    if (_props.onTap) _props.onTap();
  });
}

// Picks the colours by connection first and theme second. Only the connected state has greens of
// its own, one set for each brightness; the disconnected one uses theme colours in both.
StatusBadge::Look StatusBadge::look() const {
  if (_props.connected && _theme.brightness == Brightness::dark) {
    // The light pill would glare on the dark bar with its green text unreadable on it: the dark
    // theme's green, tinted over the surface as the connected status card is.
    const QColor green = QColor::fromRgba(0xFF30D158);
    return {over(withOpacity(green, 0.14), _theme.colors.surface),
            over(withOpacity(green, 0.45), _theme.colors.surface), green};
  }
  if (_props.connected) {
    return {QColor::fromRgba(0xFFE3F8EA), QColor::fromRgba(0xFFBFEFCF),
            QColor::fromRgba(0xFF34C759)};
  }
  return {_theme.colors.surfaceContainerHighest, outlineColor(_theme), mutedText(_theme)};
}

QSize StatusBadge::sizeHint() const {
  const QFontMetrics metrics(componentFont(this, 13, kWeightBold));
  // Left padding 12, icon 15, gap 6, the text, right padding 14. A text 80 wide and 17 high gives
  // 127 by 29; the height never counts less than the icon's 15. paintEvent() repeats these
  // numbers.
  return {12 + 15 + 6 + metrics.horizontalAdvance(text()) + 14,
          std::max(metrics.height(), 15) + 12};
}

void StatusBadge::paintEvent(QPaintEvent*) {
  const Look l = look();
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF box = QRectF(rect());
  paintBox(painter, box, box.height() / 2, l.background, l.border);
  if (hasFocus()) {
    // The keyboard's focus: a ring in the accent colour inside the pill.
    painter.setPen(QPen(_theme.colors.primary, 2));
    // Without this the ring could be filled and cover the pill's background.
    painter.setBrush(Qt::NoBrush);
    // A 2 px pen is centred on its path, so one pixel inwards puts the ring's outer edge exactly
    // on the widget's edge, where nothing is cut off.
    const QRectF ring = box.adjusted(1, 1, -1, -1);
    painter.drawRoundedRect(ring, ring.height() / 2, ring.height() / 2);
  }
  painter.drawPixmap(QPointF(12, (height() - 15) / 2.0),
                     iconPixmap(QStringLiteral("shield"), l.foreground, 15, this));
  painter.setFont(componentFont(this, 13, kWeightBold));
  painter.setPen(l.foreground);
  // The text starts at 33, after the padding, the icon and the gap that sizeHint() counts.
  painter.drawText(box.adjusted(12 + 15 + 6, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter, text());
}

MonoKpiCard::MonoKpiCard(MonoKpiCardProps props, const HalvynTheme& theme, QWidget* parent)
    : QWidget(parent), _props(std::move(props)), _theme(theme) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(18, 18, 18, 18);
  column->setSpacing(0);
  // This stretch and the equal one at the end keep the three labels centred in height when the
  // card is taller than they need.
  column->addStretch(1);
  auto* label = new ElidedLabel(_props.label, mutedText(theme), 13, kWeightBold, this);
  column->addWidget(label);
  column->addSpacing(8);
  // Kept as a member, like the caption, because the header hands both labels out; the top label
  // needs no access later.
  _value = new ElidedLabel(_props.value, _props.valueColor.value_or(theme.colors.onSurface), 28,
                           kWeightHeaviest, this);
  column->addWidget(_value);
  column->addSpacing(6);
  // A state colour as the caption's ink is taken towards readable on the card (the highlighted
  // card's amber tint at its strongest).
  const QColor ground = _props.highlighted ? over(withOpacity(QColor::fromRgba(kStateAmber), 0.08),
                                                  theme.colors.surface)
                                           : theme.colors.surface;
  // Only a caption colour given by the caller is adjusted for contrast. Without one the muted text
  // colour is used as it is. The ground above has to match what paintEvent() fills the card with.
  _caption =
      new ElidedLabel(_props.caption,
                      _props.captionColor ? readableOn(*_props.captionColor, ground, isDark(theme))
                                          : mutedText(theme),
                      12, 400, this);
  column->addWidget(_caption);
  column->addStretch(1);
}

QColor MonoKpiCard::borderColor() const {
  return _props.highlighted ? QColor::fromRgba(kStateAmber) : faintOutline(_theme);
}

void MonoKpiCard::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // One pixel is left free on each side for the highlighted card's glow. The plain card keeps the
  // same inset, so both kinds have the same box.
  const QRectF box = QRectF(rect()).adjusted(1, 1, -1, -1);
  const QColor surface = _theme.colors.surface;
  if (!_props.highlighted) {
    paintBox(painter, box, 10, surface, borderColor());
    return;
  }
  const QColor amber = QColor::fromRgba(kStateAmber);
  // A one-pixel glow around the amber border.
  paintBox(painter, box.adjusted(-1, -1, 1, 1), 11, Qt::NoBrush, withOpacity(amber, 0.24));
  // The amber tint starts in the top left corner and has faded to the plain surface at 58 percent
  // of the way to the bottom right; from there on the card is flat.
  QLinearGradient gradient(box.topLeft(), box.bottomRight());
  gradient.setColorAt(0, over(withOpacity(amber, 0.08), surface));
  gradient.setColorAt(0.58, surface);
  gradient.setColorAt(1, surface);
  paintBox(painter, box, 10, gradient, amber);
}

MonoProgressBar::MonoProgressBar(MonoProgressBarProps props, const HalvynTheme& theme,
                                 QWidget* parent)
    : QWidget(parent), _props(std::move(props)), _theme(theme) {
  // Clamped before anything reads it, so value() and the bar's width agree: 1.4 is kept as 1.0,
  // and -0.2 as 0.
  _props.value = std::clamp(_props.value, 0.0, 1.0);
  setObjectName(_props.trackKey);
  setFixedHeight(_props.height);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  _bar = new ProgressFill(_props.color, this);
  _bar->setObjectName(_props.barKey);
}

QColor MonoProgressBar::trackColor() const {
  return over(withOpacity(_theme.colors.onSurface, isDark(_theme) ? 0.08 : 0.035),
              _theme.colors.surfaceContainerHighest);
}

void MonoProgressBar::resizeEvent(QResizeEvent*) { _placeBar(); }

void MonoProgressBar::showEvent(QShowEvent*) { _placeBar(); }

void MonoProgressBar::_placeBar() {
  const int inner = std::max(0, width() - 2);
  _bar->setGeometry(1, 1, static_cast<int>(std::lround(inner * _props.value)),
                    std::max(0, height() - 2));
}

// Paints the track alone. The bar is a child widget, so Qt draws it afterwards on top, leaving the
// one-pixel border visible.
void MonoProgressBar::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF box = QRectF(rect());
  paintBox(painter, box, box.height() / 2, trackColor(),
           withOpacity(outlineColor(_theme), isDark(_theme) ? 0.72 : 0.58));
}

}  // namespace halvyn
