#pragma once

#include <QIcon>
#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>
#include <functional>
#include <optional>

#include "tray_menu.h"

namespace halvyn::runner {

// The product's own icon, drawn.
QIcon applicationIcon();

// The connected variant: a square of `size` pixels in 0xFF07C160 with the application icon
// inset by connectedIconMargin.
QPixmap connectedIconPixmap(int size);

// The notification-area icon and its menu. The menu is built afresh from the tray state each time
// it opens; a chosen item reaches `onCommand` with its command identifier, a click on the icon
// reaches `onActivate`.
class TrayIcon : public QObject {
 public:
  TrayIcon(std::function<TrayState()> state, std::function<void(int)> onCommand,
           std::function<void()> onActivate);
  ~TrayIcon() override;

  // Shows the icon unless it is shown already; a shell without a notification area leaves it
  // off, and the next change tries again.
  void add();
  // Takes the icon away and forgets the connected icon.
  void remove();
  void setConnected(bool connected);

  bool isAdded() const { return _added; }
  bool showsConnected() const { return _connected; }
  // The icon shown now (or that would be, without a notification area).
  QIcon currentIcon() const { return _icon.icon(); }

  // Rebuilds the menu from the current tray state, as opening it does.
  QMenu& refreshMenu();

 private:
  QIcon chooseIcon();

  std::function<TrayState()> _state;
  std::function<void(int)> _onCommand;
  std::function<void()> _onActivate;
  QSystemTrayIcon _icon;
  QMenu _menu;
  bool _added = false;
  bool _connected = false;
  std::optional<QIcon> _connectedIcon;
};

}  // namespace halvyn::runner
