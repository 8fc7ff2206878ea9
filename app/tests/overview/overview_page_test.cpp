#include "pages/overview/overview_page.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QScreen>
#include <QTest>
#include <QVBoxLayout>
#include <map>

#include "base/async/shared.h"
#include "components/component_style.h"
#include "l10n/translations.h"
#include "pages/overview/mode_menus.h"
#include "support/keyed_widgets.h"
#include "support/layout_checks.h"
#include "support/markup_checks.h"
#include "support/test_support.h"
#include "support/virtual_clock.h"

namespace halvyn {
namespace {

using test::drainEvents;

// The shell's side of the page: records calls and answers the menus when the test says so.
struct FakeShell {
  int toggles = 0;
  std::vector<std::string> calls;
  std::optional<Shared<bool>> modeAnswer;
  std::optional<Shared<bool>> sceneAnswer;
  std::optional<Shared<void>> liveAnswer;

  static QCoro::Task<bool> wait(Shared<bool> answer) { co_return co_await answer; }
  static QCoro::Task<void> waitVoid(Shared<void> answer) { co_await answer; }

  void bind(OverviewPageProps& p) {
    p.onToggleConnection = [this] { ++toggles; };
    p.onProxyModeSelected = [this](ProxyMode mode) {
      calls.push_back("mode " + std::string(nameOf(mode)));
      modeAnswer = Shared<bool>();
      return wait(*modeAnswer);
    };
    p.onProtocolSceneSelected = [this](ProtocolScene scene) {
      calls.push_back("scene " + std::string(nameOf(scene)));
      sceneAnswer = Shared<bool>();
      return wait(*sceneAnswer);
    };
    p.onLiveTrafficChanged = [this](bool on) {
      calls.push_back(on ? "live on" : "live off");
      liveAnswer = Shared<void>();
      return waitVoid(*liveAnswer);
    };
    p.onOpenCustomRules = [this] { calls.push_back("custom rules"); };
    p.onSelectNode = [this](NodeInfo node) { calls.push_back("select " + node.id); };
    p.onHomeNodeCardModeChanged = [this](HomeNodeCardMode m) {
      calls.push_back("card " + std::string(nameOf(m)));
    };
    p.onDismissAnnouncement = [this] { calls.push_back("dismiss"); };
  }
};

NodeInfo node(std::string id, std::int64_t latency) {
  NodeInfo n;
  n.id = id;
  n.name = "Node " + id;
  n.city = "Tokyo";
  n.countryCode = "JP";
  n.latencyMs = latency;
  return n;
}

class OverviewPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    window.resize(1280, 900);
    auto* layout = new QVBoxLayout(&window);
    page = new OverviewPage(&clock, theme, &window);
    layout->addWidget(page);
    props.nodes = {node("a", 80), node("b", 150)};
    props.selectedNodeId = "a";
    props.selectedNode = props.nodes[0];
    props.homepageAnnouncement = "Maintenance tonight";
    shell.bind(props);
    page->setProps(props);
    window.show();
    drainEvents();
  }

  // The widget under `key`; of several (a closed panel waits for its deletion), the shown one.
  template <typename T = QWidget>
  T* find(const char* key) const {
    T* found = nullptr;
    for (T* widget : window.findChildren<T*>(key)) {
      if (!found || widget->isVisible()) found = widget;
    }
    return found;
  }

  void click(QWidget* widget) {
    ASSERT_TRUE(widget);
    QTest::mouseClick(widget, Qt::LeftButton, {}, widget->rect().center());
    drainEvents();
  }

  test::VirtualClock clock;
  HalvynTheme theme = buildHalvynTheme(Brightness::light, kDefaultAccent);
  QWidget window;
  OverviewPage* page = nullptr;
  OverviewPageProps props;
  FakeShell shell;
};

TEST_F(OverviewPageTest, EveryKeyedPartIsThere) {
  for (const char* key : {"overview-hero",
                          "mono-connection-card",
                          "overview-hero-traffic-background",
                          "mono-traffic-chart",
                          "mono-power-toggle",
                          "mono-power-hover-scale",
                          "mono-power-hover-slide",
                          "mono-power-core",
                          "mono-power-loading",
                          "mono-live-traffic-toggle",
                          "mono-live-traffic-icon-on",
                          "overview-mode-trigger",
                          "overview-scene-trigger",
                          "overview-dashboard-details",
                          "overview-quick-nodes",
                          "home-node-card-recommended",
                          "home-recommended-refresh",
                          "home-node-mode-recommended",
                          "home-node-mode-frequent",
                          "home-node-mode-favorite",
                          "overview-kpi-remaining",
                          "overview-kpi-expiry",
                          "overview-kpi-devices",
                          "overview-kpi-latency",
                          "overview-homepage-announcement",
                          "overview-homepage-announcement-text",
                          "overview-homepage-announcement-dismiss"}) {
    EXPECT_TRUE(find(key)) << key;
  }
  // Without private nodes the card offers three modes; no banner for available access.
  EXPECT_FALSE(find("home-node-mode-privateNodes"));
  EXPECT_FALSE(find("subscription-access-banner"));
  EXPECT_FALSE(find("overview-queued-plan-warning"));
  EXPECT_EQ(find<QLabel>("overview-homepage-announcement-text")->text(), "Maintenance tonight");
}

// The announcement card is a live region named in the UI language (its text is read out as it
// shows); its information icon is decoration.
TEST_F(OverviewPageTest, TheAnnouncementIsALiveRegion) {
  for (const auto& [language, name] :
       {std::pair{"en", "Homepage announcement"}, std::pair{"zh", "首页公告"}}) {
    SCOPED_TRACE(language);
    props.languageCode = language;
    page->setProps(props);
    drainEvents();
    QWidget* card = find("overview-homepage-announcement");
    ASSERT_TRUE(card);
    QAccessibleInterface* heard = QAccessible::queryAccessibleInterface(card);
    EXPECT_EQ(heard->role(), QAccessible::AlertMessage);
    EXPECT_EQ(heard->text(QAccessible::Name), QString::fromUtf8(name));
    int decoration = 0;
    for (QLabel* label : card->findChildren<QLabel*>()) {
      if (QAccessible::queryAccessibleInterface(label)->state().invisible) ++decoration;
    }
    EXPECT_EQ(decoration, 1);
  }
}

// Node names and addresses (from the backend or an imported link), the queued plan's name and
// the announcement are drawn as written, never as markup: in the cards, the private node card
// and the selected node's tooltip.
TEST_F(OverviewPageTest, OutsideTextsAreDrawnAsWritten) {
  NodeInfo imported = node("own", 40);
  imported.name = test::markupText("selected");
  imported.city = test::markupText("city");
  imported.isImported = true;
  NodeInfo priv = node("p", 60);
  priv.name = test::markupText("private");
  priv.dedicatedIp = test::markupText("ip");
  priv.nodeType = "private_node";
  props.nodes = {imported, priv};
  props.selectedNodeId = "own";
  props.selectedNode = imported;
  props.homeNodeCardMode = HomeNodeCardMode::privateNodes;
  props.homepageAnnouncement = test::markupText("announcement");
  props.subscriptionAccess.kind = SubscriptionAccessKind::available;
  props.subscriptionAccess.queuedPlanName = test::markupText("queued");
  props.subscriptionAccess.queuedPlanStartAt = "2026-06-01 00:00:00";
  // A plan that ends within two days with a queued one: the page's queued-plan card shows.
  UserInfo user;
  user.id = "42";
  user.planName = "Pro";
  user.subscription.kind = SubscriptionAccessKind::available;
  user.subscription.queuedPlanName = test::markupText("queued");
  user.subscription.endAt =
      QDateTime::fromMSecsSinceEpoch(clock.nowMs() + 2 * 86'400'000LL, Qt::UTC)
          .toString(Qt::ISODate)
          .toStdString();
  user.expiredAt = user.subscription.endAt;
  props.authState.signedIn = true;
  props.authState.user = user;
  page->setProps(props);
  drainEvents();
  test::expectDrawnAsWritten(&window,
                             {"selected", "city", "private", "ip", "announcement", "queued"},
                             {"selected", "private", "ip", "announcement"});
}

// Only the round face is the button: a press on a corner of its square neither connects nor
// lifts the face, and the hand shows over the face alone.
TEST_F(OverviewPageTest, OnlyThePowerButtonsCircleTakesThePointer) {
  auto* power = find<PowerButton>("mono-power-toggle");
  const QPoint centre = power->rect().center();
  const QPoint corner(3, 3);
  QTest::mouseClick(power, Qt::LeftButton, {}, corner);
  QTest::mouseClick(power, Qt::LeftButton, {}, QPoint(power->width() - 4, power->height() - 4));
  EXPECT_EQ(shell.toggles, 0);
  for (const auto& [at, onFace] : {std::pair{corner, false}, std::pair{centre, true}}) {
    QEnterEvent enter(at, power->mapTo(&window, at), power->mapToGlobal(at));
    QApplication::sendEvent(power, &enter);
    clock.advance(Millis(200));
    EXPECT_EQ(power->hovered(), onFace) << at.x();
    EXPECT_EQ(power->cursor().shape(), onFace ? Qt::PointingHandCursor : Qt::ArrowCursor);
  }
  QTest::mouseClick(power, Qt::LeftButton, {}, centre);
  EXPECT_EQ(shell.toggles, 1);
}

TEST_F(OverviewPageTest, PowerButtonFollowsTheFourStates) {
  auto* power = find<PowerButton>("mono-power-toggle");
  // The face keeps its picture between paints; a new state paints a new one.
  const auto faceColour = [&] { return find("mono-power-core")->grab().toImage().pixel(43, 8); };
  EXPECT_EQ(faceColour(), theme.colors.primary.rgba());
  click(power);
  EXPECT_EQ(shell.toggles, 1);
  EXPECT_EQ(find<QLabel>("overview-headline")->text(), "Click to connect");
  EXPECT_FALSE(find("mono-power-loading")->isVisible());

  // A pointer resting on the button when a connect starts: the lift drops, taps are refused.
  QEnterEvent enter(QPointF(60, 60), QPointF(60, 60), QPointF(60, 60));
  QApplication::sendEvent(power, &enter);
  clock.advance(Millis(200));
  EXPECT_TRUE(power->hovered());
  EXPECT_DOUBLE_EQ(power->hoverProgress(), 1.0);
  props.busy = true;
  page->setProps(props);
  EXPECT_FALSE(power->hovered());
  EXPECT_DOUBLE_EQ(power->hoverProgress(), 0.0);
  EXPECT_EQ(power->cursor().shape(), Qt::ForbiddenCursor);
  click(power);
  EXPECT_EQ(shell.toggles, 1);
  EXPECT_TRUE(find("mono-power-loading")->isVisible());
  EXPECT_EQ(find<QLabel>("overview-status-line")->text(), "Connecting");
  // Both menus are off while busy.
  EXPECT_FALSE(find("overview-mode-trigger")->isEnabled());
  EXPECT_FALSE(find("overview-scene-trigger")->isEnabled());

  props.busy = false;
  props.connected = true;
  props.connectionDuration = Millis(3'725'000);
  page->setProps(props);
  clock.advance(Millis(800));
  EXPECT_EQ(find<QLabel>("overview-headline")->text(), "Secure connection");
  EXPECT_EQ(find<QLabel>("overview-status-line")->text(), "Protected");
  EXPECT_DOUBLE_EQ(power->intensity(), 0.82);
  EXPECT_EQ(faceColour(), 0xFF34C759u);
  EXPECT_EQ(find<QLabel>("overview-connection-time")->text(), "Connected · 01:02:05");

  props.busy = true;
  page->setProps(props);
  EXPECT_EQ(find<QLabel>("overview-headline")->text(), "Closing");
  EXPECT_FALSE(power->isEnabled());
}

TEST_F(OverviewPageTest, ModeMenuWaitsForTheShellsAnswer) {
  auto* menu = page->hero()->modeMenu();
  click(find("overview-mode-trigger"));
  ASSERT_TRUE(menu->panelOpen());
  auto* rule = find<MenuOption>("overview-mode-option-rule");
  auto* global = find<MenuOption>("overview-mode-option-global");
  ASSERT_TRUE(rule && global && find("overview-mode-option-tunnel"));
  EXPECT_FALSE(rule->offered());  // the current mode
  // Pressing it closes the panel and changes nothing.
  click(rule);
  EXPECT_TRUE(shell.calls.empty());
  EXPECT_FALSE(menu->panelOpen());
  click(find("overview-mode-trigger"));
  ASSERT_TRUE(menu->panelOpen());
  global = find<MenuOption>("overview-mode-option-global");
  ASSERT_TRUE(global && global->isVisible());

  click(global);
  EXPECT_EQ(shell.calls, std::vector<std::string>{"mode global"});
  EXPECT_TRUE(menu->switching());
  EXPECT_EQ(menu->trigger()->label(), "Switching mode...");
  EXPECT_TRUE(menu->trigger()->progressShown());
  EXPECT_TRUE(menu->trigger()->progressTurning());
  EXPECT_FALSE(global->offered());
  // What the panel does not offer while the switch runs looks disabled; the mode in force keeps
  // its look.
  EXPECT_TRUE(global->looksDisabled());
  EXPECT_TRUE(find<MenuOption>("overview-mode-option-tunnel")->looksDisabled());
  EXPECT_FALSE(find<MenuOption>("overview-mode-option-rule")->looksDisabled());
  click(find("overview-mode-option-tunnel"));
  EXPECT_EQ(shell.calls.size(), 1u);

  // Refused: the panel stays open with the old mode marked.
  shell.modeAnswer->setValue(false);
  drainEvents();
  EXPECT_FALSE(menu->switching());
  EXPECT_FALSE(menu->trigger()->progressTurning());
  EXPECT_FALSE(find<MenuOption>("overview-mode-option-tunnel")->looksDisabled());
  EXPECT_TRUE(menu->panelOpen());
  EXPECT_EQ(menu->trigger()->label(), "Smart Rules");

  click(find("overview-mode-option-global"));
  shell.modeAnswer->setValue(true);
  drainEvents();
  EXPECT_FALSE(menu->panelOpen());
  EXPECT_EQ(window.focusWidget(), menu->trigger())
      << (window.focusWidget() ? window.focusWidget()->objectName().toStdString() : "");
  props.proxyMode = ProxyMode::global;
  page->setProps(props);
  EXPECT_EQ(menu->trigger()->label(), "Global Proxy");
}

// A click on the link's words in the rule option's description opens the custom rules, after
// the panel has closed; a click on the description beside them is the option's (the mode in
// force: the panel closes and nothing opens).
TEST_F(OverviewPageTest, SmartRulesLinkClosesThePanelFirst) {
  auto* menu = page->hero()->modeMenu();
  bool closedFirst = false;
  int opened = 0;
  props.onOpenCustomRules = [&] {
    closedFirst = !menu->panelOpen();
    ++opened;
  };
  page->setProps(props);
  click(find("overview-mode-trigger"));
  auto* link = find<OptionTextLink>("smart-rules-settings-link");
  ASSERT_TRUE(link);
  EXPECT_EQ(link->linkText(), "Settings - Custom Rules");
  const std::vector<QRectF> words = link->linkRects();
  ASSERT_FALSE(words.empty());
  QTest::mouseClick(link, Qt::LeftButton, {}, QPoint(2, qRound(words.front().center().y())));
  drainEvents();
  EXPECT_EQ(opened, 0);
  EXPECT_FALSE(menu->panelOpen());

  click(find("overview-mode-trigger"));
  link = find<OptionTextLink>("smart-rules-settings-link");
  QTest::mouseClick(link, Qt::LeftButton, {}, link->linkRects().front().center().toPoint());
  drainEvents();
  EXPECT_EQ(opened, 1);
  EXPECT_TRUE(closedFirst);
  EXPECT_FALSE(menu->panelOpen());
}

TEST_F(OverviewPageTest, SceneMenuSwitchesWithoutARingAndIsLockedWhileBusy) {
  auto* menu = page->hero()->sceneMenu();
  click(find("overview-scene-trigger"));
  ASSERT_TRUE(menu->panelOpen());
  EXPECT_FALSE(find<MenuOption>("overview-scene-option-automatic")->offered());
  click(find("overview-scene-option-game"));
  EXPECT_EQ(shell.calls, std::vector<std::string>{"scene game"});
  EXPECT_EQ(menu->trigger()->label(), "Switching scene...");
  EXPECT_FALSE(menu->trigger()->progressShown());
  shell.sceneAnswer->setValue(true);
  drainEvents();
  EXPECT_FALSE(menu->panelOpen());

  // Busy: the trigger takes no taps, and an open panel offers nothing.
  click(find("overview-scene-trigger"));
  ASSERT_TRUE(menu->panelOpen());
  props.sceneChangeLocked = true;
  page->setProps(props);
  EXPECT_FALSE(find<MenuOption>("overview-scene-option-dedicated")->offered());
  EXPECT_TRUE(find<MenuOption>("overview-scene-option-dedicated")->looksDisabled());
  click(find("overview-scene-option-dedicated"));
  EXPECT_EQ(shell.calls.size(), 1u);
}

// The hero's controls show the keyboard's focus; a click leaves no focus look behind, also when
// a menu closed by a click hands the focus back to its trigger.
TEST_F(OverviewPageTest, TheKeyboardFocusShowsOnTheHerosControls) {
  QApplication::setActiveWindow(&window);
  for (const char* key : {"mono-power-toggle", "mono-live-traffic-toggle", "overview-scene-trigger",
                          "overview-mode-trigger"}) {
    SCOPED_TRACE(key);
    QWidget* control = find(key);
    ASSERT_TRUE(control);
    QImage resting;
    test::expectKeyboardFocusShows(&window, control, &resting);
    window.setFocus(Qt::OtherFocusReason);
    drainEvents();
    EXPECT_EQ(control->grab().toImage(), resting);
  }

  QWidget* trigger = find("overview-scene-trigger");
  const QImage resting = trigger->grab().toImage();
  click(trigger);
  ASSERT_TRUE(page->hero()->sceneMenu()->panelOpen());
  click(trigger);
  ASSERT_FALSE(page->hero()->sceneMenu()->panelOpen());
  EXPECT_EQ(trigger->grab().toImage(), resting);
  click(find("mono-power-toggle"));
  EXPECT_FALSE(find("mono-power-toggle")->hasFocus());
}

// The live-traffic switch shows the keyboard's focus as a 2 px border that stands out at 3:1
// at least against the card round it and against its own resting look, switched off
// and on (when its resting border is already tinted with the accent), in both themes.
TEST_F(OverviewPageTest, TheLiveTrafficSwitchShowsItsFocusClearlyOnAndOff) {
  QApplication::setActiveWindow(&window);
  for (const Brightness brightness : {Brightness::light, Brightness::dark}) {
    theme = buildHalvynTheme(brightness, kDefaultAccent);
    page->setTheme(theme);
    for (const bool on : {false, true}) {
      SCOPED_TRACE(std::string(on ? "on" : "off") +
                   (brightness == Brightness::dark ? " dark" : " light"));
      props.liveTrafficEnabled = on;
      page->setProps(props);
      drainEvents();
      QWidget* toggle = find("mono-live-traffic-toggle");
      ASSERT_TRUE(toggle);
      window.setFocus(Qt::OtherFocusReason);
      drainEvents();
      const QImage resting = toggle->grab().toImage();
      toggle->setFocus(Qt::TabFocusReason);
      drainEvents();
      const QImage focused = toggle->grab().toImage();
      const int middle = toggle->height() / 2;
      QWidget* hero = find("overview-hero");
      const QColor around =
          hero->grab().toImage().pixelColor(toggle->mapTo(hero, QPoint(-3, middle)));
      for (const int x : {0, 1}) {
        const QColor border = focused.pixelColor(x, middle);
        EXPECT_GE(test::contrastRatio(border, around), 3.0)
            << x << " " << border.name().toStdString() << " on " << around.name().toStdString();
      }
      // The second pixel is the switch's inside at rest: the border is twice as thick.
      EXPECT_GE(test::contrastRatio(focused.pixelColor(1, middle), resting.pixelColor(1, middle)),
                3.0);
    }
  }
}

TEST_F(OverviewPageTest, LiveTrafficSwitchIsPendingUntilTheShellAnswers) {
  TrafficSnapshot snapshot;
  snapshot.download = 2048;
  props.trafficSnapshot = snapshot;
  page->setProps(props);
  EXPECT_EQ(find<QLabel>("overview-download-rate")->text(), "2.00 KB/s");
  auto* toggle = find<QAbstractButton>("mono-live-traffic-toggle");
  click(toggle);
  EXPECT_EQ(shell.calls, std::vector<std::string>{"live off"});
  EXPECT_TRUE(page->hero()->liveTrafficTogglePending());
  EXPECT_EQ(toggle->cursor().shape(), Qt::BusyCursor);
  click(toggle);
  EXPECT_EQ(shell.calls.size(), 1u);
  shell.liveAnswer->setValue();
  drainEvents();
  EXPECT_FALSE(page->hero()->liveTrafficTogglePending());
  props.liveTrafficEnabled = false;
  page->setProps(props);
  EXPECT_EQ(find<QLabel>("overview-download-rate")->text(), "**");
  EXPECT_TRUE(find("mono-live-traffic-icon-off"));
}

// Space on the switch turns it; the keyboard stays on the switch while the shell's change runs
// (a second Space does nothing then) and after the shell's next build.
TEST_F(OverviewPageTest, SpaceOnTheLiveTrafficSwitchKeepsTheKeyboardOnIt) {
  QApplication::setActiveWindow(&window);
  auto* toggle = find<QAbstractButton>("mono-live-traffic-toggle");
  ASSERT_TRUE(toggle);
  toggle->setFocus(Qt::TabFocusReason);
  drainEvents();
  QTest::keyClick(toggle, Qt::Key_Space);
  drainEvents();
  EXPECT_EQ(shell.calls, std::vector<std::string>{"live off"});
  EXPECT_TRUE(toggle->hasFocus());
  QTest::keyClick(toggle, Qt::Key_Space);
  drainEvents();
  EXPECT_EQ(shell.calls.size(), 1u);
  shell.liveAnswer->setValue();
  drainEvents();
  props.liveTrafficEnabled = false;
  page->setProps(props);
  drainEvents();
  EXPECT_EQ(QApplication::focusWidget(), find("mono-live-traffic-toggle"));
  EXPECT_TRUE(find("mono-live-traffic-icon-off"));
}

// The chart lies inside the card's rounded corners: where the card's corner is cut away, the
// page shows as it does without any traffic, while the chart's area reaches the bottom edge.
TEST_F(OverviewPageTest, TheChartStaysInsideTheCardsRoundedCorners) {
  props.connected = true;
  props.liveTrafficEnabled = true;
  page->setProps(props);
  drainEvents();
  QWidget* card = find("overview-hero");
  const auto picture = [&] {
    return window.grab(QRect(card->mapTo(&window, QPoint(0, 0)), card->size())).toImage();
  };
  const QImage idle = picture();
  auto points = std::make_shared<std::vector<TrafficPoint>>();
  for (int i = 0; i < 30; ++i) points->push_back({QDateTime(), 4'000'000, 3'000'000});
  props.trafficPoints = points;
  page->setProps(props);
  drainEvents();
  const QImage busy = picture();
  const int w = busy.width();
  const int h = busy.height();
  EXPECT_NE(busy.pixel(w / 2, h - 4), idle.pixel(w / 2, h - 4)) << "no chart at the bottom";
  for (const QPoint corner : {QPoint(1, h - 2), QPoint(w - 2, h - 2), QPoint(1, 1),
                              QPoint(w - 2, 1), QPoint(2, h - 2), QPoint(1, h - 3)}) {
    EXPECT_EQ(busy.pixel(corner), idle.pixel(corner)) << corner.x() << "," << corner.y();
  }
}

// A private node's long name ends in an ellipsis on its card, which keeps the width of the card
// beside it, at 1,100 and 660 wide.
TEST_F(OverviewPageTest, ALongPrivateNodeNameIsCut) {
  NodeInfo priv = node("p", 60);
  priv.name = "Frankfurt dedicated " + std::string(90, 'W') + " relay";
  priv.nodeType = "private_node";
  priv.dedicatedIp = "203.0.113.9";
  props.nodes = {node("a", 80), priv};
  props.homeNodeCardMode = HomeNodeCardMode::privateNodes;
  for (const int width : {1100, 660}) {
    SCOPED_TRACE(width);
    window.resize(width, 900);
    page->setProps(props);
    drainEvents();
    auto* name = find<ElidedLabel>("home-private-node-name");
    ASSERT_TRUE(name);
    EXPECT_TRUE(name->shownText().endsWith(QStringLiteral("…"))) << name->shownText().toStdString();
    QWidget* card = find("home-private-node-p");
    EXPECT_LE(card->mapTo(&window, QPoint(card->width(), 0)).x(), window.width());
    EXPECT_LE(name->mapTo(card, QPoint(name->width(), 0)).x(), card->width());
  }
}

// The rates and the time wrap (16 apart, 8 between lines) inside the status card where it is too
// narrow for them on one line, and stand on one line where it is wide.
TEST_F(OverviewPageTest, TheStatusMetaLineWraps) {
  props.connected = true;
  props.connectionDuration = Millis(100 * 3'600'000LL);
  props.trafficSnapshot = TrafficSnapshot{987'654'321, 876'543'210};
  for (const char* language : {"es", "zh", "en"}) {
    props.languageCode = language;
    for (const int width : {1100, 660, 420}) {
      SCOPED_TRACE(std::string(language) + " " + std::to_string(width));
      window.resize(width, 900);
      page->setProps(props);
      drainEvents();
      QWidget* card = find("overview-hero");
      const std::vector<QWidget*> items = {find("overview-download-rate")->parentWidget(),
                                           find("overview-upload-rate")->parentWidget(),
                                           find("overview-connection-time")->parentWidget()};
      test::expectApartAndInside(items, card, card->rect());
      for (const char* key :
           {"overview-download-rate", "overview-upload-rate", "overview-connection-time"}) {
        auto* label = find<QLabel>(key);
        EXPECT_GE(label->width(), label->fontMetrics().horizontalAdvance(label->text())) << key;
      }
      if (items[0]->y() == items[2]->y()) {
        EXPECT_EQ(items[1]->x(), items[0]->x() + items[0]->width() + 16);
      } else {
        const QWidget* first = items[1]->y() == items[2]->y() ? items[0] : items[1];
        EXPECT_EQ(items[2]->y(), first->y() + first->height() + 8);
      }
      if (width == 1100) EXPECT_EQ(items[0]->y(), items[2]->y());
    }
  }
}

TEST_F(OverviewPageTest, TrafficTicksKeepTheDashboard) {
  const int builds = page->dashboardBuilds();
  auto points = std::make_shared<std::vector<TrafficPoint>>();
  for (int i = 0; i < 30; ++i) points->push_back({QDateTime(), 1000 + i * 50, 300});
  props.trafficPoints = points;
  props.connectionDuration = Millis(5000);
  page->setProps(props);
  EXPECT_EQ(page->dashboardBuilds(), builds);

  props.nodes.push_back(node("c", 30));
  page->setProps(props);
  EXPECT_EQ(page->dashboardBuilds(), builds + 1);
}

// A tick of a connection moves the duration and the rates: only their labels (and what lies
// under them) paint again, not the headline, the node line, the button or the menus.
// A figure that gets shorter ("--" after a rate) gives its room back: the next figure moves up.
TEST_F(OverviewPageTest, AShorterFigureGivesItsRoomBack) {
  props.connected = true;
  props.connectionDuration = Millis(5000);
  props.trafficSnapshot = TrafficSnapshot{3'000'000, 2'000'000};
  page->setProps(props);
  drainEvents();
  auto* down = find<QLabel>("overview-download-rate");
  auto* up = find<QLabel>("overview-upload-rate");
  const int wide = down->width();
  const auto upAtNow = [&] { return up->mapTo(page, QPoint(0, 0)).x(); };
  const int upAt = upAtNow();
  page->setFigures({"00:00:06", Millis(6000), std::nullopt, props.trafficPoints});
  drainEvents();
  EXPECT_LT(down->width(), wide);
  EXPECT_GE(down->width(), down->fontMetrics().horizontalAdvance(down->text()));
  EXPECT_LT(upAtNow(), upAt);
  page->setFigures(
      {"00:00:07", Millis(7000), TrafficSnapshot{3'000'000, 2'000'000}, props.trafficPoints});
  drainEvents();
  EXPECT_EQ(down->width(), wide);
  EXPECT_EQ(upAtNow(), upAt);
}

TEST_F(OverviewPageTest, ATickRepaintsOnlyTheFiguresThatMoved) {
  props.connected = true;
  props.connectionDuration = Millis(5000);
  props.trafficSnapshot = TrafficSnapshot{2048, 512};
  page->setProps(props);
  drainEvents();

  class PaintCounter final : public QObject {
   public:
    std::map<QString, int> paints;
    int layouts = 0;
    bool eventFilter(QObject* watched, QEvent* event) override {
      if (event->type() == QEvent::Paint) ++paints[watched->objectName()];
      if (event->type() == QEvent::LayoutRequest) ++layouts;
      return false;
    }
  } counter;
  for (QWidget* widget : window.findChildren<QWidget*>()) widget->installEventFilter(&counter);

  props.connectionDuration = Millis(6000);
  props.trafficSnapshot = TrafficSnapshot{4096, 512};
  page->setProps(props);
  drainEvents();
  EXPECT_EQ(find<QLabel>("overview-connection-time")->text(), "Connected · 00:00:06");
  EXPECT_GE(counter.paints["overview-connection-time"], 1);
  for (const char* still : {"overview-headline", "overview-status-line", "mono-power-toggle",
                            "overview-mode-trigger", "overview-scene-trigger"}) {
    EXPECT_EQ(counter.paints[still], 0) << still;
  }

  // The frame hands a tick's figures alone: the same labels move and nothing else paints; texts
  // of the same size lay nothing out again.
  counter.paints.clear();
  counter.layouts = 0;
  page->setFigures({"00:00:07", Millis(7000), TrafficSnapshot{8192, 512}, props.trafficPoints});
  drainEvents();
  EXPECT_EQ(find<QLabel>("overview-connection-time")->text(), "Connected · 00:00:07");
  EXPECT_GE(counter.paints["overview-connection-time"], 1);
  EXPECT_EQ(counter.layouts, 0);
  // Another count of the same form takes the same room in a font of even digits: it is not
  // measured again (the measuring label still holds the last figure measured).
  const auto* measure = find<QLabel>("overview-figure-measure");
  ASSERT_NE(measure, nullptr);
  EXPECT_NE(measure->text(), "Connected · 00:00:07");
  for (const char* still : {"overview-headline", "overview-status-line", "mono-power-toggle",
                            "overview-mode-trigger", "overview-scene-trigger"}) {
    EXPECT_EQ(counter.paints[still], 0) << still;
  }
  // New points draw the chart once.
  auto points = std::make_shared<std::vector<TrafficPoint>>();
  for (int i = 0; i < 5; ++i) points->push_back({QDateTime(), 1000 + i * 50, 300});
  const int draws = find<TrafficChartView>("mono-traffic-chart")->drawCount();
  page->setFigures({"00:00:08", Millis(8000), TrafficSnapshot{8192, 512}, points});
  drainEvents();
  EXPECT_EQ(find<TrafficChartView>("mono-traffic-chart")->drawCount(), draws + 1);
}

TEST_F(OverviewPageTest, ARebuiltDashboardIsOnScreenAtOnce) {
  // A latency test's results arrive one after another, each rebuilding the dashboard; whatever
  // is painted in between must be a dashboard, not the gap left by the one just replaced.
  for (int done = 1; done <= 3; ++done) {
    props.testingNodeIds = {"b"};
    props.testDone = done;
    props.testTotal = 10;
    props.nodes.edit()[1].latencyMs = 100 + done;
    page->setProps(props);
    QWidget* remaining = find("overview-kpi-remaining");
    ASSERT_TRUE(remaining);
    EXPECT_TRUE(remaining->isVisible()) << done;
    EXPECT_GT(remaining->height(), 0) << done;
  }
}

// A control that turns off while its work runs (the power button while it connects, the node
// card's retest button while the run goes and the card is rebuilt) keeps the keyboard: no other
// control takes it meanwhile, and it has it back when it is on again.
TEST_F(OverviewPageTest, AControlBusyWithItsWorkKeepsTheKeyboard) {
  QApplication::setActiveWindow(&window);
  drainEvents();
  props.nodes = {node("a", 80), node("b", 150), node("c", 0)};
  page->setProps(props);
  drainEvents();
  const auto focusIsOn = [this](const char* key) {
    QWidget* focused = QApplication::focusWidget();
    return focused && focused->objectName() == key;
  };

  find("mono-power-toggle")->setFocus(Qt::TabFocusReason);
  drainEvents();
  ASSERT_TRUE(focusIsOn("mono-power-toggle"));
  props.busy = true;
  page->setProps(props);
  drainEvents();
  EXPECT_FALSE(find("mono-live-traffic-toggle")->hasFocus());
  EXPECT_FALSE(focusIsOn("mono-power-toggle"));
  props.busy = false;
  props.connected = true;
  page->setProps(props);
  drainEvents();
  EXPECT_TRUE(focusIsOn("mono-power-toggle"));

  find("home-recommended-refresh")->setFocus(Qt::TabFocusReason);
  drainEvents();
  ASSERT_TRUE(focusIsOn("home-recommended-refresh"));
  props.testingNodeIds = {"c"};
  props.testDone = 0;
  props.testTotal = 1;
  page->setProps(props);
  props.nodes.edit()[2].latencyMs = 90;
  page->setProps(props);
  drainEvents();
  EXPECT_FALSE(focusIsOn("home-view-all"));
  props.testingNodeIds.clear();
  props.testDone = 1;
  page->setProps(props);
  drainEvents();
  EXPECT_TRUE(focusIsOn("home-recommended-refresh"));
}

// The card's node tiles from the keyboard: Tab goes from the card's refresh button along the
// tiles; Enter or Space chooses the tile's node, once per press, and the tile keeps the
// keyboard, its ring showing, when the card is made again with the new choice.
TEST_F(OverviewPageTest, TheCardsNodesAnswerTheKeyboard) {
  QApplication::setActiveWindow(&window);
  props.nodes = {node("a", 80), node("b", 150), node("c", 0)};
  page->setProps(props);
  drainEvents();
  find("home-recommended-refresh")->setFocus(Qt::TabFocusReason);
  std::vector<std::string> walked;
  for (int i = 0; i < 3; ++i) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    walked.push_back(QApplication::focusWidget()->objectName().toStdString());
  }
  EXPECT_EQ(walked, (std::vector<std::string>{"node-tile-a", "node-tile-b", "node-tile-c"}));
  QWidget* tile = find("node-tile-b");
  tile->setFocus(Qt::BacktabFocusReason);
  drainEvents();
  const QImage focused = tile->grab().toImage();
  shell.calls.clear();
  QTest::keyClick(tile, Qt::Key_Return);
  for (int i = 0; i < 3; ++i) {
    QKeyEvent repeat(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, QString("\r"), true);
    QApplication::sendEvent(tile, &repeat);
  }
  EXPECT_EQ(shell.calls, std::vector<std::string>{"select b"});
  props.selectedNodeId = "b";
  props.selectedNode = props.nodes[1];
  page->setProps(props);
  drainEvents();
  QWidget* again = find("node-tile-b");
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->hasFocus());
  again->clearFocus();
  drainEvents();
  EXPECT_NE(again->grab().toImage(), focused) << "the ring does not show";

  // A narrow window sets the card below the others: the last tile, with the keyboard, comes
  // back into view once the dashboard is laid out at the new width.
  props.nodes = {node("a", 80), node("b", 150), node("c", 0), node("d", 0), node("e", 0)};
  page->setProps(props);
  drainEvents();
  QWidget* last = find("node-tile-e");
  ASSERT_TRUE(last);
  last->setFocus(Qt::TabFocusReason);
  drainEvents();
  window.resize(660, 480);
  drainEvents();
  drainEvents();
  const QRect shown(last->mapTo(page->viewport(), QPoint(0, 0)), last->size());
  EXPECT_TRUE(page->viewport()->rect().contains(shown)) << shown.y();
}

TEST_F(OverviewPageTest, LatencyResultsRebuildTheDashboardOnlyForTheNodesItShows) {
  // Five of seven nodes are on the card: the measured two, then the others by name.
  props.nodes = {node("a", 80), node("b", 150), node("c", 0), node("d", 0),
                 node("e", 0),  node("f", 0),   node("g", 0)};
  props.testingNodeIds = {"c", "f", "g"};
  props.testDone = 0;
  props.testTotal = 3;
  page->setProps(props);
  drainEvents();
  const auto tip = [this] {
    auto* refresh = find<QWidget>("home-recommended-refresh");
    return refresh ? refresh->toolTip() : QString("no button");
  };
  const auto progress = [](int done) {
    return qtext(t("en", "Testing progress", {{"done", done}, {"total", 3}}));
  };
  const int builds = page->dashboardBuilds();
  EXPECT_EQ(tip(), progress(0));

  // A node off the card fails: the card stays as it is, only the progress moves on.
  props.nodes.edit()[6].latencyMs = -1;
  props.testingNodeIds = {"c", "f"};
  props.testDone = 1;
  page->setProps(props);
  EXPECT_EQ(page->dashboardBuilds(), builds);
  EXPECT_EQ(tip(), progress(1));
  EXPECT_FALSE(find("node-tile-f"));

  // One off the card turns out the fastest: it takes the card's first place. (Written into the
  // list the page shares, as the shell writes a run's results.)
  props.nodes.editNodeShared("f", [](NodeInfo& node) { node.latencyMs = 40; });
  props.testingNodeIds = {"c"};
  props.testDone = 2;
  page->setProps(props);
  EXPECT_EQ(page->dashboardBuilds(), builds + 1);
  EXPECT_TRUE(find("node-tile-f"));
  EXPECT_FALSE(find("node-tile-e"));
  EXPECT_EQ(tip(), progress(2));

  // A node on the card gets its latency: its tile shows it.
  props.nodes.edit()[2].latencyMs = 120;
  page->setProps(props);
  EXPECT_EQ(page->dashboardBuilds(), builds + 2);

  // The run ends: the button is free again.
  props.testingNodeIds.clear();
  props.testDone = 3;
  page->setProps(props);
  EXPECT_EQ(tip(), qtext(t("en", "Refresh nodes")));
  EXPECT_TRUE(find("home-recommended-refresh")->isEnabled());
}

TEST(TrafficChart, RepaintsForANewListOnly) {
  TrafficChartView chart;
  chart.resize(400, 160);
  chart.show();
  drainEvents();
  auto points = std::make_shared<const std::vector<TrafficPoint>>(
      std::vector<TrafficPoint>{{QDateTime(), 10, 1}, {QDateTime(), 20, 2}});
  chart.setPoints(points);
  chart.setColors(Qt::blue, Qt::green, Qt::cyan);
  drainEvents();
  const int paints = chart.paintCount();
  chart.setPoints(points);
  chart.setColors(Qt::blue, Qt::green, Qt::cyan);
  drainEvents();
  EXPECT_EQ(chart.paintCount(), paints);
  // Equal contents in a new list still count as new: the shell hands a new list per change.
  chart.setPoints(std::make_shared<const std::vector<TrafficPoint>>(*points));
  chart.repaint();
  EXPECT_EQ(chart.paintCount(), paints + 1);
  // A paint for the card's other content shows the last picture without drawing the chart.
  const int draws = chart.drawCount();
  chart.repaint();
  EXPECT_EQ(chart.paintCount(), paints + 2);
  EXPECT_EQ(chart.drawCount(), draws);
  EXPECT_TRUE(chart.keepsPicture());

  // Once the samples are gone (the proxy stopped) the picture goes too.
  chart.setPoints(nullptr);
  chart.repaint();
  EXPECT_FALSE(chart.keepsPicture());
  EXPECT_EQ(chart.drawCount(), draws);
  chart.setPoints(points);
  chart.repaint();
  EXPECT_TRUE(chart.keepsPicture());
  EXPECT_EQ(chart.drawCount(), draws + 1);
}

// An idle connection's chart: zeros but for a short burst that moves left one place a second.
// Only the strip around what changed is drawn and painted again, and after every change the
// window shows the very picture a chart drawn afresh shows.
TEST(TrafficChart, DrawsAndPaintsAgainOnlyWhereThePictureChanged) {
  using Rates = std::vector<std::pair<int, std::pair<std::int64_t, std::int64_t>>>;
  const auto list = [](int count, const Rates& rates) {
    auto points = std::make_shared<std::vector<TrafficPoint>>(count);
    // In hundreds of bytes per second: well above the chart's least scale.
    for (const auto& [at, rate] : rates) {
      (*points)[at] = {QDateTime(), rate.first * 100, rate.second * 100};
    }
    return std::shared_ptr<const std::vector<TrafficPoint>>(std::move(points));
  };
  const auto burst = [](int at) { return Rates{{at, {5000, 800}}, {at + 1, {3000, 200}}}; };
  const auto onScreen = [](QWidget& widget) {
    drainEvents();
    return widget.screen()->grabWindow(widget.winId()).toImage();
  };
  const auto shown = [](TrafficChartView& chart, const QColor& line) {
    chart.resize(600, 160);
    chart.setColors(line, QColor(22, 163, 74, 160), QColor(37, 99, 235, 60));
  };
  TrafficChartView chart;
  shown(chart, QColor(37, 99, 235, 200));
  chart.setPoints(list(60, burst(30)));
  chart.show();
  onScreen(chart);
  EXPECT_EQ(chart.lastPaintRect(), chart.rect());

  Rates levelAtTheEnd = burst(28);
  for (int i = 50; i < 60; ++i) levelAtTheEnd.push_back({i, {2000, 100}});
  Rates uploadMoved = levelAtTheEnd;
  uploadMoved[1].second.second = 900;
  const Rates twoBursts{{11, {9000, 0}}, {50, {4000, 500}}};
  const Rates twoBurstsMoved{{12, {9000, 0}}, {51, {4000, 500}}};
  struct Step {
    const char* name;
    std::shared_ptr<const std::vector<TrafficPoint>> points;
    int widestStrip;  // 600: the whole chart
    int widestPart;   // of the strips painted
    bool drawnWhole;
  };
  const Step steps[] = {
      {"the burst moves one place left", list(60, burst(29)), 80, 80, false},
      {"and again", list(60, burst(28)), 80, 80, false},
      {"a level rate comes in at the end", list(60, levelAtTheEnd), 600, 600, false},
      {"only an upload rate changes", list(60, uploadMoved), 80, 80, false},
      {"a higher rate: another scale", list(60, Rates{{10, {9000, 0}}}), 600, 600, true},
      {"one point more: all spread anew, but only the burst moves",
       list(61, Rates{{11, {9000, 0}}}), 80, 80, false},
      {"a second burst far from the first", list(61, twoBursts), 80, 80, false},
      {"one point more: two strips, one around each burst", list(62, twoBurstsMoved), 600, 80,
       false},
      {"a point less", list(61, twoBursts), 600, 80, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const int draws = chart.drawCount();
    chart.setPoints(step.points);
    const QImage image = onScreen(chart);
    EXPECT_EQ(chart.drawCount(), draws + 1);
    EXPECT_GT(chart.lastPaintRect().width(), 0);
    EXPECT_LE(chart.lastPaintRect().width(), step.widestStrip);
    EXPECT_EQ(chart.lastDrawRegion() == QRegion(chart.rect()), step.drawnWhole);
    // Each strip painted is narrow, however far apart they lie.
    for (const QRect& strip : chart.lastPaintRegion()) EXPECT_LE(strip.width(), step.widestPart);

    TrafficChartView fresh;
    shown(fresh, QColor(37, 99, 235, 200));
    fresh.setPoints(step.points);
    fresh.show();
    EXPECT_EQ(image, onScreen(fresh));
  }

  // A list that draws the same picture paints nothing; another colour paints it all.
  const int paints = chart.paintCount();
  chart.setPoints(list(61, twoBursts));
  onScreen(chart);
  EXPECT_EQ(chart.paintCount(), paints);
  chart.setColors(Qt::red, QColor(22, 163, 74, 160), QColor(37, 99, 235, 60));
  onScreen(chart);
  EXPECT_EQ(chart.lastPaintRect().width(), 600);
}

// A busy connection's chart spread anew by one more point: every point moves, but only where the
// pixels changed is painted again, column by column, so the card's texts over the quiet rest of
// the chart are not painted again, and the window still shows the picture drawn afresh.
TEST(TrafficChart, PaintsAgainOnlyTheColumnsAroundTheChangedPixels) {
  const auto noisy = [](int count) {
    auto points = std::make_shared<std::vector<TrafficPoint>>(count);
    for (int i = 0; i < count; ++i) {
      (*points)[i] = {QDateTime(), i % 2 ? 6000 : 0, i % 3 ? 3000 : 0};
    }
    (*points)[count / 2] = {QDateTime(), 900'000, 40'000};
    return std::shared_ptr<const std::vector<TrafficPoint>>(std::move(points));
  };
  class Counted final : public QWidget {
   public:
    using QWidget::QWidget;
    int paints = 0;

   protected:
    void paintEvent(QPaintEvent*) override { ++paints; }
  };
  // The chart behind a card's content, with a text over the upper left of the card, far from
  // the spike in the middle.
  struct Card {
    QWidget window;
    TrafficChartView* chart = new TrafficChartView(&window);
    Counted* text = new Counted(&window);
    explicit Card(std::shared_ptr<const std::vector<TrafficPoint>> points) {
      window.resize(600, 160);
      chart->setGeometry(window.rect());
      chart->setColors(QColor(37, 99, 235, 200), QColor(22, 163, 74, 160), QColor(37, 99, 235, 60));
      text->setGeometry(20, 10, 160, 40);
      chart->setPoints(std::move(points));
      window.show();
    }
    QImage onScreen() {
      drainEvents();
      return window.screen()->grabWindow(window.winId()).toImage();
    }
  };
  Card card(noisy(60));
  card.onScreen();

  const int textPaints = card.text->paints;
  const int draws = card.chart->drawCount();
  card.chart->setPoints(noisy(61));
  const QImage image = card.onScreen();
  EXPECT_EQ(card.chart->drawCount(), draws + 1);
  EXPECT_EQ(card.chart->lastPaintRect().width(), 600);
  std::int64_t painted = 0;
  for (const QRect& part : card.chart->lastPaintRegion()) {
    painted += std::int64_t(part.width()) * part.height();
  }
  EXPECT_LT(painted, 600 * 160 / 3);
  EXPECT_EQ(card.text->paints, textPaints);

  Card fresh(noisy(61));
  EXPECT_EQ(image, fresh.onScreen());
}

TEST_F(OverviewPageTest, HomeCardSelectsNodesAndModes) {
  click(find("node-tile-a"));
  click(find("home-node-mode-favorite"));
  EXPECT_EQ(shell.calls, (std::vector<std::string>{"select a", "card favorite"}));
  props.homeNodeCardMode = HomeNodeCardMode::favorite;
  page->setProps(props);
  EXPECT_TRUE(find("home-node-card-favorite"));
  EXPECT_EQ(find<QLabel>("home-node-card-empty")->text(), qtext(t("en", "No favorite nodes yet")));
  click(find("overview-homepage-announcement-dismiss"));
  EXPECT_EQ(shell.calls.back(), "dismiss");
}

TEST_F(OverviewPageTest, DashboardStandsSideBySideFrom860) {
  auto* dashboard = find<OverviewDashboard>("overview-dashboard-details");
  dashboard->resize(860, 400);
  EXPECT_TRUE(dashboard->sideBySide());
  dashboard->resize(859, 800);
  EXPECT_FALSE(dashboard->sideBySide());
  dashboard->resize(340, 1200);
  EXPECT_EQ(dashboard->grid()->shape().columns, 1);
}

// The traffic chart lies behind the card's row of the power button and the connection texts,
// inside the card, at every width: where the narrow card puts the scene and mode menus under
// that row, the chart stops above them, so that no peak runs across their captions.
TEST_F(OverviewPageTest, TheTrafficChartKeepsClearOfTheMenusUnderTheRow) {
  auto* hero = find("overview-hero");
  auto* chart = find("mono-traffic-chart");
  auto* controls = find("overview-hero-controls");
  const auto at = [&](QWidget* w) { return QRect(w->mapTo(hero, QPoint(0, 0)), w->size()); };
  for (const int width : {1280, 1100, 660, 560, 900, 1280}) {
    SCOPED_TRACE(width);
    window.resize(width, 900);
    drainEvents();
    EXPECT_TRUE(hero->rect().contains(at(chart)));
    EXPECT_TRUE(at(chart).contains(at(find("mono-power-toggle"))));
    const bool stacked = at(controls).top() > at(find("mono-power-toggle")).bottom();
    if (width <= 660) EXPECT_TRUE(stacked);
    if (stacked) {
      EXPECT_LT(at(chart).bottom(), at(controls).top());
    } else {
      EXPECT_EQ(at(chart), hero->rect()) << "the whole card";
    }
  }
}

}  // namespace
}  // namespace halvyn
