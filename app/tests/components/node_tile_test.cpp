/*
 * Builds node tiles inside a shown host window and checks their texts, colours, child widgets and
 * click callbacks against the node's data and the flags in the props. A test fills a node through
 * node(), adjusts the props, then hands them to Tile, which parents, sizes and shows the widget
 * before anything is looked up or clicked. Children are found by object names that carry the
 * node's id, so the id given to node() decides the keys. A few tests skip the tile and drive the
 * colour functions, LatencyBars or RegionFlagIcon directly.
 */
#include "components/node_tile.h"

#include <gtest/gtest.h>

#include <QTest>

#include "components/component_style.h"
#include "components/mono_figures.h"
#include "support/test_support.h"

namespace halvyn::test {
namespace {

// Built on the first call and kept until the program ends, so widgets can be given this reference
// without outliving it.
const HalvynTheme& theme() {
  static const HalvynTheme value = buildHalvynTheme(Brightness::light, kDefaultAccent);
  return value;
}

// The load of 30 lies in the 26 to 50 band of the load colours, so a tile made from this node
// shows its load in the primary colour unless the test changes it.
NodeInfo node(const char* id, std::int64_t latency = 42, bool available = true) {
  NodeInfo n;
  n.id = id;
  n.name = "Tokyo 01";
  n.region = "Japan";
  n.countryCode = "JP";
  n.city = "Tokyo";
  n.latencyMs = latency;
  n.available = available;
  n.loadPercent = 30;
  return n;
}

struct Tile {
  explicit Tile(NodeTileProps props) : tile(new NodeTile(std::move(props), theme(), &window)) {
    window.resize(900, 80);
    tile->resize(900, 70);
    window.show();
  }
  // Searches the whole widget tree below the window and gives null when no child has both the type
  // and the name. Tests therefore use it to prove that a part is absent as well as present.
  template <typename T>
  T* find(const QString& key) {
    return window.findChild<T*>(key);
  }
  // Must stay above the tile pointer: members are initialised in declaration order and the tile's
  // constructor takes this window's address. The window owns the tile as its parent, so the raw
  // pointer is never deleted here.
  QWidget window;
  NodeTile* tile;
};

TEST(LatencyColours, StatusAndLoadColours) {
  const QColor primary = theme().colors.primary;
  const QColor muted = mutedText(theme());
  // Values sit on the band edges: 100 is still green and 101 is primary, 400 is still orange and
  // 401 is red. A latency of -1 is red like a slow one, while 0 and -2 are muted. Where primary
  // turns to orange, between 101 and 400, is not pinned here.
  const std::pair<std::int64_t, QColor> latency[] = {
      {100, QColor::fromRgba(0xFF16A34A)},
      {101, primary},
      {400, QColor::fromRgba(0xFFF97316)},
      {401, QColor::fromRgba(0xFFEF4444)},
      {-1, QColor::fromRgba(0xFFEF4444)},
      {-2, muted},
      {0, muted},
  };
  for (const auto& [ms, colour] : latency) {
    EXPECT_EQ(latencyStatusColor(theme(), latencyStatusOf(ms, true)), colour) << ms;
  }
  // Availability wins over the number: 50 ms on an unavailable node is muted.
  EXPECT_EQ(latencyStatusColor(theme(), latencyStatusOf(50, false)), muted);
  // Each band includes its upper edge: 25, 50 and 75 belong to the lower band, and 26, 51 and 76
  // start the next. A negative load is muted.
  const std::pair<std::int64_t, QColor> load[] = {
      {25, QColor::fromRgba(0xFF16A34A)},
      {26, primary},
      {50, primary},
      {51, QColor::fromRgba(0xFFD97706)},
      {75, QColor::fromRgba(0xFFD97706)},
      {76, QColor::fromRgba(0xFFEF4444)},
      {-1, muted},
  };
  for (const auto& [percent, colour] : load) {
    EXPECT_EQ(nodeLoadColor(theme(), percent), colour) << percent;
  }
}

// The bars keep one picture per look: each latency paints its own count of bars in its colour.
TEST(LatencyColours, BarsPaintTheirCountInTheirColour) {
  // 48 comes back at the end so that a kept picture is used again after other looks were painted;
  // a picture mixed up between looks would show the wrong count or colour.
  for (const std::int64_t ms : {48, 150, 350, 900, 48}) {
    LatencyBars bars(ms, true, theme());
    const QImage picture = bars.grab().toImage();
    // Bars are 5 pixels apart, so the samples fall at x = 3, 8, 13 and 18. These are picture
    // pixels, which match widget coordinates at a device pixel ratio of 1.
    for (int i = 0; i < 4; ++i) {
      // The middle of bar i, just above the bottom.
      const QRgb pixel = picture.pixel(3 + i * 5, bars.height() - 2);
      if (i < bars.litBars()) {
        EXPECT_EQ(pixel, bars.litColor().rgba()) << ms << " bar " << i;
      } else {
        EXPECT_NE(pixel, bars.litColor().rgba()) << ms << " bar " << i;
      }
    }
  }
}

TEST(NodeTile, AvailableNodeShowsItsPartsAndReactsToClicks) {
  // Declared before the tile because the callbacks capture these counters by reference and the
  // tile must not outlive them.
  int selects = 0, favorites = 0, tests = 0;
  NodeTileProps props;
  // 101 ms is the first value past the green band, which is why the text below is expected in the
  // ink made from the primary colour.
  props.node = node("n1", 101);
  props.selected = true;
  props.onSelect = [&] { ++selects; };
  props.onToggleFavorite = [&] { ++favorites; };
  props.onTest = [&] { ++tests; };
  props.favorite = true;
  Tile t(props);
  EXPECT_EQ(t.tile->objectName(), "node-tile-n1");
  auto* flag = t.find<RegionFlagIcon>("region-flag-JP");
  ASSERT_NE(flag, nullptr);
  EXPECT_TRUE(flag->hasImage());
  EXPECT_EQ(flag->accessibleName(), "JP flag");
  EXPECT_EQ(t.tile->placeLabel()->text(), "Japan");
  EXPECT_EQ(t.tile->latencyText()->text(), "101 ms");
  EXPECT_EQ(t.tile->latencyText()->color(), nodeTileInk(theme().colors.primary, theme()));
  EXPECT_EQ(t.tile->latencyBars()->litBars(), 3);
  ASSERT_NE(t.find<NodeLoadIndicator>("node-load-n1"), nullptr);
  EXPECT_EQ(t.find<NodeLoadIndicator>("node-load-n1")->textLabel()->text(), "30%");
  EXPECT_EQ(t.find<ServerLoadGlyph>("node-load-icon-n1")->color(), theme().colors.primary);
  EXPECT_NE(t.find<MonoTag>("node-current-tag"), nullptr);
  EXPECT_EQ(t.tile->borderColor(), theme().colors.primary);
  EXPECT_EQ(t.tile->backgroundColor(), QColor::fromRgba(0xFFEAF1FF));

  auto* favorite = t.find<TileIconButton>("node-favorite-n1");
  ASSERT_NE(favorite, nullptr);
  EXPECT_EQ(favorite->icon(), "star-filled");
  EXPECT_EQ(favorite->toolTip(), "Remove favorite");
  QTest::mouseClick(favorite, Qt::LeftButton);
  ASSERT_NE(t.tile->testButton(), nullptr);
  EXPECT_TRUE(t.tile->testButton()->isEnabled());
  QTest::mouseClick(t.tile->testButton(), Qt::LeftButton);
  // The point near the left edge keeps clear of the tile's buttons. Exact counts of one afterwards
  // show that clicking the star or the test button does not select the tile as well.
  QTest::mouseClick(t.tile, Qt::LeftButton, {}, QPoint(5, 20));
  EXPECT_EQ(favorites, 1);
  EXPECT_EQ(tests, 1);
  EXPECT_EQ(selects, 1);
}

TEST(NodeTile, UnavailableNodeIsMutedInertAndCannotBeTested) {
  int selects = 0;
  NodeTileProps props;
  props.node = node("n2", 80, false);
  props.onSelect = [&] { ++selects; };
  // The handler is supplied so that the test button exists; what is checked is that it is
  // disabled, not missing.
  props.onTest = [] {};
  Tile t(props);
  EXPECT_EQ(t.tile->latencyText()->text(), "Maintenance");
  EXPECT_EQ(t.tile->latencyBars()->litBars(), 0);
  EXPECT_EQ(t.tile->nameLabel()->color(), mutedText(theme()));
  EXPECT_EQ(t.tile->cursor().shape(), Qt::ArrowCursor);
  EXPECT_FALSE(t.tile->testButton()->isEnabled());
  QTest::mouseClick(t.tile, Qt::LeftButton, {}, QPoint(5, 20));
  EXPECT_EQ(selects, 0);
}

TEST(NodeTile, GuestLockedNodeShowsTheLockLineAndStillReacts) {
  int selects = 0;
  NodeTileProps props;
  props.node = node("n3", 50, false);
  // This tag changes the meaning of an unavailable node: without it the tile reads "Maintenance"
  // and ignores clicks, with it the tile stays clickable.
  props.node.tags = {"guest-locked"};
  props.onSelect = [&] { ++selects; };
  // Both handlers are set so that the missing buttons below can only come from the lock.
  props.onToggleFavorite = [] {};
  props.onTest = [] {};
  Tile t(props);
  EXPECT_EQ(t.tile->objectName(), "guest-locked-n3");
  EXPECT_NE(t.find<ElidedLabel>("node-unlock-hint"), nullptr);
  EXPECT_EQ(t.find<NodeLoadIndicator>("node-load-n3"), nullptr);
  EXPECT_EQ(t.tile->latencyText(), nullptr);
  EXPECT_EQ(t.tile->favoriteButton(), nullptr);
  EXPECT_EQ(t.tile->testButton(), nullptr);
  QTest::mouseClick(t.tile, Qt::LeftButton, {}, QPoint(5, 20));
  EXPECT_EQ(selects, 1);
}

TEST(NodeTile, ButtonsFollowTheFlags) {
  struct Case {
    bool compact, testing, testBusy;
    bool favoriteShown, testShown, testEnabled, spinning;
  };
  // A test of this node disables the button and spins it; a test running elsewhere (testBusy)
  // disables it without spinning. Compact removes both buttons even though their handlers are set.
  const Case cases[] = {
      {false, false, false, true, true, true, false},
      {false, true, false, true, true, false, true},
      {false, false, true, true, true, false, false},
      {true, false, false, false, false, false, false},
  };
  for (const auto& c : cases) {
    NodeTileProps props;
    props.node = node("n4");
    props.compact = c.compact;
    props.testing = c.testing;
    props.testBusy = c.testBusy;
    props.selected = true;
    props.onToggleFavorite = [] {};
    props.onTest = [] {};
    Tile t(props);
    EXPECT_EQ(t.tile->favoriteButton() != nullptr, c.favoriteShown);
    EXPECT_EQ(t.tile->testButton() != nullptr, c.testShown);
    if (auto* test = t.tile->testButton()) {
      EXPECT_EQ(test->isEnabled(), c.testEnabled);
      EXPECT_EQ(test->spinningShown(), c.spinning);
    }
    // Compact tiles carry no "Current" tag.
    EXPECT_EQ(t.find<MonoTag>("node-current-tag") != nullptr, !c.compact);
  }
}

TEST(NodeTile, ImportedNodeTagAndMissingFlag) {
  NodeTileProps props;
  props.node = node("own-1");
  props.node.isImported = true;
  props.node.protocol = "vless";
  // Neither this region nor the empty country code leads to a flag. The icon widget still exists,
  // but with an empty code and a zero size hint, so it takes no room.
  props.node.region = "Moonbase";
  props.node.countryCode = "";
  props.preferCity = true;
  Tile t(props);
  EXPECT_TRUE(t.window.findChildren<RegionFlagIcon*>().front()->code().isEmpty());
  EXPECT_EQ(t.window.findChildren<RegionFlagIcon*>().front()->sizeHint(), QSize(0, 0));
  EXPECT_EQ(t.tile->placeLabel()->text(), "Tokyo");  // the city, as asked
  // The node still carries a load of 30; being imported is what hides the indicator.
  EXPECT_EQ(t.find<NodeLoadIndicator>("node-load-own-1"), nullptr);
  const auto tags = t.window.findChildren<MonoTag*>();
  // One tag exactly: the protocol in capitals. The tile is not selected, so no "Current" tag joins
  // it.
  ASSERT_EQ(tags.size(), 1);
  EXPECT_EQ(tags.front()->label(), "VLESS");
  EXPECT_EQ(tags.front()->textColor(), QColor::fromRgba(0xFF0B8ED0));
}

TEST(NodeTile, CodeWithoutAnImageShowsANeutralPlate) {
  // The height of 15.3 is rounded up to 16 in the size hint, not to the nearest whole number.
  RegionFlagIcon flag("", "XQ", 23, 15.3, theme());
  EXPECT_EQ(flag.code(), "XQ");
  EXPECT_FALSE(flag.hasImage());
  EXPECT_EQ(flag.objectName(), "region-flag-XQ");
  EXPECT_EQ(flag.sizeHint(), QSize(23, 16));
}

TEST(NodeTile, PrivateNodeLifetimeBesideWhenWideUnderWhenNarrow) {
  NodeTileProps props;
  props.node = node("p1");
  props.node.nodeType = "private_node";
  props.node.createdAt = "2025-12-30T12:00:00Z";
  props.node.expiresAt = "2026-01-02T01:00:00Z";
  // This is 2026-01-01T00:00:00Z. Creation lies 36 hours back and counts as 1 day, rounded down;
  // expiry lies 25 hours ahead and counts as 2 days, rounded up.
  props.nowMs = 1'767'225'600'000;
  Tile t(props);
  auto* lifetime = t.find<PrivateNodeLifetime>("private-node-lifetime-p1");
  ASSERT_NE(lifetime, nullptr);
  EXPECT_EQ(lifetime->text(), "Created: 1 days Days remaining: 2 Expires soon");
  t.window.resize(1100, 80);
  t.tile->resize(1100, 70);
  // The placement is read only after pending events have run, so that the resize has taken effect.
  drainEvents();
  EXPECT_TRUE(t.tile->lifetimeBeside());
  t.tile->resize(600, 90);
  drainEvents();
  EXPECT_FALSE(t.tile->lifetimeBeside());
}

}  // namespace
}  // namespace halvyn::test
