// The in-window menus (mode, scene, theme, language) in a window like the runner's: the window
// itself is not themed, only the frame inside it, which holds the window's overlay (toast and
// sheets) and sits a little below the window's top. How they look in the dark theme, how Escape,
// a press outside and the current option close them, that no description is cut, how the keys go
// through their options and the link in one, and that a toast shows above an open panel.

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QEnterEvent>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include "base/async/shared.h"
#include "components/hover_tip.h"
#include "components/mono_toast.h"
#include "components/overlay_host.h"
#include "components/tab_order.h"
#include "pages/navigation/top_navigation.h"
#include "pages/overview/mode_menus.h"
#include "pages/overview/overview_page.h"
#include "shell/compose_screen.h"
#include "support/frame_window.h"
#include "support/layout_checks.h"
#include "support/test_support.h"
#include "support/virtual_clock.h"

namespace halvyn {
namespace {

using test::drainEvents;

QCoro::Task<bool> answer(Shared<bool> result) { co_return co_await result; }
QCoro::Task<bool> refused() { co_return false; }

class MenuPanelsTest : public ::testing::Test {
 protected:
  void open(Brightness brightness, int width = 1100) {
    theme = buildHalvynTheme(brightness, kDefaultAccent);
    host = std::make_unique<QWidget>();
    host->resize(width, 900);
    auto* hostColumn = new QVBoxLayout(host.get());
    hostColumn->setContentsMargins(0, 12, 0, 0);
    frame = new QWidget(host.get());
    test::styleAsAppFrame(*frame, theme);
    hostColumn->addWidget(frame);
    new OverlayHost(frame, &clock, theme);
    auto* column = new QVBoxLayout(frame);
    nav = new MonoTopNav(frame);
    column->addWidget(nav);
    elsewhere = new QPushButton(QStringLiteral("Elsewhere"), frame);
    column->addWidget(elsewhere);
    QObject::connect(elsewhere, &QPushButton::clicked, [this] { calls.push_back("elsewhere"); });
    page = new OverviewPage(&clock, theme, frame);
    column->addWidget(page, 1);

    MonoTopNavProps navProps;
    navProps.items = visibleMonoNavItems(false);
    navProps.onTheme = [this](ThemeMode m) { calls.push_back("theme " + std::string(nameOf(m))); };
    navProps.onLanguage = [this](std::string code) { calls.push_back("language " + code); };
    nav->setProps(navProps, theme);
    props.onProxyModeSelected = [this](ProxyMode mode) {
      calls.push_back("mode " + std::string(nameOf(mode)));
      modeAnswer = Shared<bool>();
      return answer(*modeAnswer);
    };
    props.onProtocolSceneSelected = [this](ProtocolScene scene) {
      calls.push_back("scene " + std::string(nameOf(scene)));
      sceneAnswer = Shared<bool>();
      return answer(*sceneAnswer);
    };
    page->setProps(props);
    host->show();
    QApplication::setActiveWindow(host.get());
    drainEvents();
  }

  void click(QWidget* widget) {
    ASSERT_TRUE(widget);
    QTest::mouseClick(widget, Qt::LeftButton, {}, widget->rect().center());
    drainEvents();
  }
  // The widget under `key`; of several (a closed panel waits for its deletion), the shown one.
  template <typename T = QWidget>
  T* find(const char* key) const {
    T* found = nullptr;
    for (T* widget : host->findChildren<T*>(key)) {
      if (!found || widget->isVisible()) found = widget;
    }
    return found;
  }
  // The widget that has the keyboard's focus; a key for it goes where the user's key goes.
  static QWidget* focused() { return QApplication::focusWidget(); }
  std::string focusedKey() const {
    return focused() ? focused()->objectName().toStdString() : std::string("<none>");
  }
  void press(Qt::Key key, Qt::KeyboardModifiers modifiers = {}) {
    QWidget* target = focused() ? focused() : host.get();
    QTest::keyClick(target, key, modifiers);
    drainEvents();
  }
  // A menu by its trigger's key, with its options' keys in their order and the one in force.
  struct Menu {
    const char* trigger;
    std::vector<std::string> options;
    std::string current;
  };
  static std::vector<Menu> keyedMenus() {
    return {{"overview-mode-trigger",
             {"overview-mode-option-rule", "overview-mode-option-global",
              "overview-mode-option-tunnel"},
             "overview-mode-option-rule"},
            {"overview-scene-trigger",
             {"overview-scene-option-automatic", "overview-scene-option-dedicated",
              "overview-scene-option-game"},
             "overview-scene-option-automatic"},
            {"mono-theme-button",
             {"mono-theme-option-light", "mono-theme-option-dark", "mono-theme-option-system"},
             "mono-theme-option-system"},
            {"mono-language-button",
             {"mono-language-option-en", "mono-language-option-es", "mono-language-option-pt",
              "mono-language-option-id", "mono-language-option-zh"},
             "mono-language-option-en"}};
  }
  // Whether `trigger` shows the keyboard's focus ring: its inner pixel row is the accent.
  bool showsFocusRing(QWidget* trigger) const {
    const QImage look = trigger->grab().toImage();
    const QPoint inner(int(1.5 * look.devicePixelRatio()), look.height() / 2);
    return test::contrastRatio(look.pixelColor(inner), theme.colors.primary) <= 1.3;
  }
  // Whether the menu under the trigger's key shows its panel.
  bool panelShown(const char* trigger) const {
    for (const auto& [widget, isOpen] : const_cast<MenuPanelsTest*>(this)->menus()) {
      if (widget->objectName() == trigger) return isOpen();
    }
    ADD_FAILURE() << "no menu " << trigger;
    return false;
  }

  // The four menus: trigger, and whether its panel is open.
  std::vector<std::pair<QWidget*, std::function<bool()>>> menus() {
    auto* mode = page->hero()->modeMenu();
    auto* scene = page->hero()->sceneMenu();
    auto* themeButton = find<TopMenuButton>("mono-theme-button");
    auto* language = find<TopMenuButton>("mono-language-button");
    return {{mode->trigger(), [mode] { return mode->panelOpen(); }},
            {scene->trigger(), [scene] { return scene->panelOpen(); }},
            {themeButton, [themeButton] { return themeButton->menuOpen(); }},
            {language, [language] { return language->menuOpen(); }}};
  }

  test::VirtualClock clock;
  HalvynTheme theme;
  std::unique_ptr<QWidget> host;
  QWidget* frame = nullptr;
  MonoTopNav* nav = nullptr;
  QPushButton* elsewhere = nullptr;
  OverviewPage* page = nullptr;
  OverviewPageProps props;
  std::vector<std::string> calls;
  std::optional<Shared<bool>> modeAnswer;
  std::optional<Shared<bool>> sceneAnswer;
};

// In the dark theme each panel is the theme's surface and every text on it stands out, though
// the window that holds the panels keeps the system's light colours.
TEST_F(MenuPanelsTest, PanelsTakeTheThemeInsideAnUnthemedWindow) {
  for (const Brightness brightness : {Brightness::dark, Brightness::light}) {
    SCOPED_TRACE(brightness == Brightness::dark ? "dark" : "light");
    open(brightness);
    for (const auto& [trigger, isOpen] : menus()) {
      SCOPED_TRACE(trigger->objectName().toStdString());
      click(trigger);
      ASSERT_TRUE(isOpen());
      QWidget* panel = nullptr;
      for (auto* candidate : host->findChildren<QFrame*>()) {
        if (candidate->isVisible() && candidate->objectName().contains("panel")) panel = candidate;
        if (candidate->isVisible() && candidate->objectName().endsWith("-menu")) panel = candidate;
      }
      ASSERT_TRUE(panel);
      EXPECT_EQ(panel->palette().color(QPalette::WindowText), theme.colors.onSurface);
      const QImage picture = panel->grab().toImage();
      EXPECT_LE(test::contrastRatio(test::dominantColor(picture), theme.colors.surface), 1.2);
      test::expectLabelsReadable(panel, picture);
      EXPECT_GE(test::inkContrast(picture), 7.0);
      click(trigger);
      EXPECT_FALSE(isOpen());
    }
  }
}

// Escape closes each menu, wherever the focus is in the window, and the focus returns to its
// trigger.
TEST_F(MenuPanelsTest, EscapeClosesEveryMenu) {
  open(Brightness::dark);
  for (const auto& [trigger, isOpen] : menus()) {
    SCOPED_TRACE(trigger->objectName().toStdString());
    click(trigger);
    ASSERT_TRUE(isOpen());
    QWidget* focus = QApplication::focusWidget() ? QApplication::focusWidget() : host.get();
    QTest::keyClick(focus, Qt::Key_Escape);
    drainEvents();
    EXPECT_FALSE(isOpen());
    EXPECT_EQ(QApplication::focusWidget(), trigger);
  }
}

// A press outside an open menu closes it and still does what it was aimed at.
TEST_F(MenuPanelsTest, APressOutsideClosesTheMenuAndReachesItsTarget) {
  open(Brightness::light);
  int expected = 0;
  for (const auto& [trigger, isOpen] : menus()) {
    SCOPED_TRACE(trigger->objectName().toStdString());
    click(trigger);
    ASSERT_TRUE(isOpen());
    click(elsewhere);
    EXPECT_FALSE(isOpen());
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "elsewhere"), ++expected);
  }
  // A page button of the navigation bar takes the first click too.
  int selected = -1;
  MonoTopNavProps navProps;
  navProps.items = visibleMonoNavItems(false);
  navProps.onSelect = [&](int index) { selected = index; };
  nav->setProps(navProps, theme);
  click(page->hero()->modeMenu()->trigger());
  click(find("mono-nav-Nodes"));
  EXPECT_FALSE(page->hero()->modeMenu()->panelOpen());
  EXPECT_EQ(selected, 1);
}

// Pressing the option already in force closes the panel and changes nothing; the menu then
// opens afresh for a real choice.
TEST_F(MenuPanelsTest, TheCurrentOptionClosesThePanelUnchanged) {
  open(Brightness::light);
  auto* mode = page->hero()->modeMenu();
  click(mode->trigger());
  click(find("overview-mode-option-rule"));
  EXPECT_FALSE(mode->panelOpen());
  auto* scene = page->hero()->sceneMenu();
  click(scene->trigger());
  click(find("overview-scene-option-automatic"));
  EXPECT_FALSE(scene->panelOpen());
  EXPECT_TRUE(calls.empty());

  click(mode->trigger());
  click(find("overview-mode-option-global"));
  EXPECT_EQ(calls, std::vector<std::string>{"mode global"});
  // While the switch runs, not even the current option closes the panel.
  click(find("overview-mode-option-rule"));
  EXPECT_TRUE(mode->panelOpen());
  modeAnswer->setValue(true);
  drainEvents();
  EXPECT_FALSE(mode->panelOpen());
}

// Each of the mode and scene panels opens beside its trigger, inside the window and clear of the
// trigger, and every name and description on it has the height its wrapped text needs (none is
// cut short with an ellipsis), in the width of a normal and of the narrowest window and in both
// languages.
TEST_F(MenuPanelsTest, PanelsOpenBesideTheirTriggersAndCutNoText) {
  for (const int width : {1100, 660}) {
    for (const char* language : {"en", "zh"}) {
      for (const char* key : {"overview-mode-panel", "overview-scene-panel"}) {
        SCOPED_TRACE(std::to_string(width) + " " + language + " " + key);
        props.languageCode = language;
        open(Brightness::light, width);
        OverviewChoiceMenu* menu = std::string_view(key) == "overview-mode-panel"
                                       ? static_cast<OverviewChoiceMenu*>(page->hero()->modeMenu())
                                       : page->hero()->sceneMenu();
        click(menu->trigger());
        auto* panel = find<QWidget>(key);
        ASSERT_TRUE(panel);
        const QRect placed = test::rectIn(panel, host.get());
        const QRect trigger = test::rectIn(menu->trigger(), host.get());
        EXPECT_TRUE(QRect(QPoint(0, 0), host->size()).contains(placed));
        EXPECT_FALSE(placed.intersects(trigger));
        EXPECT_LE(std::min(std::abs(placed.top() - trigger.bottom()),
                           std::abs(trigger.top() - placed.bottom())),
                  12)
            << "not beside its trigger";
        for (auto* link : panel->findChildren<OptionTextLink*>()) {
          EXPECT_GE(link->height(), link->heightForWidth(link->width()));
          ASSERT_FALSE(link->linkRects().empty());
          for (const QRectF& words : link->linkRects()) {
            EXPECT_TRUE(QRectF(link->rect()).contains(words));
          }
        }
        for (QLabel* label : panel->findChildren<QLabel*>()) {
          if (!label->isVisible() || label->text().isEmpty()) continue;
          SCOPED_TRACE(label->text().toStdString());
          EXPECT_FALSE(label->text().endsWith(QChar(0x2026)));
          if (label->wordWrap()) {
            EXPECT_GE(label->height(), label->heightForWidth(label->width()));
          } else {
            EXPECT_GE(label->height(), label->fontMetrics().height());
            EXPECT_GE(label->width(), label->fontMetrics().horizontalAdvance(label->text()));
          }
          const QWidget* option = label->parentWidget();
          EXPECT_TRUE(QRect(QPoint(0, 0), option->size()).contains(test::rectIn(label, option)));
        }
        host.reset();
      }
    }
  }
}

// Opened from the keyboard (Enter or Space on its trigger), each menu puts the focus on the
// option in force and shows it there; Down and Tab, Up and Shift+Tab go round the options and
// never out to the window behind (the panel stays open), Home and End go to the ends, and each
// option that takes the focus from the keys shows it.
TEST_F(MenuPanelsTest, TheKeysGoRoundEachMenusOptions) {
  for (const Brightness brightness : {Brightness::light, Brightness::dark}) {
    open(brightness);
    bool bySpace = brightness == Brightness::dark;
    for (const Menu& menu : keyedMenus()) {
      SCOPED_TRACE(std::string(menu.trigger) + (bySpace ? " space" : " enter"));
      QWidget* trigger = find(menu.trigger);
      trigger->setFocus(Qt::TabFocusReason);
      press(bySpace ? Qt::Key_Space : Qt::Key_Return);
      ASSERT_TRUE(panelShown(menu.trigger));
      EXPECT_EQ(focusedKey(), menu.current);
      auto* current = find<PanelOption>(menu.current.c_str());
      EXPECT_TRUE(current->keyFocused());
      const QImage focusedLook = current->grab().toImage();

      const std::size_t count = menu.options.size();
      const auto at = std::find(menu.options.begin(), menu.options.end(), menu.current);
      const std::size_t start = static_cast<std::size_t>(at - menu.options.begin());
      std::vector<std::string> forward, backward, expectedForward, expectedBackward;
      for (std::size_t i = 1; i <= count; ++i) {
        press(i % 2 ? Qt::Key_Down : Qt::Key_Tab);
        forward.push_back(focusedKey());
        expectedForward.push_back(menu.options[(start + i) % count]);
        EXPECT_TRUE(find<PanelOption>(forward.back().c_str())->keyFocused());
        if (i == 1) {
          EXPECT_NE(current->grab().toImage(), focusedLook) << "the focus look stays behind";
        }
      }
      for (std::size_t i = 1; i <= count; ++i) {
        if (i % 2) {
          press(Qt::Key_Up);
        } else {
          press(Qt::Key_Tab, Qt::ShiftModifier);
        }
        backward.push_back(focusedKey());
        expectedBackward.push_back(menu.options[(start + count - i) % count]);
      }
      EXPECT_EQ(forward, expectedForward);
      EXPECT_EQ(backward, expectedBackward);
      EXPECT_EQ(current->grab().toImage(), focusedLook);
      press(Qt::Key_End);
      EXPECT_EQ(focusedKey(), menu.options.back());
      press(Qt::Key_Home);
      EXPECT_EQ(focusedKey(), menu.options.front());
      EXPECT_TRUE(panelShown(menu.trigger));

      press(Qt::Key_Escape);
      EXPECT_FALSE(panelShown(menu.trigger));
      EXPECT_EQ(focused(), trigger);
      bySpace = !bySpace;
    }
    EXPECT_TRUE(calls.empty());
  }
}

// Enter and Space choose the focused option as a click does: the theme and language menus
// report it and close with the focus (and its look) back on their button; the current option
// closes its panel unchanged.
TEST_F(MenuPanelsTest, EnterAndSpaceChooseTheFocusedOption) {
  open(Brightness::light);
  QWidget* themeButton = find("mono-theme-button");
  elsewhere->setFocus(Qt::OtherFocusReason);
  drainEvents();
  const QImage resting = themeButton->grab().toImage();
  themeButton->setFocus(Qt::TabFocusReason);
  press(Qt::Key_Return);
  press(Qt::Key_Home);
  press(Qt::Key_Down);
  press(Qt::Key_Return);
  EXPECT_EQ(calls, std::vector<std::string>{"theme dark"});
  EXPECT_FALSE(panelShown("mono-theme-button"));
  EXPECT_EQ(focused(), themeButton);
  EXPECT_NE(themeButton->grab().toImage(), resting) << "the focus look is lost";

  QWidget* language = find("mono-language-button");
  language->setFocus(Qt::TabFocusReason);
  press(Qt::Key_Space);
  press(Qt::Key_End);
  press(Qt::Key_Space);
  EXPECT_EQ(calls.back(), "language zh");
  EXPECT_EQ(focused(), language);

  auto* scene = page->hero()->sceneMenu();
  scene->trigger()->setFocus(Qt::TabFocusReason);
  press(Qt::Key_Return);
  press(Qt::Key_Space);  // on the scene in force
  EXPECT_FALSE(scene->panelOpen());
  EXPECT_EQ(focused(), scene->trigger());
  EXPECT_EQ(calls.size(), 2u);
}

// A switch chosen with the keys runs as a clicked one: refused, the panel stays open with the
// keys where they were; done, the panel, made again for the new mode while the switch ran,
// keeps the focus on the new mode until it closes, and the focus goes back to the trigger with
// its look, never on to another control.
TEST_F(MenuPanelsTest, ASwitchChosenWithTheKeysRunsAsAClickedOne) {
  open(Brightness::dark);
  auto* mode = page->hero()->modeMenu();
  mode->trigger()->setFocus(Qt::TabFocusReason);
  press(Qt::Key_Return);
  press(Qt::Key_Down);
  press(Qt::Key_Return);
  EXPECT_EQ(calls, std::vector<std::string>{"mode global"});
  EXPECT_TRUE(mode->switching());
  modeAnswer->setValue(false);
  drainEvents();
  EXPECT_TRUE(mode->panelOpen());
  EXPECT_EQ(focusedKey(), "overview-mode-option-global");

  press(Qt::Key_Space);
  EXPECT_EQ(calls.size(), 2u);
  props.proxyMode = ProxyMode::global;
  page->setProps(props);
  drainEvents();
  ASSERT_TRUE(mode->panelOpen());
  EXPECT_EQ(focusedKey(), "overview-mode-option-global");
  EXPECT_TRUE(find<PanelOption>("overview-mode-option-global")->keyFocused());
  modeAnswer->setValue(true);
  drainEvents();
  EXPECT_FALSE(mode->panelOpen());
  EXPECT_EQ(focused(), mode->trigger());
  const QImage focusedLook = mode->trigger()->grab().toImage();
  elsewhere->setFocus(Qt::OtherFocusReason);
  drainEvents();
  EXPECT_NE(mode->trigger()->grab().toImage(), focusedLook) << "the trigger showed no focus";
}

// Options that cannot be chosen now are passed over: with the scene locked while its panel is
// open, the keys stay on the scene in force.
TEST_F(MenuPanelsTest, TheKeysPassOverOptionsThatCannotBeChosen) {
  open(Brightness::light);
  auto* scene = page->hero()->sceneMenu();
  scene->trigger()->setFocus(Qt::TabFocusReason);
  press(Qt::Key_Return);
  press(Qt::Key_Down);
  ASSERT_EQ(focusedKey(), "overview-scene-option-dedicated");
  props.sceneChangeLocked = true;
  page->setProps(props);
  drainEvents();
  press(Qt::Key_Up);
  EXPECT_EQ(focusedKey(), "overview-scene-option-automatic");
  for (const Qt::Key key : {Qt::Key_Down, Qt::Key_Tab, Qt::Key_Up, Qt::Key_End}) {
    press(key);
    EXPECT_EQ(focusedKey(), "overview-scene-option-automatic") << key;
  }
  EXPECT_TRUE(scene->panelOpen());
}

// Opened with the mouse, a menu shows no focus look, on its trigger or an option; its keys
// still work, from the option in force (or from the one under the pointer).
TEST_F(MenuPanelsTest, AMenuOpenedWithTheMouseStillTakesTheKeys) {
  open(Brightness::light);
  for (const Menu& menu : keyedMenus()) {
    SCOPED_TRACE(menu.trigger);
    QWidget* trigger = find(menu.trigger);
    click(trigger);
    ASSERT_TRUE(panelShown(menu.trigger));
    for (const std::string& key : menu.options) {
      EXPECT_FALSE(find<PanelOption>(key.c_str())->keyFocused()) << key;
    }
    QTest::mouseMove(find(menu.options.back().c_str()));
    drainEvents();
    EXPECT_FALSE(find<PanelOption>(menu.options.back().c_str())->keyFocused());
    press(Qt::Key_Down);
    EXPECT_EQ(focusedKey(), menu.options.front());
    EXPECT_TRUE(find<PanelOption>(menu.options.front().c_str())->keyFocused());
    press(Qt::Key_Escape);
    EXPECT_FALSE(panelShown(menu.trigger));
    EXPECT_EQ(focused(), trigger);
    QTest::mouseMove(elsewhere);
    click(trigger);
    press(Qt::Key_Tab);
    EXPECT_EQ(focusedKey(), menu.current);
    // Where something else took the focus meanwhile, the keys are that control's.
    elsewhere->setFocus(Qt::OtherFocusReason);
    press(Qt::Key_Tab);
    EXPECT_EQ(focusedKey().find("-option-"), std::string::npos) << focusedKey();
    click(trigger);
    EXPECT_FALSE(panelShown(menu.trigger));
  }
}

// Escape is a key: a menu opened with the mouse and closed with Escape leaves its trigger showing
// the focus, also where the trigger held it all along.
TEST_F(MenuPanelsTest, EscapeAfterAMouseOpenShowsTheFocusOnTheTrigger) {
  open(Brightness::light);
  for (const Menu& menu : keyedMenus()) {
    SCOPED_TRACE(menu.trigger);
    QWidget* trigger = find(menu.trigger);
    elsewhere->setFocus(Qt::OtherFocusReason);
    QTest::mouseMove(elsewhere);
    drainEvents();
    const QImage resting = trigger->grab().toImage();
    click(trigger);
    ASSERT_TRUE(panelShown(menu.trigger));
    QTest::mouseMove(elsewhere);
    press(Qt::Key_Escape);
    ASSERT_FALSE(panelShown(menu.trigger));
    EXPECT_EQ(focused(), trigger);
    EXPECT_NE(trigger->grab().toImage(), resting) << "the focus does not show";
  }
}

// A trigger's keyboard focus is a 2 px accent ring: its inner pixel row shows the accent, which
// neither the resting nor the hovered look has (the hover only tints the border).
TEST_F(MenuPanelsTest, TheKeyboardFocusOfATriggerIsARingTheHoverDoesNotShow) {
  for (const Brightness brightness : {Brightness::light, Brightness::dark}) {
    SCOPED_TRACE(brightness == Brightness::dark ? "dark" : "light");
    open(brightness);
    for (const Menu& menu : keyedMenus()) {
      SCOPED_TRACE(menu.trigger);
      QWidget* trigger = find(menu.trigger);
      elsewhere->setFocus(Qt::OtherFocusReason);
      QTest::mouseMove(trigger);
      drainEvents();
      const QImage hovered = trigger->grab().toImage();
      QTest::mouseMove(elsewhere);
      trigger->setFocus(Qt::TabFocusReason);
      drainEvents();
      const QImage focused = trigger->grab().toImage();
      const qreal ratio = focused.devicePixelRatio();
      const QPoint inner(int(1.5 * ratio), focused.height() / 2);
      EXPECT_GE(test::contrastRatio(focused.pixelColor(inner), hovered.pixelColor(inner)), 2.0);
      EXPECT_LE(test::contrastRatio(focused.pixelColor(inner), theme.colors.primary), 1.3);
    }
  }
}

// The link to the custom rules in the rule option's description is a stop of Tab and Shift+Tab,
// right after the rule option, and shows the focus round its words; the arrows go round the
// options only. Enter and Space follow it as a click does: the panel closes and the focus goes
// back to the trigger.
TEST_F(MenuPanelsTest, TabReachesTheCustomRulesLinkAndEnterOrSpaceFollowsIt) {
  open(Brightness::dark);
  props.onOpenCustomRules = [this] {
    calls.push_back(page->hero()->modeMenu()->panelOpen() ? "rules, panel open" : "rules");
  };
  page->setProps(props);
  QWidget* trigger = find("overview-mode-trigger");
  for (const Qt::Key follow : {Qt::Key_Return, Qt::Key_Space}) {
    SCOPED_TRACE(follow == Qt::Key_Space ? "space" : "enter");
    calls.clear();
    trigger->setFocus(Qt::TabFocusReason);
    press(Qt::Key_Return);
    ASSERT_EQ(focusedKey(), "overview-mode-option-rule");
    auto* link = find<OptionTextLink>("smart-rules-settings-link");
    ASSERT_TRUE(link);
    const QImage resting = link->grab().toImage();

    press(Qt::Key_Tab);
    EXPECT_EQ(focusedKey(), "smart-rules-settings-link");
    EXPECT_TRUE(link->keyFocused());
    EXPECT_NE(link->grab().toImage(), resting) << "the link shows no focus";
    press(Qt::Key_Tab);
    EXPECT_EQ(focusedKey(), "overview-mode-option-global");
    press(Qt::Key_Tab, Qt::ShiftModifier);
    EXPECT_EQ(focusedKey(), "smart-rules-settings-link");
    press(Qt::Key_Down);
    EXPECT_EQ(focusedKey(), "overview-mode-option-global");
    press(Qt::Key_Up);
    EXPECT_EQ(focusedKey(), "overview-mode-option-rule");
    press(Qt::Key_Up);
    EXPECT_EQ(focusedKey(), "overview-mode-option-tunnel");
    press(Qt::Key_Backtab);
    EXPECT_EQ(focusedKey(), "overview-mode-option-global");
    press(Qt::Key_Backtab);
    EXPECT_EQ(focusedKey(), "smart-rules-settings-link");
    EXPECT_TRUE(calls.empty());

    press(follow);
    EXPECT_EQ(calls, std::vector<std::string>{"rules"});
    EXPECT_FALSE(panelShown("overview-mode-trigger"));
    EXPECT_EQ(focused(), trigger);
  }
}

// Escape while a switch runs (its trigger locked) leaves the focus in the trigger's place and
// shows it there: Tab goes on to the control after the trigger (and the switch's end leaves it
// there), or else the trigger takes the focus back, shown, once the switch has ended.
TEST_F(MenuPanelsTest, EscapeDuringASwitchKeepsTheFocusInTheTriggersPlace) {
  open(Brightness::light);
  auto* scene = page->hero()->sceneMenu();
  auto* mode = page->hero()->modeMenu();
  const auto switchByKeys = [this](OverviewChoiceMenu* menu) {
    menu->trigger()->setFocus(Qt::TabFocusReason);
    press(Qt::Key_Return);
    press(Qt::Key_Down);
    press(Qt::Key_Return);
    ASSERT_TRUE(menu->switching());
    ASSERT_FALSE(menu->trigger()->isEnabled());
    press(Qt::Key_Escape);
    ASSERT_FALSE(menu->panelOpen());
  };

  // The window orders its Tab stops as the app's frame does at each rebuild.
  orderTabStops({nav, elsewhere, page});
  switchByKeys(scene);
  ASSERT_TRUE(focused()) << "the focus is on no control";
  EXPECT_TRUE(showsFocusRing(scene->trigger()));
  press(Qt::Key_Tab);
  EXPECT_EQ(focused(), mode->trigger());
  EXPECT_FALSE(showsFocusRing(scene->trigger()));
  sceneAnswer->setValue(true);
  drainEvents();
  EXPECT_EQ(focused(), mode->trigger());

  switchByKeys(mode);
  ASSERT_TRUE(focused()) << "the focus is on no control";
  modeAnswer->setValue(false);
  drainEvents();
  EXPECT_EQ(focused(), mode->trigger());
  EXPECT_TRUE(showsFocusRing(mode->trigger()));
  press(Qt::Key_Tab, Qt::ShiftModifier);
  EXPECT_EQ(focused(), scene->trigger());
}

// The mode panel and the theme and language menus cast a shadow on the window round them, in
// both themes: just below each, the window is darker than it was before the panel opened.
TEST_F(MenuPanelsTest, PanelsCastTheirShadows) {
  for (const Brightness brightness : {Brightness::light, Brightness::dark}) {
    SCOPED_TRACE(brightness == Brightness::dark ? "dark" : "light");
    open(brightness);
    for (const char* key : {"overview-mode-trigger", "mono-theme-button", "mono-language-button"}) {
      SCOPED_TRACE(key);
      QWidget* trigger = find(key);
      const QImage before = host->grab().toImage();
      click(trigger);
      MenuPanel* panel = nullptr;
      for (auto* candidate : host->findChildren<MenuPanel*>()) {
        if (candidate->isVisible()) panel = candidate;
      }
      ASSERT_TRUE(panel && panel->shadow());
      const QRect box = test::rectIn(panel, host.get());
      const QImage after = host->grab().toImage();
      for (const QPoint& beside :
           {QPoint(box.center().x(), box.bottom() + 4), QPoint(box.left() - 2, box.center().y())}) {
        EXPECT_LT(after.pixelColor(beside).lightnessF(), before.pixelColor(beside).lightnessF())
            << "no shadow at " << beside.x() << "," << beside.y();
      }
      press(Qt::Key_Escape);
    }
  }
  // The mode panel's: black at 28 %, elevation 18.
  click(find("overview-mode-trigger"));
  MenuPanel* mode = find<MenuPanel>("overview-mode-panel");
  ASSERT_TRUE(mode && mode->shadow());
  EXPECT_EQ(mode->shadow()->color().rgb(), QColor(Qt::black).rgb());
  EXPECT_NEAR(mode->shadow()->color().alphaF(), 0.28, 0.005);
  EXPECT_EQ(mode->shadow()->elevation(), 18);
}

// A toast that comes while a menu's panel is open (a refused switch leaves the panel open) shows
// above the panel where the two meet, as in a narrow, low window where the panel reaches down to
// the toast's corner.
TEST_F(MenuPanelsTest, AToastShowsAboveAnOpenPanel) {
  for (const Brightness brightness : {Brightness::light, Brightness::dark}) {
    SCOPED_TRACE(brightness == Brightness::dark ? "dark" : "light");
    open(brightness, 660);
    auto* scene = page->hero()->sceneMenu();
    click(scene->trigger());
    ASSERT_TRUE(scene->panelOpen());
    const int reach = test::rectIn(scene->panel(), host.get()).bottom();
    host->resize(660, reach + 40);
    drainEvents();
    ASSERT_FALSE(scene->panelOpen());

    props.onProtocolSceneSelected = [this](ProtocolScene) {
      // As the shell does: the refusal's toast, then the answer.
      MonoToast::show(frame, QStringLiteral("Scene switch failed: not on this node"),
                      QStringLiteral("Scene switch failed:not on this node"),
                      QStringLiteral("error"));
      return refused();
    };
    page->setProps(props);
    click(scene->trigger());
    click(find("overview-scene-option-dedicated"));
    clock.advance(MonoToastView::kAnimationDuration);
    drainEvents();
    ASSERT_TRUE(scene->panelOpen());
    MonoToastView* toast = MonoToast::current(frame);
    ASSERT_TRUE(toast);

    // The card without its shadow's room, where the panel lies too.
    const QRect card = test::rectIn(toast, host.get()).adjusted(10, 10, -10, -10);
    const QRect shared = card & test::rectIn(scene->panel(), host.get());
    ASSERT_FALSE(shared.isEmpty()) << "the test's window leaves the two apart";
    const QColor seen = test::dominantColor(host->grab(shared).toImage());
    EXPECT_EQ(seen.rgb(), monoToastColors(MonoToastTone::error, theme).background.rgb())
        << "the panel covers the toast";
    host.reset();
  }
}

// What a screen reader hears of the two menus, in the UI language: the triggers are buttons with
// the choice in force as value and the panel's open state; the options are radio buttons named by
// their mode or scene (the scene's under the node keyed "overview-scene-radio-", never its key),
// checked for the one in force; the Smart Rules paragraph is a link labelled with its sentence.
TEST_F(MenuPanelsTest, ScreenReadersHearTheMenusByTheirNames) {
  struct Case {
    const char* language;
    QString modeValue;
    QString sceneValue;
    std::vector<std::pair<const char*, QString>> options;
    QString link;
  };
  const Case cases[] = {
      {"en",
       "Smart Rules",
       "Automatic",
       {{"overview-mode-option-rule", "Smart Rules"},
        {"overview-mode-option-global", "Global Proxy"},
        {"overview-mode-option-tunnel", "Full Traffic (TUN)"},
        {"overview-scene-radio-automatic", "Automatic"},
        {"overview-scene-radio-dedicated", "Dedicated"},
        {"overview-scene-radio-game", "Game"}},
       "Based on Settings - Custom Rules, automatically choose proxy or direct"},
      {"zh",
       "智能规则",
       "自动",
       {{"overview-mode-option-global", "全局代理"},
        {"overview-scene-radio-automatic", "自动"},
        {"overview-scene-radio-game", "游戏"}},
       "根据设置 - 自定义规则，自动选择代理或直连"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language);
    props.languageCode = c.language;
    open(Brightness::light);
    for (const auto& [key, value] : {std::pair{"overview-mode-trigger", c.modeValue},
                                     std::pair{"overview-scene-trigger", c.sceneValue}}) {
      SCOPED_TRACE(key);
      QWidget* trigger = find(key);
      QAccessibleInterface* heard = QAccessible::queryAccessibleInterface(trigger);
      EXPECT_EQ(heard->role(), QAccessible::Button);
      EXPECT_EQ(heard->text(QAccessible::Value), value);
      EXPECT_TRUE(heard->state().expandable);
      EXPECT_FALSE(heard->state().expanded);
      click(trigger);
      EXPECT_TRUE(heard->state().expanded);
      for (const auto& [optionKey, name] : c.options) {
        QWidget* option = find(optionKey);
        if (!option || !option->isVisible()) continue;
        SCOPED_TRACE(optionKey);
        QAccessibleInterface* radio = QAccessible::queryAccessibleInterface(option);
        EXPECT_EQ(radio->role(), QAccessible::RadioButton);
        EXPECT_EQ(radio->text(QAccessible::Name), name);
        EXPECT_EQ(radio->state().checked, name == c.modeValue || name == c.sceneValue);
      }
      if (std::string_view(key) == "overview-mode-trigger") {
        ASSERT_TRUE(find("smart-rules-description"));
        auto* link = find<OptionTextLink>("smart-rules-settings-link");
        ASSERT_TRUE(find("smart-rules-description")->isAncestorOf(link));
        QAccessibleInterface* heardLink = QAccessible::queryAccessibleInterface(link);
        EXPECT_EQ(heardLink->role(), QAccessible::Link);
        EXPECT_EQ(heardLink->text(QAccessible::Name), c.link);
      }
      press(Qt::Key_Escape);
    }
    host.reset();
  }
}

// The scene option's whole description comes as a tooltip after 350 ms: at most 320 wide, 12 px
// inside, 16 px from the window's sides, in a wide and a narrow window.
TEST_F(MenuPanelsTest, TheSceneOptionsTooltipKeepsItsDelayAndShape) {
  for (const int width : {1100, 660}) {
    SCOPED_TRACE(width);
    open(Brightness::light, width);
    click(find("overview-scene-trigger"));
    QWidget* option = find("overview-scene-option-game");
    ASSERT_TRUE(option);
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QCoreApplication::sendEvent(option, &enter);
    clock.advance(Millis(349));
    EXPECT_FALSE(shownHoverTip(option));
    clock.advance(Millis(1));
    QLabel* tip = shownHoverTip(option);
    ASSERT_TRUE(tip);
    EXPECT_EQ(tip->text(), "Prioritizes the low-latency protocol for games and live interaction.");
    const QRect placed = test::rectIn(tip, host.get());
    const QRect window = test::rectIn(frame, host.get());
    EXPECT_LE(placed.width(), 320);
    EXPECT_GE(placed.left() - window.left(), 16);
    EXPECT_GE(window.right() - placed.right(), 16);
    EXPECT_EQ(tip->contentsRect().left(), 13) << "12 px inside its 1 px border";
    host.reset();
  }
}

}  // namespace
}  // namespace halvyn
