/*
 * Draws a square button and, on a click, drops a panel of options under it. The panel is built
 * anew at each opening from the choices last handed in, and `_panel` being set is what marks the
 * menu as open. Picking an option closes the panel, takes the focus back and then runs that
 * choice's callback. Keys reach the same click path, with `_pressedByKey` telling `_toggle` that
 * the focus should move into the menu.
 */
#include "pages/navigation/top_menu_button.h"

#include <QKeyEvent>
#include <QPainter>
#include <QVBoxLayout>
#include <algorithm>

#include "components/rebuild_focus.h"
#include "pages/overview/overview_style.h"

namespace halvyn {

namespace {

// An option of the theme or language menu.
class TopMenuOption final : public PanelOption {
 public:
  TopMenuOption(TopMenuButton::Choice choice, int height, const HalvynTheme& theme, QWidget* parent)
      : PanelOption(parent), _choice(std::move(choice)), _theme(theme) {
    // Read from the member, since the parameter has been moved from by now.
    setObjectName(_choice.key);
    setFixedHeight(height);
    setAccessibleName(_choice.label);
  }

  bool inForce() const override { return _choice.selected; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const auto& c = _theme.colors;
    QColor fill = Qt::transparent;
    // Tested first, so the selected option keeps its tint under the pointer too.
    if (_choice.selected) {
      fill = overviewWithOpacity(c.primary, 0.14);
    } else if (underMouse() || keyFocused()) {
      fill = c.surfaceContainerHighest;
    }
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawRoundedRect(rect().adjusted(4, 1, -4, -1), 8, 8);
    if (keyFocused()) {
      // The keyboard's focus: a 2 px accent ring along the option's box, clear on the selected
      // option's tinted box too.
      p.setPen(QPen(c.primary, 2));
      p.setBrush(Qt::NoBrush);
      p.drawRoundedRect(QRectF(rect()).adjusted(5, 2, -5, -2), 7, 7);
    }
    const QColor ink = _choice.selected ? c.primary : c.secondaryText;
    int x = 12;
    if (!_choice.icon.isEmpty()) {
      p.drawPixmap(x, (height() - 17) / 2, overviewIcon(_choice.icon, ink, 17, this));
      x += 17 + 8;
    }
    p.setFont(overviewFont(this, 13, 700));
    p.setPen(ink);
    const int right = _choice.selected ? 12 + 16 + 6 : 12;
    const QRect text(x, 0, width() - x - right, height());
    p.drawText(text, Qt::AlignVCenter | Qt::AlignLeft,
               p.fontMetrics().elidedText(_choice.label, Qt::ElideRight, text.width()));
    if (_choice.selected) {
      p.drawPixmap(width() - 12 - 16, (height() - 16) / 2, overviewIcon("check", ink, 16, this));
    }
  }
  void leaveEvent(QEvent* event) override {
    // The fill depends on underMouse(), so the option must be painted again once the pointer has
    // gone.
    update();
    PanelOption::leaveEvent(event);
  }

 public:
  // The width that shows the whole label with its icon and the room of the check mark, as
  // paintEvent lays them out.
  static int widthFor(const TopMenuButton::Choice& choice, const QWidget* reference) {
    const int icon = choice.icon.isEmpty() ? 0 : 17 + 8;
    const QFontMetrics metrics(overviewFont(reference, 13, 700));
    // The check mark's 34 px are counted for unselected options too, so the menu's width does not
    // depend on which one is selected. With an icon and a 100 px label this gives 12 + 25 + 100 +
    // 1 + 34 = 172.
    return 12 + icon + metrics.horizontalAdvance(choice.label) + 1 + 12 + 16 + 6;
  }

 private:
  TopMenuButton::Choice _choice;
  HalvynTheme _theme;
};

}  // namespace

TopMenuButton::TopMenuButton(QString icon, int menuWidth, int optionHeight, QWidget* parent)
    : QAbstractButton(parent),
      _icon(std::move(icon)),
      _menuWidth(menuWidth),
      _optionHeight(optionHeight) {
  setFixedSize(36, 36);
  setCursor(Qt::PointingHandCursor);
  connect(this, &QAbstractButton::clicked, this, [this] { _toggle(); });
}

TopMenuButton::~TopMenuButton() {
  // The QPointer is null if the panel has already been destroyed, so nothing is deleted twice.
  if (_panel) delete _panel;
}

void TopMenuButton::setChoices(std::vector<Choice> choices, QString icon,
                               const HalvynTheme& theme) {
  // An open menu keeps its own copies of the old choices; the new ones show at the next opening.
  _choices = std::move(choices);
  _icon = std::move(icon);
  _theme = theme;
  update();
}

void TopMenuButton::keyPressEvent(QKeyEvent* event) {
  if (!clickMenuTriggerOnEnter(this, event, _pressedByKey)) QAbstractButton::keyPressEvent(event);
}

void TopMenuButton::keyReleaseEvent(QKeyEvent* event) {
  // Space clicks on its release.
  _pressedByKey = true;
  // The base class emits clicked inside this call, so `_toggle` runs while the flag is still set.
  QAbstractButton::keyReleaseEvent(event);
  _pressedByKey = false;
}

void TopMenuButton::_toggle() {
  if (_panel) {
    _close();
    return;
  }
  QWidget* host = window();
  // As wide as the menu's design, or wider where a label needs it (a longer translation).
  int menuWidth = _menuWidth;
  for (const auto& choice : _choices) {
    // The 8 is the column's left and right margins of 4, which the options do not get.
    menuWidth = std::max(menuWidth, TopMenuOption::widthFor(choice, this) + 8);
  }
  auto* panel = new MenuPanel(host, menuWidth, _theme, this);
  panel->setObjectName(objectName() + "-menu");
  panel->setFrame(12, _theme.colors.outline);
  panel->setShadow(
      overviewWithOpacity(Qt::black, _theme.brightness == Brightness::dark ? 0.4 : 0.16), 12);
  auto* column = new QVBoxLayout(panel);
  column->setContentsMargins(4, 6, 4, 6);
  column->setSpacing(0);
  for (const auto& choice : _choices) {
    auto* option = new TopMenuOption(choice, _optionHeight, _theme, panel);
    // The callback is captured by copy, so it stays valid even if running it leads to setChoices
    // replacing `_choices`.
    connect(option, &QAbstractButton::clicked, this, [this, choose = choice.onChoose] {
      _close();
      setFocus(Qt::OtherFocusReason);
      if (choose) choose();
    });
    column->addWidget(option);
  }
  connect(panel, &MenuPanel::dismissed, this, [this](bool byKey) {
    _close();
    if (byKey) {
      // Shown, also when the button kept the focus all along (a menu opened with the mouse).
      _keyFocus = true;
      setFocus(Qt::ShortcutFocusReason);
      update();
    }
  });
  _panel = panel;
  const QPoint corner = mapTo(host, QPoint(width(), height() + 6));
  // The menu's right edge lines up with the button's, unless that would start it left of the
  // window: a corner at 900 and a width of 142 give x = 758, a corner at 100 gives 0.
  panel->showAt({std::max(0, corner.x() - menuWidth), corner.y()});
  if (_pressedByKey) panel->focusCurrent(true);
}

void TopMenuButton::_close() {
  if (!_panel) return;
  _panel->hide();
  // Deletion waits for the event loop because this can run from a signal of the panel or of one of
  // its options. The pointer is cleared at once, so that the next click opens a new menu instead
  // of closing this one again.
  _panel->deleteLater();
  _panel = nullptr;
}

void TopMenuButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const auto& c = _theme.colors;
  // The keyboard's focus is a 2 px accent ring on the rounded border.
  const bool keyFocused = hasFocus() && _keyFocus;
  p.setPen(keyFocused ? QPen(c.primary, 2) : QPen(c.outline, 1));
  p.setBrush(underMouse() ? c.surfaceContainerHighest : c.surface);
  // Each inset is half the pen's width, which keeps the whole stroke inside the widget.
  p.drawRoundedRect(keyFocused ? QRectF(rect()).adjusted(1, 1, -1, -1)
                               : QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5),
                    8, 8);
  p.drawPixmap(9, 9, overviewIcon(_icon, c.onSurface, 18, this));
}

void TopMenuButton::focusInEvent(QFocusEvent* event) {
  _keyFocus = isKeyboardFocusReason(event->reason());
  QAbstractButton::focusInEvent(event);
}

}  // namespace halvyn
