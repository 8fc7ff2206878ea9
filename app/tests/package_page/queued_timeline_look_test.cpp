// The queued plans' steps as they move and look: the activate button fades in and out with the
// pointer or the keyboard anywhere in its step, and the rail joins the step circles.
#include <gtest/gtest.h>

#include <QApplication>
#include <QEnterEvent>
#include <QGraphicsOpacityEffect>
#include <QLineEdit>
#include <QPushButton>

#include "pages/package/queued_plan_timeline.h"
#include "support/animation_clock.h"
#include "support/keyed_widgets.h"
#include "support/test_support.h"
#include "theme/halvyn_theme.h"

namespace halvyn::test {
namespace {

class QueuedTimelineLookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    applyHalvynTheme(&window, theme);
    window.resize(600, 300);
    QueuedPlanTimelineProps props;
    props.planNames = {"Pro", "Max"};
    props.orderNumbers = {"ORD20250101123456", "ORD20250202654321"};
    props.queueIds = {5, 6};
    props.expanded = true;
    timeline = new QueuedPlanTimeline(std::move(props), theme, &window);
    timeline->setGeometry(20, 20, 520, 200);
    elsewhere = new QLineEdit(&window);
    elsewhere->setGeometry(20, 240, 200, 30);
    window.show();
    QApplication::setActiveWindow(&window);
    elsewhere->setFocus();
    drainEvents();
  }

  QPushButton* button(int step) {
    return keyed<QPushButton>(&window, ("queued-plan-activate-" + std::to_string(step)).c_str());
  }
  double opacity(int step) {
    auto* effect = qobject_cast<QGraphicsOpacityEffect*>(button(step)->graphicsEffect());
    return effect ? effect->opacity() : 1.0;
  }

  HalvynTheme theme = buildHalvynTheme(Brightness::light, kDefaultAccent);
  QWidget window;
  QueuedPlanTimeline* timeline = nullptr;
  QLineEdit* elsewhere = nullptr;
};

// Over 160 ms along an ease-out cubic curve, both ways; the pointer passes through the hidden
// button; nothing ticks once it stands still.
TEST_F(QueuedTimelineLookTest, TheActivateButtonFadesWithThePointer) {
  AnimationClock clock;
  QWidget* step = keyed<QWidget>(&window, "queued-plan-step-0");
  EXPECT_EQ(opacity(0), 0);
  EXPECT_TRUE(button(0)->testAttribute(Qt::WA_TransparentForMouseEvents));
  EXPECT_FALSE(clock.ticking());
  QEnterEvent enter(QPointF(4, 4), QPointF(4, 4), QPointF(4, 4));
  QApplication::sendEvent(step, &enter);
  EXPECT_FALSE(button(0)->testAttribute(Qt::WA_TransparentForMouseEvents));
  clock.step(80);
  EXPECT_NEAR(opacity(0), 0.875, 0.05);  // 1 - (1 - 0.5)^3
  clock.step(80);
  EXPECT_DOUBLE_EQ(opacity(0), 1.0);
  EXPECT_FALSE(clock.ticking());
  EXPECT_EQ(opacity(1), 0);  // the other step's button stays hidden

  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(step, &leave);
  EXPECT_TRUE(button(0)->testAttribute(Qt::WA_TransparentForMouseEvents));
  clock.step(80);
  EXPECT_NEAR(opacity(0), 0.125, 0.05);
  clock.step(80);
  EXPECT_EQ(opacity(0), 0);
  EXPECT_FALSE(clock.ticking());
}

// The keyboard on a step's order link shows that step's button, as on the button itself; the
// focus leaving the step hides it again.
TEST_F(QueuedTimelineLookTest, FocusOnTheOrderLinkShowsItsStepsButton) {
  AnimationClock clock;
  keyed<QPushButton>(&window, "queued-plan-order-1")->setFocus(Qt::TabFocusReason);
  clock.step(200);
  EXPECT_TRUE(button(1)->property("shown").toBool());
  EXPECT_DOUBLE_EQ(opacity(1), 1.0);
  EXPECT_FALSE(button(0)->property("shown").toBool());
  // On to the button of the same step: it stays.
  button(1)->setFocus(Qt::TabFocusReason);
  clock.step(200);
  EXPECT_DOUBLE_EQ(opacity(1), 1.0);
  elsewhere->setFocus(Qt::TabFocusReason);
  clock.step(200);
  EXPECT_FALSE(button(1)->property("shown").toBool());
  EXPECT_EQ(opacity(1), 0);
}

// A 14-pixel circle in an 18-wide rail; below every circle but the last a line runs down to the
// next step, where the next circle starts.
TEST_F(QueuedTimelineLookTest, TheRailJoinsTheStepCircles) {
  QWidget* first = keyed<QWidget>(&window, "queued-plan-step-0");
  QWidget* last = keyed<QWidget>(&window, "queued-plan-step-1");
  QWidget* circle = keyed<QWidget>(first, "queued-plan-step-number");
  EXPECT_EQ(circle->size(), QSize(14, 14));
  EXPECT_EQ(circle->mapTo(first, QPoint(7, 0)).x(), 9);  // centred in the rail
  const QImage top = first->grab().toImage();
  const QColor ground = top.pixelColor(3, top.height() - 2);
  EXPECT_NE(top.pixelColor(9, 16), ground);
  EXPECT_NE(top.pixelColor(9, top.height() - 1), ground);
  EXPECT_EQ(last->y(), first->geometry().bottom() + 1);  // the line meets the next circle
  const QImage bottom = last->grab().toImage();
  EXPECT_EQ(bottom.pixelColor(9, bottom.height() - 2), bottom.pixelColor(3, bottom.height() - 2));
}

}  // namespace
}  // namespace halvyn::test
