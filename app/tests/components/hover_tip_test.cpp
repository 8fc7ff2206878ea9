// Tooltips with a delay and shape of their own, in a window with an overlay, on the virtual clock.
#include "components/hover_tip.h"

#include <gtest/gtest.h>

#include <QEnterEvent>
#include <QHelpEvent>
#include <QPushButton>
#include <QToolTip>

#include "components/overlay_host.h"
#include "support/test_support.h"
#include "support/virtual_clock.h"

namespace halvyn {
namespace {

const QString kLongText = QStringLiteral(
    "Private nodes provide a dedicated egress IP reserved for your account and appear in your "
    "node list after creation.");

class HoverTipTest : public ::testing::Test {
 protected:
  void open(int width, QRect targetBox) {
    window.resize(width, 400);
    target = new QPushButton(QStringLiteral("Target"), &window);
    target->setGeometry(targetBox);
    target->setToolTip(kLongText);
    target->show();
    window.show();
    test::drainEvents();
  }
  void enter() {
    QEnterEvent event(QPointF(2, 2), QPointF(2, 2), QPointF(2, 2));
    QCoreApplication::sendEvent(target, &event);
  }
  void leave() {
    QEvent event(QEvent::Leave);
    QCoreApplication::sendEvent(target, &event);
  }

  test::VirtualClock clock;
  QWidget window;
  OverlayHost overlay{&window, &clock, buildHalvynTheme(Brightness::light, kDefaultAccent)};
  QPushButton* target = nullptr;
};

// The tip comes once the pointer has rested for the shape's delay, not a moment before.
TEST_F(HoverTipTest, ComesAfterItsOwnDelay) {
  for (const int delay : {350, 400, 700}) {
    SCOPED_TRACE(delay);
    open(900, QRect(40, 40, 120, 32));
    setHoverTip(target, {.delay = Millis(delay)});
    enter();
    clock.advance(Millis(delay - 1));
    EXPECT_FALSE(shownHoverTip(target));
    clock.advance(Millis(1));
    QLabel* tip = shownHoverTip(target);
    ASSERT_TRUE(tip);
    EXPECT_EQ(tip->text(), kLongText);
    EXPECT_EQ(tip->parentWidget(), &window);
    leave();
    EXPECT_FALSE(shownHoverTip(target));
    delete target;
  }
}

// Leaving, pressing or hiding before the delay ends shows nothing; Qt's own tooltip is not
// shown in its place.
TEST_F(HoverTipTest, GoesWithThePointerAndReplacesQtsTooltip) {
  open(900, QRect(40, 40, 120, 32));
  setHoverTip(target, {.delay = Millis(350)});
  enter();
  leave();
  clock.advance(Millis(1000));
  EXPECT_FALSE(shownHoverTip(target));

  enter();
  QMouseEvent press(QEvent::MouseButtonPress, QPointF(2, 2), QPointF(2, 2), Qt::LeftButton,
                    Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(target, &press);
  clock.advance(Millis(1000));
  EXPECT_FALSE(shownHoverTip(target));

  QHelpEvent help(QEvent::ToolTip, QPoint(2, 2), target->mapToGlobal(QPoint(2, 2)));
  QCoreApplication::sendEvent(target, &help);
  EXPECT_FALSE(QToolTip::isVisible());

  enter();
  clock.advance(Millis(350));
  ASSERT_TRUE(shownHoverTip(target));
  target->hide();
  EXPECT_FALSE(shownHoverTip(target));
}

// The shape: at most its width (padding inside it), and its distance from the window's sides,
// also for a target at the window's edge and in a window narrower than the widest tip.
TEST_F(HoverTipTest, KeepsItsWidthAndItsDistanceFromTheWindowsSides) {
  struct Case {
    const char* name;
    int windowWidth;
    QRect target;
    int widest;
  };
  const Case cases[] = {
      {"left edge", 900, QRect(0, 40, 60, 32), 320},
      {"right edge", 900, QRect(840, 40, 60, 32), 320},
      {"narrow window", 300, QRect(100, 40, 60, 32), 300 - 2 * 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    open(c.windowWidth, c.target);
    setHoverTip(target, {.delay = Millis(350), .maxWidth = 320, .padding = 12, .windowMargin = 16});
    enter();
    clock.advance(Millis(350));
    QLabel* tip = shownHoverTip(target);
    ASSERT_TRUE(tip);
    EXPECT_EQ(tip->width(), c.widest);
    EXPECT_GE(tip->x(), 16);
    EXPECT_LE(tip->geometry().right() + 1, c.windowWidth - 16);
    EXPECT_GE(tip->y(), c.target.bottom());
    // The text wraps inside the padding and shows whole.
    EXPECT_EQ(tip->contentsRect().adjusted(-12, -12, 12, 12).size().width(), tip->width() - 2);
    EXPECT_GE(tip->height(), tip->heightForWidth(tip->width()));
    leave();
    delete target;
  }
}

}  // namespace
}  // namespace halvyn
