#include "pages/overview/menu_panel.h"

#include <QApplication>
#include <QGraphicsOpacityEffect>
#include <QKeyEvent>
#include <QLayout>
#include <QPainter>
#include <QTextLayout>
#include <algorithm>
#include <cmath>

#include "components/accessible_roles.h"
#include "components/busy_spinner.h"
#include "components/elevation_shadow.h"
#include "components/key_repeats.h"
#include "components/overlay_host.h"
#include "components/popup_placement.h"
#include "components/rebuild_focus.h"
#include "pages/overview/mode_menu_texts.h"
#include "pages/overview/overview_style.h"

namespace halvyn {

namespace {

// Where the trigger's progress ring lies, vertically from the trigger's middle.
const QRect kRingBox(14, -7, 14, 14);

void paintRadio(QPainter& p, QRectF box, bool selected, const HalvynTheme& theme) {
  p.setRenderHint(QPainter::Antialiasing);
  if (selected) {
    p.setPen(QPen(theme.colors.primary, 1.5));
    p.setBrush(theme.colors.primary);
    p.drawEllipse(box.adjusted(0.75, 0.75, -0.75, -0.75));
    const QPixmap check = overviewIcon("check", Qt::white, 13, nullptr);
    p.drawPixmap(QPointF(box.center().x() - 6.5, box.center().y() - 6.5), check);
  } else {
    p.setPen(QPen(theme.colors.secondaryText, 1.5));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(box.adjusted(0.75, 0.75, -0.75, -0.75));
  }
}

}  // namespace

// ---- trigger ----

MenuTrigger::MenuTrigger(QWidget* parent) : QAbstractButton(parent) {
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::StrongFocus);
  _turn = new SpinnerTurn(this, 900, [this] { update(kRingBox.translated(0, height() / 2)); });
}

bool MenuTrigger::progressTurning() const { return _turn->turning(); }

void MenuTrigger::setLook(QString label, QString icon, bool progress, bool open,
                          bool outlineOnHover, const HalvynTheme& theme) {
  if (label == _label && icon == _icon && progress == _progress && open == _open &&
      outlineOnHover == _outlineOnHover && theme.colors.primary == _theme.colors.primary &&
      theme.brightness == _theme.brightness) {
    return;
  }
  _label = std::move(label);
  _icon = std::move(icon);
  _progress = progress;
  _open = open;
  _outlineOnHover = outlineOnHover;
  _theme = theme;
  _turn->setBusy(progress);
  setAccessibleName(_label);
  setToolTip({});
  updateGeometry();
  update();
}

QSize MenuTrigger::sizeHint() const {
  const QFontMetrics metrics(overviewFont(this, 13, 800));
  int width = 14 + metrics.horizontalAdvance(_label) + 4 + 16 + 14;
  if (!_icon.isEmpty()) width += 16 + 6;
  if (_progress) width += 14 + 8;
  return {width, 38};
}

void MenuTrigger::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const auto& c = _theme.colors;
  const bool active = isEnabled();
  const QColor background = _hovered && active
                                ? overviewOver(overviewWithOpacity(c.primary, 0.06), c.surface)
                                : c.surface;
  // The keyboard's focus is a 2 px accent ring, clearly more than the hover's accent border.
  const bool keyFocused = (hasFocus() && _keyFocus) || _heldFocus;
  const QColor border =
      keyFocused || (_hovered && active && _outlineOnHover) ? c.primary : c.outline;
  paintBox(p, QRectF(rect()), 8, background, border);
  if (keyFocused) {
    p.setPen(QPen(c.primary, 2));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 7.5, 7.5);
  }
  const QColor ink = active ? c.onSurface : c.disabledText;
  int x = 14;
  const int mid = height() / 2;
  if (_progress) {
    paintSpinnerRing(p, QRectF(kRingBox.translated(0, mid)), c.primary, 2, _turn->angle());
    x += 14 + 8;
  }
  if (!_icon.isEmpty()) {
    p.drawPixmap(x, mid - 8, overviewIcon(_icon, ink, 16, this));
    x += 16 + 6;
  }
  const QFont font = overviewFont(this, 13, 800);
  p.setFont(font);
  p.setPen(ink);
  const QRect textRect(x, 0, width() - x - 14 - 16 - 4, height());
  if (!_line.holds(_label, font, textRect.width())) {
    _line.layOut(_label, font, textRect.width(), this);
  }
  _line.draw(p, textRect, Qt::AlignVCenter | Qt::AlignLeft);
  p.drawPixmap(width() - 14 - 16, mid - 8,
               overviewIcon(_open ? "chevron-up" : "chevron-down", ink, 16, this));
}

void MenuTrigger::enterEvent(QEnterEvent* event) {
  _hovered = true;
  update();
  QAbstractButton::enterEvent(event);
}

void MenuTrigger::leaveEvent(QEvent* event) {
  _hovered = false;
  update();
  QAbstractButton::leaveEvent(event);
}

void MenuTrigger::takeKeyFocus() {
  _keyFocus = true;
  setFocus(Qt::ShortcutFocusReason);
  update();
}

void MenuTrigger::showHeldFocus(bool shown) {
  if (shown == _heldFocus) return;
  _heldFocus = shown;
  update();
}

void MenuTrigger::focusInEvent(QFocusEvent* event) {
  _keyFocus = isKeyboardFocusReason(event->reason());
  QAbstractButton::focusInEvent(event);
}

bool clickMenuTriggerOnEnter(QAbstractButton* trigger, QKeyEvent* event, bool& pressedByKey) {
  // Enter opens the menu as Space does (a button of its own takes Space only).
  if ((event->key() != Qt::Key_Return && event->key() != Qt::Key_Enter) || isKeyRepeat(event)) {
    return false;
  }
  pressedByKey = true;
  trigger->click();
  pressedByKey = false;
  return true;
}

void MenuTrigger::keyPressEvent(QKeyEvent* event) {
  if (!clickMenuTriggerOnEnter(this, event, _pressedByKey)) QAbstractButton::keyPressEvent(event);
}

void MenuTrigger::keyReleaseEvent(QKeyEvent* event) {
  // Space clicks on its release.
  _pressedByKey = true;
  QAbstractButton::keyReleaseEvent(event);
  _pressedByKey = false;
}

// ---- option ----

PanelOption::PanelOption(QWidget* parent) : QAbstractButton(parent) {
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::StrongFocus);
  setMouseTracking(true);
}

void PanelOption::focusInEvent(QFocusEvent* event) {
  _keyFocus = isKeyboardFocusReason(event->reason());
  QAbstractButton::focusInEvent(event);
}

void PanelOption::keyPressEvent(QKeyEvent* event) {
  const int key = event->key();
  const bool enter = key == Qt::Key_Return || key == Qt::Key_Enter;
  if (!enter && key != Qt::Key_Space) return QAbstractButton::keyPressEvent(event);
  // An option that cannot be chosen now takes the key and does nothing.
  if (!choosable() || isKeyRepeat(event)) return;
  if (enter) {
    click();  // as a click does, through the same clicked()
    return;
  }
  QAbstractButton::keyPressEvent(event);
}

void PanelOption::keyReleaseEvent(QKeyEvent* event) {
  // As a click, Space chooses only what can still be chosen when it is let go.
  if (event->key() == Qt::Key_Space && !event->isAutoRepeat() && !choosable()) {
    setDown(false);
    return;
  }
  QAbstractButton::keyReleaseEvent(event);
}

void PanelOption::enterEvent(QEnterEvent* event) {
  setFocus(Qt::MouseFocusReason);  // the focus follows the pointer
  update();
  QAbstractButton::enterEvent(event);
}

MenuOption::MenuOption(QWidget* parent) : PanelOption(parent) {}

void MenuOption::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const auto& c = _theme.colors;
  QColor background = c.surface;
  if (isDown()) {
    background = overviewOver(overviewWithOpacity(c.primary, 0.10), c.surface);
  } else if (_current) {
    background = overviewOver(overviewWithOpacity(c.primary, 0.08), c.surface);
  } else if (_hovered && offered()) {
    background = overviewOver(overviewWithOpacity(c.primary, 0.05), c.surface);
  }
  const QColor border = _current || (_hovered && offered()) ? c.primary : c.outline;
  p.setPen(QPen(border, 1));
  p.setBrush(background);
  p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
  if (keyFocused()) {
    // The keyboard's focus: a 2 px accent ring just inside the border, as clear on the option
    // in force (whose border is already the accent) as on the others.
    p.setPen(QPen(c.primary, 2));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(rect()).adjusted(4, 4, -4, -4), 7, 7);
  }
  if (property("radioLeft").toBool()) {
    paintRadio(p, QRectF(12, 12, 20, 20), _current, _theme);
  } else {
    paintRadio(p, QRectF(width() - 14 - 20, (height() - 20) / 2.0, 20, 20), _current, _theme);
  }
}

void MenuOption::refreshLook() {
  const bool dimmed = _test && !_current && !offered();
  if (dimmed != _dimmed) {
    _dimmed = dimmed;
    if (dimmed) {
      auto* faded = new QGraphicsOpacityEffect(this);
      faded->setOpacity(0.45);
      setGraphicsEffect(faded);
    } else {
      setGraphicsEffect(nullptr);
    }
    setCursor(dimmed ? Qt::ArrowCursor : Qt::PointingHandCursor);
  }
  update();
}

void MenuOption::mouseReleaseEvent(QMouseEvent* event) {
  // A pressed option acts only while its test holds at the moment of the press.
  if (!_pressable()) {
    setDown(false);
    event->accept();
    return;
  }
  QAbstractButton::mouseReleaseEvent(event);
}

void MenuOption::enterEvent(QEnterEvent* event) {
  _hovered = true;
  PanelOption::enterEvent(event);
}

void MenuOption::leaveEvent(QEvent* event) {
  _hovered = false;
  update();
  PanelOption::leaveEvent(event);
}

// ---- link in an option ----

OptionTextLink::OptionTextLink(QWidget* parent) : PanelOption(parent) {
  // Tab reaches it through its panel; a click follows it without moving the focus.
  setFocusPolicy(Qt::TabFocus);
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

void OptionTextLink::setTexts(QString before, QString link, QString after) {
  _before = std::move(before);
  _link = std::move(link);
  _after = std::move(after);
  // Heard as a link whose label is the whole sentence it is written in.
  announceAsLink(this, _before + _link + _after);
  updateGeometry();
  update();
}

void OptionTextLink::setColors(QColor text, QColor link) {
  _textColor = text;
  _linkColor = link;
  update();
}

void OptionTextLink::_layOut(QTextLayout& layout, int width) const {
  layout.setText(_before + _link + _after);
  layout.setFont(overviewFont(this, 12, 400));
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  option.setTextDirection(layoutDirection());
  layout.setTextOption(option);
  QTextLayout::FormatRange linkFormat;
  linkFormat.start = static_cast<int>(_before.size());
  linkFormat.length = static_cast<int>(_link.size());
  linkFormat.format.setFontWeight(QFont::Bold);
  linkFormat.format.setForeground(_linkColor);
  linkFormat.format.setFontUnderline(true);
  layout.setFormats({linkFormat});
  layout.beginLayout();
  qreal y = 0;
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    line.setLineWidth(std::max(1, width));
    line.setPosition(QPointF(0, y));
    y += line.height();
  }
  layout.endLayout();
}

std::vector<QRectF> OptionTextLink::_linkRects(const QTextLayout& layout) const {
  std::vector<QRectF> rects;
  const int start = static_cast<int>(_before.size());
  const int end = start + static_cast<int>(_link.size());
  for (int i = 0; i < layout.lineCount(); ++i) {
    const QTextLine line = layout.lineAt(i);
    const int from = std::max(start, line.textStart());
    const int to = std::min(end, line.textStart() + line.textLength());
    if (from >= to) continue;
    const qreal left = line.cursorToX(from);
    const qreal right = line.cursorToX(to);
    rects.emplace_back(std::min(left, right), line.y(), std::abs(right - left), line.height());
  }
  return rects;
}

std::vector<QRectF> OptionTextLink::linkRects() const {
  QTextLayout layout;
  _layOut(layout, width());
  return _linkRects(layout);
}

int OptionTextLink::heightForWidth(int width) const {
  QTextLayout layout;
  _layOut(layout, width);
  return static_cast<int>(std::ceil(layout.boundingRect().height()));
}

QSize OptionTextLink::sizeHint() const { return {240, heightForWidth(240)}; }

QSize OptionTextLink::minimumSizeHint() const {
  return {40, QFontMetrics(overviewFont(this, 12, 400)).height()};
}

void OptionTextLink::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QTextLayout layout;
  _layOut(layout, width());
  if (keyFocused()) {
    // The keyboard's focus: the link's words underlined on a tint of the link's colour, line by
    // line (a ring round words inside a sentence would run over the letters beside them).
    p.setPen(Qt::NoPen);
    p.setBrush(overviewWithOpacity(_linkColor, 0.22));
    for (const QRectF& words : _linkRects(layout)) {
      p.drawRoundedRect(words.adjusted(-2, 0, 2, 0) & QRectF(rect()), 3, 3);
    }
  }
  p.setPen(_textColor);
  layout.draw(&p, QPointF(0, 0));
}

bool OptionTextLink::hitButton(const QPoint& position) const {
  const QPointF at(position);
  for (const QRectF& words : linkRects()) {
    if (words.contains(at)) return true;
  }
  return false;
}

void OptionTextLink::enterEvent(QEnterEvent* event) {
  // The focus stays on the option the pointer came through: Enter then still chooses it.
  QAbstractButton::enterEvent(event);
}

// ---- panel ----

namespace {

// The overlay of the window that the menu opens in, if it has one.
OverlayHost* overlayFor(QWidget* window, QWidget* trigger) {
  OverlayHost* overlay = OverlayHost::find(trigger ? trigger : window);
  return overlay && overlay->root()->window() == window->window() ? overlay : nullptr;
}

}  // namespace

MenuPanel::MenuPanel(QWidget* window, int width, const HalvynTheme& theme, QWidget* trigger)
    : QFrame(overlayFor(window, trigger) ? overlayFor(window, trigger)->root() : window),
      _window(window),
      _overlay(overlayFor(window, trigger)),
      _trigger(trigger),
      _theme(theme) {
  // The window is the runner's, outside the themed frame: the panel takes the theme itself.
  applyHalvynTheme(this, theme);
  setFixedWidth(width);
  setAttribute(Qt::WA_StyledBackground, false);
  _border = theme.colors.outline;
}

void MenuPanel::setFrame(double radius, QColor border) {
  _radius = radius;
  _border = border;
  update();
}

void MenuPanel::setShadow(QColor color, int elevation) {
  delete _shadow.data();
  _shadow = new ElevationShadow(this, _radius, color, elevation);
}

MenuPanel::~MenuPanel() {
  if (_watching) qApp->removeEventFilter(this);
}

QPoint MenuPanel::_fromWindow(QPoint windowPosition) const {
  QWidget* host = parentWidget();
  return _window && host && host != _window ? host->mapFrom(_window, windowPosition)
                                            : windowPosition;
}

void MenuPanel::showAt(QPoint windowPosition) {
  adjustSize();
  move(_fromWindow(windowPosition));
  show();
  raise();
  // Above the pages, under a toast shown meanwhile.
  if (_overlay) _overlay->keepOverPages(this);
  // The panel's width is fixed; its wrapped descriptions need the height for that width. The
  // column would share its height out by the options' size hints, laid out at other widths, and
  // cut a description: each option is given the height its width needs, measured once shown
  // (with the labels' final fonts and padding).
  if (QLayout* column = layout()) {
    const QMargins margins = column->contentsMargins();
    const int inner = width() - margins.left() - margins.right();
    for (int i = 0; i < column->count(); ++i) {
      QWidget* option = column->itemAt(i)->widget();
      if (!option || !option->hasHeightForWidth()) continue;
      option->setFixedHeight(std::max(option->minimumHeight(), option->heightForWidth(inner)));
    }
    column->invalidate();
    column->activate();
    resize(width(), column->sizeHint().height());
  }
  if (!_watching) {
    _watching = true;
    qApp->installEventFilter(this);
  }
}

void MenuPanel::showBeside(QRect trigger) {
  // Its height is known only once it is laid out at its width.
  showAt(trigger.bottomLeft());
  if (QWidget* host = parentWidget()) {
    const QRect local(_fromWindow(trigger.topLeft()), trigger.size());
    move(menuPanelPosition(host->size(), size(), local));
  }
}

void MenuPanel::showBelowEnd(QRect trigger, int gap) {
  showAt(trigger.bottomLeft());
  if (QWidget* host = parentWidget()) {
    const QRect local(_fromWindow(trigger.topLeft()), trigger.size());
    move(popupPlacement(local, size(), host->rect(), true, gap));
  }
}

void MenuPanel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(_border, 1));
  p.setBrush(_theme.colors.surface);
  p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), _radius, _radius);
}

void MenuPanel::hideEvent(QHideEvent* event) {
  if (_watching) {
    _watching = false;
    qApp->removeEventFilter(this);
  }
  // The focus would otherwise go on to the window's next control (and show there as if Tab had
  // been pressed); it goes back to the trigger, looking as the keys or the pointer left it. A
  // trigger locked while its switch runs cannot take it: the nearest enabled widget that holds
  // the trigger keeps it in the trigger's place, so that Tab and Shift+Tab go on from there.
  if (holdsFocus()) {
    QWidget* holder = _trigger;
    while (holder && !holder->isEnabled() && !holder->isWindow()) holder = holder->parentWidget();
    if (holder && holder->isEnabled()) {
      holder->setFocus(keysInUse() ? Qt::ShortcutFocusReason : Qt::OtherFocusReason);
    } else {
      QApplication::focusWidget()->clearFocus();
    }
  }
  QFrame::hideEvent(event);
}

void MenuPanel::focusCurrent(bool fromKeyboard) {
  const std::vector<PanelOption*> options = _panelOptions();
  PanelOption* target = nullptr;
  for (PanelOption* option : options) {
    if (option->inForce() && option->choosable()) target = option;
  }
  for (auto it = options.begin(); !target && it != options.end(); ++it) {
    if ((*it)->choosable() && (*it)->arrowStop()) target = *it;
  }
  if (target) _focusOption(target, fromKeyboard ? Qt::TabFocusReason : Qt::OtherFocusReason);
}

bool MenuPanel::holdsFocus() const {
  const QWidget* focus = QApplication::focusWidget();
  return focus && isAncestorOf(focus);
}

bool MenuPanel::keysInUse() const {
  const auto* option = qobject_cast<const PanelOption*>(QApplication::focusWidget());
  return option && isAncestorOf(option) && option->keyFocused();
}

std::vector<PanelOption*> MenuPanel::_panelOptions() const {
  // In the order they were made, which is their order down the panel; a link written in an
  // option comes right after it.
  const QList<PanelOption*> found = findChildren<PanelOption*>();
  return {found.begin(), found.end()};
}

void MenuPanel::_focusOption(PanelOption* option, Qt::FocusReason reason) {
  if (option->hasFocus()) {
    // Already there (from the pointer): the keys now give it the focus look.
    option->clearFocus();
  }
  option->setFocus(reason);
}

void MenuPanel::_moveFocus(int step, bool byTab) {
  const std::vector<PanelOption*> options = _panelOptions();
  const auto at = std::find(options.begin(), options.end(), QApplication::focusWidget());
  if (at == options.end()) return focusCurrent(true);
  const int count = static_cast<int>(options.size());
  const int from = static_cast<int>(at - options.begin());
  for (int i = 1; i <= count; ++i) {
    PanelOption* option =
        options[static_cast<std::size_t>(((from + step * i) % count + count) % count)];
    if (!option->choosable() || (!byTab && !option->arrowStop())) continue;
    return _focusOption(option, step > 0 ? Qt::TabFocusReason : Qt::BacktabFocusReason);
  }
}

void MenuPanel::_focusEnd(bool last) {
  std::vector<PanelOption*> options = _panelOptions();
  if (last) std::reverse(options.begin(), options.end());
  for (PanelOption* option : options) {
    if (option->choosable() && option->arrowStop()) {
      return _focusOption(option, Qt::TabFocusReason);
    }
  }
}

bool MenuPanel::_inside(const QWidget* widget) const {
  if (widget == this || isAncestorOf(widget)) return true;
  return _trigger && (widget == _trigger || _trigger->isAncestorOf(widget));
}

void MenuPanel::_dismiss(bool byKey) {
  if (_dismissed) return;
  _dismissed = true;
  Q_EMIT dismissed(byKey);
}

bool MenuPanel::eventFilter(QObject* watched, QEvent* event) {
  // Every widget's events pass here while the panel is shown; only a few kinds matter.
  if (_dismissed || !watched->isWidgetType()) return false;
  const auto* widget = static_cast<QWidget*>(watched);
  switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
    case QEvent::Wheel:
      // Not taken: the press that closes the panel also does what it was aimed at.
      if (!_inside(widget)) _dismiss(false);
      return false;
    case QEvent::KeyPress: {
      if (widget->window() != window()) return false;
      const auto* key = static_cast<QKeyEvent*>(event);
      if (key->key() == Qt::Key_Escape) {
        _dismiss(true);
        return true;
      }
      // The keys that move the focus are the panel's while the focus is on it or its trigger
      // (not when something else of the window took the focus meanwhile). Shift comes with
      // Backtab; with another modifier a key is not the panel's.
      const QWidget* focus = QApplication::focusWidget();
      if ((focus && !_inside(focus)) ||
          (key->modifiers() & ~(Qt::ShiftModifier | Qt::KeypadModifier))) {
        return false;
      }
      switch (key->key()) {
        case Qt::Key_Down:
          _moveFocus(1, false);
          return true;
        case Qt::Key_Tab:
          // Shift+Tab comes as Backtab from most systems, as Tab with Shift from some.
          _moveFocus(key->modifiers() & Qt::ShiftModifier ? -1 : 1, true);
          return true;
        case Qt::Key_Up:
          _moveFocus(-1, false);
          return true;
        case Qt::Key_Backtab:
          _moveFocus(-1, true);
          return true;
        case Qt::Key_Home:
        case Qt::Key_End:
          _focusEnd(key->key() == Qt::Key_End);
          return true;
        default:
          // Enter and Space reach the focused option (or the trigger, which closes the panel).
          return false;
      }
    }
    case QEvent::Resize:
      if (widget == parentWidget()) _dismiss(false);
      return false;
    default:
      return false;
  }
}

}  // namespace halvyn
