/*
 * Checks the tray from its texts up to its channel. A TrayState holds the language, mode and
 * connection flags; trayMenuItems turns it into a plain list of items, and TrayIcon shows it as a
 * QMenu, asking one callback for the state and handing chosen commands to another.
 * TrayChannelHandler fills its own TrayState from the app's setTrayState calls and reports
 * connection changes and exit requests through callbacks. The tests pin item order and command
 * numbers, so a change to either has to be made here too.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QImage>
#include <QMenu>

#include "host/host_fakes.h"
#include "tray_channel.h"
#include "tray_icon.h"
#include "tray_menu.h"

namespace halvyn::runner {
namespace {

using test::ChannelHarness;

TEST(TrayLabels, EveryLanguage) {
  struct Case {
    const char* language;
    std::vector<QString> labels;  // show, refresh, status (connected), connect (connected),
                                  // status, connect, mode, rule, global, tun, boot, exit
  };
  const Case cases[] = {
      {"zh",
       {"显示主窗口", "刷新", "当前连接状态：已连接", "断开连接", "当前连接状态：未连接", "连接",
        "模式", "规则", "全局", "TUN", "自启动", "退出 HALVYN"}},
      {"es",
       {"Mostrar ventana principal", "Actualizar", "Estado de conexión: Conectado", "Desconectar",
        "Estado de conexión: Desconectado", "Conectar", "Modo", "Reglas", "Global", "TUN",
        "Iniciar al arrancar", "Salir de HALVYN"}},
      {"pt",
       {"Mostrar janela principal", "Atualizar", "Estado da conexão: Conectado", "Desconectar",
        "Estado da conexão: Desconectado", "Conectar", "Modo", "Regras", "Global", "TUN",
        "Iniciar com o sistema", "Sair do HALVYN"}},
      {"id",
       {"Tampilkan jendela utama", "Segarkan", "Status koneksi: Terhubung", "Putuskan sambungan",
        "Status koneksi: Terputus", "Hubungkan", "Mode", "Aturan", "Global", "TUN",
        "Mulai saat boot", "Keluar dari HALVYN"}},
      {"en",
       {"Show main window", "Refresh", "Connection status: Connected", "Disconnect",
        "Connection status: Disconnected", "Connect", "Mode", "Rule", "Global", "TUN",
        "Start on boot", "Exit HALVYN"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language);
    const TrayLabels on = trayLabels(c.language, true);
    const TrayLabels off = trayLabels(c.language, false);
    // The status and connect texts depend on the connection, so they are compared for both states;
    // the other labels are taken from the connected set. The order here must match the order of
    // the labels in the table.
    EXPECT_EQ((std::vector<QString>{on.showWindow, on.refresh, on.connectionStatus, on.connect,
                                    off.connectionStatus, off.connect, on.mode, on.rule, on.global,
                                    on.tun, on.startOnBoot, on.exit}),
              c.labels);
  }
  // The colon of the Chinese status is the full-width one.
  EXPECT_TRUE(trayLabels("zh", true).connectionStatus.contains(QChar(0xFF1A)));
}

TEST(TrayLabels, LanguagesAndModes) {
  // Codes are matched exactly: "ZH" and "zh-CN" are neither lowercased nor cut down to "zh", and
  // fall back to English.
  for (const char* code : {"fr", "", "ZH", "zh-CN", "en"}) EXPECT_EQ(trayLanguage(code), "en");
  for (const char* code : {"zh", "es", "pt", "id"}) EXPECT_EQ(trayLanguage(code), code);
  struct Case {
    const char* mode;
    int index;
  };
  // Both "tunnel" and "tun" give index 2. Matching is case-sensitive, and a mode that is not known
  // gives 0, the rule mode.
  for (const Case& c : {Case{"rule", 0}, Case{"global", 1}, Case{"tunnel", 2}, Case{"tun", 2},
                        Case{"TUN", 0}, Case{"Global", 0}, Case{"", 0}, Case{"direct", 0}}) {
    EXPECT_EQ(trayModeIndex(c.mode), c.index) << c.mode;
  }
}

TEST(TrayMenu, ItemsInOrderWithMarks) {
  TrayState state;
  state.languageCode = "es";
  state.connected = true;
  state.mode = "tun";
  state.startOnBoot = true;
  const auto items = trayMenuItems(state);
  ASSERT_EQ(items.size(), 8u);
  std::vector<int> commands;
  for (const auto& item : items) commands.push_back(item.command);
  // Command 0 belongs to the items that send nothing themselves: the mode submenu at position 4
  // and the separator at position 6. The numbers do not follow the menu order, as 40010 in second
  // place shows.
  EXPECT_EQ(commands, (std::vector<int>{40001, 40010, 40002, 40003, 0, 40009, 0, 40004}));
  EXPECT_EQ(items[2].label, "Estado de conexión: Conectado");
  EXPECT_FALSE(items[2].enabled);
  EXPECT_EQ(items[4].label, "Modo");
  ASSERT_EQ(items[4].children.size(), 3u);
  EXPECT_FALSE(items[4].children[0].checked);
  EXPECT_FALSE(items[4].children[1].checked);
  // The mode "tun" has index 2, so the third child carries the mark and the two before it must
  // not.
  EXPECT_TRUE(items[4].children[2].checked);
  EXPECT_EQ(items[4].children[2].command, 40007);
  EXPECT_TRUE(items[5].checked);
  EXPECT_TRUE(items[6].separator);
  for (std::size_t i : {0u, 1u, 3u, 7u}) EXPECT_FALSE(items[i].checkable) << i;
}

// An app that cannot start a connection (a required release) has "Connect" offered disabled;
// "Disconnect" stays, and an app that never says is taken as able.
TEST(TrayMenu, ConnectIsDisabledWhileTheAppCannotConnect) {
  struct Case {
    bool connected;
    bool canConnect;
    bool enabled;
  };
  // The toggle is disabled in just one of the four combinations: not connected and not able to
  // connect. While connected it has to stay enabled whatever canConnect says, or the user could
  // not disconnect from the menu.
  for (const Case& c : {Case{false, true, true}, Case{false, false, false}, Case{true, false, true},
                        Case{true, true, true}}) {
    TrayState state;
    state.connected = c.connected;
    state.canConnect = c.canConnect;
    const auto items = trayMenuItems(state);
    ASSERT_EQ(items[3].command, kTrayToggleConnection);
    EXPECT_EQ(items[3].enabled, c.enabled) << c.connected << c.canConnect;
  }
}

TEST(TrayIcon, MenuFollowsTheStateAndDispatchesCommands) {
  TrayState state;
  std::vector<int> commands;
  // The state callback captures by reference, so the later changes to state reach the menu at the
  // next refreshMenu call. The actions are therefore read after that call.
  TrayIcon tray([&] { return state; }, [&](int command) { commands.push_back(command); }, {});
  state.mode = "global";
  QMenu& menu = tray.refreshMenu();
  const auto actions = menu.actions();
  ASSERT_EQ(actions.size(), 8);
  EXPECT_EQ(actions[0]->text(), "Show main window");
  EXPECT_FALSE(actions[2]->isEnabled());
  ASSERT_TRUE(actions[4]->menu());
  const auto modes = actions[4]->menu()->actions();
  ASSERT_EQ(modes.size(), 3);
  EXPECT_TRUE(modes[1]->isChecked());
  EXPECT_TRUE(actions[6]->isSeparator());
  // Choosing the third mode sends 40007 and the last item sends 40004, in the order they were
  // triggered.
  modes[2]->trigger();
  actions[7]->trigger();
  EXPECT_EQ(commands, (std::vector<int>{40007, 40004}));

  state.languageCode = "pt";
  EXPECT_EQ(tray.refreshMenu().actions()[0]->text(), "Mostrar janela principal");
}

TEST(TrayIcon, ApplicationIconIsDrawnAtTheSizeAskedFor) {
  const QIcon icon = applicationIcon();
  EXPECT_EQ(
      icon.availableSizes(),
      (QList<QSize>{{16, 16}, {24, 24}, {32, 32}, {48, 48}, {64, 64}, {128, 128}, {256, 256}}));
  // 20 is not among the sizes the icon lists, yet the picture must still come out as exactly 20 x
  // 20. The sample points scale with the size: for 48 they are (24, 24) on the bar and (24, 12)
  // above it.
  for (int size : {20, 48, 256}) {
    const QImage image = icon.pixmap(QSize(size, size)).toImage();
    ASSERT_EQ(image.size(), QSize(size, size)) << size;
    EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0) << size;                  // the rounded corner
    EXPECT_EQ(image.pixel(size / 2, size / 2), 0xFFFFFFFFu) << size;  // the bar of the "H"
    EXPECT_EQ(image.pixel(size / 2, size / 4), 0xFF2563EBu) << size;  // between the posts
  }
}

TEST(TrayIcon, ConnectedIcon) {
  for (auto [width, margin] : {std::pair{16, 3}, {24, 4}, {14, 2}, {32, 6}}) {
    EXPECT_EQ(connectedIconMargin(width), margin) << width;
  }
  const QImage image = connectedIconPixmap(24).toImage();
  EXPECT_EQ(image.size(), QSize(24, 24));
  EXPECT_EQ(image.pixel(0, 0), 0xFF07C160u);
  // At width 24 the margin is 4, so column 3 is the last one still in plain green, while the
  // centre at (12, 12) lies inside the margin and shows something else.
  EXPECT_EQ(image.pixel(3, 12), 0xFF07C160u);
  EXPECT_NE(image.pixel(12, 12), 0xFF07C160u);

  TrayIcon tray([] { return TrayState{}; }, {}, {});
  // Qt gives a new icon a new cache key, so comparing keys tells whether the same icon object is
  // reused without comparing pixels.
  const qint64 plain = tray.currentIcon().cacheKey();
  tray.setConnected(true);
  const qint64 connected = tray.currentIcon().cacheKey();
  EXPECT_NE(connected, plain);
  tray.setConnected(false);
  tray.setConnected(true);
  EXPECT_EQ(tray.currentIcon().cacheKey(), connected);  // made once, kept
}

// The member order matters: the handler's callbacks write to iconChanges and exits, and the
// channel is built on the handler, so each is constructed before what depends on it and destroyed
// after it.
struct TrayChannelFixture : ::testing::Test {
  std::vector<bool> iconChanges;
  int exits = 0;
  TrayChannelHandler handler{
      {[this](bool connected) { iconChanges.push_back(connected); }, [this] { ++exits; }}};
  ChannelHarness channel{"halvyn/tray", handler};
};

TEST_F(TrayChannelFixture, CanConnectStaysUntilTheAppSaysOtherwise) {
  EXPECT_TRUE(handler.state().canConnect);
  channel.call("setTrayState", ChannelMap{{"connected", false}, {"canConnect", false}});
  EXPECT_FALSE(handler.state().canConnect);
  // A message without the canConnect key leaves the last value in place, here false, and does not
  // return it to the default of true.
  channel.call("setTrayState", ChannelMap{{"connected", false}});
  EXPECT_FALSE(handler.state().canConnect);
  channel.call("setTrayState", ChannelMap{{"canConnect", true}});
  EXPECT_TRUE(handler.state().canConnect);
}

TEST_F(TrayChannelFixture, SetTrayStateKeepsWhatItCanRead) {
  EXPECT_EQ(channel.call("setTrayState", ChannelMap{{"connected", true},
                                                    {"mode", "tun"},
                                                    {"languageCode", "es"},
                                                    {"startOnBoot", true}}),
            "value null");
  EXPECT_TRUE(handler.state().connected);
  EXPECT_EQ(handler.state().mode, "tun");
  EXPECT_EQ(handler.state().languageCode, "es");
  EXPECT_TRUE(handler.state().startOnBoot);

  // Wrong kinds change nothing and still succeed; an unknown language is English.
  EXPECT_EQ(channel.call("setTrayState", ChannelMap{{"languageCode", 7},
                                                    {"connected", "false"},
                                                    {"mode", ChannelList{}},
                                                    {"startOnBoot", 0}}),
            "value null");
  // The number 7 is not a readable language, so "es" stays. This differs from "fr" below, which is
  // readable text but an unknown language and does replace "es" with "en".
  EXPECT_EQ(handler.state().languageCode, "es");
  EXPECT_TRUE(handler.state().connected);
  EXPECT_EQ(handler.state().mode, "tun");
  // A list is not searched for a map inside it, and a call without an argument is accepted too;
  // neither changes the state.
  EXPECT_EQ(channel.call("setTrayState", ChannelList{ChannelMap{{"languageCode", "zh"}}}),
            "value null");
  EXPECT_EQ(channel.call("setTrayState"), "value null");
  EXPECT_EQ(handler.state().languageCode, "es");
  EXPECT_EQ(channel.call("setTrayState", ChannelMap{{"languageCode", "fr"}}), "value null");
  EXPECT_EQ(handler.state().languageCode, "en");

  // The icon follows every "connected" key, also an unchanged one.
  EXPECT_EQ(channel.call("setTrayState", ChannelMap{{"connected", true}}), "value null");
  // Two entries come from the first and the last message. The text "false" sent in between was not
  // a readable flag and must not have reached the icon.
  EXPECT_EQ(iconChanges, (std::vector<bool>{true, true}));
  EXPECT_EQ(exits, 0);
}

TEST_F(TrayChannelFixture, ExitForUpdateAnswersThenExits) {
  // The argument plays no part in the outcome; the call succeeds and asks for exactly one exit.
  EXPECT_EQ(channel.call("exitForUpdate", "ignored"), "value null");
  EXPECT_EQ(exits, 1);
  EXPECT_EQ(channel.call("toggleConnection"), "not implemented");
}

}  // namespace
}  // namespace halvyn::runner
