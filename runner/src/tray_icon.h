#pragma once

#include <QIcon>
#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>
#include <QTimer>
#include <chrono>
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
  // How often a wanted icon that found no notification area looks again.
  static constexpr std::chrono::milliseconds kRecheckInterval{2'000};

  // `available` tells whether the desktop has a notification area now (none given: Qt's own
  // answer).
  TrayIcon(std::function<TrayState()> state, std::function<void(int)> onCommand,
           std::function<void()> onActivate, std::function<bool()> available = {});
  ~TrayIcon() override;

  // Shows the icon unless it is shown already. Without a notification area it is shown as soon
  // as one appears (a tray host started after the app), until remove().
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
  bool available() const;
  void tryShow();

  std::function<TrayState()> _state;
  std::function<void(int)> _onCommand;
  std::function<void()> _onActivate;
  std::function<bool()> _available;
  QSystemTrayIcon _icon;
  QTimer _recheck;
  bool _wanted = false;
  QMenu _menu;
  bool _added = false;
  bool _connected = false;
  std::optional<QIcon> _connectedIcon;
};

}  // namespace halvyn::runner
