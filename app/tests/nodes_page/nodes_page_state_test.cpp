#include "pages/nodes/nodes_page_state.h"

#include <gtest/gtest.h>

#include <memory>

#include "services/runtime/node_latency_errors.h"
#include "support/fake_stores.h"
#include "support/scripted_call.h"
#include "support/test_support.h"

namespace halvyn::test {
namespace {

struct Toast {
  std::string message, key, tone;
  bool operator==(const Toast&) const = default;
};

class RecordingUi final : public ShellUi {
 public:
  void showToast(const std::string& message, const std::string& key,
                 const std::string& tone) override {
    toasts.push_back({message, key, tone});
  }
  void copyToClipboard(const std::string&) override {}
  std::vector<Toast> toasts;
};

std::vector<NodeInfo> serviceNodes(int count) {
  std::vector<NodeInfo> nodes;
  for (int i = 0; i < count; ++i) {
    NodeInfo node;
    node.id = "n" + std::to_string(100 + i);
    node.name = "Node " + std::to_string(100 + i);
    node.region = "Japan";
    nodes.push_back(node);
  }
  return nodes;
}

// The shell's side of the page: its values and its latency operations.
class NodesPageStateTest : public ::testing::Test {
 protected:
  NodesPageStateTest() {
    props.nodes = serviceNodes(20);
    props.onRetestAll = retestAll.callback();
    props.onRetestNode = retestNode.callback();
  }

  void TearDown() override {
    retestAll.abandon();
    retestNode.abandon();
    drainEvents();
  }

  std::unique_ptr<NodesPageState> makeState() {
    auto state = std::make_unique<NodesPageState>(&preferences, &ui);
    state->setProps(props);
    drainEvents();
    return state;
  }

  MemoryPreferencesStore preferences;
  RecordingUi ui;
  NodesPageProps props;
  ScriptedCall<void> retestAll;
  ScriptedCall<void, std::string> retestNode;
};

TEST_F(NodesPageStateTest, SearchFilterAndOrderReturnToPageOneAndShrinkingClampsThePage) {
  auto state = makeState();
  state->setNodePage(3, 3);
  EXPECT_EQ(state->visible().paging.page, 3);

  state->setSearchText("node 11");  // ten nodes
  EXPECT_EQ(state->page(), 1);
  state->setSearchText("");
  state->setNodePage(3, 3);
  state->setFilter("Game");
  EXPECT_EQ(state->page(), 1);
  EXPECT_EQ(state->visible().paging.total, 0);
  state->setFilter("All");

  // The list shrinks from 20 to 9 nodes while page 3 is shown.
  state->setNodePage(3, 3);
  props.nodes = serviceNodes(9);
  state->setProps(props);
  EXPECT_EQ(state->visible().paging.page, 2);
  EXPECT_EQ(state->page(), 2);

  // A new private node sends the list back to page 1.
  NodeInfo created;
  created.id = "private-1";
  created.name = "Mine";
  created.nodeType = "private_node";
  props.nodes.push_back(created);
  state->setProps(props);
  EXPECT_EQ(state->page(), 1);
  EXPECT_EQ(state->nodes()[state->visible().pageGroups[0].members[0]].id, "private-1");
}

// A latency run writes its results into the list the page holds; the next props carry the later
// revision, and the latency order follows it.
TEST_F(NodesPageStateTest, LatenciesWrittenInPlaceReorderTheList) {
  NodeList shell = serviceNodes(20);
  props.nodes = shell;
  auto state = makeState();
  ASSERT_EQ(state->effectiveSort(), NodeSort::latency);
  const int firstBefore = state->visible().serviceNodes.front();
  for (const char* id : {"n119", "n105"}) {
    shell.editNodeShared(id, [id](NodeInfo& n) { n.latencyMs = id[3] == '9' ? 30 : 60; });
  }
  props.nodes = shell;
  state->setProps(props);
  const auto& order = state->visible().serviceNodes;
  ASSERT_GE(order.size(), 2U);
  EXPECT_EQ(state->nodes()[order[0]].id, "n119");
  EXPECT_EQ(state->nodes()[order[1]].id, "n105");
  EXPECT_NE(order[0], firstBefore);
}

TEST_F(NodesPageStateTest, OrderIsRestoredStoredAndHeldBackForGuests) {
  preferences.seed(kNodeSortPreference, "country");
  auto state = makeState();
  EXPECT_EQ(state->sort(), NodeSort::country);

  state->setSort(NodeSort::load);
  drainEvents();
  EXPECT_EQ(preferences.getString(kNodeSortPreference), "load");

  // A guest sees the latency order and cannot choose another; the stored order waits for the
  // next sign-in.
  props.guestLatencySortOnly = true;
  state->setProps(props);
  EXPECT_EQ(state->effectiveSort(), NodeSort::latency);
  state->setSort(NodeSort::country);
  drainEvents();
  EXPECT_EQ(preferences.getString(kNodeSortPreference), "load");
  props.guestLatencySortOnly = false;
  state->setProps(props);
  EXPECT_EQ(state->effectiveSort(), NodeSort::load);

  // A stored text that names no order, or a failing write, leaves the page working.
  MemoryPreferencesStore other;
  other.seed(kNodeSortPreference, "fastest");
  other.failWrites("disk full");
  NodesPageState second(&other, &ui);
  drainEvents();
  EXPECT_EQ(second.sort(), NodeSort::latency);
  second.setSort(NodeSort::country);
  drainEvents();
  EXPECT_EQ(second.sort(), NodeSort::country);
}

TEST_F(NodesPageStateTest, AllNodesTestRunsOnceAndReportsItsOutcome) {
  auto state = makeState();
  state->runAllRetest();
  state->runAllRetest();
  state->runNodeRetest("n100");
  ASSERT_EQ(retestAll.calls().size(), 1u);
  EXPECT_TRUE(retestNode.calls().empty());
  EXPECT_TRUE(state->testBusy());

  retestAll.succeed();
  drainEvents();
  EXPECT_FALSE(state->retestAllPending());
  EXPECT_EQ(ui.toasts,
            (std::vector<Toast>{{"Speed test completed", "Speed test completed", "success"}}));

  // A run with failures says how many of its nodes failed, not that it went well.
  ui.toasts.clear();
  props.testTotal = 1000;
  props.testFailed = 960;
  state->setProps(props);
  state->runAllRetest();
  retestAll.succeed();
  drainEvents();
  EXPECT_EQ(ui.toasts, (std::vector<Toast>{{"Speed test completed: 960 of 1000 nodes failed",
                                            "Speed test completed", "warning"}}));

  ui.toasts.clear();
  state->runAllRetest();
  retestAll.fail(std::make_exception_ptr(NodeLatencyRejectedException(Millis(6500))));
  drainEvents();
  EXPECT_EQ(ui.toasts,
            (std::vector<Toast>{{"Testing too frequently. Please try again in 7 seconds.",
                                 "Speed test failed", "error"}}));
  EXPECT_FALSE(state->latencyRequestPending());
}

TEST_F(NodesPageStateTest, SingleNodeTestToastsOnlyWhenTheShellIsDoneWithTheNode) {
  auto state = makeState();
  state->runNodeRetest("n101");
  EXPECT_EQ(state->testingIds(), (std::set<std::string>{"n101"}));
  // The shell still lists the node under test when the request returns: no message.
  props.testingNodeIds = {"n101"};
  state->setProps(props);
  retestNode.succeed();
  drainEvents();
  EXPECT_TRUE(ui.toasts.empty());
  EXPECT_TRUE(state->pendingNodeIds().empty());

  props.testingNodeIds.clear();
  state->setProps(props);
  state->runNodeRetest("n102");
  retestNode.fail(std::make_exception_ptr(std::runtime_error("Request timed out")));
  drainEvents();
  EXPECT_EQ(ui.toasts, (std::vector<Toast>{{"Speed test failed: Request timed out",
                                            "Speed test failed-n102", "error"}}));
  state->runNodeRetest("n103");
  retestNode.succeed();
  drainEvents();
  EXPECT_EQ(ui.toasts.back(),
            (Toast{"Speed test completed", "Speed test completed-n103", "success"}));
  props.testTotal = 1;
  props.testFailed = 1;
  state->setProps(props);
  state->runNodeRetest("n104");
  retestNode.succeed();
  drainEvents();
  EXPECT_EQ(ui.toasts.back(), (Toast{"Speed test failed", "Speed test completed-n104", "warning"}));
}

TEST_F(NodesPageStateTest, NothingToTestAndClosedPagesStaySilent) {
  for (NodeInfo& node : props.nodes.edit()) node.available = false;
  props.subscriptionAccess.kind = SubscriptionAccessKind::available;
  auto state = makeState();
  state->runAllRetest();
  EXPECT_TRUE(retestAll.calls().empty());

  // With blocked access the request still goes to the shell, which answers with its access
  // message; the page adds no completion message over it.
  props.subscriptionAccess.kind = SubscriptionAccessKind::expired;
  state->setProps(props);
  state->runAllRetest();
  ASSERT_EQ(retestAll.calls().size(), 1u);
  retestAll.succeed();
  drainEvents();
  EXPECT_TRUE(ui.toasts.empty());

  // A page closed while its request ran shows nothing.
  props.subscriptionAccess.kind = SubscriptionAccessKind::available;
  props.nodes = serviceNodes(3);
  state->setProps(props);
  state->runNodeRetest("n100");
  TaskTracker tasks = state->tasks();
  state.reset();
  retestNode.succeed();
  runTask(tasks.idle());
  EXPECT_TRUE(ui.toasts.empty());
}

}  // namespace
}  // namespace halvyn::test
