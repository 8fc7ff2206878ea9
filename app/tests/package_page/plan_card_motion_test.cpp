// How the plan screens' cards move between their looks: the plan cards between highlighted and
// plain, the checkout's durations between chosen, hovered and plain; all over 160 ms on an
// ease-out cubic curve, with nothing ticking at rest.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCursor>
#include <QEnterEvent>
#include <QLineEdit>
#include <QVBoxLayout>

#include "pages/package/duration_card.h"
#include "pages/package/plan_choice_cards.h"
#include "support/animation_clock.h"
#include "support/test_support.h"
#include "theme/halvyn_theme.h"

namespace halvyn::test {
namespace {

// The pointer stays off the windows: only the test's own events hover the cards.
void parkPointer() { QCursor::setPos(QPoint(5000, 5000)); }

void enter(QWidget* widget) {
  QEnterEvent event(QPointF(4, 4), QPointF(4, 4), QPointF(4, 4));
  QApplication::sendEvent(widget, &event);
}

void leave(QWidget* widget) {
  QEvent event(QEvent::Leave);
  QApplication::sendEvent(widget, &event);
}

PlanInfo plan(std::string id, std::string name) {
  PlanInfo p;
  p.id = std::move(id);
  p.name = std::move(name);
  p.price = 9.99;
  p.currency = "USD";
  p.durationDays = 30;
  return p;
}

constexpr double kHalfway = 0.875;  // 1 - (1 - 0.5)^3

// The pointer moves from the default card (Pro) to the first: the first turns highlighted and
// the default plain, both along the curve, and the clock stops when they arrive. The
// highlighted card's primary shadow shows on the grid below it, the plain one's does not.
TEST(PlanCardMotionTest, PlanCardsMoveBetweenHighlightedAndPlain) {
  const HalvynTheme theme = buildHalvynTheme(Brightness::light, kDefaultAccent);
  parkPointer();
  QWidget window;
  window.resize(700, 900);  // one column, 14 between the cards
  auto* layout = new QVBoxLayout(&window);
  layout->setContentsMargins(40, 20, 40, 20);
  // The keyboard rests on a field of its own: a focused card would be highlighted.
  auto* field = new QLineEdit(&window);
  layout->addWidget(field);
  auto* choices = new PlanChoices(theme, &window);
  layout->addWidget(choices);
  layout->addStretch(1);
  choices->setProps("en", {plan("a", "Basic"), plan("b", "Pro")}, std::nullopt, {});
  window.show();
  field->setFocus();
  drainEvents();
  AnimationClock clock;
  PlanChoiceCard* basic = choices->cards()[0];
  PlanChoiceCard* pro = choices->cards()[1];
  EXPECT_EQ(pro->highlight(), 1);
  EXPECT_EQ(basic->highlight(), 0);
  EXPECT_EQ(pro->borderColor(), theme.colors.primary);
  EXPECT_FALSE(clock.ticking());
  // The shadow: 16 below and blurred, so the primary colour shows in the gap under the
  // highlighted card's lower edge, and next to nothing under a plain one's.
  const auto below = [&](const PlanChoiceCard* card) {
    const QImage grid = window.grab().toImage();
    const QColor c = grid.pixelColor(card->geometry().center().x() + choices->x(),
                                     card->geometry().bottom() + 6 + choices->y());
    return c.blue() - c.red();  // how far towards the primary blue
  };
  ASSERT_LT(basic->y(), pro->y());
  const int plainShade = below(basic);

  enter(basic);
  clock.step(80);
  EXPECT_NEAR(basic->highlight(), kHalfway, 0.05);
  EXPECT_NEAR(pro->highlight(), 1 - kHalfway, 0.05);
  EXPECT_NE(basic->borderColor(), theme.colors.primary);
  EXPECT_NE(basic->borderColor(), theme.colors.outline);
  clock.step(80);
  EXPECT_EQ(basic->highlight(), 1);
  EXPECT_EQ(pro->highlight(), 0);
  EXPECT_EQ(basic->borderColor(), theme.colors.primary);
  EXPECT_EQ(pro->borderColor(), theme.colors.outline);
  EXPECT_FALSE(clock.ticking());

  EXPECT_GT(below(basic), plainShade + 20);

  leave(basic);
  clock.step(160);
  EXPECT_EQ(pro->highlight(), 1);
  EXPECT_EQ(basic->highlight(), 0);
}

class DurationCardTest : public ::testing::Test {
 protected:
  DurationCard* show(bool selected, bool wasSelected) {
    parkPointer();
    if (!field) {
      // The keyboard rests on a field of its own: a focused card takes the hovered look.
      field = new QLineEdit(&window);
      field->setGeometry(220, 10, 60, 24);
    }
    auto* card = new DurationCard(selected, wasSelected, theme, &window);
    card->setGeometry(10, 10, 200, 94);
    window.resize(300, 200);
    window.show();
    card->show();
    field->setFocus();
    drainEvents();
    return card;
  }
  static bool sameLook(const DurationCard::Look& a, const DurationCard::Look& b) {
    return a.fill == b.fill && a.border == b.border && a.borderWidth == b.borderWidth;
  }

  HalvynTheme theme = buildHalvynTheme(Brightness::dark, kDefaultAccent);
  QWidget window;
  QLineEdit* field = nullptr;
};

// A plain card under the pointer takes the faint primary tint and a border between the outline
// and the primary colour, over 160 ms; leaving it goes back the same way.
TEST_F(DurationCardTest, AHoveredCardTakesTheFaintTintOverTime) {
  AnimationClock clock;
  DurationCard* card = show(false, false);
  const DurationCard::Look plain = card->look();
  EXPECT_EQ(plain.fill, theme.colors.surface);
  EXPECT_EQ(plain.border, theme.colors.outline);
  enter(card);
  const DurationCard::Look hovered = card->target();
  EXPECT_NE(hovered.fill, plain.fill);
  EXPECT_EQ(hovered.border, lerpColor(theme.colors.outline, theme.colors.primary, 0.6));
  clock.step(80);
  EXPECT_FALSE(sameLook(card->look(), plain));
  EXPECT_FALSE(sameLook(card->look(), hovered));
  clock.step(80);
  EXPECT_TRUE(sameLook(card->look(), hovered));
  EXPECT_FALSE(clock.ticking());
  leave(card);
  clock.step(160);
  EXPECT_TRUE(sameLook(card->look(), plain));
  EXPECT_FALSE(clock.ticking());
}

// The chosen card keeps its 2-pixel primary border under the pointer and does not move at all.
TEST_F(DurationCardTest, HoveringTheChosenCardKeepsItsPrimaryBorder) {
  AnimationClock clock;
  DurationCard* card = show(true, true);
  enter(card);
  EXPECT_FALSE(clock.ticking());
  EXPECT_EQ(card->look().border, theme.colors.primary);
  EXPECT_EQ(card->look().borderWidth, 2);
  clock.step(200);
  EXPECT_EQ(card->look().border, theme.colors.primary);
}

// The cards are made anew for a new choice: the newly chosen one moves from plain to chosen, the
// one chosen before from chosen to plain.
TEST_F(DurationCardTest, ANewChoiceMovesFromTheOldLook) {
  AnimationClock clock;
  DurationCard* chosen = show(true, false);
  DurationCard* left = show(false, true);
  left->move(10, 104);
  EXPECT_EQ(chosen->look().border, theme.colors.outline);
  EXPECT_EQ(left->look().border, theme.colors.primary);
  clock.step(80);
  EXPECT_GT(chosen->look().borderWidth, 1);
  EXPECT_LT(chosen->look().borderWidth, 2);
  clock.step(80);
  EXPECT_EQ(chosen->look().border, theme.colors.primary);
  EXPECT_EQ(left->look().border, theme.colors.outline);
  EXPECT_FALSE(clock.ticking());
}

}  // namespace
}  // namespace halvyn::test
