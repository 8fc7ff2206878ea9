// The in-window menus (mode, scene, theme, language) in a window like the runner's: the window
// itself is not themed, only the frame inside it. How they look in the dark theme, how Escape,
// a press outside and the current option close them, and that no description is cut.

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include "pages/navigation/top_navigation.h"
#include "pages/overview/mode_menus.h"
#include "pages/overview/overview_page.h"
#include "services/async/shared.h"
#include "shell/compose_screen.h"
#include "support/frame_window.h"
#include "support/layout_checks.h"
#include "support/test_support.h"
#include "support/virtual_clock.h"

namespace halvyn {
namespace {

using test::drainEvents;

QCoro::Task<bool> answer(Shared<bool> result) { co_return co_await result; }

class MenuPanelsTest : public ::testing::Test {
 protected:
  void open(Brightness brightness, int width = 1100) {
    theme = buildHalvynTheme(brightness, kDefaultAccent);
    host = std::make_unique<QWidget>();
    host->resize(width, 900);
    auto* hostColumn = new QVBoxLayout(host.get());
    hostColumn->setContentsMargins(0, 0, 0, 0);
    auto* frame = new QWidget(host.get());
    test::styleAsAppFrame(*frame, theme);
    hostColumn->addWidget(frame);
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
        EXPECT_TRUE(QRect(QPoint(0, 0), host->size()).contains(placed));
        EXPECT_FALSE(placed.intersects(test::rectIn(menu->trigger(), host.get())));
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

}  // namespace
}  // namespace halvyn
