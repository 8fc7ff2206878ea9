/*
 * Checks that copies of a node list share their records until one handle is changed through edit,
 * push_back or clear, which separates that handle from the rest. editNodeShared instead changes a
 * record in place for every holder, and handles copied earlier then compare unequal to the one it
 * was called on.
 */
#include "models/node_list.h"

#include <gtest/gtest.h>

namespace halvyn {
namespace {

NodeInfo node(std::string id) {
  NodeInfo n;
  n.id = std::move(id);
  n.name = "Node " + n.id;
  return n;
}

std::vector<std::string> idsOf(const std::vector<NodeInfo>& nodes) {
  std::vector<std::string> ids;
  for (const NodeInfo& n : nodes) ids.push_back(n.id);
  return ids;
}

TEST(NodeList, AChangeThroughOneHolderNeverShowsThroughAnother) {
  const NodeList shell = {node("a"), node("b")};
  NodeList page = shell;
  NodeList other = shell;
  EXPECT_TRUE(page.sharesWith(shell));

  // edit separates page before the write, so shell[0] keeps its latency of 0 while page[0] reads
  // 80.
  page.edit()[0].latencyMs = 80;
  page.push_back(node("c"));
  other.clear();

  EXPECT_EQ(idsOf(shell), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(shell[0].latencyMs, 0);
  EXPECT_EQ(idsOf(page), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(page[0].latencyMs, 80);
  EXPECT_TRUE(other.empty());
  EXPECT_FALSE(page.sharesWith(shell));
}

TEST(NodeList, TheOnlyHolderChangesItsListInPlace) {
  NodeList nodes = std::vector<NodeInfo>{node("a"), node("b")};
  // edit changes a field without resizing the list, so this address stays the same unless the
  // records were copied.
  const NodeInfo* first = &nodes[0];
  nodes.edit()[1].available = false;
  EXPECT_EQ(&nodes[0], first);
  EXPECT_FALSE(nodes[1].available);
}

// A latency run's results go into the list every holder shares; the holders read them at once,
// and a holder comparing the handle it had with the one it is given sees the change.
TEST(NodeList, AChangeInPlaceShowsThroughEveryHolderAndMarksTheOlderHandles) {
  NodeList shell = {node("a"), node("b")};
  const NodeList page = shell;
  EXPECT_TRUE(shell.editNodeShared("b", [](NodeInfo& n) { n.latencyMs = 40; }));
  EXPECT_FALSE(shell.editNodeShared("x", [](NodeInfo& n) { n.latencyMs = 1; }));

  EXPECT_EQ(page[1].latencyMs, 40);
  EXPECT_EQ(&page[1], &shell[1]) << "no copy";
  // Both handles point at the same records, yet page predates the change, so sharesWith and
  // equality fail although every record matches.
  EXPECT_TRUE(page.sameStorageAs(shell));
  EXPECT_FALSE(page.sharesWith(shell));
  EXPECT_NE(page, shell);
  const NodeList rebuilt = shell;
  EXPECT_EQ(rebuilt, shell);
  EXPECT_EQ(shell.find("b"), &shell[1]);

  // A change of any other kind still copies first.
  NodeList next = shell;
  next.edit()[0].latencyMs = 7;
  EXPECT_EQ(shell[0].latencyMs, 0);
  EXPECT_FALSE(next.sameStorageAs(shell));
}

TEST(NodeList, EqualRecordsCompareEqualWhereverTheyAreHeld) {
  const NodeList a = {node("a")};
  const NodeList b = {node("a")};
  EXPECT_EQ(a, b);
  EXPECT_FALSE(a.sharesWith(b));
  EXPECT_EQ(a, std::vector<NodeInfo>{node("a")});
  EXPECT_NE(a, (NodeList{node("b")}));

  // A cleared list, one built from an empty vector and a default one all compare equal, and get
  // still returns an empty vector.
  NodeList emptied = {node("x")};
  emptied.clear();
  EXPECT_EQ(emptied, NodeList());
  EXPECT_EQ(NodeList(std::vector<NodeInfo>{}), NodeList());
  EXPECT_TRUE(emptied.get().empty());
}

}  // namespace
}  // namespace halvyn
