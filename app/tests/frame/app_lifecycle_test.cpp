#include "widgets/app_lifecycle.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QWidget>
#include <algorithm>
#include <vector>

#include "support/test_support.h"

namespace halvyn::test {
namespace {

// The runner's window and a second window of another "program" to take the focus; the observer
// is made before the window shows, as the app makes it.
class LifecycleObserverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    window.resize(300, 200);
    other.resize(200, 100);
    observer = std::make_unique<AppLifecycleObserver>(
        &window, [this](AppLifecycleState state) { reported.push_back(state); });
  }

  void focus(QWidget* target) {
    target->show();
    target->raise();
    target->activateWindow();
    ASSERT_TRUE(spinUntil([&] { return QApplication::activeWindow() == target; }));
    drainEvents();
  }

  QWidget window;
  QWidget other;
  std::unique_ptr<AppLifecycleObserver> observer;
  std::vector<AppLifecycleState> reported;
};

TEST_F(LifecycleObserverTest, TheFirstShowAndFocusAreTheStartNotAResume) {
  focus(&window);
  EXPECT_TRUE(reported.empty());
  EXPECT_EQ(observer->current(), AppLifecycleState::resumed);

  // The focus leaves for another program and comes back: one resume.
  focus(&other);
  focus(&window);
  EXPECT_EQ(reported, (std::vector<AppLifecycleState>{AppLifecycleState::inactive,
                                                      AppLifecycleState::resumed}));
}

TEST_F(LifecycleObserverTest, AReturnFromMinimisedIsOneResume) {
  focus(&window);
  window.showMinimized();
  ASSERT_TRUE(spinUntil([&] { return !reported.empty(); }));
  window.showNormal();
  focus(&window);
  drainEvents();
  ASSERT_FALSE(reported.empty());
  EXPECT_EQ(reported.front(), AppLifecycleState::hidden);
  EXPECT_EQ(reported.back(), AppLifecycleState::resumed);
  EXPECT_EQ(std::count(reported.begin(), reported.end(), AppLifecycleState::resumed), 1);
}

// A window closed to the tray before it ever had the focus: hidden is told at once, and the
// first focus after showing it again is a return.
TEST_F(LifecycleObserverTest, HiddenBeforeTheFirstFocusEndsTheStart) {
  window.show();
  ASSERT_TRUE(spinUntil([&] { return window.isVisible(); }));
  drainEvents();
  EXPECT_TRUE(reported.empty());
  window.hide();
  drainEvents();
  EXPECT_EQ(reported, (std::vector<AppLifecycleState>{AppLifecycleState::hidden}));
  focus(&window);
  ASSERT_FALSE(reported.empty());
  EXPECT_EQ(reported.back(), AppLifecycleState::resumed);
}

}  // namespace
}  // namespace halvyn::test
