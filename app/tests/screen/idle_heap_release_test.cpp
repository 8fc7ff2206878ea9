#include "app/idle_heap_release.h"

#include <gtest/gtest.h>

#include "support/virtual_clock.h"

namespace halvyn {
namespace {

NodeInfo idleNode(std::string id) {
  NodeInfo n;
  n.id = std::move(id);
  return n;
}

class IdleHeapReleaseTest : public ::testing::Test {
 protected:
  test::VirtualClock clock;
  DesktopShellState state{&clock};
  int released = 0;
  int settled = 0;
  IdleHeapRelease release{&clock, [this] { ++released; }, [this] { ++settled; }};
};

TEST_F(IdleHeapReleaseTest, ARunOfNewNodeListsEndsInOneReleaseAfterTheQuietPeriod) {
  state._nodes = {idleNode("a")};
  release.observe(state);
  clock.advance(IdleHeapRelease::kQuietPeriod - Millis(1));
  EXPECT_EQ(released, 0);

  // A latency result replaces the list the pages hold: the quiet period starts again.
  const NodeList onScreen = state._nodes;
  state._nodes.edit()[0].latencyMs = 40;
  release.observe(state);
  clock.advance(IdleHeapRelease::kQuietPeriod - Millis(1));
  EXPECT_EQ(released, 0);
  clock.advance(Millis(1));
  EXPECT_EQ(released, 1);
  EXPECT_EQ(settled, 1);

  clock.advance(IdleHeapRelease::kQuietPeriod * 5);
  EXPECT_EQ(released, 1);
}

TEST_F(IdleHeapReleaseTest, SmallChangesArmNothingAndAnotherPageDoes) {
  state._nodes = {idleNode("a")};
  release.observe(state);
  clock.advance(IdleHeapRelease::kQuietPeriod);
  ASSERT_EQ(released, 1);

  // Traffic ticks and the like leave the list and the page as they were.
  state._trafficTicksSeen = 7;
  state._connected = true;
  release.observe(state);
  clock.advance(IdleHeapRelease::kQuietPeriod * 2);
  EXPECT_EQ(released, 1);

  state._page = MonoPageId::nodes;
  release.observe(state);
  state._page = MonoPageId::overview;  // the nodes page and its rows went away
  release.observe(state);
  clock.advance(IdleHeapRelease::kQuietPeriod);
  EXPECT_EQ(released, 2);

  state._nodes.clear();  // a sign-out empties the list
  release.observe(state);
  clock.advance(IdleHeapRelease::kQuietPeriod);
  EXPECT_EQ(released, 3);
}

TEST_F(IdleHeapReleaseTest, AStartingLatencyRunReleasesAtOnce) {
  state._nodes = {idleNode("a")};
  release.observe(state);
  state._nodeLatencyTestLabel = "node-latency-1";
  state._nodes.edit()[0].latencyMs = 0;  // the run marks its nodes
  release.observe(state);
  EXPECT_EQ(released, 1);
  EXPECT_EQ(settled, 0);  // the run is about to use its code again

  // Its results change the list; the run goes on under the same label.
  for (int result = 1; result <= 5; ++result) {
    const NodeList onScreen = state._nodes;
    state._nodes.edit()[0].latencyMs = result;
    release.observe(state);
    clock.advance(IdleHeapRelease::kQuietPeriod / 2);
  }
  EXPECT_EQ(released, 1);
  clock.advance(IdleHeapRelease::kQuietPeriod);
  EXPECT_EQ(released, 2);

  // The run's end clears the label; the next run releases again.
  state._nodeLatencyTestLabel.clear();
  release.observe(state);
  EXPECT_EQ(released, 2);
  state._nodeLatencyTestLabel = "node-latency-2";
  release.observe(state);
  EXPECT_EQ(released, 3);
}

}  // namespace
}  // namespace halvyn
