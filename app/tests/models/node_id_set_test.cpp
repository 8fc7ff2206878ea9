/*
 * Checks that a copied id set shares storage with its source until one handle is edited, and that
 * insert, erase and clear then affect only the handle they are called on. eraseShared is the
 * exception: it removes an id for every holder, and a handle copied before the removal no longer
 * compares equal to the one it was called on.
 */
#include "models/node_id_set.h"

#include <gtest/gtest.h>

namespace halvyn {
namespace {

TEST(NodeIdSet, AChangeThroughOneHolderNeverShowsThroughAnother) {
  const NodeIdSet shell = {"a", "b", "c"};
  NodeIdSet page = shell;
  NodeIdSet grown = shell;
  NodeIdSet other = shell;
  EXPECT_TRUE(page.sharesWith(shell));

  EXPECT_TRUE(page.erase("b"));
  EXPECT_TRUE(grown.insert("d"));
  other.clear();

  EXPECT_EQ(shell, (std::set<std::string>{"a", "b", "c"}));
  EXPECT_EQ(page, (std::set<std::string>{"a", "c"}));
  EXPECT_EQ(grown, (std::set<std::string>{"a", "b", "c", "d"}));
  EXPECT_TRUE(other.empty());
  EXPECT_FALSE(other.contains("a"));
  EXPECT_FALSE(page.sharesWith(shell));
}

TEST(NodeIdSet, AnEditThatChangesNothingKeepsTheSharedSet) {
  const NodeIdSet shell = {"a", "b"};
  NodeIdSet page = shell;
  EXPECT_FALSE(page.erase("x"));
  EXPECT_FALSE(page.insert("a"));
  EXPECT_TRUE(page.sharesWith(shell));
}

TEST(NodeIdSet, TheOnlyHolderChangesItsSetInPlace) {
  NodeIdSet ids = {"a", "b", "c"};
  // The address of "a" stands for the storage. A std::set element keeps its address while others
  // come and go, so it would change only if the edits worked on a copy.
  const std::string* first = &*ids.begin();
  ids.erase("c");
  ids.insert("d");
  EXPECT_EQ(&*ids.begin(), first);
  EXPECT_EQ(ids, (std::set<std::string>{"a", "b", "d"}));
}

TEST(NodeIdSet, ErasingTheLastIdLeavesAnEmptySet) {
  NodeIdSet ids = {"a"};
  // This second handle makes the set shared, so the erase has to leave {"a"} intact here while ids
  // becomes empty.
  const NodeIdSet held = ids;
  EXPECT_TRUE(ids.erase("a"));
  EXPECT_TRUE(ids.empty());
  EXPECT_EQ(ids.size(), 0U);
  EXPECT_EQ(ids.begin(), ids.end());
  EXPECT_EQ(ids, NodeIdSet());
  EXPECT_EQ(held, (std::set<std::string>{"a"}));
}

TEST(NodeIdSet, AnIdTakenOutInPlaceGoesForEveryHolderAndMarksTheOlderHandles) {
  NodeIdSet shell = {"a", "b"};
  const NodeIdSet page = shell;
  EXPECT_TRUE(shell.eraseShared("a"));
  EXPECT_FALSE(shell.eraseShared("x"));
  EXPECT_FALSE(page.contains("a"));
  // Both handles now hold just "b", so the inequality comes from page being older than the
  // removal, not from the ids.
  EXPECT_NE(page, shell);
  const NodeIdSet rebuilt = shell;
  EXPECT_EQ(rebuilt, shell);

  EXPECT_TRUE(shell.eraseShared("b"));
  EXPECT_TRUE(page.empty());
  EXPECT_NE(rebuilt, shell) << "the last id went since";
  EXPECT_EQ(shell, NodeIdSet());
}

TEST(NodeIdSet, EqualIdsCompareEqualWhereverTheyAreHeld) {
  const NodeIdSet a = {"a", "b"};
  const NodeIdSet b = std::set<std::string>{"b", "a"};
  EXPECT_EQ(a, b);
  EXPECT_FALSE(a.sharesWith(b));
  EXPECT_NE(a, (NodeIdSet{"a"}));
  EXPECT_NE(a, NodeIdSet());
  EXPECT_EQ(NodeIdSet(std::set<std::string>{}), NodeIdSet());
  EXPECT_EQ(a.count("a"), 1U);
  EXPECT_EQ(a.count("z"), 0U);
}

}  // namespace
}  // namespace halvyn
