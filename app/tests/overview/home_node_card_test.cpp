// The overview's home node card and the power button as they change: the private nodes' cards
// with their lifetime line, the list's fade and slide for a new mode, the refresh button's ring
// while nodes are tested, and the power button's core colour.

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include "components/busy_spinner.h"
#include "components/node_tile.h"
#include "components/switch_fade_effect.h"
#include "pages/overview/overview_page.h"
#include "support/animation_clock.h"
#include "support/frame_window.h"
#include "support/test_support.h"
#include "support/virtual_clock.h"

namespace halvyn {
namespace {

using test::drainEvents;

constexpr std::int64_t kHour = 3'600'000;

class HomeNodeCardTest : public ::testing::Test {
 protected:
  void open(int width, Brightness brightness = Brightness::light) {
    theme = buildHalvynTheme(brightness, kDefaultAccent);
    window = std::make_unique<QWidget>();
    test::styleAsAppFrame(*window, theme);
    window->resize(width, 900);
    auto* layout = new QVBoxLayout(window.get());
    page = new OverviewPage(&clock, theme, window.get());
    layout->addWidget(page);
    props.onHomeNodeCardModeChanged = [this](HomeNodeCardMode mode) {
      props.homeNodeCardMode = mode;
      page->setProps(props);
    };
    page->setProps(props);
    window->show();
    drainEvents();
  }

  NodeInfo privateNode(std::string id, std::int64_t createdAgo, std::int64_t expiresIn) const {
    const auto iso = [](std::int64_t ms) {
      return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODate).toStdString();
    };
    NodeInfo node;
    node.id = std::move(id);
    node.name = "Mine " + node.id;
    node.available = true;
    node.latencyMs = 60;
    node.nodeType = "private_node";
    node.dedicatedIp = "203.0.113.7";
    node.createdAt = iso(clock.nowMs() - createdAgo);
    node.expiresAt = iso(clock.nowMs() + expiresIn);
    return node;
  }

  template <typename T = QWidget>
  T* find(const std::string& key) const {
    return window->findChild<T*>(QString::fromStdString(key));
  }

  test::VirtualClock clock;
  HalvynTheme theme;
  std::unique_ptr<QWidget> window;
  OverviewPage* page = nullptr;
  OverviewPageProps props;
};

// Each private node's card carries its lifetime line after its traffic and expiry, at three
// ages, inside the card also where the card is narrow and the line wraps: at 1,100 and 660 wide,
// light and dark, in English, Spanish and Chinese (the pictures are kept for review).
TEST_F(HomeNodeCardTest, PrivateNodeCardsShowTheLifetime) {
  props.nodes = {privateNode("soon", 36 * kHour, 25 * kHour),
                 privateNode("month", 240 * kHour, 30 * 24 * kHour),
                 privateNode("gone", 400 * kHour, -5 * kHour)};
  props.homeNodeCardMode = HomeNodeCardMode::privateNodes;
  const std::map<std::string, std::string> english = {
      {"soon", "Created: 1 days Days remaining: 2 Expires soon"},
      {"month", "Created: 10 days Days remaining: 30"},
      {"gone", "Created: 16 days Days remaining: 0"}};
  for (const Brightness brightness : {Brightness::light, Brightness::dark}) {
    for (const char* language : {"en", "es", "zh"}) {
      for (const int width : {1100, 660}) {
        const bool dark = brightness == Brightness::dark;
        SCOPED_TRACE(std::string(language) + " " + std::to_string(width) + (dark ? " dark" : ""));
        props.languageCode = language;
        open(width, brightness);
        for (const auto& [id, text] : english) {
          SCOPED_TRACE(id);
          auto* card = find("home-private-node-" + id);
          ASSERT_NE(card, nullptr);
          auto* lifetime = find<PrivateNodeLifetime>("private-node-lifetime-" + id);
          ASSERT_NE(lifetime, nullptr);
          EXPECT_TRUE(card->isAncestorOf(lifetime));
          if (std::string(language) == "en") EXPECT_EQ(lifetime->text().toStdString(), text);
          EXPECT_TRUE(lifetime->isVisible());
          const QRect inCard(lifetime->mapTo(card, QPoint(0, 0)), lifetime->size());
          EXPECT_TRUE(card->rect().adjusted(16, 16, -16, -16).contains(inCard))
              << inCard.x() << "," << inCard.y() << " " << inCard.width() << "x" << inCard.height();
          for (const QLabel* item : lifetime->findChildren<QLabel*>()) {
            EXPECT_GE(item->width(), item->sizeHint().width()) << item->text().toStdString();
          }
        }
        auto* soon = find<PrivateNodeLifetime>("private-node-lifetime-soon");
        const auto warnings = soon->findChildren<QLabel*>("private-node-expires-soon");
        ASSERT_EQ(warnings.size(), 1);
        EXPECT_TRUE(warnings.front()->isVisible());
        EXPECT_EQ(find<PrivateNodeLifetime>("private-node-lifetime-gone")
                      ->findChildren<QLabel*>("private-node-expires-soon")
                      .size(),
                  0);
        QDir().mkpath(HALVYN_SCREENSHOT_DIR);
        EXPECT_TRUE(
            window->grab().save(QDir(HALVYN_SCREENSHOT_DIR)
                                    .filePath(QStringLiteral("overview_private_%1_%2_%3.png")
                                                  .arg(dark ? "dark" : "light", language)
                                                  .arg(width))));
      }
    }
  }
}

NodeInfo plainNode(std::string id, std::int64_t latency) {
  NodeInfo node;
  node.id = std::move(id);
  node.name = "Node " + node.id;
  node.city = "Tokyo";
  node.countryCode = "JP";
  node.available = true;
  node.latencyMs = latency;
  return node;
}

// A new mode: the new list fades in (ease-out cubic) and slides in from 4 % of its width to the
// right over a picture of the old list, which runs the same way backwards (ease-in cubic); a
// rebuild on the way (a latency result) goes on where the change stands; at 220 ms the list
// draws itself again and nothing ticks.
TEST_F(HomeNodeCardTest, ANewModeFadesAndSlidesTheListIn) {
  props.nodes = {plainNode("a", 80), plainNode("b", 150)};
  props.frequentNodes = {props.nodes[1]};
  open(1100);
  test::AnimationClock frames;
  EXPECT_EQ(page->cardSwitch(), nullptr);
  auto* frequent = find<QPushButton>("home-node-mode-frequent");
  ASSERT_NE(frequent, nullptr);
  QTest::mouseClick(frequent, Qt::LeftButton);
  ASSERT_EQ(props.homeNodeCardMode, HomeNodeCardMode::frequent);
  QWidget* list = find("home-node-card-frequent");
  ASSERT_NE(list, nullptr);
  SwitchFadeEffect* change = page->cardSwitch();
  ASSERT_NE(change, nullptr);
  EXPECT_EQ(list->graphicsEffect(), change);
  EXPECT_EQ(change->incomingOpacity(), 0);
  EXPECT_DOUBLE_EQ(change->incomingOffset(500), 20);
  frames.step(110);
  EXPECT_NEAR(change->incomingOpacity(), 0.875, 0.05);
  EXPECT_NEAR(change->outgoingOpacity(), 0.125, 0.05);
  EXPECT_NEAR(change->incomingOffset(500), 2.5, 1);
  EXPECT_NEAR(change->outgoingOffset(500), 17.5, 1);

  props.nodes = {plainNode("a", 90), plainNode("b", 150)};  // a latency result
  page->setProps(props);
  ASSERT_NE(page->cardSwitch(), nullptr);
  EXPECT_NEAR(page->cardSwitch()->progress(), 0.5, 0.05);
  frames.step(110);
  EXPECT_EQ(page->cardSwitch(), nullptr);
  EXPECT_EQ(find("home-node-card-frequent")->graphicsEffect(), nullptr);
  EXPECT_FALSE(frames.ticking());
}

// While nodes are tested the refresh button is off and turns a 16-pixel primary ring in place of
// its icon; after the test it shows its icon and nothing turns.
TEST_F(HomeNodeCardTest, TheRefreshButtonTurnsItsRingWhileTesting) {
  props.nodes = {plainNode("a", 80), plainNode("b", 150)};
  props.testingNodeIds = {"a"};
  props.testDone = 0;
  props.testTotal = 2;
  open(1100);
  test::AnimationClock frames;
  auto* refresh = find<QToolButton>("home-recommended-refresh");
  ASSERT_NE(refresh, nullptr);
  EXPECT_FALSE(refresh->isEnabled());
  auto* ring = refresh->findChild<ButtonSpinner*>("home-recommended-refresh-ring");
  ASSERT_NE(ring, nullptr);
  EXPECT_TRUE(ring->spinning());
  // Drawn in the primary colour although the button is off.
  const QImage icon = refresh->icon().pixmap(QSize(18, 18), QIcon::Disabled).toImage();
  bool primary = false;
  for (int y = 0; y < icon.height() && !primary; ++y) {
    for (int x = 0; x < icon.width() && !primary; ++x) {
      const QColor c = icon.pixelColor(x, y);
      primary = c.alpha() > 200 && c.rgb() == theme.colors.primary.rgb();
    }
  }
  EXPECT_TRUE(primary);

  props.testingNodeIds = {};
  page->setProps(props);
  refresh = find<QToolButton>("home-recommended-refresh");
  EXPECT_TRUE(refresh->isEnabled());
  EXPECT_FALSE(refresh->findChild<ButtonSpinner*>()->spinning());
  EXPECT_FALSE(frames.ticking());
}

// The core of the power button changes its colour over 220 ms when the connection comes up.
TEST_F(HomeNodeCardTest, ThePowerButtonsCoreChangesColourOver220Ms) {
  props.nodes = {plainNode("a", 80)};
  open(1100);
  PowerButton* power = page->hero()->powerButton();
  EXPECT_EQ(power->coreColor(), theme.colors.primary);
  props.connected = true;
  page->setProps(props);
  const QColor green = QColor::fromRgba(0xFF34C759);
  EXPECT_EQ(power->coreColor(), theme.colors.primary);
  clock.advance(Millis(112));
  const QColor halfway = power->coreColor();
  EXPECT_NE(halfway, theme.colors.primary);
  EXPECT_NE(halfway, green);
  EXPECT_NEAR(halfway.green(), (theme.colors.primary.green() + green.green()) / 2, 8);
  clock.advance(Millis(112));
  EXPECT_EQ(power->coreColor(), green);
}

}  // namespace
}  // namespace halvyn
