#pragma once

// The in-window menus' parts: the trigger, the panel laid over the window and its options
// (with a link written in one), and how the keys go through them.

#include <QAbstractButton>
#include <QFrame>
#include <QPointer>
#include <QRectF>
#include <QWidget>
#include <functional>
#include <vector>

#include "components/component_style.h"
#include "components/elevation_shadow.h"
#include "theme/halvyn_theme.h"

class QTextLayout;

namespace halvyn {

class OverlayHost;
class SpinnerTurn;

// The trigger of a menu: label, optional leading icon or progress ring, and the open arrow.
class MenuTrigger final : public QAbstractButton {
  Q_OBJECT

 public:
  MenuTrigger(QWidget* parent = nullptr);

  void setLook(QString label, QString icon, bool progress, bool open, bool outlineOnHover,
               const HalvynTheme& theme);
  QString label() const { return _label; }
  bool progressShown() const { return _progress; }
  // The progress ring turns (only while it is shown on screen).
  bool progressTurning() const;
  // The focus back from its menu by a key: shown, also when the trigger kept it all along.
  void takeKeyFocus();
  // True while a key (Enter or Space) presses it: the menu it opens then puts the focus on its
  // option in force.
  bool pressedByKey() const { return _pressedByKey; }
  // The widget that holds the focus in its place while it is locked shows the focus on it: the
  // keyboard's focus look, drawn also on the locked trigger.
  void showHeldFocus(bool shown);
  bool heldFocusShown() const { return _heldFocus; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void keyReleaseEvent(QKeyEvent* event) override;

 private:
  TextLine _line;
  SpinnerTurn* _turn = nullptr;
  QString _label;
  QString _icon;
  bool _progress = false;
  bool _open = false;
  bool _outlineOnHover = true;
  bool _hovered = false;
  bool _keyFocus = false;  // the focus came from the keyboard (Tab, or back from its menu)
  bool _pressedByKey = false;
  bool _heldFocus = false;
  HalvynTheme _theme;
};

// Enter on a menu's trigger clicks it as Space does, with `pressedByKey` set while the click runs;
// true when the key was taken.
bool clickMenuTriggerOnEnter(QAbstractButton* trigger, QKeyEvent* event, bool& pressedByKey);

// An option of a MenuPanel. The panel's keys move the focus among the options that can be
// chosen; Enter or Space chooses the focused one as a click does. The focus follows the pointer
// (without a focus look), so the keys go on from the option the pointer is on.
class PanelOption : public QAbstractButton {
  Q_OBJECT

 public:
  PanelOption(QWidget* parent = nullptr);

  // Whether a press now chooses it; the keys pass over the others.
  virtual bool choosable() const { return isEnabled(); }
  // The choice in force, where the keyboard first lands in the panel.
  virtual bool inForce() const = 0;
  // Whether Up, Down, Home and End stop on it; Tab and Shift+Tab stop on every stop that can be
  // chosen.
  virtual bool arrowStop() const { return true; }
  // The focus is on it and came from the keyboard: it shows the focus look.
  bool keyFocused() const { return hasFocus() && _keyFocus; }

 protected:
  void focusInEvent(QFocusEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void keyReleaseEvent(QKeyEvent* event) override;
  void enterEvent(QEnterEvent* event) override;

 private:
  bool _keyFocus = false;
};

// One option of a menu panel: radio, name, description and optional badge or icon. Whether it
// may be pressed is asked each time it is pressed, so a switch that starts while the panel is
// open disables it at once.
class MenuOption final : public PanelOption {
  Q_OBJECT

 public:
  MenuOption(QWidget* parent = nullptr);

  void setEnabledTest(std::function<bool()> test) {
    _test = std::move(test);
    refreshLook();
  }
  bool offered() const { return _test && _test(); }
  void setCurrent(bool current) {
    _current = current;
    refreshLook();
  }
  // Looks disabled while the menu does not offer it (a switch runs, the page is busy); the
  // option in force keeps its look. Asked again on every change of the menu's state.
  void refreshLook();
  bool looksDisabled() const { return _dimmed; }
  bool current() const { return _current; }
  bool choosable() const override { return _pressable(); }
  bool inForce() const override { return _current; }
  void setTheme(const HalvynTheme& theme) {
    _theme = theme;
    update();
  }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  // The current option may be pressed (it closes the panel); another only while offered.
  bool _pressable() const { return _current || offered(); }

  std::function<bool()> _test;
  bool _current = false;
  bool _dimmed = false;
  bool _hovered = false;
  HalvynTheme _theme;
};

// A link written in an option's description: the text before it, the link and the text after,
// wrapped as one paragraph. In its panel it is a stop of Tab and Shift+Tab, right after the
// option it is written in, but not of the arrows, which go round the options. From the keyboard
// it shows the focus as a tint under its underlined words; Enter, Space and a click on those
// words follow it. A press elsewhere on the paragraph reaches the option.
class OptionTextLink final : public PanelOption {
  Q_OBJECT

 public:
  OptionTextLink(QWidget* parent = nullptr);

  void setTexts(QString before, QString link, QString after);
  void setColors(QColor text, QColor link);
  QString linkText() const { return _link; }
  bool inForce() const override { return false; }
  bool arrowStop() const override { return false; }
  // The link's words, one rectangle a line they are written on.
  std::vector<QRectF> linkRects() const;

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  bool hitButton(const QPoint& position) const override;
  void enterEvent(QEnterEvent* event) override;

 private:
  // Lays the paragraph out at `width`; its height is the layout's.
  void _layOut(QTextLayout& layout, int width) const;
  std::vector<QRectF> _linkRects(const QTextLayout& layout) const;

  QString _before;
  QString _link;
  QString _after;
  QColor _textColor;
  QColor _linkColor;
};

// The panel of a menu, laid over the window: in the window's overlay where there is one (above
// the pages, under a sheet and the toast, so that a toast that comes while it is open is seen),
// else on the window itself. Positions are in the window's coordinates. While it is shown, a
// press anywhere outside it (and outside its trigger, which toggles it itself) closes it and
// still reaches what it hit; Escape, a wheel turned outside it and a resize of the window close
// it too. While the focus is
// on it or its trigger, Up and Down go round its options that can be chosen (from the one in
// force when the focus is not on one yet), Tab and Shift+Tab go round them and the links written
// in them, Home and End go to the first and the last option; the focus never leaves it for the
// window behind. When it hides with the focus inside, the focus goes back to its trigger, with
// the focus look when the keys were in use; to the nearest enabled widget that holds the trigger
// while the trigger is locked.
class MenuPanel final : public QFrame {
  Q_OBJECT

 public:
  MenuPanel(QWidget* window, int width, const HalvynTheme& theme, QWidget* trigger = nullptr);
  ~MenuPanel() override;

  // Its frame: the corner radius and the border's colour (14 and the outline when not set).
  void setFrame(double radius, QColor border);
  // A shadow of `color` under it, spread and dropped by `elevation`.
  void setShadow(QColor color, int elevation);
  ElevationShadow* shadow() const { return _shadow; }

  void showAt(QPoint windowPosition);
  // Shown below the trigger, or above it where there is no room below (see menuPanelPosition).
  void showBeside(QRect trigger);
  // Shown below the trigger with its end edge in line with the trigger's, `gap` apart; above it
  // where the window ends (see popupPlacement).
  void showBelowEnd(QRect trigger, int gap);
  // Puts the focus on the option in force (the first that can be chosen where that one cannot),
  // with the focus look when `fromKeyboard`.
  void focusCurrent(bool fromKeyboard);
  // The focus is on one of its options; `keysInUse` when it came there from the keyboard.
  bool holdsFocus() const;
  bool keysInUse() const;

 Q_SIGNALS:
  // Once; `byKey` when Escape closed it (the focus then goes back to the trigger).
  void dismissed(bool byKey);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void _dismiss(bool byKey);
  bool _inside(const QWidget* widget) const;
  std::vector<PanelOption*> _panelOptions() const;
  // Moves the focus `step` (1 or -1) stops on among those that can be chosen, round the ends:
  // by Tab over every stop, by the arrows over the options only. From outside the options it
  // lands on the one in force.
  void _moveFocus(int step, bool byTab);
  // To the first or the last option that can be chosen.
  void _focusEnd(bool last);
  void _focusOption(PanelOption* option, Qt::FocusReason reason);
  // A point of the window in the coordinates of the widget the panel lies on.
  QPoint _fromWindow(QPoint windowPosition) const;

  QPointer<QWidget> _window;
  QPointer<OverlayHost> _overlay;
  QPointer<QWidget> _trigger;
  HalvynTheme _theme;
  double _radius = 14;
  QColor _border;
  QPointer<ElevationShadow> _shadow;
  bool _watching = false;
  bool _dismissed = false;
};

}  // namespace halvyn
