#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>
#include <vector>

#include "components/tween.h"
#include "theme/halvyn_theme.h"

class QPushButton;

namespace halvyn {

// Push buttons of the sheet's "filled", "outlined" and "text" variants. Their focus shows as a
// 2 px ring in the text's ink round the button (a filled one's fill keeps its place and size), and
// they take the focus from the keyboard only, so a click leaves no ring behind.
//
// mark...: the look comes from the sheet of the window the button sits in.
void markFilledButton(QPushButton* button);
void markTextButton(QPushButton* button);
void markOutlinedButton(QPushButton* button);
// style...: the variant's rules go on the button itself, for a button outside any sheet; called
// again with the new theme when it changes. `fill` puts another colour (a red Delete) in the
// accent's place, greyed out the same way when disabled.
void styleFilledButton(QPushButton* button, const HalvynTheme& theme,
                       std::optional<QColor> fill = std::nullopt);
void styleTextButton(QPushButton* button, const HalvynTheme& theme);

enum class MonoActionTone { neutral, primary, danger, warning };

// The look of an action button in one state.
enum class ButtonState { rest, hovered, pressed, disabled };
struct MonoActionColors {
  QColor foreground;
  QColor background;
  QColor border;
  int elevation = 0;
};
MonoActionColors monoActionColors(MonoActionTone tone, ButtonState state, const HalvynTheme& theme,
                                  std::optional<QColor> foregroundColor = std::nullopt);

struct MonoActionButtonProps {
  QString label;
  std::function<void()> onPressed;  // none: disabled
  QString icon;                     // an app icon name, or empty
  MonoActionTone tone = MonoActionTone::neutral;
  std::optional<QColor> foregroundColor;
};

// The compact tone-coloured text button of every page. The keyboard's focus shows as a 2 px ring
// in the text's ink round its fill; a click leaves none.
class MonoActionButton final : public QAbstractButton {
  Q_OBJECT

 public:
  MonoActionButton(MonoActionButtonProps props, const HalvynTheme& theme,
                   QWidget* parent = nullptr);

  const MonoActionButtonProps& props() const { return _props; }
  ButtonState visualState() const;
  MonoActionColors colors() const;
  bool showsKeyboardFocus() const { return hasFocus() && _keyFocus; }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

 private:
  MonoActionButtonProps _props;
  HalvynTheme _theme;
  bool _hovered = false;
  bool _keyFocus = false;  // the focus came from the keyboard
};

struct MonoIconButtonProps {
  QString icon;
  QString tooltip;
  std::function<void()> onPressed;
};

// A 38 by 38 outlined square with one icon. The keyboard's focus shows as a 2 px accent ring on
// its border; a click leaves none.
class MonoIconButton final : public QAbstractButton {
  Q_OBJECT

 public:
  MonoIconButton(MonoIconButtonProps props, const HalvynTheme& theme, QWidget* parent = nullptr);
  // A new icon, tooltip, action or theme; repainted only when its look changed.
  void setProps(MonoIconButtonProps props, const HalvynTheme& theme);
  const MonoIconButtonProps& props() const { return _props; }
  bool showsKeyboardFocus() const { return hasFocus() && _keyFocus; }
  QSize sizeHint() const override { return {38, 38}; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

 private:
  MonoIconButtonProps _props;
  HalvynTheme _theme;
  bool _keyFocus = false;
};

// Values are texts; callers map their own types to and from them.
struct MonoSegmentedProps {
  QString value;
  std::vector<QString> values;
  std::function<QString(const QString&)> labelOf;
  std::function<void(const QString&)> onChanged;
  std::optional<QColor> selectedColor;
  std::optional<QColor> selectedTextColor;
  std::optional<QColor> unselectedColor;
  std::optional<QColor> unselectedBorderColor;
  std::optional<int> minItemWidth;
  int itemHorizontalPadding = 14;
  QString keyPrefix;  // items are keyed "<prefix>-<value>" when given
};

class MonoSegmentedItem final : public QAbstractButton {
  Q_OBJECT

 public:
  struct Look {
    QColor background;
    QColor border;
    QColor label;
    QColor shadow;
    int shadowBlur = 0;
  };

  MonoSegmentedItem(QString label, bool selected, QColor selectedColor, QColor selectedTextColor,
                    bool accent, std::optional<QColor> unselectedColor,
                    std::optional<QColor> unselectedBorderColor, std::optional<int> minWidth,
                    int horizontalPadding, const HalvynTheme& theme, QWidget* parent = nullptr);

  bool selected() const { return _selected; }
  void setSelected(bool selected);
  // The look of the item's state, and the look on screen, which follows it over 150 ms.
  Look look() const;
  Look shownLook() const;
  bool changing() const { return _blend.moving(); }

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

 private:
  QString _label;
  bool _selected;
  QColor _selectedColor;
  QColor _selectedTextColor;
  bool _accent;
  std::optional<QColor> _unselectedColor;
  std::optional<QColor> _unselectedBorderColor;
  std::optional<int> _minWidth;
  int _horizontalPadding;
  HalvynTheme _theme;
  bool _hovered = false;
  bool _focused = false;
  bool _keyboardFocus = false;  // the focus came by Tab or Backtab
  // Changes of state blend from the look on screen then to the new one.
  void _restyle(const std::function<void()>& change);
  void _repaint();
  Look _from;
  Tween _blend;
};

// A row of choices on a rounded track; tapping any item (also the selected one) reports it.
class MonoSegmented final : public QWidget {
  Q_OBJECT

 public:
  MonoSegmented(MonoSegmentedProps props, const HalvynTheme& theme, QWidget* parent = nullptr);

  std::vector<MonoSegmentedItem*> items() const { return _items; }
  // Marks another value selected in place (its items blend over), and takes a new callback.
  void setValue(const QString& value);
  void setOnChanged(std::function<void(const QString&)> onChanged);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  MonoSegmentedProps _props;
  HalvynTheme _theme;
  std::vector<MonoSegmentedItem*> _items;
};

}  // namespace halvyn
