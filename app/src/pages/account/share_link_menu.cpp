/*
 * Draws the entries of a share link's menu and runs the button that opens and closes it. A click
 * builds a fresh panel over the button's window from the stored entries; choosing an entry or
 * dismissing the panel ends in the same _close. _menu is the open state itself: _toggle, the
 * button's look and the destructor read it. _pressedByKey tells _toggle whether the click came
 * from a key, which decides if focusCurrent is called. Colours are worked out at paint time, so
 * the hover and focus handlers only ask for a repaint.
 */
#include "pages/account/share_link_menu.h"

#include <QKeyEvent>
#include <QPainter>
#include <QVBoxLayout>

#include "components/component_style.h"

namespace halvyn {

namespace {

constexpr int kMenuWidth = 156;
// Taken off both sides of the width of 156 it leaves 146, the least width sizeHint gives an entry.
constexpr int kMenuInset = 5;

// The thin line between the entries and the one that deletes.
class MenuDivider final : public QWidget {
 public:
  MenuDivider(QColor color, QWidget* parent) : QWidget(parent), _color(color) { setFixedHeight(9); }

 protected:
  // With a height of 9, height() / 2 is 4: the line has four clear rows above it and four below.
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(QRect(0, height() / 2, width(), 1), _color);
  }

 private:
  QColor _color;
};

}  // namespace

ShareLinkMenuEntry::ShareLinkMenuEntry(QString label, bool danger, const HalvynTheme& theme,
                                       QWidget* parent)
    : PanelOption(parent), _danger(danger), _theme(theme) {
  setText(label);
  setAccessibleName(label);
}

QColor ShareLinkMenuEntry::ink() const {
  return _danger ? QColor::fromRgba(kStateRed) : mutedText(_theme);
}

QColor ShareLinkMenuEntry::fill() const {
  if (!underMouse() && !keyFocused()) return Qt::transparent;
  return _danger ? withOpacity(QColor::fromRgba(kStateRed), 0.08)
                 : _theme.colors.surfaceContainerHighest;
}

// The text plus 10 on each side and one spare pixel, but at least 146: a text 100 wide gives 121
// and so 146, one 130 wide gives 151. The font and the padding must match those in paintEvent, or
// a text that should fit is cut.
QSize ShareLinkMenuEntry::sizeHint() const {
  const QFontMetrics metrics(componentFont(this, 12, kWeightBold));
  return {std::max(146, metrics.horizontalAdvance(text()) + 2 * 10 + 1),
          std::max(34, metrics.height() + 2 * 7)};
}

void ShareLinkMenuEntry::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  paintBox(p, QRectF(rect()), 7, fill(), Qt::transparent);
  p.setFont(componentFont(this, 12, kWeightBold));
  p.setPen(ink());
  const QRect room = rect().adjusted(10, 7, -10, -7);
  p.drawText(room, Qt::AlignLeft | Qt::AlignVCenter,
             p.fontMetrics().elidedText(text(), Qt::ElideRight, room.width()));
}

void ShareLinkMenuEntry::enterEvent(QEnterEvent* event) {
  update();
  PanelOption::enterEvent(event);
}

void ShareLinkMenuEntry::leaveEvent(QEvent* event) {
  update();
  PanelOption::leaveEvent(event);
}

void ShareLinkMenuEntry::focusOutEvent(QFocusEvent* event) {
  update();
  PanelOption::focusOutEvent(event);
}

ShareLinkMoreButton::ShareLinkMoreButton(QString menuKey, std::vector<Entry> entries,
                                         const HalvynTheme& theme, QWidget* parent)
    : QToolButton(parent),
      _menuKey(std::move(menuKey)),
      _entries(std::move(entries)),
      _theme(theme) {
  setFixedSize(34, 34);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::StrongFocus);
  connect(this, &QToolButton::clicked, this, [this] { _toggle(); });
}

// The menu is built over the window, so the button removes it itself. With no menu open this
// deletes null, which does nothing.
ShareLinkMoreButton::~ShareLinkMoreButton() { delete _menu.data(); }

bool ShareLinkMoreButton::primaryLook() const { return underMouse() || hasFocus() || _menu; }

void ShareLinkMoreButton::_toggle() {
  if (_menu) {
    _close();
    return;
  }
  QWidget* host = window();
  auto* menu = new MenuPanel(host, kMenuWidth, _theme, this);
  menu->setObjectName(_menuKey);
  menu->setFrame(11, _theme.colors.outlineVariant);
  menu->setShadow(withOpacity(Qt::black, 0.32), 16);
  auto* column = new QVBoxLayout(menu);
  column->setContentsMargins(kMenuInset, kMenuInset, kMenuInset, kMenuInset);
  column->setSpacing(0);
  bool dividerShown = false;
  for (const Entry& entry : _entries) {
    // One line goes in, before the first danger entry. It sets the danger entries apart only if
    // the caller lists them last.
    if (entry.danger && !dividerShown) {
      column->addWidget(new MenuDivider(_theme.colors.outlineVariant, menu));
      dividerShown = true;
    }
    auto* option = new ShareLinkMenuEntry(entry.label, entry.danger, _theme, menu);
    option->setObjectName(entry.key);
    // The closure holds its own copy of run. _close merely schedules the deletion of the menu, so
    // the option whose click is being handled still exists when run is called.
    connect(option, &QAbstractButton::clicked, this, [this, run = entry.run] {
      _close();
      setFocus(Qt::OtherFocusReason);
      // The entry may make the list anew and take this button with it: nothing after it.
      if (run) run();
    });
    column->addWidget(option);
  }
  // A dismissal by key gives the focus back to the button; any other leaves it where it went.
  connect(menu, &MenuPanel::dismissed, this, [this](bool byKey) {
    _close();
    if (byKey) setFocus(Qt::ShortcutFocusReason);
  });
  _menu = menu;
  menu->showBelowEnd(QRect(mapTo(host, QPoint(0, 0)), size()), 7);
  if (_pressedByKey) menu->focusCurrent(true);
  update();
}

// _menu is cleared before hide(), so a dismissal signalled while hiding comes back here and
// returns at once. The deletion is deferred because this can be called from a signal of the menu
// or of an option in it.
void ShareLinkMoreButton::_close() {
  if (!_menu) return;
  MenuPanel* menu = _menu;
  _menu = nullptr;
  menu->hide();
  menu->deleteLater();
  update();
}

void ShareLinkMoreButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const auto& c = _theme.colors;
  const bool primary = primaryLook();
  const QColor fill = primary ? over(withOpacity(c.primary, 0.08), c.surface) : c.surface;
  const QColor border = primary ? withOpacity(c.primary, 0.48) : c.outlineVariant;
  paintBox(p, QRectF(rect()), 8, fill, border);
  const QColor ink = primary ? c.primary : withOpacity(mutedText(_theme), 0.78);
  p.drawPixmap(QPointF((width() - 18) / 2.0, (height() - 18) / 2.0),
               iconPixmap(QStringLiteral("more"), ink, 18, this));
}

void ShareLinkMoreButton::keyPressEvent(QKeyEvent* event) {
  if (!clickMenuTriggerOnEnter(this, event, _pressedByKey)) QToolButton::keyPressEvent(event);
}

// QToolButton emits clicked, and so runs _toggle, inside its own release handler. The flag is up
// just for that call, so a later mouse click is not taken for a key.
void ShareLinkMoreButton::keyReleaseEvent(QKeyEvent* event) {
  // Space clicks on its release.
  _pressedByKey = true;
  QToolButton::keyReleaseEvent(event);
  _pressedByKey = false;
}

void ShareLinkMoreButton::focusInEvent(QFocusEvent* event) {
  update();
  QToolButton::focusInEvent(event);
}

void ShareLinkMoreButton::focusOutEvent(QFocusEvent* event) {
  update();
  QToolButton::focusOutEvent(event);
}

void ShareLinkMoreButton::enterEvent(QEnterEvent* event) {
  update();
  QToolButton::enterEvent(event);
}

void ShareLinkMoreButton::leaveEvent(QEvent* event) {
  update();
  QToolButton::leaveEvent(event);
}

}  // namespace halvyn
