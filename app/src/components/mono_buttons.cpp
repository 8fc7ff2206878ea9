/*
 * Paints the app's action, icon and segmented buttons and marks plain push buttons for the shared
 * variant styles. An action button works out its state from its flags at each paint and has
 * monoActionColors turn state, tone and theme into colours. A segmented control owns one item per
 * value; a click only reports the value, and the selection moves when setValue is called. Each
 * item fades from the look on screen to the look its flags ask for, while the track behind the
 * items draws their shadows, so an item's repaint goes through its parent.
 */
#include "components/mono_buttons.h"

#include <QEnterEvent>
#include <QFocusEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <algorithm>

#include "components/component_style.h"
#include "components/rebuild_focus.h"

namespace halvyn {

namespace {

// One colour laid on at a different opacity for each state. Index 0 of each array is for dark
// themes and 1 for light ones, matching `d` in monoActionColors.
struct ToneTable {
  QRgb color;
  // The text and icon: the tone's colour made lighter on dark and darker on light grounds, so
  // that the label stays readable (at least 4.5:1) over every state's tinted background.
  QRgb text[2];    // dark, light
  double rest[2];  // dark, light
  double hovered[2];
  double pressed[2];
  double border[2];
};

constexpr ToneTable kDanger{
    kStateRed, {0xFFFCA5A5, 0xFF991B1B}, {0.16, 0.08}, {0.24, 0.14}, {0.30, 0.18}, {0.68, 0.38}};
constexpr ToneTable kWarning{
    kStateAmber, {0xFFFBBF24, 0xFF92400E}, {0.16, 0.10}, {0.24, 0.16}, {0.30, 0.20}, {0.70, 0.42}};

}  // namespace

// The tone's branch fills in all states, then the caller's foreground replaces the tone's, and the
// disabled look comes last so that it wins over both. For example, danger on a dark theme has its
// red at 0.16 at rest, 0.24 hovered and 0.30 pressed.
MonoActionColors monoActionColors(MonoActionTone tone, ButtonState state, const HalvynTheme& theme,
                                  std::optional<QColor> foregroundColor) {
  const auto& c = theme.colors;
  const int d = isDark(theme) ? 0 : 1;
  MonoActionColors out;
  QColor rest;
  switch (tone) {
    case MonoActionTone::neutral: {
      rest = withOpacity(c.surfaceContainerHighest, d == 0 ? 0.72 : 0.92);
      out.foreground = c.onSurface;
      // The hover and press tints are the text's colour laid over the resting fill, so they
      // lighten a dark theme's button and darken a light one's.
      out.background = state == ButtonState::hovered
                           ? over(withOpacity(c.onSurface, d == 0 ? 0.08 : 0.06), rest)
                       : state == ButtonState::pressed
                           ? over(withOpacity(c.onSurface, d == 0 ? 0.12 : 0.09), rest)
                           : rest;
      out.border = state == ButtonState::rest ? faintOutline(theme) : c.primary;
      break;
    }
    case MonoActionTone::primary:
      rest = c.primary;
      out.foreground = c.onPrimary;
      out.background = state == ButtonState::hovered   ? over(withOpacity(c.onPrimary, 0.10), rest)
                       : state == ButtonState::pressed ? over(withOpacity(c.onPrimary, 0.18), rest)
                                                       : rest;
      out.border = c.primary;
      break;
    case MonoActionTone::danger:
    case MonoActionTone::warning: {
      const ToneTable& table = tone == MonoActionTone::danger ? kDanger : kWarning;
      const QColor color = QColor::fromRgba(table.color);
      rest = withOpacity(color, table.rest[d]);
      out.foreground = QColor::fromRgba(table.text[d]);
      out.background = state == ButtonState::hovered   ? withOpacity(color, table.hovered[d])
                       : state == ButtonState::pressed ? withOpacity(color, table.pressed[d])
                                                       : rest;
      out.border = state == ButtonState::rest ? withOpacity(color, table.border[d]) : color;
      break;
    }
  }
  // Must come before the disabled case, or a caller's colour would keep a disabled label looking
  // live.
  if (foregroundColor) out.foreground = *foregroundColor;
  // Hovering lifts the button from 1 to 2 and pressing sets it flat on the page; paintEvent makes
  // the shadow from this number.
  out.elevation = state == ButtonState::hovered ? 2 : state == ButtonState::rest ? 1 : 0;
  if (state == ButtonState::disabled) {
    out.foreground = withOpacity(mutedText(theme), 0.45);
    out.background = withOpacity(rest, 0.42);
    out.border = withOpacity(outlineColor(theme), 0.55);
    out.elevation = 0;
  }
  return out;
}

// The property is what the style sheet's variant selectors match. With TabFocus the keyboard can
// reach the button, while a click leaves the focus where it was.
void markFilledButton(QPushButton* button) {
  button->setProperty("variant", QStringLiteral("filled"));
  button->setFocusPolicy(Qt::TabFocus);
}

void markTextButton(QPushButton* button) {
  button->setProperty("variant", QStringLiteral("text"));
  button->setFocusPolicy(Qt::TabFocus);
}

void markOutlinedButton(QPushButton* button) {
  button->setProperty("variant", QStringLiteral("outlined"));
  button->setFocusPolicy(Qt::TabFocus);
}

// Without `fill` no extra rules are passed and the variant's own colours hold. With it, the rules
// name the variant in their selectors, and the disabled state uses the same fill at 0.38.
void styleFilledButton(QPushButton* button, const HalvynTheme& theme, std::optional<QColor> fill) {
  button->setFocusPolicy(Qt::TabFocus);
  QString own;
  if (fill) {
    own = QStringLiteral(
              "QPushButton[variant=\"filled\"] { background: %1; }\n"
              "QPushButton[variant=\"filled\"]:disabled { background: %2; color: %3; }\n")
              .arg(cssColor(*fill), cssColor(withOpacity(*fill, 0.38)),
                   cssColor(theme.colors.onPrimary));
  }
  styleVariantButton(button, "filled", theme, own);
}

void styleTextButton(QPushButton* button, const HalvynTheme& theme) {
  button->setFocusPolicy(Qt::TabFocus);
  styleVariantButton(button, "text", theme);
}

MonoActionButton::MonoActionButton(MonoActionButtonProps props, const HalvynTheme& theme,
                                   QWidget* parent)
    : QAbstractButton(parent), _props(std::move(props)), _theme(theme) {
  // paintEvent draws the label from _props; the text is set for Qt's own use, such as
  // accessibility.
  setText(_props.label);
  // A button without a handler is disabled, and monoActionColors then gives it the muted look.
  setEnabled(static_cast<bool>(_props.onPressed));
  setCursor(_props.onPressed ? Qt::PointingHandCursor : Qt::ArrowCursor);
  setFocusPolicy(Qt::StrongFocus);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  setAttribute(Qt::WA_Hover);
  connect(this, &QAbstractButton::clicked, this, [this] {
    if (_props.onPressed) _props.onPressed();
  });
}

// The order decides between states that hold together: a button held down under the pointer is
// pressed, not hovered. Keyboard focus borrows the hovered look, and paintEvent adds a ring to it.
ButtonState MonoActionButton::visualState() const {
  if (!isEnabled()) return ButtonState::disabled;
  if (isDown()) return ButtonState::pressed;
  if (_hovered || showsKeyboardFocus()) return ButtonState::hovered;
  return ButtonState::rest;
}

MonoActionColors MonoActionButton::colors() const {
  return monoActionColors(_props.tone, visualState(), _theme, _props.foregroundColor);
}

QSize MonoActionButton::sizeHint() const {
  const QFontMetrics metrics(componentFont(this, 12, kWeightExtraBold));
  // The last 4 are the focus ring's 2 px on each side. A label 60 wide with an icon asks for 60 +
  // 28 + 4 + 20 = 112; paintEvent then has 108 - 24 - 20 = 64 for the label, so it is not cut.
  int width = metrics.horizontalAdvance(_props.label) + 2 * 14 + 4;
  if (!_props.icon.isEmpty()) width += 15 + 5;
  return {width, 34};
}

// Smaller than the hint on purpose: a tight layout may squeeze the button, and the label then ends
// in an ellipsis.
QSize MonoActionButton::minimumSizeHint() const { return {_props.icon.isEmpty() ? 40 : 60, 34}; }

void MonoActionButton::enterEvent(QEnterEvent* event) {
  _hovered = true;
  update();
  QAbstractButton::enterEvent(event);
}

void MonoActionButton::leaveEvent(QEvent* event) {
  _hovered = false;
  update();
  QAbstractButton::leaveEvent(event);
}

void MonoActionButton::focusInEvent(QFocusEvent* event) {
  _keyFocus = isKeyboardFocusReason(event->reason());
  update();
  QAbstractButton::focusInEvent(event);
}

void MonoActionButton::focusOutEvent(QFocusEvent* event) {
  _keyFocus = false;
  update();
  QAbstractButton::focusOutEvent(event);
}

void MonoActionButton::paintEvent(QPaintEvent*) {
  const MonoActionColors look = colors();
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // 2 px all round for the focus ring.
  const QRectF box = QRectF(rect()).adjusted(2, 2, -2, -2);
  if (look.elevation > 0) {
    const QColor shadow = withOpacity(Qt::black, isDark(_theme) ? 0.45 : 0.20);
    // Hovered, the blur is 4 and the drop 1; at rest they are 2 and 0.5.
    paintShadow(painter, box, 8, shadow, look.elevation * 2, look.elevation * 0.5);
  }
  paintBox(painter, box, 8, look.background, look.border);
  if (showsKeyboardFocus()) {
    // The text's ink stands out from the page round the button and from the accent's fill.
    painter.setPen(QPen(_theme.colors.onSurface, 2));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(box.adjusted(-1, -1, 1, 1), 9, 9);
  }

  const QFont font = componentFont(this, 12, kWeightExtraBold);
  const QFontMetrics metrics(font);
  const int iconRoom = _props.icon.isEmpty() ? 0 : 15 + 5;
  const int available = std::max(0, static_cast<int>(box.width()) - 2 * 12 - iconRoom);
  const QString label = metrics.elidedText(_props.label, Qt::ElideRight, available);
  const int contentWidth = iconRoom + metrics.horizontalAdvance(label);
  // Icon and label are centred together as one block, measured with the label as cut.
  double x = box.center().x() - contentWidth / 2.0;
  if (!_props.icon.isEmpty()) {
    painter.drawPixmap(QPointF(x, box.center().y() - 7.5),
                       iconPixmap(_props.icon, look.foreground, 15, this));
    x += iconRoom;
  }
  painter.setFont(font);
  painter.setPen(look.foreground);
  painter.drawText(QRectF(x, box.top(), box.right() - x, box.height()),
                   Qt::AlignLeft | Qt::AlignVCenter, label);
}

MonoIconButton::MonoIconButton(MonoIconButtonProps props, const HalvynTheme& theme, QWidget* parent)
    : QAbstractButton(parent), _props(std::move(props)), _theme(theme) {
  setToolTip(plainToolTip(_props.tooltip));
  // The button has no text, so the tooltip is also the name that screen readers get.
  setAccessibleName(_props.tooltip);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::StrongFocus);
  setFixedSize(38, 38);
  connect(this, &QAbstractButton::clicked, this, [this] {
    if (_props.onPressed) _props.onPressed();
  });
}

// Updates the button in place, so it keeps its focus and hover. The click handler reads _props
// when it runs, so a new onPressed works without connecting again.
void MonoIconButton::setProps(MonoIconButtonProps props, const HalvynTheme& theme) {
  // Compared before _props and _theme are overwritten below; a change of handler or tooltip alone
  // causes no repaint.
  const bool looks = props.icon != _props.icon || theme.colors.surface != _theme.colors.surface ||
                     theme.colors.onSurface != _theme.colors.onSurface ||
                     theme.colors.outline != _theme.colors.outline ||
                     theme.colors.primary != _theme.colors.primary;
  if (props.tooltip != _props.tooltip) {
    setToolTip(plainToolTip(props.tooltip));
    setAccessibleName(props.tooltip);
  }
  _props = std::move(props);
  _theme = theme;
  if (looks) update();
}

void MonoIconButton::focusInEvent(QFocusEvent* event) {
  _keyFocus = isKeyboardFocusReason(event->reason());
  update();
  QAbstractButton::focusInEvent(event);
}

void MonoIconButton::focusOutEvent(QFocusEvent* event) {
  _keyFocus = false;
  update();
  QAbstractButton::focusOutEvent(event);
}

void MonoIconButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  paintBox(painter, QRectF(rect()), 9, _theme.colors.surface, faintOutline(_theme));
  if (showsKeyboardFocus()) {
    painter.setPen(QPen(_theme.colors.primary, 2));
    painter.setBrush(Qt::NoBrush);
    // The box fills the whole widget here, so the ring is drawn inside it: 1 px in with a 2 px pen
    // covers the outermost 2 px.
    painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 8, 8);
  }
  painter.drawPixmap(QPointF((width() - 19) / 2.0, (height() - 19) / 2.0),
                     iconPixmap(_props.icon, _theme.colors.onSurface, 19, this));
}

MonoSegmentedItem::MonoSegmentedItem(QString label, bool selected, QColor selectedColor,
                                     QColor selectedTextColor, bool accent,
                                     std::optional<QColor> unselectedColor,
                                     std::optional<QColor> unselectedBorderColor,
                                     std::optional<int> minWidth, int horizontalPadding,
                                     const HalvynTheme& theme, QWidget* parent)
    : QAbstractButton(parent),
      _label(std::move(label)),
      _selected(selected),
      _selectedColor(selectedColor),
      _selectedTextColor(selectedTextColor),
      _accent(accent),
      _unselectedColor(unselectedColor),
      _unselectedBorderColor(unselectedBorderColor),
      _minWidth(minWidth),
      _horizontalPadding(horizontalPadding),
      _theme(theme),
      _blend(
          this, 150, QEasingCurve::OutCubic, [this] { _repaint(); }, 1) {
  setText(_label);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::StrongFocus);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

// The look the flags ask for, without any fade. Being selected outranks hover and focus for
// background and label, and only a selected item has a shadow. `_accent` is set when the caller
// gave a selected colour, which then also colours the border and the shadow.
MonoSegmentedItem::Look MonoSegmentedItem::look() const {
  const auto& c = _theme.colors;
  const bool active = _hovered || _focused;
  Look out;
  out.background = _selected ? _selectedColor
                   : active  ? withOpacity(c.surface, 0.76)
                             : _unselectedColor.value_or(QColor(Qt::transparent));
  out.border = _selected && _accent ? _selectedColor
                                    : _unselectedBorderColor.value_or(QColor(Qt::transparent));
  out.label = _selected ? _selectedTextColor : active ? c.onSurface : mutedText(_theme);
  // The selected item looks the same with and without the focus; the keyboard's focus shows on
  // its border (a click that selects it leaves none behind).
  if (_selected && _keyboardFocus) out.border = _accent ? c.onSurface : c.primary;
  if (_selected) {
    out.shadow = _accent ? withOpacity(_selectedColor, 0.22) : withOpacity(Qt::black, 0.15);
    out.shadowBlur = _accent ? 14 : 3;
  }
  return out;
}

namespace {

// A colour part of the way from `from` to `to`; a transparent end takes the other's hue, so
// that a fade in or out does not pass through black.
QColor blendColor(QColor from, QColor to, double t) {
  // Transparent in Qt is black with no alpha, so mixing it with white as it stands would pass
  // through grey. If both ends are transparent, the result is too.
  if (from.alpha() == 0) from = withOpacity(to, 0);
  if (to.alpha() == 0) to = withOpacity(from, 0);
  return lerpColor(from, to, std::clamp(t, 0.0, 1.0));
}

}  // namespace

// What is on screen now: the mix of `_from` and the present target. At 1 the fade is over and the
// target is used as it is; halfway from no shadow to a blur of 14 the blur is 7.
MonoSegmentedItem::Look MonoSegmentedItem::shownLook() const {
  const Look to = look();
  const double t = _blend.value();
  if (t >= 1) return to;
  Look out;
  out.background = blendColor(_from.background, to.background, t);
  out.border = blendColor(_from.border, to.border, t);
  out.label = blendColor(_from.label, to.label, t);
  out.shadow = blendColor(_from.shadow, to.shadow, t);
  out.shadowBlur = qRound(_from.shadowBlur + (to.shadowBlur - _from.shadowBlur) * t);
  return out;
}

// Applies a change of flags and starts a fade towards the new look. The look on screen must be
// taken before `change` runs, as shownLook reads the flags; taking it from shownLook rather than
// look lets a change in mid-fade go on from there without a jump.
void MonoSegmentedItem::_restyle(const std::function<void()>& change) {
  const Look before = shownLook();
  change();
  _from = before;
  _blend.jumpTo(0);
  _blend.moveTo(1);
  _repaint();
}

void MonoSegmentedItem::_repaint() {
  // The item's shadow lies on the track round it, which draws it.
  if (QWidget* track = parentWidget()) {
    // Repainting this part of the track repaints the item too, since it lies within it.
    track->update(geometry().marginsAdded(QMargins(8, 8, 8, 8)));
  } else {
    update();
  }
}

void MonoSegmentedItem::setSelected(bool selected) {
  // Lets setValue call this on every item without starting a fade on those that stay as they are.
  if (selected == _selected) return;
  _restyle([&] { _selected = selected; });
}

QSize MonoSegmentedItem::sizeHint() const {
  const QFontMetrics metrics(componentFont(this, 13, kWeightExtraBold));
  const int width = metrics.horizontalAdvance(_label) + 2 * _horizontalPadding + 2;
  // A label 40 wide with a padding of 12 comes to 40 + 24 + 2 = 66; a minimum width of 80 would
  // raise that to 80.
  return {std::max(width, _minWidth.value_or(0)), metrics.height() + 2 * 7};
}

void MonoSegmentedItem::enterEvent(QEnterEvent* event) {
  _restyle([this] { _hovered = true; });
  QAbstractButton::enterEvent(event);
}
void MonoSegmentedItem::leaveEvent(QEvent* event) {
  _restyle([this] { _hovered = false; });
  QAbstractButton::leaveEvent(event);
}
void MonoSegmentedItem::focusInEvent(QFocusEvent* event) {
  const bool keyboard =
      event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason;
  // Both flags change in one step, so there is one fade and not two, the second starting over from
  // the first.
  _restyle([this, keyboard] {
    _focused = true;
    _keyboardFocus = keyboard;
  });
  QAbstractButton::focusInEvent(event);
}
void MonoSegmentedItem::focusOutEvent(QFocusEvent* event) {
  _restyle([this] {
    _focused = false;
    _keyboardFocus = false;
  });
  QAbstractButton::focusOutEvent(event);
}

void MonoSegmentedItem::paintEvent(QPaintEvent*) {
  const Look l = shownLook();
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF box = QRectF(rect());
  paintBox(painter, box, 7, l.background, l.border);
  painter.setFont(componentFont(this, 13, kWeightExtraBold));
  painter.setPen(l.label);
  painter.drawText(box, Qt::AlignCenter, _label);
}

MonoSegmented::MonoSegmented(MonoSegmentedProps props, const HalvynTheme& theme, QWidget* parent)
    : QWidget(parent), _props(std::move(props)), _theme(theme) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(3, 3, 3, 3);
  row->setSpacing(0);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  // Without a selected colour of the caller's the selected item takes the page's surface with
  // primary text, and is passed on as not accented.
  const QColor selectedColor = _props.selectedColor.value_or(theme.colors.surface);
  const QColor selectedText = _props.selectedTextColor.value_or(theme.colors.primary);
  for (const QString& value : _props.values) {
    auto* item =
        new MonoSegmentedItem(_props.labelOf ? _props.labelOf(value) : value, value == _props.value,
                              selectedColor, selectedText, _props.selectedColor.has_value(),
                              _props.unselectedColor, _props.unselectedBorderColor,
                              _props.minItemWidth, _props.itemHorizontalPadding, theme, this);
    if (!_props.keyPrefix.isEmpty()) item->setObjectName(_props.keyPrefix + "-" + value);
    // Reports the value and leaves the selection alone; a click on the item already selected is
    // reported as well.
    connect(item, &QAbstractButton::clicked, this, [this, value] {
      if (_props.onChanged) _props.onChanged(value);
    });
    row->addWidget(item);
    // Kept in the order of _props.values, which setValue relies on when it pairs them by index.
    _items.push_back(item);
  }
}

// Does not call onChanged, so an owner may call it from that handler without a loop. A value that
// is not in the list leaves no item selected.
void MonoSegmented::setValue(const QString& value) {
  _props.value = value;
  for (std::size_t i = 0; i < _items.size(); ++i) _items[i]->setSelected(_props.values[i] == value);
}

void MonoSegmented::setOnChanged(std::function<void(const QString&)> onChanged) {
  // Takes effect at the next click, as the items' handlers look it up in _props each time.
  _props.onChanged = std::move(onChanged);
}

void MonoSegmented::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  paintBox(painter, QRectF(rect()), 10, _theme.colors.surfaceContainerHighest,
           QColor(Qt::transparent));
  // The selected item's shadow falls on the track round it (under the item's own fill it
  // would not be seen), one pixel down.
  painter.save();
  // The items stand 3 px from the track's edge, so a wide shadow would otherwise spill over its
  // rounded corners.
  painter.setClipPath([&] {
    QPainterPath track;
    track.addRoundedRect(QRectF(rect()), 10, 10);
    return track;
  }());
  for (const MonoSegmentedItem* item : _items) {
    // The shown look and not the target, so that the shadow fades in step with its item; while the
    // selection moves, the old and the new item can both have one.
    const MonoSegmentedItem::Look look = item->shownLook();
    if (look.shadowBlur > 0) {
      paintShadow(painter, QRectF(item->geometry()), 7, look.shadow, look.shadowBlur, 1);
    }
  }
  painter.restore();
}

}  // namespace halvyn
