#pragma once

#include <QString>
#include <string>
#include <vector>

namespace halvyn::runner {

// What the app last told the tray through "setTrayState".
struct TrayState {
  bool connected = false;
  std::string mode = "rule";
  std::string languageCode = "en";  // always one of "zh", "es", "pt", "id", "en"
  bool startOnBoot = false;
  // False while the app cannot start a connection (a required release is not installed): the
  // menu's "Connect" is then offered disabled. An app that does not say counts as able.
  bool canConnect = true;
};

// The tray menu's command identifiers.
enum TrayCommand : int {
  kTrayShowWindow = 40001,
  kTrayConnectionStatus = 40002,
  kTrayToggleConnection = 40003,
  kTrayExit = 40004,
  kTrayModeRule = 40005,
  kTrayModeGlobal = 40006,
  kTrayModeTun = 40007,
  kTrayStartOnBoot = 40009,
  kTrayRefresh = 40010,
};

struct TrayLabels {
  QString showWindow;
  QString refresh;
  QString connectionStatus;
  QString connect;
  QString mode;
  QString rule;
  QString global;
  QString tun;
  QString startOnBoot;
  QString exit;
};

// The stored language for a code the app sent: the four named languages stay, anything else is
// English.
std::string trayLanguage(const std::string& code);

// The menu texts in `languageCode` (English for an unknown code) for the connected state.
TrayLabels trayLabels(const std::string& languageCode, bool connected);

// 0 rule, 1 global ("global"), 2 tunnel ("tunnel" or "tun"); exact texts only.
int trayModeIndex(const std::string& mode);

// One item of the tray menu, in menu order.
struct TrayMenuItem {
  QString label;
  int command = 0;  // 0 for the separator and the mode sub-menu
  bool enabled = true;
  bool checkable = false;
  bool checked = false;
  bool separator = false;
  std::vector<TrayMenuItem> children;  // the mode sub-menu
};

std::vector<TrayMenuItem> trayMenuItems(const TrayState& state);

// The margin around the application icon inside the connected icon of `width` pixels.
int connectedIconMargin(int width);

}  // namespace halvyn::runner
