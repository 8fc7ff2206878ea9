// Pictures of whole windows for a look by eye: the overview with its menus open, the nodes page
// with its drop-down lists open, the settings page's two tabs, the registration card and the
// password reset dialog, at 1,100 and 660 px wide, light and dark, English and Chinese. Pop-up
// windows are painted into the picture where they stand. The pictures go to HALVYN_SCREENSHOT_DIR,
// or to the folder named by the environment variable HALVYN_WINDOW_PICTURES.

#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>

#include "components/overlay_host.h"
#include "pages/overview/mode_menus.h"
#include "pages/password_reset/password_reset_dialog.h"
#include "services/own_nodes/own_node_merge.h"
#include "shell/compose_screen.h"
#include "support/fake_stores.h"
#include "support/frame_window.h"
#include "support/test_support.h"
#include "support/virtual_clock.h"
#include "window/frame_pages.h"

namespace halvyn {
namespace {

using test::drainEvents;

// The UI that FramePages reports to in these pictures. Both calls are swallowed, so a click in a
// test neither raises a toast nor overwrites the clipboard of the machine it runs on.
class NoUi final : public ShellUi {
 public:
  void showToast(const std::string&, const std::string&, const std::string&) override {}
  void copyToClipboard(const std::string&) override {}
};

// Backend calls of the reset dialog never answer here: only its look matters.
class SilentAuthApi final : public AuthApiClient {
 public:
  // These two complete at once without an error. The calls below throw instead, so a picture that
  // strays into signing in or account work fails loudly.
  QCoro::Task<void> sendAuthCode(std::string, std::string) override { co_return; }
  QCoro::Task<void> resetPassword(std::string, std::string, std::string) override { co_return; }
  // With no co_await or co_return in its body this is a plain function, not a coroutine: the
  // exception leaves the call itself, before the caller has a task to await. The same holds for
  // the other throwing overrides.
  QCoro::Task<AuthSession> login(std::string, std::string, std::string) override { throw no(); }
  QCoro::Task<AuthSession> loginRevokingDevice(std::string, std::string, std::string,
                                               std::string) override {
    throw no();
  }
  QCoro::Task<AuthSession> registerAccount(std::string, std::string, std::string,
                                           std::string) override {
    throw no();
  }
  QCoro::Task<RegistrationEmailStatus> checkRegistrationEmail(std::string) override { throw no(); }
  QCoro::Task<void> logout(std::optional<std::string>) override { throw no(); }
  QCoro::Task<AuthSession> refreshToken(std::string) override { throw no(); }
  QCoro::Task<void> validateCurrentSession(std::string) override { throw no(); }
  QCoro::Task<void> changePassword(std::string, std::string, std::string) override { throw no(); }
  QCoro::Task<std::string> createBrowserHandoff(std::string, std::string) override { throw no(); }
  QCoro::Task<void> deleteAccount(std::string, std::string) override { throw no(); }

 private:
  static std::logic_error no() { return std::logic_error("not in a picture"); }
};

// A signed-in user with 40 nodes in four places, named as the demo names them.
void populate(DesktopShellState& s) {
  // Parallel arrays, both indexed by i / 10 below: nodes 0 to 9 are in the first city, 30 to 39 in
  // the fourth. More than 40 nodes would need more entries in both.
  const char* cities[] = {"Buenos Aires", "Johannesburg", "Tokyo", "Frankfurt"};
  const char* codes[] = {"AR", "ZA", "JP", "DE"};
  std::vector<NodeInfo> nodes;
  for (int i = 0; i < 40; ++i) {
    NodeInfo n;
    n.id = "n" + std::to_string(i);
    // Numbers start again at 01 in each city and have two digits: i = 13 gives "Johannesburg 04",
    // i = 19 gives "Johannesburg 10" without the extra zero.
    n.name =
        std::string(cities[i / 10]) + " " + (i % 10 < 9 ? "0" : "") + std::to_string(i % 10 + 1);
    n.city = cities[i / 10];
    n.region = cities[i / 10];
    n.countryCode = codes[i / 10];
    // Spread by arithmetic rather than at random, so that two runs draw the same picture:
    // latencies stay within 60 to 359 ms (i = 9 gives 60 + 333 % 300 = 93) and loads within 0 to
    // 89 percent.
    n.latencyMs = 60 + (i * 37) % 300;
    n.loadPercent = (i * 13) % 90;
    nodes.push_back(n);
  }
  s._nodes = NodeList(std::move(nodes));
  // Has to be an id made by the loop above; this one is "Buenos Aires 04".
  s._selectedNodeId = "n3";
  s._nodesLoading = false;
  s._authState.signedIn = true;
  s._authState.accessToken = "token";
  UserInfo user;
  user.id = "u1";
  user.email = "ada@example.com";
  user.nickname = "Ada";
  user.planName = "Pro Monthly";
  // 200 GiB in bytes. The LL matters: 200 << 30 does not fit a 32-bit int. With 36 GiB used, 18
  // percent of the allowance is gone.
  user.totalTrafficBytes = 200LL << 30;
  user.usedTrafficBytes = 36LL << 30;
  user.hasTotalTrafficData = true;
  user.remainingDays = 21;
  user.subscription.kind = SubscriptionAccessKind::available;
  s._authState.user = user;
}

// The parameters are the window's width, whether it is dark, and the language code. A test fills a
// DesktopShellState, passes it to show() and then alternates click() and picture().
class WindowPicturesTest : public ::testing::TestWithParam<std::tuple<int, bool, const char*>> {
 protected:
  // The order counts: the window is built with the theme, and the overlay and the pages are given
  // the window's frame, so each must exist before the next.
  void SetUp() override {
    const auto [width, dark, language] = GetParam();
    // The suffix of the file names, such as "1100_dark_en". It differs for each parameter set,
    // which keeps the runs from overwriting each other's pictures.
    _name = QStringLiteral("%1_%2_%3").arg(width).arg(dark ? "dark" : "light", language);
    theme = buildHalvynTheme(dark ? Brightness::dark : Brightness::light, kDefaultAccent);
    window = std::make_unique<test::FrameWindow>(theme, QSize(width, 860), &clock);
    overlay = new OverlayHost(&window->frame, &clock, theme);
    // The pages go into the second item of the frame's layout, which must be a QVBoxLayout:
    // static_cast checks nothing, so a change to the frame's layout has to be matched here.
    auto* pagesColumn = static_cast<QVBoxLayout*>(window->frame.layout()->itemAt(1)->layout());
    pages = std::make_unique<FramePages>(&window->frame, pagesColumn, &clock, &ui);
    pages->setPreferences(&preferences);
    env.languageCode = language;
    env.themeMode = dark ? ThemeMode::dark : ThemeMode::light;
    env.nowMs = clock.nowMs();
    env.context = ScreenContext(&window->frame);
    window->frame.show();
    QApplication::setActiveWindow(&window->frame);
  }

  void TearDown() override {
    // The pages were given the frame and its column layout, so they go first, while both still
    // exist. Draining afterwards handles events the two left in the queue.
    pages.reset();
    window.reset();
    drainEvents();
  }

  // Composes the screen from the state and hands it to the window's chrome and to the pages. The
  // state must be complete before the call, as a test's later changes to it are not composed
  // again.
  void show(DesktopShellState& state) {
    // The pictures drive the pages without a shell: what opening a form reports goes nowhere.
    ShellActions actions;
    actions.reportRegistrationStarted = [] {};
    const ShellScreen screen = composeScreen(state, env, actions);
    // Both results are stored before they are combined: written directly inside the ||, a true
    // from the chrome would skip the pages' show().
    const bool chrome = window->chrome().show(screen, theme);
    const bool page = pages->show(screen, theme);
    EXPECT_TRUE(chrome || page);
    drainEvents();
    // A second of virtual time lets clock-driven transitions finish before the picture is taken,
    // without a real wait. Events are drained before it, so that queued work can reach the clock,
    // and after it, for whatever the clock set off.
    clock.advance(Millis(1000));
    drainEvents();
  }

  // The frame with every shown pop-up window painted where it stands.
  void picture(const QString& what) {
    drainEvents();
    QWidget& frame = window->frame;
    // grab() renders the frame and its child widgets only. An open menu or list is a window of its
    // own and would be missing, hence the painting below.
    QImage image = frame.grab().toImage();
    QPainter painter(&image);
    for (QWidget* top : QApplication::topLevelWidgets()) {
      if (top == &frame || !top->isVisible() || !top->isWindow()) continue;
      if (!(top->windowFlags() & Qt::Popup)) continue;
      // Both corners are taken in global coordinates, and their difference is the place in the
      // picture: a pop-up at (300, 200) over a frame at (100, 50) is drawn at (200, 150).
      painter.drawImage(top->mapToGlobal(QPoint(0, 0)) - frame.mapToGlobal(QPoint(0, 0)),
                        top->grab().toImage());
    }
    painter.end();
    // The environment variable wins; unset or empty, it gives way to the folder compiled in, which
    // must be a string literal for QStringLiteral.
    QString folder = qEnvironmentVariable("HALVYN_WINDOW_PICTURES");
    if (folder.isEmpty()) folder = QStringLiteral(HALVYN_SCREENSHOT_DIR);
    // Creates missing parent folders too and accepts an existing one. Its result is not looked at,
    // since a folder that could not be made shows up as a failed save below.
    QDir().mkpath(folder);
    const QString path = QDir(folder).filePath(what + "_" + _name + ".png");
    EXPECT_TRUE(image.save(path)) << path.toStdString();
  }

  // Takes the result of findChild as it is: a null widget is recorded as a fatal failure, but the
  // assertion returns from this helper only, so the calling test carries on.
  void click(QWidget* widget) {
    ASSERT_TRUE(widget);
    QTest::mouseClick(widget, Qt::LeftButton, {}, widget->rect().center());
    drainEvents();
  }

  // Declared first and therefore destroyed last, because the window, the overlay and the pages are
  // all given a pointer to it. The UI and the preferences likewise stand before the pages that use
  // them.
  test::VirtualClock clock;
  HalvynTheme theme;
  NoUi ui;
  test::MemoryPreferencesStore preferences;
  ScreenEnvironment env;
  std::unique_ptr<test::FrameWindow> window;
  OverlayHost* overlay = nullptr;
  std::unique_ptr<FramePages> pages;

 private:
  QString _name;
};

TEST_P(WindowPicturesTest, OverviewAndItsMenus) {
  DesktopShellState state(&clock);
  populate(state);
  show(state);
  picture("overview");
  auto* mode = window->frame.findChild<ProxyModeMenu*>();
  ASSERT_TRUE(mode);
  click(mode->trigger());
  picture("overview_mode_menu");
  // The second click on the trigger closes the menu, so that it does not appear in the next
  // picture.
  click(mode->trigger());
  auto* scene = window->frame.findChild<ProtocolSceneMenu*>();
  ASSERT_TRUE(scene);
  click(scene->trigger());
  picture("overview_scene_menu");
  click(scene->trigger());
  click(window->frame.findChild<QWidget*>("mono-language-button"));
  picture("overview_language_menu");
  click(window->frame.findChild<QWidget*>("mono-language-button"));
  click(window->frame.findChild<QWidget*>("mono-theme-button"));
  picture("overview_theme_menu");
}

TEST_P(WindowPicturesTest, NodesPageAndItsLists) {
  DesktopShellState state(&clock);
  populate(state);
  state._page = MonoPageId::nodes;
  show(state);
  picture("nodes");
  auto* filter = window->frame.findChild<QToolButton*>("nodes-category-filter");
  ASSERT_TRUE(filter && filter->menu());
  // popup() returns with the menu open, where exec() would hold the test until the menu closed.
  // The menu starts 2 px below the button.
  filter->menu()->popup(filter->mapToGlobal(QPoint(0, filter->height() + 2)));
  picture("nodes_filter_menu");
  filter->menu()->hide();
  auto* chooser = window->frame.findChild<QComboBox*>("nodes-page-chooser");
  ASSERT_TRUE(chooser);
  // The pager at the foot of the page, brought into sight first.
  auto* scroll = window->frame.findChild<QAbstractScrollArea*>("nodes-scroll");
  ASSERT_TRUE(scroll);
  scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
  drainEvents();
  chooser->showPopup();
  picture("nodes_page_list");
  chooser->hidePopup();
}

TEST_P(WindowPicturesTest, OwnNodesAndTheirImportDialog) {
  DesktopShellState state(&clock);
  populate(state);
  state._page = MonoPageId::nodes;
  // Needs populate() first: it is what puts a user into the auth state.
  state._authState.user->allowImportOwnNodes = true;
  auto imported = std::make_shared<OwnNodeImportState>();
  imported->sourceType = OwnNodeImportSourceType::subscription;
  imported->source = "https://sub.example.com/s?token=t";
  imported->name = "https://sub.example.com/s";
  for (const char* name : {"Home relay", "Office \u00b7 backup"}) {
    ManifestNode node;
    node.id = std::string("own-") + name;
    node.name = std::string("Own \u00b7 ") + name;
    node.type = "trojan";
    node.server = "192.0.2.7";
    node.port = 443;
    imported->nodes.push_back(node);
  }
  state._ownNodeImportState = imported;
  // No shell runs here to merge imported nodes into the list, so the test does it: the list is
  // copied, the own nodes are appended after the 40 others, and a new NodeList replaces the old.
  std::vector<NodeInfo> nodes = state._nodes;
  for (NodeInfo& own : ownNodeInfos(*imported)) nodes.push_back(own);
  state._nodes = NodeList(std::move(nodes));
  show(state);
  picture("nodes_own");
  click(window->frame.findChild<QWidget*>("own-node-import-action"));
  ASSERT_TRUE(window->frame.findChild<QWidget*>("own-node-import-dialog"));
  picture("own_node_import");
  click(window->frame.findChild<QWidget*>("own-node-import-mode-configuration"));
  picture("own_node_import_configuration");
  click(window->frame.findChild<QWidget*>("own-node-import-cancel"));
}

// populate() is left out on purpose: without a signed-in user the account page offers the sign-in
// form, from which the registration card is reached.
TEST_P(WindowPicturesTest, RegistrationAndPasswordReset) {
  DesktopShellState state(&clock);
  state._page = MonoPageId::account;
  show(state);
  picture("sign_in");
  click(window->frame.findChild<QWidget*>("login-switch-register"));
  picture("registration");
  auto api = std::make_shared<SilentAuthApi>();
  // Held but not awaited, since the picture has to be taken while the dialog is open. The
  // closeRequested signal emitted below ends it.
  auto opening = showPasswordResetDialog(QPointer<QWidget>(&window->frame), std::get<2>(GetParam()),
                                         api, &clock);
  drainEvents();
  picture("password_reset");
  for (auto* dialog : window->frame.findChildren<PasswordResetDialog*>()) {
    Q_EMIT dialog->closeRequested();
  }
  drainEvents();
}

TEST_P(WindowPicturesTest, SettingsPageAndNavigation) {
  DesktopShellState state(&clock);
  populate(state);
  state._page = MonoPageId::settings;
  state._settings.lanSharing = true;
  show(state);
  // Taken before a tab is clicked, so this is the tab the page opens with.
  picture("settings_connection");
  click(window->frame.findChild<QWidget*>("settings-tab-general"));
  picture("settings_general");
}

TEST_P(WindowPicturesTest, PlansPageWithItsRedeemField) {
  DesktopShellState state(&clock);
  populate(state);
  state._page = MonoPageId::package;
  show(state);
  picture("plans");
  auto* redeem = window->frame.findChild<QLineEdit*>("package-redeem-code-input");
  ASSERT_TRUE(redeem);
  redeem->setText("VAQ-7Q2M9XK4");
  // The page may hold several scroll areas; only one that contains the field can bring it into
  // sight.
  for (auto* scroll : window->frame.findChildren<QScrollArea*>()) {
    if (scroll->isAncestorOf(redeem)) scroll->ensureWidgetVisible(redeem);
  }
  picture("plans_redeem");
}

// Two widths, two brightnesses and two languages make eight runs of each test. With 18 pictures
// across the six tests, a full run writes 144 files.
INSTANTIATE_TEST_SUITE_P(Looks, WindowPicturesTest,
                         ::testing::Combine(::testing::Values(1100, 660), ::testing::Bool(),
                                            ::testing::Values("en", "zh")));

}  // namespace
}  // namespace halvyn
