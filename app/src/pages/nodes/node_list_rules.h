#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/app_enums.h"
#include "models/node_info.h"
#include "models/node_list.h"

namespace halvyn {

// The orders of the node list; the name of one is what the preference "halvyn.node_sort" stores.
inline constexpr NodeSort kNodeSorts[] = {NodeSort::latency, NodeSort::country, NodeSort::load};
inline constexpr const char* kNodeSortPreference = "halvyn.node_sort";

// The order a stored name gives; none for any other text.
std::optional<NodeSort> nodeSortNamed(std::string_view name);
// "By latency", "By country", "By load" (translation keys).
const char* nodeSortLabel(NodeSort sort);

// The category filters; each text is both the stored value and the label's translation key.
inline constexpr const char* kNodeFilterAll = "All";
inline constexpr const char* kNodeFilters[] = {"All", "Dedicated", "Streaming", "Game"};

// What a search looks through: name, region, city, level, tags and effective route categories,
// joined by single blanks and lower-cased.
std::string nodeSearchText(const NodeInfo& node);
// The search field's text as a query: trimmed and lower-cased.
std::string nodeSearchQuery(std::string_view text);
// Whether the node belongs to the category filter. A node with categories is judged by them
// alone; one without by words in its search text.
bool nodeInFilter(const NodeInfo& node, std::string_view filter);
// The nodes that contain the query (raw search text) and belong to the filter, in list order.
std::vector<NodeInfo> filteredNodes(const std::vector<NodeInfo>& nodes, std::string_view searchText,
                                    std::string_view filter);

// True when `a` goes before `b` in the list's order. Private nodes come first; a guest's list is
// always by latency.
bool nodeGoesBefore(const NodeInfo& a, const NodeInfo& b, NodeSort sort, bool guestLatencyOnly);
// A sorted copy of `nodes`; the input is left alone.
std::vector<NodeInfo> sortedNodesForMode(const std::vector<NodeInfo>& nodes, NodeSort sort,
                                         bool guestLatencyOnly);

// Service nodes are shown in pages of 8.
inline constexpr int kNodesPerPage = 8;

struct NodePaging {
  int page = 1;        // clamped into 1..pageCount
  int pageCount = 1;   // at least 1
  int rangeStart = 0;  // 1-based first node of the page (0 for an empty list)
  int rangeEnd = 0;    // 1-based last node of the page
  int total = 0;

  bool operator==(const NodePaging&) const = default;
};

NodePaging nodePaging(int total, int requestedPage);

// One card of nodes: with the order by country one per (private, region) pair in order of first
// appearance; with any other order a single group with an empty region.
struct NodeGroup {
  bool privateNodes = false;
  std::string region;
  std::vector<int> members;  // indices into the list that was grouped

  bool operator==(const NodeGroup&) const = default;
};

std::vector<NodeGroup> groupNodes(const std::vector<NodeInfo>& nodes, NodeSort sort);

// The list worked out for one build of the page.
struct VisibleNodeList {
  std::vector<int> ownNodes;      // imported nodes that pass the filter, ordered, unpaged
  std::vector<int> serviceNodes;  // the other nodes that pass, ordered
  NodePaging paging;
  std::vector<NodeGroup> pageGroups;  // groups of the current page (indices into `nodes`)
  std::map<std::pair<bool, std::string>, int> groupTotals;  // size of each group over all pages
};

// The node list prepared once, so that a keystroke in the search only runs a linear scan over
// precomputed texts: search texts, filter memberships and the orders are made ahead.
class NodeListIndex {
 public:
  NodeListIndex() = default;
  explicit NodeListIndex(NodeList nodes);

  const NodeList& nodes() const { return _nodes; }
  // Takes a later revision of the same list (changed in place: latencies and endpoints only).
  // The search texts stay; the orders are made again when next asked.
  void takeRevision(NodeList nodes) {
    _nodes = std::move(nodes);
    _orders.clear();
  }

  // Filter, order, split into own and service nodes, page and group, as the page shows it.
  VisibleNodeList visible(std::string_view searchText, std::string_view filter, NodeSort sort,
                          bool guestLatencyOnly, int requestedPage) const;
  // Every node's index in the list's order (made once per order and kept).
  const std::vector<int>& order(NodeSort sort, bool guestLatencyOnly) const;

 private:
  struct Entry {
    std::string search;  // lower-cased search text
    std::string name;    // lower-cased name
    std::string region;  // lower-cased region
    bool dedicated = false;
    bool streaming = false;
    bool game = false;
  };

  bool passes(int index, std::string_view query, std::string_view filter) const;

  NodeList _nodes;
  std::vector<Entry> _entries;
  mutable std::map<std::pair<NodeSort, bool>, std::vector<int>> _orders;
};

}  // namespace halvyn
