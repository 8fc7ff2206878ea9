/*
 * Checks the rules that turn a flat list of nodes into what the nodes page shows: filter and
 * search, sort order, paging and grouping, first as plain functions and then combined in
 * NodeListIndex. Small builders make nodes with just the fields a case needs, and the ids helpers
 * reduce results to id lists, so a wrong order shows up directly in the failure text. The last
 * tests cover the latency error messages and the stored names of the sorts.
 */
#include "pages/nodes/node_list_rules.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "services/runtime/node_latency_errors.h"
#include "shell/node_list_rules.h"

namespace halvyn::test {
namespace {

// Without a name the id serves as the name too, so name sorting and text search see it.
NodeInfo node(std::string id, std::string name = "", std::string region = "") {
  NodeInfo n;
  n.id = id;
  n.name = name.empty() ? id : name;
  n.region = std::move(region);
  return n;
}

// Takes the node by value, so the caller's node stays as it was. The sort test passes 0 for an
// untested node and -1 for a failed one.
NodeInfo withLatency(NodeInfo n, std::int64_t ms, bool available = true) {
  n.latencyMs = ms;
  n.available = available;
  return n;
}

std::vector<std::string> ids(const std::vector<NodeInfo>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(n.id);
  return out;
}

// The indices are positions in exactly the vector that was grouped or indexed. Passing another
// order of the same nodes would name the wrong ids, and nothing checks the bounds.
std::vector<std::string> ids(const std::vector<NodeInfo>& nodes, const std::vector<int>& indices) {
  std::vector<std::string> out;
  for (int i : indices) out.push_back(nodes[i].id);
  return out;
}

TEST(NodeFilterTest, CategoriesDecideAloneAndWordsOnlyWithoutThem) {
  NodeInfo ieplGeneral = node("a", "IEPL Tokyo");
  // The name alone would make this node Dedicated, as it does for ieplBare below, but a category
  // that is set decides by itself and keeps it out.
  ieplGeneral.routeCategory = "general";
  NodeInfo ieplBare = node("b", "IEPL Tokyo");
  NodeInfo onlineGame = node("c", "Online Game");
  NodeInfo mainline = node("d", "Mainline");
  NodeInfo lineWord = node("e", "Osaka line 2");
  NodeInfo streamingByList = node("f", "Plain");
  // The spaces and the capital letter are deliberate: the category must still count as Streaming.
  streamingByList.routeCategories = {" Media "};
  NodeInfo gameTag = node("g", "Plain");
  gameTag.tags = {"UDP"};
  NodeInfo chinese = node("h", "上海专线");
  // Every word of the three filters, in ASCII texts and beside other scripts.
  NodeInfo premium = node("i", "Premium JP");
  NodeInfo iplc = node("j", "SG IPLC");
  NodeInfo netflix = node("k", "Netflix HK");
  NodeInfo disney = node("l", "Disney+ US");
  NodeInfo youtube = node("m", "YouTube DE");
  NodeInfo gaming = node("n", "Gaming TW");
  NodeInfo mixed = node("o", "东京 Netflix");
  NodeInfo plain = node("p", "Plain");

  // The cases point at the nodes above, so those must stay alive until the loop ends.
  struct Case {
    const NodeInfo* node;
    const char* filter;
    bool in;
  } cases[] = {
      {&ieplGeneral, "Dedicated", false}, {&ieplBare, "Dedicated", true},
      {&onlineGame, "Game", true},        {&mainline, "Dedicated", false},
      {&lineWord, "Dedicated", true},     {&streamingByList, "Streaming", true},
      {&streamingByList, "Game", false},  {&gameTag, "Game", true},
      {&chinese, "Dedicated", true},      {&ieplGeneral, "All", true},
      {&premium, "Dedicated", true},      {&iplc, "Dedicated", true},
      {&netflix, "Streaming", true},      {&disney, "Streaming", true},
      {&youtube, "Streaming", true},      {&gaming, "Game", true},
      {&gaming, "Streaming", false},      {&mixed, "Streaming", true},
      {&mixed, "Dedicated", false},       {&plain, "Dedicated", false},
      {&plain, "Streaming", false},       {&plain, "Game", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nodeInFilter(*c.node, c.filter), c.in) << c.node->name << " / " << c.filter;
  }
}

// Each of the first six nodes carries "hk" in a different text: name, region, city, level, tag or
// route category. "Hkville" and "HKT" show that a part of a word is enough here, unlike the word
// match of the filters.
TEST(NodeFilterTest, SearchLooksThroughEveryTextInAnyCase) {
  NodeInfo byName = node("name", "HK 01");
  NodeInfo byRegion = node("region", "x", "Hong Kong hk");
  NodeInfo byCity = node("city", "x");
  byCity.city = "Hkville";
  NodeInfo byLevel = node("level", "x");
  byLevel.level = "VIP-HK";
  NodeInfo byTag = node("tag", "x");
  byTag.tags = {"hK-fast"};
  NodeInfo byCategory = node("category", "x");
  byCategory.routeCategory = "HKT";
  NodeInfo none = node("none", "Tokyo");
  const std::vector<NodeInfo> nodes = {byName, byRegion, byCity, byLevel, byTag, byCategory, none};

  // Same order as in nodes, since filtering must not reorder.
  const std::vector<std::string> all = {"name", "region", "city", "level", "tag", "category"};
  EXPECT_EQ(ids(filteredNodes(nodes, "HK", "All")), all);
  // Spaces around the query are dropped before matching.
  EXPECT_EQ(ids(filteredNodes(nodes, "  hk ", "All")), all);
  EXPECT_EQ(filteredNodes(nodes, "", "All").size(), nodes.size());
  EXPECT_TRUE(filteredNodes(nodes, "zz", "All").empty());
}

// In latency order the private node leads although it is untested and its name sorts last. The
// measured nodes follow, 20 ms before 300 ms, and then the rest by name: Aardvark, Alpha, Beta.
// The 5 ms of "down" do not count, because it is unavailable.
TEST(NodeSortTest, OrdersOfTheThreeSortsAndTheGuest) {
  NodeInfo privateUntested = node("private", "zeta");
  privateUntested.nodeType = "private_node";
  const NodeInfo fast = withLatency(node("fast", "Fast"), 20);
  const NodeInfo slow = withLatency(node("slow", "Slow"), 300);
  const NodeInfo untested = withLatency(node("untested", "Alpha"), 0);
  const NodeInfo failed = withLatency(node("failed", "Beta"), -1);
  const NodeInfo down = withLatency(node("down", "Aardvark"), 5, false);
  const std::vector<NodeInfo> nodes = {slow, untested, fast, privateUntested, failed, down};

  // Untested, failed and unavailable nodes stay mixed, by name, after the measured ones.
  EXPECT_EQ(ids(sortedNodesForMode(nodes, NodeSort::latency, false)),
            (std::vector<std::string>{"private", "fast", "slow", "down", "untested", "failed"}));
  // The guest's order puts available nodes first, whatever the chosen sort.
  EXPECT_EQ(ids(sortedNodesForMode(nodes, NodeSort::country, true)),
            (std::vector<std::string>{"private", "fast", "slow", "untested", "failed", "down"}));

  // An unknown load goes last, after 10 and 95 percent, although that node's name "A" would come
  // first.
  NodeInfo loaded = node("loaded", "B");
  loaded.loadPercent = 95;
  NodeInfo unknownLoad = node("unknown", "A");
  NodeInfo light = node("light", "C");
  light.loadPercent = 10;
  EXPECT_EQ(ids(sortedNodesForMode({unknownLoad, loaded, light}, NodeSort::load, false)),
            (std::vector<std::string>{"light", "loaded", "unknown"}));

  // Regions compare without case and names settle the tie, so J1 comes before j2. A plain byte
  // order would put "US" between "Japan" and "japan".
  const std::vector<NodeInfo> regions = {node("j2", "b", "japan"), node("J1", "a", "Japan"),
                                         node("us", "a", "US")};
  EXPECT_EQ(ids(sortedNodesForMode(regions, NodeSort::country, false)),
            (std::vector<std::string>{"J1", "j2", "us"}));
  // The input is left as it was.
  EXPECT_EQ(ids(regions), (std::vector<std::string>{"j2", "J1", "us"}));
}

// The expected values are page, page count, first and last position shown, and total. For 20 nodes
// and a request for page 0 that gives page 1 of 3, showing 1 to 8 of 20. Page 9 of 17 nodes falls
// back to page 3, which holds only the 17th. An empty list still has one page, with the range 0 to
// 0.
TEST(NodePagingTest, PagesOfEightClampedIntoRange) {
  struct Case {
    int total, requested;
    NodePaging expected;
  } cases[] = {
      {17, 3, {3, 3, 17, 17, 17}}, {17, 9, {3, 3, 17, 17, 17}}, {8, 1, {1, 1, 1, 8, 8}},
      {0, 4, {1, 1, 0, 0, 0}},     {9, 3, {2, 2, 9, 9, 9}},     {20, 0, {1, 3, 1, 8, 20}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nodePaging(c.total, c.requested), c.expected) << c.total << "/" << c.requested;
  }
}

// Sorting gives p, a, b, c, because "japan" and "Japan" are equal to the sort. Grouping compares
// the region exactly, so c gets its own group, and the private node is kept apart from a and b
// although its region is the same.
TEST(NodeGroupTest, CountryGroupsSplitByCaseAndPrivacyInOrderOfFirstNode) {
  NodeInfo privateJapan = node("p", "p", "japan");
  privateJapan.nodeType = "private_node";
  const std::vector<NodeInfo> sorted = sortedNodesForMode(
      {node("a", "a", "japan"), node("c", "c", "Japan"), privateJapan, node("b", "b", "japan")},
      NodeSort::country, false);
  const auto groups = groupNodes(sorted, NodeSort::country);
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_TRUE(groups[0].privateNodes);
  EXPECT_EQ(ids(sorted, groups[0].members), (std::vector<std::string>{"p"}));
  EXPECT_EQ(ids(sorted, groups[1].members), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(groups[1].region, "japan");
  EXPECT_EQ(ids(sorted, groups[2].members), (std::vector<std::string>{"c"}));
  EXPECT_EQ(groups[2].region, "Japan");

  // Outside the country sort there is one group with no region, even with a private node in the
  // list, and an empty list has no group at all.
  EXPECT_EQ(groupNodes(sorted, NodeSort::latency).size(), 1u);
  EXPECT_EQ(groupNodes(sorted, NodeSort::latency)[0].region, "");
  EXPECT_TRUE(groupNodes({}, NodeSort::latency).empty());
}

TEST(NodeListIndexTest, VisibleListSplitsOwnNodesPagesServiceNodesAndCountsGroups) {
  std::vector<NodeInfo> nodes;
  // Ten nodes in Japan, n100 to n109, and seven in the US, n110 to n116. Starting at 100 keeps
  // every number three digits long, so that name order is also number order.
  for (int i = 0; i < 17; ++i) {
    nodes.push_back(node("n" + std::to_string(100 + i), "Node " + std::to_string(100 + i),
                         i < 10 ? "Japan" : "US"));
  }
  NodeInfo own = node("own", "Own HK");
  own.isImported = true;
  nodes.push_back(own);
  // The index answers with positions in nodes, so the checks below look them up in that same
  // vector.
  const NodeListIndex index(nodes);

  // No node has a latency, so names decide the order and page 3 holds only the 17th service node,
  // n116. The imported node is listed apart and is not in the total of 17.
  VisibleNodeList page3 = index.visible("", "All", NodeSort::latency, false, 3);
  EXPECT_EQ(ids(nodes, page3.ownNodes), (std::vector<std::string>{"own"}));
  EXPECT_EQ(page3.paging, (NodePaging{3, 3, 17, 17, 17}));
  ASSERT_EQ(page3.pageGroups.size(), 1u);
  EXPECT_EQ(ids(nodes, page3.pageGroups[0].members), (std::vector<std::string>{"n116"}));

  // A search that leaves 5 nodes cannot stay on page 3.
  VisibleNodeList searched = index.visible("node 11", "All", NodeSort::latency, false, 3);
  // The query matches "Node 110" to "Node 116", seven nodes that fit on one page of eight, so the
  // requested page 3 becomes 1.
  EXPECT_EQ(searched.paging.page, 1);
  EXPECT_EQ(searched.paging.total, 7);
  EXPECT_TRUE(searched.ownNodes.empty());

  // Page 2 holds positions 9 to 16: n108 and n109 from Japan, then six US nodes. The group totals
  // count the whole filtered list instead, so Japan has 2 members on this page but a total of 10.
  VisibleNodeList byCountry = index.visible("", "All", NodeSort::country, false, 2);
  ASSERT_EQ(byCountry.pageGroups.size(), 2u);
  EXPECT_EQ(byCountry.pageGroups[0].region, "Japan");
  EXPECT_EQ(byCountry.pageGroups[0].members.size(), 2u);
  // The key is the private flag and the region. The extra parentheses keep the macro from
  // splitting its argument at the comma inside the braces.
  EXPECT_EQ((byCountry.groupTotals[{false, "Japan"}]), 10);
  EXPECT_EQ((byCountry.groupTotals[{false, "US"}]), 7);

  // The index gives the same order as the plain functions.
  EXPECT_EQ(ids(nodes, index.order(NodeSort::country, false)),
            ids(sortedNodesForMode(nodes, NodeSort::country, false)));
}

// The wait is rounded up to whole seconds, so 6500 ms reads as 7 and nobody is told to retry too
// early. Any value of zero or below gives 0, and 1001 ms already gives 2.
TEST(NodeLatencyErrorTest, RateLimitNamesTheSecondsAndOtherFailuresTheirText) {
  EXPECT_EQ(_nodeLatencyErrorMessage(
                "en", std::make_exception_ptr(NodeLatencyRejectedException(Millis(6500)))),
            "Testing too frequently. Please try again in 7 seconds.");
  EXPECT_EQ(_nodeLatencyErrorMessage("en", std::make_exception_ptr(std::runtime_error(
                                               "Please connect before testing node latency"))),
            "Speed test failed: Please connect before testing node latency");
  struct Case {
    std::int64_t ms, seconds;
  } cases[] = {{0, 0}, {-5, 0}, {1, 1}, {1000, 1}, {1001, 2}};
  for (const auto& c : cases) {
    EXPECT_EQ(NodeLatencyRejectedException(Millis(c.ms)).retryAfterSeconds(), c.seconds) << c.ms;
  }
}

// The lookup is exact about case, so "Latency" finds nothing, and neither does an empty name. Each
// sort must come back from its own stored name.
TEST(NodeSortNamesTest, StoredNamesRoundTripAndOthersAreIgnored) {
  for (NodeSort sort : kNodeSorts) EXPECT_EQ(nodeSortNamed(nameOf(sort)), sort);
  EXPECT_FALSE(nodeSortNamed("Latency"));
  EXPECT_FALSE(nodeSortNamed(""));
}

}  // namespace
}  // namespace halvyn::test
