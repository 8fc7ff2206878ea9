/*
 * Turns a TrayState into the ordered list of menu items that TrayIcon makes into actions. The
 * language code and the connected flag choose the texts, the mode text chooses the ticked mode,
 * and the flags decide what is ticked or enabled. Nothing is kept between calls, so equal states
 * give equal menus.
 */
#include "tray_menu.h"

namespace halvyn::runner {

// The match is exact: "zh-CN" or "ES" gives "en". A language added here needs its own branch in
// trayLabels() too, or its menu comes out in English.
std::string trayLanguage(const std::string& code) {
  if (code == "zh" || code == "es" || code == "pt" || code == "id") return code;
  return "en";
}

// The connected flag changes two texts in opposite senses: the status line names the present
// state, while the connect item names what choosing it does, so "Connected" goes with
// "Disconnect".
TrayLabels trayLabels(const std::string& languageCode, bool connected) {
  const std::string language = trayLanguage(languageCode);
  TrayLabels labels;
  labels.tun = "TUN";
  if (language == "zh") {
    labels.showWindow = "显示主窗口";
    labels.refresh = "刷新";
    labels.connectionStatus = connected ? "当前连接状态：已连接" : "当前连接状态：未连接";
    labels.connect = connected ? "断开连接" : "连接";
    labels.mode = "模式";
    labels.rule = "规则";
    labels.global = "全局";
    labels.startOnBoot = "自启动";
    labels.exit = "退出 HALVYN";
  } else if (language == "es") {
    labels.showWindow = "Mostrar ventana principal";
    labels.refresh = "Actualizar";
    labels.connectionStatus =
        connected ? "Estado de conexión: Conectado" : "Estado de conexión: Desconectado";
    labels.connect = connected ? "Desconectar" : "Conectar";
    labels.mode = "Modo";
    labels.rule = "Reglas";
    labels.global = "Global";
    labels.startOnBoot = "Iniciar al arrancar";
    labels.exit = "Salir de HALVYN";
  } else if (language == "pt") {
    labels.showWindow = "Mostrar janela principal";
    labels.refresh = "Atualizar";
    labels.connectionStatus =
        connected ? "Estado da conexão: Conectado" : "Estado da conexão: Desconectado";
    labels.connect = connected ? "Desconectar" : "Conectar";
    labels.mode = "Modo";
    labels.rule = "Regras";
    labels.global = "Global";
    labels.startOnBoot = "Iniciar com o sistema";
    labels.exit = "Sair do HALVYN";
  } else if (language == "id") {
    labels.showWindow = "Tampilkan jendela utama";
    labels.refresh = "Segarkan";
    labels.connectionStatus = connected ? "Status koneksi: Terhubung" : "Status koneksi: Terputus";
    labels.connect = connected ? "Putuskan sambungan" : "Hubungkan";
    labels.mode = "Mode";
    labels.rule = "Aturan";
    labels.global = "Global";
    labels.startOnBoot = "Mulai saat boot";
    labels.exit = "Keluar dari HALVYN";
  } else {
    labels.showWindow = "Show main window";
    labels.refresh = "Refresh";
    labels.connectionStatus =
        connected ? "Connection status: Connected" : "Connection status: Disconnected";
    labels.connect = connected ? "Disconnect" : "Connect";
    labels.mode = "Mode";
    labels.rule = "Rule";
    labels.global = "Global";
    labels.startOnBoot = "Start on boot";
    labels.exit = "Exit HALVYN";
  }
  return labels;
}

// Unknown or empty text, and "Global" with a capital, fall to 0, so one of the three mode items is
// always ticked.
int trayModeIndex(const std::string& mode) {
  if (mode == "global") return 1;
  if (mode == "tunnel" || mode == "tun") return 2;
  return 0;
}

std::vector<TrayMenuItem> trayMenuItems(const TrayState& state) {
  const TrayLabels labels = trayLabels(state.languageCode, state.connected);
  const int mode = trayModeIndex(state.mode);
  auto item = [](QString label, int command) {
    TrayMenuItem entry;
    entry.label = std::move(label);
    entry.command = command;
    return entry;
  };
  auto check = [&](QString label, int command, bool checked) {
    TrayMenuItem entry = item(std::move(label), command);
    entry.checkable = true;
    entry.checked = checked;
    return entry;
  };
  std::vector<TrayMenuItem> items;
  items.push_back(item(labels.showWindow, kTrayShowWindow));
  items.push_back(item(labels.refresh, kTrayRefresh));
  TrayMenuItem status = item(labels.connectionStatus, kTrayConnectionStatus);
  // This line only informs, so it cannot be chosen.
  status.enabled = false;
  items.push_back(status);
  // This item is at index 3, where the end-to-end test looks for it; an item put in before it
  // shifts that.
  TrayMenuItem toggle = item(labels.connect, kTrayToggleConnection);
  // A running connection can still be ended when canConnect is false; the item is disabled only
  // when both flags are false.
  toggle.enabled = state.connected || state.canConnect;
  items.push_back(toggle);
  // Command 0 means the item does nothing itself; it just opens its children.
  TrayMenuItem modes = item(labels.mode, 0);
  modes.children = {check(labels.rule, kTrayModeRule, mode == 0),
                    check(labels.global, kTrayModeGlobal, mode == 1),
                    check(labels.tun, kTrayModeTun, mode == 2)};
  items.push_back(modes);
  items.push_back(check(labels.startOnBoot, kTrayStartOnBoot, state.startOnBoot));
  TrayMenuItem separator;
  separator.separator = true;
  items.push_back(separator);
  items.push_back(item(labels.exit, kTrayExit));
  return items;
}

// The division drops the remainder: 16 gives 3 and 32 gives 6. The fixed 2 matters below 10, where
// a fifth would be 1 or 0.
int connectedIconMargin(int width) { return width < 15 ? 2 : width / 5; }

}  // namespace halvyn::runner
