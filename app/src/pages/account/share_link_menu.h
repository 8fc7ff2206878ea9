#pragma once

#include <QPointer>
#include <QToolButton>
#include <functional>
#include <vector>

#include "pages/overview/menu_panel.h"
#include "theme/halvyn_theme.h"

namespace halvyn {

// An entry of a share link's More menu: a short bold label in the muted ink, or in red for the
// entry that deletes; the highest surface colour under it while the pointer or the keyboard is
// on it (red, faint, under the red one).
class ShareLinkMenuEntry final : public PanelOption {
  Q_OBJECT

 public:
  ShareLinkMenuEntry(QString label, bool danger, const HalvynTheme& theme, QWidget* parent);

  bool danger() const { return _danger; }
  QColor ink() const;
  // The fill under it now: none at rest.
  QColor fill() const;
  bool inForce() const override { return false; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

 private:
  bool _danger;
  HalvynTheme _theme;
};

// The More button of a share link with its menu, which opens below the button in line with its
// end edge. Choosing an entry closes the menu, gives the focus back to the button and then runs
// the entry. The button is drawn in the primary colour while it is hovered or focused or its
// menu is open.
class ShareLinkMoreButton final : public QToolButton {
  Q_OBJECT

 public:
  struct Entry {
    QString key;
    QString label;
    bool danger = false;
    std::function<void()> run;
  };
  // The menu separates the danger entries from the others with a line.
  ShareLinkMoreButton(QString menuKey, std::vector<Entry> entries, const HalvynTheme& theme,
                      QWidget* parent);
  ~ShareLinkMoreButton() override;

  MenuPanel* menu() const { return _menu; }
  bool primaryLook() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void keyReleaseEvent(QKeyEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  void _toggle();
  void _close();

  QString _menuKey;
  std::vector<Entry> _entries;
  HalvynTheme _theme;
  QPointer<MenuPanel> _menu;
  bool _pressedByKey = false;
};

}  // namespace halvyn
