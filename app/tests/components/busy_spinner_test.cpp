#include "components/busy_spinner.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QPushButton>
#include <QVBoxLayout>
#include <functional>
#include <memory>

#include "components/node_tile.h"
#include "components/page_frame.h"
#include "support/animation_clock.h"
#include "support/test_support.h"

namespace halvyn::test {
namespace {

const HalvynTheme& spinnerTheme() {
  static const HalvynTheme light = buildHalvynTheme(Brightness::light, kDefaultAccent);
  return light;
}

// One kind of busy mark, made inside `page`, with what the test reads of it.
struct BusyMark {
  std::function<void(bool)> setBusy;
  std::function<bool()> turning;
  // What it shows now.
  std::function<QImage()> picture;
};

struct MarkCase {
  const char* name;
  std::function<BusyMark(QWidget* page)> make;
  // It also fades in or out as its work starts or ends.
  bool fades = false;
};

const MarkCase kMarks[] = {
    {"ring",
     [](QWidget* page) {
       auto* ring = new SpinnerRing(Qt::blue, 16, 2, page);
       return BusyMark{[ring](bool on) { ring->setSpinning(on); },
                       [ring] { return ring->turning(); },
                       [ring] { return ring->grab().toImage(); }};
     }},
    {"button icon",
     [](QWidget* page) {
       auto* button = new QPushButton("Check", page);
       button->show();
       auto* spinner = new ButtonSpinner(button, Qt::blue, 14, 2);
       return BusyMark{[spinner, button](bool on) {
                         spinner->setSpinning(on);
                         button->setEnabled(!on);
                       },
                       [spinner] { return spinner->turning(); },
                       [button] { return button->icon().pixmap(16).toImage(); }};
     }},
    {"tile test button",
     [](QWidget* page) {
       auto* button = new TileIconButton("speed", Qt::black, 18, spinnerTheme(), page);
       button->show();
       return BusyMark{[button](bool on) { button->setSpinning(on); },
                       [button] { return button->spinnerTurning(); },
                       [button] { return button->grab().toImage(); }};
     }},
    {"card refresh button",
     [](QWidget* page) {
       auto* button = new AccountCardRefreshButton("en", spinnerTheme(), page);
       button->show();
       return BusyMark{[button](bool on) { button->setShown(true, on); },
                       [button] { return button->turning(); },
                       [button] { return button->grab().toImage(); }};
     },
     true},
};

// Every busy mark turns while its work runs and it is on screen, and only then: a hidden page, a
// window closed to the tray or work that ended leaves no animation running. A mark that ends its
// work stands upright again.
TEST(BusyMarks, TurnOnlyWhileBusyAndOnScreen) {
  for (const MarkCase& c : kMarks) {
    SCOPED_TRACE(c.name);
    AnimationClock clock;
    QWidget window;
    window.resize(200, 120);
    auto* column = new QVBoxLayout(&window);
    auto* page = new QWidget(&window);
    column->addWidget(page);
    new QVBoxLayout(page);
    const BusyMark mark = c.make(page);
    window.show();
    drainEvents();
    // The clock is moved only while something runs on it: a step of an idle clock starts it.
    const auto settleFade = [&] {
      if (c.fades) clock.step(200);
    };
    EXPECT_FALSE(mark.turning()) << "idle and shown";
    EXPECT_FALSE(clock.ticking()) << "idle and shown";

    mark.setBusy(true);
    EXPECT_TRUE(mark.turning());
    const QImage before = mark.picture();
    clock.step(240);
    EXPECT_NE(mark.picture(), before) << "busy and shown, yet still";
    EXPECT_TRUE(clock.ticking());

    page->hide();
    EXPECT_FALSE(mark.turning()) << "its page left";
    EXPECT_FALSE(clock.ticking()) << "its page left";
    page->show();
    EXPECT_TRUE(mark.turning()) << "its page back";

    window.hide();
    EXPECT_FALSE(mark.turning()) << "the window closed to the tray";
    EXPECT_FALSE(clock.ticking()) << "the window closed to the tray";
    window.show();
    EXPECT_TRUE(mark.turning()) << "the window back";

    mark.setBusy(false);
    settleFade();
    EXPECT_FALSE(mark.turning()) << "the work ended";
    EXPECT_FALSE(clock.ticking()) << "the work ended";

    // Made busy while hidden, it waits for the screen to turn.
    page->hide();
    mark.setBusy(true);
    settleFade();
    EXPECT_FALSE(mark.turning()) << "made busy while hidden";
    EXPECT_FALSE(clock.ticking()) << "made busy while hidden";
    page->show();
    EXPECT_TRUE(mark.turning());
  }
}

// The card's refresh icon stands upright again when its refresh ends, also one paused off
// screen meanwhile.
TEST(BusyMarks, TheRefreshIconStandsUprightWhenItsWorkEnds) {
  AnimationClock clock;
  QWidget window;
  auto* button = new AccountCardRefreshButton("en", spinnerTheme(), &window);
  window.show();
  button->setShown(true, true);
  clock.step(300);
  EXPECT_GT(button->rotation(), 0);
  window.hide();
  button->setShown(true, false);
  EXPECT_EQ(button->rotation(), 0);
  window.show();
  clock.step(100);
  EXPECT_EQ(button->rotation(), 0);
  EXPECT_FALSE(button->turning());
}

}  // namespace
}  // namespace halvyn::test
