#include "pages/navigation/top_navigation.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QTest>
#include <QVBoxLayout>

#include "shell/compose_screen.h"
#include "support/test_support.h"

namespace halvyn {
namespace {

using test::drainEvents;

class TopNavigationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    window.resize(1280, 300);
    auto* layout = new QVBoxLayout(&window);
    nav = new MonoTopNav(&window);
    bar = new MonoTopBar(&window);
    layout->addWidget(nav);
    layout->addWidget(bar);
    layout->addStretch(1);
    navProps.items = visibleMonoNavItems(false);
    navProps.selectedIndex = 1;
    navProps.onSelect = [this](int i) { calls.push_back("select " + std::to_string(i)); };
    navProps.onProfile = [this] { calls.push_back("profile"); };
    navProps.onLanguage = [this](std::string code) { calls.push_back("language " + code); };
    navProps.onTheme = [this](ThemeMode m) { calls.push_back("theme " + std::string(nameOf(m))); };
    nav->setProps(navProps, theme);
    barProps.item = navProps.items[1];
    barProps.onNotifications = [this] { calls.push_back("notifications"); };
    barProps.onStatus = [this] { calls.push_back("status"); };
    bar->setProps(barProps, theme);
    window.show();
    drainEvents();
  }

  template <typename T = QWidget>
  T* find(const char* key) const {
    return window.findChild<T*>(key);
  }
  void click(QWidget* widget) {
    ASSERT_TRUE(widget);
    QTest::mouseClick(widget, Qt::LeftButton, {}, widget->rect().center());
    drainEvents();
  }

  HalvynTheme theme = buildHalvynTheme(Brightness::dark, kDefaultAccent);
  QWidget window;
  MonoTopNav* nav = nullptr;
  MonoTopBar* bar = nullptr;
  MonoTopNavProps navProps;
  MonoTopBarProps barProps;
  std::vector<std::string> calls;
};

TEST_F(TopNavigationTest, PageButtonsProfileAndCompactLayout) {
  for (const char* key :
       {"mono-nav-Overview", "mono-nav-Nodes", "mono-nav-Package", "mono-nav-Account",
        "mono-nav-Test", "mono-nav-Settings", "halvyn-header-logo", "mono-theme-button",
        "mono-language-button", "mono-profile-button"}) {
    EXPECT_TRUE(find(key)) << key;
  }
  EXPECT_FALSE(find("mono-nav-Logs"));
  EXPECT_TRUE(find<TopNavButton>("mono-nav-Nodes")->selected());
  EXPECT_FALSE(find<TopNavButton>("mono-nav-Overview")->selected());
  EXPECT_EQ(find("halvyn-header-brand")->toolTip(), "v" HALVYN_VERSION);
  click(find("mono-nav-Settings"));
  click(find("mono-profile-button"));
  EXPECT_EQ(calls, (std::vector<std::string>{"select 5", "profile"}));
  EXPECT_TRUE(nav->compact());
  window.resize(1400, 300);
  drainEvents();
  EXPECT_FALSE(nav->compact());
  EXPECT_EQ(find("mono-profile-button")->toolTip(), "Guest");
}

TEST_F(TopNavigationTest, ThemeAndLanguageMenus) {
  auto* language = find<TopMenuButton>("mono-language-button");
  click(language);
  ASSERT_TRUE(language->menuOpen());
  for (const char* code : {"en", "es", "pt", "id", "zh"}) {
    EXPECT_TRUE(find((std::string("mono-language-option-") + code).c_str())) << code;
  }
  // The current language again still reports and closes the menu.
  click(find("mono-language-option-en"));
  EXPECT_FALSE(language->menuOpen());
  click(language);
  click(find("mono-language-option-zh"));
  auto* themeButton = find<TopMenuButton>("mono-theme-button");
  click(themeButton);
  click(find("mono-theme-option-dark"));
  EXPECT_FALSE(themeButton->menuOpen());
  // A second click on the button closes an open menu without a choice.
  click(themeButton);
  click(themeButton);
  EXPECT_FALSE(themeButton->menuOpen());
  EXPECT_EQ(calls, (std::vector<std::string>{"language en", "language zh", "theme dark"}));
}

TEST_F(TopNavigationTest, TitleBarBadgeAndActions) {
  EXPECT_EQ(find<QLabel>("mono-page-title")->text(), "Nodes");
  EXPECT_FALSE(find("mono-notification-badge")->isVisible());
  EXPECT_FALSE(find("mono-ticker-slot")->isVisible());
  const std::pair<std::int64_t, QString> counts[] = {{1, "1"}, {99, "99"}, {100, "99+"}};
  for (const auto& [count, text] : counts) {
    barProps.unreadCount = count;
    bar->setProps(barProps, theme);
    EXPECT_TRUE(find("mono-notification-badge")->isVisible());
    EXPECT_EQ(find<QLabel>("mono-notification-badge")->text(), text);
  }
  barProps.ticker = TickerBarProps{};
  bar->setProps(barProps, theme);
  EXPECT_TRUE(find("mono-ticker-slot")->isVisible());
  click(find("mono-notification-button"));
  click(find("mono-connection-status"));
  EXPECT_EQ(calls, (std::vector<std::string>{"notifications", "status"}));
}

}  // namespace
}  // namespace halvyn
