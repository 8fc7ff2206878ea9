#include "app/app_lifecycle.h"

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

bool has(const std::vector<AppLifecycleState>& states, AppLifecycleState state) {
  return std::find(states.begin(), states.end(), state) != states.end();
}

// Minimising is told as hidden (the focus may be told lost first); the return is a resume.
TEST_F(LifecycleObserverTest, AReturnFromMinimisedIsAResume) {
  focus(&window);
  window.showMinimized();
  ASSERT_TRUE(spinUntil([&] { return has(reported, AppLifecycleState::hidden); }));
  EXPECT_FALSE(has(reported, AppLifecycleState::resumed));
  window.showNormal();
  focus(&window);
  drainEvents();
  EXPECT_EQ(reported.back(), AppLifecycleState::resumed);
}

// A window closed to the tray right after the start is told as hidden, with no resume before it.
TEST_F(LifecycleObserverTest, ClosingToTheTrayRightAfterTheStartIsToldAsHidden) {
  window.show();
  ASSERT_TRUE(spinUntil([&] { return window.isVisible(); }));
  drainEvents();
  EXPECT_TRUE(reported.empty());
  window.hide();
  drainEvents();
  ASSERT_FALSE(reported.empty());
  EXPECT_EQ(reported.back(), AppLifecycleState::hidden);
  EXPECT_FALSE(has(reported, AppLifecycleState::resumed));
}

}  // namespace
}  // namespace halvyn::test
