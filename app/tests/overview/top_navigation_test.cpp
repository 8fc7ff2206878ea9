#include "pages/navigation/top_navigation.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QCursor>
#include <QEnterEvent>
#include <QLabel>
#include <QTest>
#include <QVBoxLayout>
#include <QWheelEvent>

#include "components/tab_order.h"
#include "l10n/translations.h"
#include "pages/overview/overview_style.h"
#include "shell/compose_screen.h"
#include "support/animation_clock.h"
#include "support/keyed_widgets.h"
#include "support/layout_checks.h"
#include "support/markup_checks.h"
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
  // Every page on the first page of a row at 660 px, which does not hold them all: its forward
  // arrow (null when there is none).
  QAbstractButton* narrowRowOnTheFirstPage() {
    window.layout()->setContentsMargins(0, 0, 0, 0);
    navProps.items = visibleMonoNavItems(true);
    navProps.selectedIndex = 0;
    nav->setProps(navProps, theme);
    window.resize(660, 300);
    drainEvents();
    return find<QAbstractButton>("mono-nav-scroll-forward");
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

// The nickname is the account's own text: the profile button and its tooltip draw it as
// written, in the wide and the compact bar.
TEST_F(TopNavigationTest, TheNicknameIsDrawnAsWritten) {
  UserInfo user;
  user.id = "7";
  user.email = "a@example.test";
  user.nickname = test::markupText("nick");
  navProps.authState.signedIn = true;
  navProps.authState.user = user;
  for (int width : {1280, 1400}) {
    SCOPED_TRACE(width);
    window.resize(width, 300);
    nav->setProps(navProps, theme);
    drainEvents();
    test::expectDrawnAsWritten(&window, {"nick"});
  }
}

// Screen readers hear the brand as one image named "HALVYN"; the logo inside is decoration.
TEST_F(TopNavigationTest, TheBrandIsOneImageNamedHalvyn) {
  QAccessibleInterface* brand =
      QAccessible::queryAccessibleInterface(find<QWidget>("halvyn-header-brand"));
  ASSERT_TRUE(brand);
  EXPECT_EQ(brand->role(), QAccessible::Graphic);
  EXPECT_EQ(brand->text(QAccessible::Name), "HALVYN");
  EXPECT_EQ(brand->childCount(), 0);
  EXPECT_TRUE(QAccessible::queryAccessibleInterface(find<QWidget>("halvyn-header-logo"))
                  ->state()
                  .invisible);
}

// Hovering a page button grows, turns and shifts its icon by its page's amounts, overshooting on
// the way; leaving brings it back to rest. Nothing keeps running once it stands.
TEST_F(TopNavigationTest, HoverMovesTheIconByItsPageAndBackToRest) {
  test::AnimationClock clock;
  struct Case {
    const char* key;
    double turns;
    QPointF offset;  // pixels of the 18-pixel icon
  };
  for (const Case& c :
       {Case{"mono-nav-Settings", 0.14, {}}, Case{"mono-nav-Overview", 0, {0, -0.08 * 18}},
        Case{"mono-nav-Test", 0.018, {0.08 * 18, 0}}}) {
    SCOPED_TRACE(c.key);
    auto* button = find<TopNavButton>(c.key);
    ASSERT_TRUE(button);
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QCoreApplication::sendEvent(button, &enter);
    EXPECT_TRUE(button->hovered());
    double widest = 0;
    for (int ms = 0; ms < 240; ms += 16) {
      clock.step(16);
      widest = std::max(widest, button->iconScale());
    }
    EXPECT_GT(widest, 1.18);  // the overshoot
    EXPECT_NEAR(button->iconScale(), 1.18, 1e-9);
    EXPECT_NEAR(button->iconTurns(), c.turns, 1e-9);
    EXPECT_NEAR(button->iconOffset().x(), c.offset.x(), 1e-9);
    EXPECT_NEAR(button->iconOffset().y(), c.offset.y(), 1e-9);
    EXPECT_FALSE(button->moving());

    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(button, &leave);
    clock.step(100);
    EXPECT_TRUE(button->moving());
    clock.step(140);
    EXPECT_NEAR(button->iconScale(), 1, 1e-9);
    EXPECT_NEAR(button->iconTurns(), 0, 1e-9);
    EXPECT_NEAR(button->iconOffset().manhattanLength(), 0, 1e-9);
    EXPECT_FALSE(button->moving());
  }
  EXPECT_FALSE(clock.ticking());
}

// Another page moves the current-page line across the same buttons over 160 ms; a change that
// comes while the line is under way ends on the latest page, with every other line gone.
TEST_F(TopNavigationTest, ThePageMarkFadesAcrossAndAnInterruptedChangeEndsOnTheLatestPage) {
  test::AnimationClock clock;
  const std::vector<TopNavButton*> before = nav->buttons();
  EXPECT_EQ(before[1]->markOpacity(), 1);
  navProps.selectedIndex = 3;
  nav->setProps(navProps, theme);
  EXPECT_EQ(nav->buttons(), before);  // the same buttons: the line can fade
  clock.step(80);
  EXPECT_GT(before[3]->markOpacity(), 0.2);
  EXPECT_LT(before[3]->markOpacity(), 0.8);
  EXPECT_LT(before[1]->markOpacity(), 0.8);
  navProps.selectedIndex = 5;
  nav->setProps(navProps, theme);
  clock.step(200);
  for (std::size_t i = 0; i < before.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(before[i]->selected(), i == 5);
    EXPECT_EQ(before[i]->markOpacity(), i == 5 ? 1 : 0);
    EXPECT_FALSE(before[i]->moving());
  }
  EXPECT_FALSE(clock.ticking());
}

// At the window's narrowest the page buttons do not all fit: arrows at the ends of their row
// bring each one whole into sight inside the window, where a click selects its page.
TEST_F(TopNavigationTest, EveryPageReachableAtTheNarrowestWindow) {
  auto* back = find<QAbstractButton>("mono-nav-scroll-back");
  auto* forward = find<QAbstractButton>("mono-nav-scroll-forward");
  ASSERT_TRUE(back && forward);
  EXPECT_FALSE(forward->isVisible());  // all of them fit at 1280
  for (const char* language : {"en", "zh"}) {
    SCOPED_TRACE(language);
    calls.clear();
    navProps.languageCode = language;
    navProps.selectedIndex = 5;
    nav->setProps(navProps, theme);
    window.resize(660, 300);
    drainEvents();
    ASSERT_TRUE(forward->isVisible());
    const std::vector<TopNavButton*> buttons = nav->buttons();
    QWidget* view = buttons.front()->parentWidget()->parentWidget();
    const auto inWindow = [&](const QWidget* w) {
      return QRect(w->mapTo(&window, QPoint(0, 0)), w->size());
    };
    const auto inSight = [&](const QWidget* w) {
      return window.rect().contains(inWindow(w)) && inWindow(view).contains(inWindow(w));
    };
    for (const QWidget* arrow : {back, forward}) {
      EXPECT_TRUE(window.rect().contains(inWindow(arrow)));
    }
    // The current page is in sight, the first ones are not.
    EXPECT_TRUE(inSight(buttons[5]));
    EXPECT_FALSE(inSight(buttons[0]));
    EXPECT_FALSE(forward->isEnabled());
    // A wheel turned over the buttons moves them back.
    const QPointF at = view->rect().center();
    QWheelEvent wheel(at, view->mapToGlobal(at), {}, {0, 120}, Qt::NoButton, {}, Qt::NoScrollPhase,
                      false);
    QCoreApplication::sendEvent(view, &wheel);
    EXPECT_TRUE(forward->isEnabled());
    // Turned the other way over the forward arrow, it moves them on again to the end.
    const QPointF onArrow = forward->rect().center();
    QWheelEvent overArrow(onArrow, forward->mapToGlobal(onArrow), {}, {0, -120}, Qt::NoButton, {},
                          Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(forward, &overArrow);
    EXPECT_FALSE(forward->isEnabled());
    for (int i = 0; i < 10 && back->isEnabled(); ++i) click(back);
    EXPECT_FALSE(back->isEnabled());
    for (std::size_t i = 0; i < buttons.size(); ++i) {
      for (int step = 0; step < 10 && !inSight(buttons[i]) && forward->isEnabled(); ++step) {
        click(forward);
      }
      ASSERT_TRUE(inSight(buttons[i])) << i;
      click(buttons[i]);
    }
    EXPECT_EQ(calls, (std::vector<std::string>{"select 0", "select 1", "select 2", "select 3",
                                               "select 4", "select 5"}));
    window.resize(1280, 300);
    drainEvents();
    EXPECT_FALSE(forward->isVisible());
  }
}

// In a narrow window Tab scrolls the row to the page button it reaches, the row starting with
// a whole button (no hole where a cut one is hidden); when the focus leaves the row, the current
// page's button is in sight again.
TEST_F(TopNavigationTest, TheRowShowsTheCurrentPageAgainWhenTheFocusLeavesIt) {
  QApplication::setActiveWindow(&window);
  for (const int width : {780, 660}) {
    SCOPED_TRACE(width);
    navProps.selectedIndex = 0;
    nav->setProps(navProps, theme);
    window.resize(width, 300);
    window.setFocus(Qt::OtherFocusReason);
    drainEvents();
    const std::vector<TopNavButton*> buttons = nav->buttons();
    QWidget* view = buttons.front()->parentWidget()->parentWidget();
    const auto inSight = [&](const QWidget* w) {
      return view->rect().contains(QRect(w->mapTo(view, QPoint(0, 0)), w->size()));
    };
    ASSERT_TRUE(inSight(buttons.front()));
    ASSERT_FALSE(inSight(buttons.back()));
    buttons.front()->setFocus(Qt::TabFocusReason);
    for (std::size_t i = 1; i < buttons.size(); ++i) {
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
      drainEvents();
      ASSERT_EQ(QApplication::focusWidget(), buttons[i]);
      EXPECT_TRUE(inSight(buttons[i])) << i;
      EXPECT_TRUE(
          std::any_of(buttons.begin(), buttons.end(),
                      [&](const QWidget* b) { return b->mapTo(view, QPoint(0, 0)).x() == 0; }))
          << "the row starts inside a button at " << i;
    }
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    drainEvents();
  }
  navProps.selectedIndex = 0;
  nav->setProps(navProps, theme);
  window.resize(660, 300);
  drainEvents();
  const std::vector<TopNavButton*> buttons = nav->buttons();
  QWidget* view = buttons.front()->parentWidget()->parentWidget();
  const auto inSight = [&](const QWidget* w) {
    return view->rect().contains(QRect(w->mapTo(view, QPoint(0, 0)), w->size()));
  };
  buttons.front()->setFocus(Qt::TabFocusReason);
  for (std::size_t i = 1; i < buttons.size(); ++i) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    drainEvents();
  }
  ASSERT_FALSE(inSight(buttons.front()));
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  drainEvents();
  ASSERT_FALSE(view->isAncestorOf(QApplication::focusWidget()));
  EXPECT_TRUE(inSight(buttons.front()));

  // Reached by Tab from outside the row (the page below it), a button out of sight comes in.
  navProps.selectedIndex = 5;
  nav->setProps(navProps, theme);
  drainEvents();
  QWidget* first = nav->buttons().front();
  ASSERT_FALSE(inSight(first));
  first->setFocus(Qt::TabFocusReason);
  drainEvents();
  EXPECT_TRUE(inSight(first));
}

// The window narrowed (and widened and narrowed again) while the first page is on screen: the
// forward arrow shows and brings in every other page.
TEST_F(TopNavigationTest, NarrowingOnTheFirstPageLeavesTheForwardArrowWorking) {
  auto* back = find<QAbstractButton>("mono-nav-scroll-back");
  auto* forward = find<QAbstractButton>("mono-nav-scroll-forward");
  ASSERT_TRUE(back && forward);
  // The bar as wide as the window, as in the app.
  window.layout()->setContentsMargins(0, 0, 0, 0);
  navProps.selectedIndex = 0;
  for (const char* language : {"en", "zh"}) {
    for (const int wide : {1100, 1400}) {
      SCOPED_TRACE(std::string(language) + " from " + std::to_string(wide));
      navProps.languageCode = language;
      nav->setProps(navProps, theme);
      window.resize(wide, 300);
      drainEvents();
      for (int round = 0; round < 2; ++round) {
        window.resize(660, 300);
        drainEvents();
        ASSERT_TRUE(forward->isVisible());
        ASSERT_TRUE(back->isVisible());
        EXPECT_TRUE(forward->isEnabled());
        EXPECT_FALSE(back->isEnabled());
        const std::vector<TopNavButton*> buttons = nav->buttons();
        QWidget* view = buttons.front()->parentWidget()->parentWidget();
        const auto seen = [&](const TopNavButton* b) {
          const QRect place(b->mapTo(view, QPoint(0, 0)), b->size());
          const QRegion shown = view->mask().isEmpty() ? QRegion(view->rect()) : view->mask();
          return view->rect().contains(place) && shown.intersects(place);
        };
        EXPECT_TRUE(seen(buttons.front()));
        for (const TopNavButton* button : buttons) {
          for (int step = 0; step < 10 && !seen(button) && forward->isEnabled(); ++step) {
            click(forward);
          }
          EXPECT_TRUE(seen(button)) << button->objectName().toStdString();
        }
        EXPECT_FALSE(forward->isEnabled());
        for (int step = 0; step < 10 && back->isEnabled(); ++step) click(back);
        EXPECT_TRUE(seen(buttons.front()));
        window.resize(wide, 300);
        drainEvents();
      }
    }
  }
}

// Every resize of the window sets the arrows as a bar first shown at the new width has them:
// across the point where the page buttons stop fitting in both directions, by a large step and
// by a single pixel, each arrow beside the row of buttons and inside the bar.
TEST_F(TopNavigationTest, ArrowsFollowEveryResizeAcrossTheOverflow) {
  auto* back = find<QAbstractButton>("mono-nav-scroll-back");
  auto* forward = find<QAbstractButton>("mono-nav-scroll-forward");
  auto* themeButton = find("mono-theme-button");
  ASSERT_TRUE(back && forward && themeButton);
  window.layout()->setContentsMargins(0, 0, 0, 0);
  navProps.selectedIndex = 0;
  nav->setProps(navProps, theme);
  QWidget* view = nav->buttons().front()->parentWidget()->parentWidget();
  QWidget* strip = nav->buttons().front()->parentWidget();
  const auto place = [&](const QWidget* w) {
    return QRect(w->mapTo(nav, QPoint(0, 0)), w->size());
  };
  // Whether the arrows show on a bar made and first shown at this width.
  const auto arrowsWhenFresh = [&](int width) {
    QWidget fresh;
    fresh.resize(width, 300);
    auto* layout = new QVBoxLayout(&fresh);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* other = new MonoTopNav(&fresh);
    layout->addWidget(other);
    layout->addStretch(1);
    other->setProps(navProps, theme);
    fresh.show();
    drainEvents();
    return fresh.findChild<QAbstractButton*>("mono-nav-scroll-forward")->isVisible();
  };
  std::vector<int> widths = {1280, 1100, 1280, 1100, 1101, 1100};
  for (int w = 1280; w >= 660; w -= 60) widths.push_back(w);
  for (int w = 660; w <= 1280; w += 60) widths.push_back(w);
  int crossings = 0;
  bool before = false;
  for (std::size_t i = 0; i < widths.size(); ++i) {
    const int width = widths[i];
    SCOPED_TRACE("step " + std::to_string(i) + " to " + std::to_string(width));
    window.resize(width, 300);
    drainEvents();
    const bool overflow = arrowsWhenFresh(width);
    if (i > 0 && overflow != before) ++crossings;
    before = overflow;
    ASSERT_EQ(back->isVisible(), overflow);
    ASSERT_EQ(forward->isVisible(), overflow);
    const QRect row = place(view);
    if (!overflow) {
      EXPECT_LE(strip->width(), view->width());
      continue;
    }
    EXPECT_LT(place(back).right(), row.left());
    const QRect shown = view->mask().boundingRect().translated(place(view).topLeft());
    EXPECT_GT(place(forward).left(), shown.right());
    EXPECT_LT(place(forward).right(), place(themeButton).left());
    EXPECT_TRUE(nav->rect().contains(place(back)));
    EXPECT_TRUE(nav->rect().contains(place(forward)));
    EXPECT_FALSE(back->isEnabled());
    EXPECT_TRUE(forward->isEnabled());
  }
  // The widths above cross the point both ways.
  EXPECT_GE(crossings, 2);
}

// With the Logs page too, every page button fits a 1,100 px window in every language; at 660 px
// the row shows as many whole buttons as fit, and the forward arrow follows the last of them
// without a hole before it.
TEST_F(TopNavigationTest, AllPagesFitAt1100AndANarrowRowHasNoHole) {
  window.layout()->setContentsMargins(0, 0, 0, 0);
  navProps.items = visibleMonoNavItems(true);
  navProps.selectedIndex = 0;
  auto* forward = find<QAbstractButton>("mono-nav-scroll-forward");
  ASSERT_TRUE(forward);
  for (const char* language : {"en", "es", "pt", "id", "zh"}) {
    SCOPED_TRACE(language);
    navProps.languageCode = language;
    nav->setProps(navProps, theme);
    window.resize(1100, 300);
    drainEvents();
    const std::vector<TopNavButton*> buttons = nav->buttons();
    ASSERT_EQ(buttons.size(), 7u);
    QWidget* view = buttons.front()->parentWidget()->parentWidget();
    EXPECT_FALSE(forward->isVisible());
    for (const TopNavButton* button : buttons) {
      EXPECT_TRUE(view->rect().contains(QRect(button->mapTo(view, QPoint(0, 0)), button->size())))
          << button->objectName().toStdString();
    }
    EXPECT_TRUE(nav->brandNameShown());

    window.resize(660, 300);
    drainEvents();
    ASSERT_TRUE(forward->isVisible());
    // Made again in a tighter form.
    const std::vector<TopNavButton*> narrow = nav->buttons();
    view = narrow.front()->parentWidget()->parentWidget();
    const QRegion shown = view->mask();
    int whole = 0;
    int lastRight = 0;
    for (const TopNavButton* button : narrow) {
      const QRect place(button->mapTo(view, QPoint(0, 0)), button->size());
      if (!shown.intersects(place)) continue;
      EXPECT_TRUE(view->rect().contains(place)) << button->objectName().toStdString();
      ++whole;
      lastRight = std::max(lastRight, button->mapTo(nav, QPoint(button->width(), 0)).x());
    }
    EXPECT_GE(whole, 2) << "more than one page at a time";
    const int hole = forward->mapTo(nav, QPoint(0, 0)).x() - lastRight;
    EXPECT_GE(hole, 0);
    EXPECT_LE(hole, 10);
  }
}

// After any resize of a narrow window the row is packed: it starts with a whole button right
// after the back arrow, shows every following button that fits, the current page's among them,
// and the forward arrow follows the last of them, whichever page is on screen and whatever width
// the window came from.
TEST_F(TopNavigationTest, EveryResizeLeavesTheRowPackedWithTheCurrentPage) {
  window.layout()->setContentsMargins(0, 0, 0, 0);
  auto* forward = find<QAbstractButton>("mono-nav-scroll-forward");
  ASSERT_TRUE(forward);
  for (const char* language : {"en", "zh"}) {
    for (int selected = 0; selected < 6; ++selected) {
      navProps.languageCode = language;
      navProps.selectedIndex = selected;
      nav->setProps(navProps, theme);
      for (const int width : {1100, 660, 900, 660, 700, 640, 760, 660, 661, 1100, 660}) {
        SCOPED_TRACE(std::string(language) + " page " + std::to_string(selected) + " at " +
                     std::to_string(width));
        window.resize(width, 300);
        drainEvents();
        if (!forward->isVisible()) continue;
        const std::vector<TopNavButton*> buttons = nav->buttons();
        QWidget* view = buttons.front()->parentWidget()->parentWidget();
        const QRegion shown = view->mask().isEmpty() ? QRegion(view->rect()) : view->mask();
        int first = -1;
        int last = -1;
        for (std::size_t i = 0; i < buttons.size(); ++i) {
          const QRect place(buttons[i]->mapTo(view, QPoint(0, 0)), buttons[i]->size());
          if (!shown.intersects(place)) continue;
          EXPECT_TRUE(view->rect().contains(place)) << i;
          if (first < 0) first = static_cast<int>(i);
          EXPECT_EQ(last, first < static_cast<int>(i) ? static_cast<int>(i) - 1 : -1) << i;
          last = static_cast<int>(i);
        }
        ASSERT_GE(first, 0);
        EXPECT_LE(first, selected);
        EXPECT_GE(last, selected);
        EXPECT_EQ(buttons[first]->mapTo(view, QPoint(0, 0)).x(), 0) << "a gap at the start";
        if (last + 1 < static_cast<int>(buttons.size())) {
          const TopNavButton* next = buttons[last + 1];
          EXPECT_GT(next->mapTo(view, QPoint(next->width(), 0)).x(), view->width())
              << "the next button would fit too";
        }
        const int hole = forward->mapTo(nav, QPoint(0, 0)).x() -
                         buttons[last]->mapTo(nav, QPoint(buttons[last]->width(), 0)).x();
        EXPECT_GE(hole, 0);
        EXPECT_LE(hole, 10);
      }
    }
  }
}

// The row of a narrow window moves under a pointer that stands still (the arrows, the wheel):
// only the page button now under the pointer shows hovered, and an arrow only while the pointer
// is on it.
TEST_F(TopNavigationTest, TheHoverFollowsThePointerWhenTheRowMovesUnderIt) {
  QAbstractButton* forward = narrowRowOnTheFirstPage();
  ASSERT_TRUE(forward && forward->isVisible());
  const std::vector<TopNavButton*> buttons = nav->buttons();
  const auto centre = [](QWidget* w) { return w->mapToGlobal(w->rect().center()); };

  // The pointer on the second page button, then the row moves on by the wheel.
  TopNavButton* first = buttons[1];
  QCursor::setPos(centre(first));
  drainEvents();
  ASSERT_TRUE(first->hovered());
  const QPoint pointer = QCursor::pos();
  QWheelEvent wheel(QPointF(first->mapTo(forward->parentWidget(), QPoint(5, 5))), QPointF(pointer),
                    QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase,
                    false);
  QCoreApplication::sendEvent(buttons.front()->parentWidget()->parentWidget(), &wheel);
  drainEvents();
  const auto under = [&]() -> TopNavButton* {
    for (TopNavButton* b : buttons) {
      if (b->rect().contains(b->mapFromGlobal(pointer))) return b;
    }
    return nullptr;
  };
  ASSERT_NE(under(), first) << "the row did not move";
  for (TopNavButton* b : buttons) {
    EXPECT_EQ(b->hovered(), b == under()) << b->objectName().toStdString();
  }

  // An arrow shows its hover where the pointer is. Qt's own mark can be stale: an arrow that moved
  // away from a pointer which then pressed without moving (the row's last step) keeps it.
  const auto hoverFill = [&] {
    const QImage shown = window.grab().toImage();
    return shown.pixelColor(forward->mapTo(&window, QPoint(forward->width() / 2, 3))) ==
           theme.colors.surfaceContainerHighest;
  };
  ASSERT_TRUE(forward->isEnabled());
  QCursor::setPos(centre(forward));
  drainEvents();
  EXPECT_TRUE(hoverFill());
  QCursor::setPos(window.mapToGlobal(QPoint(630, 200)));
  drainEvents();
  forward->setAttribute(Qt::WA_UnderMouse, true);
  forward->update();
  drainEvents();
  EXPECT_FALSE(hoverFill());
  for (TopNavButton* b : buttons) EXPECT_FALSE(b->hovered()) << b->objectName().toStdString();
}

// An arrow that the row's move put under a still pointer was never entered, so it hears no
// leaving: once the pointer goes elsewhere the arrow is drawn again, without the hover it showed.
TEST_F(TopNavigationTest, AnArrowThatCameUnderTheStillPointerIsDrawnAgainWhenThePointerGoes) {
  QAbstractButton* forward = narrowRowOnTheFirstPage();
  ASSERT_TRUE(forward && forward->isVisible() && forward->isEnabled());
  QWidget* row = nav->buttons().front()->parentWidget()->parentWidget();
  const auto roll = [&](int delta) {
    const QPoint at = row->rect().center();
    QWheelEvent wheel(QPointF(at), QPointF(row->mapToGlobal(at)), QPoint(), QPoint(0, delta),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(row, &wheel);
    drainEvents();
  };
  // Where the arrow stands after one step on, while a page button stands there before it.
  const QPoint before = forward->mapToGlobal(forward->rect().center());
  roll(-120);
  const QPoint pointer = forward->mapToGlobal(forward->rect().center());
  roll(120);
  ASSERT_NE(pointer, before) << "the arrow does not move as the row pages";
  QCursor::setPos(pointer);
  drainEvents();
  ASSERT_NE(QApplication::widgetAt(pointer), forward);
  roll(-120);
  ASSERT_EQ(QApplication::widgetAt(pointer), forward);
  ASSERT_FALSE(forward->underMouse());

  int paints = 0;
  struct PaintCount final : QObject {
    int* count;
    explicit PaintCount(int* c) : count(c) {}
    bool eventFilter(QObject*, QEvent* event) override {
      if (event->type() == QEvent::Paint) ++*count;
      return false;
    }
  } counter(&paints);
  forward->installEventFilter(&counter);
  QCursor::setPos(window.mapToGlobal(QPoint(630, 200)));
  drainEvents();
  forward->removeEventFilter(&counter);
  EXPECT_GT(paints, 0) << "the arrow kept the hover it showed";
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

// The bar's controls show the keyboard's focus (the current page's button too) and Tab goes
// along them in their order on screen; a click leaves no focus behind, also when a menu's
// choice hands the focus back to its button.
TEST_F(TopNavigationTest, TheKeyboardFocusShowsOnTheBarsControls) {
  QApplication::setActiveWindow(&window);
  for (const char* key : {"mono-nav-Nodes", "mono-nav-Test", "mono-theme-button",
                          "mono-profile-button", "mono-notification-button"}) {
    SCOPED_TRACE(key);
    QWidget* control = find(key);
    ASSERT_TRUE(control);
    test::expectKeyboardFocusShows(&window, control);
  }

  // Tab goes along the bars as they show: the page buttons, then the menus and the profile, and
  // on to the title bar's controls (put in the order the bars give, as the window does).
  std::vector<QWidget*> parts = nav->tabStops();
  for (QWidget* part : bar->tabStops()) parts.push_back(part);
  orderTabStops(parts);
  std::vector<std::string> expected, walked;
  for (const char* key :
       {"mono-nav-Overview", "mono-nav-Nodes", "mono-nav-Package", "mono-nav-Account",
        "mono-nav-Test", "mono-nav-Settings", "mono-theme-button", "mono-language-button",
        "mono-profile-button", "mono-connection-status", "mono-notification-button"}) {
    expected.push_back(key);
  }
  find("mono-nav-Overview")->setFocus(Qt::TabFocusReason);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    QWidget* focused = QApplication::focusWidget();
    ASSERT_TRUE(focused);
    walked.push_back(focused->objectName().toStdString());
    QTest::keyClick(focused, Qt::Key_Tab);
  }
  EXPECT_EQ(walked, expected);

  window.setFocus(Qt::OtherFocusReason);
  click(find("mono-nav-Test"));
  EXPECT_FALSE(find("mono-nav-Test")->hasFocus());
  auto* themeButton = find<TopMenuButton>("mono-theme-button");
  click(themeButton);
  click(find("mono-theme-option-dark"));
  const QImage chosen = themeButton->grab().toImage();
  window.setFocus(Qt::OtherFocusReason);
  drainEvents();
  EXPECT_EQ(themeButton->grab().toImage(), chosen);
}

// A page button's focus is a 2 px ring in the accent round its icon and label, as clear on the
// current page's button (whose icon is already in the accent) as on the others: against the
// bar's surface and against the button's resting look it stands out at 3:1 at least, in both
// themes; in the narrow window's tight buttons too, where it keeps its right side.
TEST_F(TopNavigationTest, ThePageButtonsFocusStandsOutOnTheCurrentPagesButtonToo) {
  QApplication::setActiveWindow(&window);
  for (const auto& [width, brightness] :
       std::vector<std::pair<int, Brightness>>{{1280, Brightness::light},
                                               {1280, Brightness::dark},
                                               {660, Brightness::light},
                                               {660, Brightness::dark}}) {
    theme = buildHalvynTheme(brightness, kDefaultAccent);
    window.resize(width, 300);
    nav->setProps(navProps, theme);
    drainEvents();
    for (const char* key : {"mono-nav-Nodes", "mono-nav-Test"}) {
      SCOPED_TRACE(std::string(key) + (brightness == Brightness::dark ? " dark " : " light ") +
                   std::to_string(width));
      auto* button = find<TopNavButton>(key);
      ASSERT_TRUE(button);
      ASSERT_EQ(button->selected(), std::string(key) == "mono-nav-Nodes");
      window.setFocus(Qt::OtherFocusReason);
      drainEvents();
      const QImage resting = button->grab().toImage();
      button->setFocus(Qt::TabFocusReason);
      drainEvents();
      const QImage focused = button->grab().toImage();
      // The ring's left side and its top, where the resting button shows the bar's surface.
      for (const QPoint at : {QPoint(0, 34), QPoint(1, 34), QPoint(button->width() / 2, 15)}) {
        const QColor ring = focused.pixelColor(at);
        EXPECT_GE(test::contrastRatio(ring, resting.pixelColor(at)), 3.0)
            << at.x() << "," << at.y() << " " << ring.name().toStdString();
        EXPECT_GE(test::contrastRatio(ring, theme.colors.background), 3.0);
      }
      // The ring's right side: the rightmost column the focus changes is an upright run of the
      // accent, not the ends of the top and bottom lines cut by the button's edge.
      int rightmost = -1;
      for (int x = 0; x < focused.width(); ++x) {
        for (int y = 0; y < focused.height(); ++y) {
          if (focused.pixelColor(x, y) != resting.pixelColor(x, y)) rightmost = x;
        }
      }
      ASSERT_GE(rightmost, 0);
      int run = 0;
      for (int y = 0; y < focused.height(); ++y) {
        run += test::contrastRatio(focused.pixelColor(rightmost, y),
                                   resting.pixelColor(rightmost, y)) >= 3.0;
      }
      EXPECT_GE(run, 20) << "column " << rightmost << " of " << focused.width();
      // As much room inside the ring after the label as before the icon (within a pixel or two).
      const QColor ground = resting.pixelColor(0, 34);
      const auto inkAt = [&](int x) {
        for (int y = 20; y < 48; ++y) {
          if (resting.pixelColor(x, y) != ground) {
            return true;
          }
        }
        return false;
      };
      int firstInk = 0;
      while (firstInk < resting.width() && !inkAt(firstInk)) ++firstInk;
      int lastInk = resting.width() - 1;
      while (lastInk > 0 && !inkAt(lastInk)) --lastInk;
      const int leftRoom = firstInk - 2;
      const int rightRoom = rightmost - 1 - lastInk;
      EXPECT_GE(std::min(leftRoom, rightRoom), 4) << leftRoom << " / " << rightRoom;
      EXPECT_LE(std::abs(leftRoom - rightRoom), 3) << leftRoom << " / " << rightRoom;
    }
  }
}

// Every option of the two menus shows its whole label, in every language, beside its icon and
// the room of the check mark.
TEST_F(TopNavigationTest, MenuOptionsShowTheirWholeLabels) {
  for (const char* code : {"en", "es", "pt", "id", "zh"}) {
    SCOPED_TRACE(code);
    navProps.languageCode = code;
    nav->setProps(navProps, theme);
    drainEvents();
    for (const char* button : {"mono-theme-button", "mono-language-button"}) {
      auto* menu = find<TopMenuButton>(button);
      click(menu);
      ASSERT_TRUE(menu->menuOpen());
      const QString panelKey = QString::fromUtf8(button) + "-menu";
      QWidget* panel = window.findChild<QWidget*>(panelKey);
      ASSERT_TRUE(panel);
      for (QAbstractButton* option : panel->findChildren<QAbstractButton*>()) {
        const QFontMetrics metrics(overviewFont(option, 13, 700));
        const int icon = std::string_view(button) == "mono-theme-button" ? 17 + 8 : 0;
        const int textRoom = option->width() - 12 - icon - (12 + 16 + 6);
        EXPECT_GE(textRoom, metrics.horizontalAdvance(option->accessibleName()))
            << option->accessibleName().toStdString();
        EXPECT_LE(panel->geometry().right(), window.width()) << button;
      }
      click(menu);
      EXPECT_FALSE(menu->menuOpen());
    }
  }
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
  // The bell is the outlined icon button, its tooltip in the page's language.
  auto* bell = find<MonoIconButton>("mono-notification-button");
  ASSERT_TRUE(bell);
  EXPECT_EQ(bell->size(), QSize(38, 38));
  EXPECT_EQ(bell->props().icon, "bell-outline");
  EXPECT_EQ(bell->toolTip(), "Notifications");
  barProps.languageCode = "zh";
  bar->setProps(barProps, theme);
  EXPECT_EQ(bell->toolTip().toStdString(), t("zh", "Notifications"));
  click(bell);
  click(find("mono-connection-status"));
  EXPECT_EQ(calls, (std::vector<std::string>{"notifications", "status"}));
}

// A window that is narrow from its first view: the arrows show at once (not only once a page
// button has had the focus), the current page's button is in sight, and a button cut at an
// edge of the row always has the arrow that brings it in; the row starts with a whole button at
// every stop, so no hole opens after the back arrow.
TEST(TopNavigationFirstView, NarrowWindowShowsArrowsAndNoButtonCutWithoutOne) {
  const HalvynTheme theme = buildHalvynTheme(Brightness::light, kDefaultAccent);
  for (const bool propsFirst : {true, false}) {
    for (const int selected : {0, 1, 5}) {
      for (const char* language : {"en", "zh"}) {
        SCOPED_TRACE(std::string(propsFirst ? "props first " : "shown first ") + language + " " +
                     std::to_string(selected));
        QWidget window;
        window.resize(660, 200);
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        auto* nav = new MonoTopNav(&window);
        layout->addWidget(nav);
        layout->addStretch(1);
        MonoTopNavProps props;
        props.items = visibleMonoNavItems(false);
        props.selectedIndex = selected;
        props.languageCode = language;
        if (propsFirst) nav->setProps(props, theme);
        window.show();
        drainEvents();
        if (!propsFirst) {
          nav->setProps(props, theme);
          drainEvents();
        }
        auto* back = window.findChild<QAbstractButton*>("mono-nav-scroll-back");
        auto* forward = window.findChild<QAbstractButton*>("mono-nav-scroll-forward");
        ASSERT_TRUE(back && forward);
        EXPECT_TRUE(back->isVisible());
        EXPECT_TRUE(forward->isVisible());
        const std::vector<TopNavButton*> buttons = nav->buttons();
        QWidget* view = buttons.front()->parentWidget()->parentWidget();
        const QRect seen(view->mapTo(&window, QPoint(0, 0)), view->size());
        const auto at = [&](const QWidget* w) {
          return QRect(w->mapTo(&window, QPoint(0, 0)), w->size());
        };
        EXPECT_TRUE(seen.contains(at(buttons[static_cast<std::size_t>(selected)])));
        for (const TopNavButton* button : buttons) {
          const QRect r = at(button);
          if (r.left() < seen.left() && r.right() > seen.left()) {
            EXPECT_TRUE(back->isEnabled());
          }
          if (r.left() < seen.right() && r.right() > seen.right()) {
            EXPECT_TRUE(forward->isEnabled());
          }
        }
        EXPECT_TRUE(window.rect().contains(at(forward)));
        // What shows of the row is whole buttons, also after the arrows moved it.
        const auto onlyWholeButtons = [&] {
          const QRegion shown = view->mask().isEmpty() ? QRegion(view->rect()) : view->mask();
          for (const TopNavButton* button : buttons) {
            const QRect place(button->mapTo(view, QPoint(0, 0)), button->size());
            if (shown.intersects(place)) {
              EXPECT_TRUE(view->rect().contains(place)) << button->objectName().toStdString();
            }
          }
          EXPECT_FALSE(shown.isEmpty());
          // and the first of them starts right after the back arrow, at every stop of the row.
          EXPECT_EQ(shown.boundingRect().left(), 0);
        };
        onlyWholeButtons();
        for (QAbstractButton* arrow : {back, forward, forward, forward, forward, back, back}) {
          if (!arrow->isEnabled()) continue;
          QTest::mouseClick(arrow, Qt::LeftButton);
          drainEvents();
          onlyWholeButtons();
        }
        // A wheel moves the row by whole buttons too.
        for (const int turn : {-120, -120, 120}) {
          const QPointF at = view->rect().center();
          QWheelEvent wheel(at, view->mapToGlobal(at), {}, {0, turn}, Qt::NoButton, {},
                            Qt::NoScrollPhase, false);
          QCoreApplication::sendEvent(view, &wheel);
          drainEvents();
          onlyWholeButtons();
        }
      }
    }
  }
}

}  // namespace
}  // namespace halvyn
