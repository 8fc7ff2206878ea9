#pragma once

#include <QAbstractButton>
#include <QPointer>
#include <QWidget>
#include <vector>

#include "components/mono_buttons.h"
#include "components/tween.h"
#include "pages/navigation/nav_icon_motion.h"
#include "pages/navigation/top_menu_button.h"
#include "shell/screen_props.h"
#include "theme/halvyn_theme.h"

class QHBoxLayout;
class QLabel;
class QScrollArea;

namespace halvyn {

// One page button of the navigation bar. While hovered its icon grows, turns and shifts; the
// current page's line along the bottom fades in and out. Each moves only while it changes.
class TopNavButton final : public QAbstractButton {
  Q_OBJECT

 public:
  TopNavButton(const MonoNavItem& item, std::string languageCode, bool selected, int trailingGap,
               int labelSize, const HalvynTheme& theme, QWidget* parent = nullptr);
  bool selected() const { return _selected; }
  void setSelected(bool selected);
  bool hovered() const { return _hovered; }
  QSize sizeHint() const override;

  // Where the motion stands now: the icon's size as a factor, its turn (1 is a whole turn), its
  // shift in pixels, and the opacity of the current-page line.
  double iconScale() const;
  double iconTurns() const;
  QPointF iconOffset() const;
  double markOpacity() const { return _mark.value(); }
  bool moving() const { return _grow.moving() || _turn.moving() || _mark.moving(); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  void _setHovered(bool hovered);
  friend class MonoTopNav;  // the row that moves under the pointer says which one it is over

  MonoNavItem _item;
  QString _label;
  bool _selected;
  int _trailingGap;
  int _labelSize;
  HalvynTheme _theme;
  bool _hovered = false;
  NavIconMotion _motion;
  Tween _grow;  // 0 at rest, 1 hovered: size and shift
  Tween _turn;  // 0 at rest, 1 hovered
  Tween _mark;  // 0 unmarked, 1 marked
};

// The navigation bar: brand, the page buttons, theme and language menus, and the profile button.
class MonoTopNav final : public QWidget {
  Q_OBJECT

 public:
  explicit MonoTopNav(QWidget* parent = nullptr);

  void setProps(MonoTopNavProps props, const HalvynTheme& theme);
  bool compact() const { return _compact; }
  // Whether the brand shows its name beside the logo (it gives up its room in narrow windows).
  bool brandNameShown() const { return _form.brandName; }
  std::vector<TopNavButton*> buttons() const { return _buttons; }
  // The bar's controls in their order on screen: the page buttons, the menus and the profile.
  std::vector<QWidget*> tabStops() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void _rebuild();
  // The arrows at the ends of the page buttons show while the buttons do not fit; each is
  // enabled while there is more to see on its side.
  void _updateArrows();
  // The arrows at the ends of the row of page buttons.
  void _placeArrows();
  // While the arrows show, a page button cut at an edge of the row is not shown at all.
  void _showWholeButtonsOnly();
  // Scrolls the page buttons by a whole entry or more, towards the end or the start.
  void _scrollBy(bool forward);
  // Brings the current page's button into sight.
  void _revealSelected();
  // Brings the page button at `index` in sight, the row starting with a whole button.
  void _reveal(std::size_t index);
  // After the row moved: the page button under the pointer is the hovered one, and only it.
  void _followPointer();
  // The first button from whose start the row shows the given one whole.
  std::size_t _firstStartShowing(std::size_t index) const;

  // How tightly the page buttons are set: the gap after each, the labels' size and whether the
  // brand shows its name. The bar takes the roomiest form in which every page button fits.
  struct Form {
    int trailingGap = 48;
    int labelSize = 17;
    bool brandName = true;
    bool operator==(const Form&) const = default;
  };
  Form _fittingForm() const;

  MonoTopNavProps _props;
  HalvynTheme _theme;
  QString _signature;  // what the bar shows; a rebuild with the same one only takes the callbacks
  bool _compact = false;
  Form _form;
  QLabel* _logo = nullptr;
  QLabel* _brand = nullptr;
  QScrollArea* _scroll = nullptr;
  QWidget* _strip = nullptr;
  QHBoxLayout* _stripLayout = nullptr;
  int _tail = 0;  // room after the last page button while the row scrolls
  QAbstractButton* _back = nullptr;
  QAbstractButton* _forward = nullptr;
  std::vector<TopNavButton*> _buttons;
  TopMenuButton* _themeButton = nullptr;
  TopMenuButton* _languageButton = nullptr;
  QAbstractButton* _profile = nullptr;
};

// The title bar of the page on screen: icon and title, the ticker slot (overview only), the
// connection badge and the notifications button with its unread badge.
class MonoTopBar final : public QWidget {
  Q_OBJECT

 public:
  explicit MonoTopBar(QWidget* parent = nullptr);

  void setProps(MonoTopBarProps props, const HalvynTheme& theme);
  // Where the ticker goes while the overview is on screen.
  QWidget* tickerSlot() const { return _tickerSlot; }
  // The bar's parts with controls in their order on screen: the ticker's slot, the connection
  // badge and the bell.
  std::vector<QWidget*> tabStops() const { return {_tickerSlot, _status, _bell}; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void _placeBadge();

  MonoTopBarProps _props;
  HalvynTheme _theme;
  QString _signature;
  QLabel* _icon = nullptr;
  QLabel* _title = nullptr;
  QWidget* _tickerSlot = nullptr;
  QWidget* _status = nullptr;  // the connection badge, made anew when its look changes
  QString _statusKey;
  QHBoxLayout* _statusRow = nullptr;
  MonoIconButton* _bell = nullptr;
  QLabel* _badge = nullptr;
};

}  // namespace halvyn
