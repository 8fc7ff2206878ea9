// What assistive technology is told of marked widgets, asked as a screen reader asks (Qt's
// accessibility interfaces).
#include "components/accessible_roles.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <functional>

#include "components/website_icon.h"
#include "support/test_support.h"

namespace halvyn {
namespace {

QAccessibleInterface* account(QWidget* widget) {
  return QAccessible::queryAccessibleInterface(widget);
}

TEST(AccessibleRoles, EachMarkTellsItsRoleNameAndParts) {
  struct Case {
    const char* name;
    std::function<void(QWidget*)> mark;
    QAccessible::Role role;
    QString heardName;
    int children;  // the widget holds one label
    bool invisible;
  };
  const std::vector<Case> cases = {
      {"decoration", [](QWidget* w) { hideFromAccessibility(w); }, QAccessible::Graphic, "", 0,
       true},
      {"image", [](QWidget* w) { announceAsImage(w, "HALVYN"); }, QAccessible::Graphic, "HALVYN", 0,
       false},
      {"container", [](QWidget* w) { announceAsContainer(w, "消息"); }, QAccessible::Grouping,
       "消息", 1, false},
      {"live region", [](QWidget* w) { announceAsLiveRegion(w, "Notice"); },
       QAccessible::AlertMessage, "Notice", 1, false},
      {"link", [](QWidget* w) { announceAsLink(w, "Based on Settings"); }, QAccessible::Link,
       "Based on Settings", 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QWidget window;
    auto* widget = new QWidget(&window);
    new QLabel(QStringLiteral("inside"), widget);
    // An account Qt made before the mark gives way to the marked one.
    QAccessible::queryAccessibleInterface(widget);
    c.mark(widget);
    window.show();
    QAccessibleInterface* heard = account(widget);
    ASSERT_TRUE(heard);
    EXPECT_EQ(heard->role(), c.role);
    EXPECT_EQ(heard->text(QAccessible::Name), c.heardName);
    EXPECT_EQ(heard->childCount(), c.children);
    EXPECT_EQ(heard->state().invisible, c.invisible);
  }
}

// A menu's trigger is a button with its value and open state; a choice is a checked radio button
// whose press clicks the button inside it. A button Qt gave an account while it was being made (a
// button telling its text) is told as marked all the same.
TEST(AccessibleRoles, MenuButtonsAndChoicesTellTheirValueAndStateAndPress) {
  QWidget window;
  auto* trigger = new QPushButton(QStringLiteral("Switching mode..."), &window);
  auto* choice = new QWidget(&window);
  auto* option = new QPushButton(choice);
  (new QVBoxLayout(choice))->addWidget(option);
  int pressed = 0;
  QObject::connect(option, &QPushButton::clicked, [&] { ++pressed; });
  announceMenuButton(trigger, QStringLiteral("Smart Rules"), false);
  announceAsChoice(choice, QStringLiteral("Automatic"), false, option);
  window.show();

  QAccessibleInterface* button = account(trigger);
  EXPECT_EQ(button->role(), QAccessible::Button);
  EXPECT_EQ(button->text(QAccessible::Name), "Switching mode...");
  EXPECT_EQ(button->text(QAccessible::Value), "Smart Rules");
  EXPECT_TRUE(button->state().expandable);
  EXPECT_FALSE(button->state().expanded);
  QAccessibleInterface* radio = account(choice);
  EXPECT_EQ(radio->role(), QAccessible::RadioButton);
  EXPECT_EQ(radio->text(QAccessible::Name), "Automatic");
  EXPECT_EQ(radio->childCount(), 0);
  EXPECT_FALSE(radio->state().checked);
  ASSERT_TRUE(radio->actionInterface());
  radio->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  EXPECT_EQ(pressed, 1);

  announceMenuButton(trigger, QStringLiteral("Global Proxy"), true);
  announceAsChoice(choice, QStringLiteral("Automatic"), true, option);
  EXPECT_EQ(button->text(QAccessible::Value), "Global Proxy");
  EXPECT_TRUE(button->state().expanded);
  EXPECT_TRUE(radio->state().checked);
}

// A site's icon is decoration beside its domain.
TEST(AccessibleRoles, TheWebsiteIconIsDecoration) {
  WebsiteIcon icon("example.com", nullptr, buildHalvynTheme(Brightness::light, kDefaultAccent));
  EXPECT_TRUE(account(&icon)->state().invisible);
  EXPECT_EQ(account(&icon)->text(QAccessible::Name), "");
}

}  // namespace
}  // namespace halvyn
