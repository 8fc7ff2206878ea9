#pragma once

#include <QAbstractButton>
#include <QPointer>
#include <QString>
#include <functional>
#include <vector>

#include "pages/overview/menu_panel.h"
#include "theme/halvyn_theme.h"

namespace halvyn {

// A 36 by 36 square that opens a small menu of choices below it (theme, language).
class TopMenuButton final : public QAbstractButton {
  Q_OBJECT

 public:
  struct Choice {
    QString key;    // object name of the option
    QString label;  // shown as is
    QString icon;   // may be empty
    bool selected = false;
    std::function<void()> onChoose;
  };

  TopMenuButton(QString icon, int menuWidth, int optionHeight, QWidget* parent = nullptr);
  ~TopMenuButton() override;

  void setChoices(std::vector<Choice> choices, QString icon, const HalvynTheme& theme);
  bool menuOpen() const { return static_cast<bool>(_panel); }
  MenuPanel* panel() const { return _panel; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void keyReleaseEvent(QKeyEvent* event) override;

 private:
  void _toggle();
  void _close();

  QString _icon;
  bool _keyFocus = false;      // the focus came from the keyboard (Tab, or back from its menu)
  bool _pressedByKey = false;  // Enter or Space opens the menu: its current option takes the focus
  int _menuWidth;
  int _optionHeight;
  std::vector<Choice> _choices;
  HalvynTheme _theme;
  QPointer<MenuPanel> _panel;
};

}  // namespace halvyn
