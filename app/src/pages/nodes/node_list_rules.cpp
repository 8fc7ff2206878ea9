/*
 * Works out which nodes the node page shows and in what order. Each node gets a lower-cased search
 * text and its filter memberships, one three-way comparison settles every order, and paging and
 * grouping then cut the ordered list into cards. NodeListIndex does the per-node work in its
 * constructor and keeps an order once it is made, so visible() only scans, splits, pages and
 * groups positions. The free functions go through the same helpers on plain vectors, so both
 * routes agree on what matches and what goes first.
 */
#include "pages/nodes/node_list_rules.h"

#include <QRegularExpression>
#include <QString>
#include <algorithm>
#include <numeric>

#include "models/record_fields.h"

namespace halvyn {

namespace {

std::string lowered(std::string_view text) { return fields::lowerCased(std::string(text)); }

// Compares whole categories and minds the case: "gaming" matches, "Gaming" or "gaming-eu" does
// not.
bool hasAny(const std::vector<std::string>& categories, std::string_view a, std::string_view b) {
  return std::any_of(categories.begin(), categories.end(),
                     [&](const std::string& c) { return c == a || c == b; });
}

// The words that put a node without categories into a filter; matched against the lower-cased
// search text as it stands.
const QRegularExpression& filterWords(std::string_view filter) {
  static const QRegularExpression dedicated(
      QStringLiteral("专线|iepl|iplc|\\bline\\b|premium|高速"),
      QRegularExpression::UseUnicodePropertiesOption);
  static const QRegularExpression streaming(
      QStringLiteral("流媒体|netflix|disney|youtube|stream|media"));
  static const QRegularExpression game(QStringLiteral("游戏|game|gaming|低延迟|udp"));
  if (filter == "Dedicated") return dedicated;
  if (filter == "Streaming") return streaming;
  return game;
}

// Filled by position in braces below, so the order of the fields has to stay dedicated, streaming,
// game.
struct Memberships {
  bool dedicated;
  bool streaming;
  bool game;
};

Memberships membershipsOf(const NodeInfo& node, const std::string& search) {
  const std::vector<std::string> categories = node.effectiveRouteCategories();
  // Categories decide alone: a node named "Netflix" whose one category is "game" is in Game, not
  // in Streaming.
  if (!categories.empty()) {
    return {hasAny(categories, "dedicated", "line"), hasAny(categories, "streaming", "media"),
            hasAny(categories, "gaming", "game")};
  }
  if (std::all_of(search.begin(), search.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    // ASCII text can only hold the ASCII words: plain searches give the expressions' answers
    // without converting the text (a list of tens of thousands is indexed at once). Only "line"
    // needs the expression, for its word boundaries.
    const auto has = [&search](std::string_view word) {
      return search.find(word) != std::string::npos;
    };
    const bool line =
        has("line") && filterWords("Dedicated").match(QString::fromStdString(search)).hasMatch();
    // These words repeat the ASCII words of the expressions above, and a word added there has to
    // be added here too. "gaming" is listed beside "game" because it does not contain it.
    return {line || has("iepl") || has("iplc") || has("premium"),
            has("netflix") || has("disney") || has("youtube") || has("stream") || has("media"),
            has("game") || has("gaming") || has("udp")};
  }
  const QString text = QString::fromStdString(search);
  return {filterWords("Dedicated").match(text).hasMatch(),
          filterWords("Streaming").match(text).hasMatch(),
          filterWords("Game").match(text).hasMatch()};
}

// "All" and any unknown filter text let every node through, so an unexpected stored value never
// empties the list.
bool memberOf(const Memberships& m, std::string_view filter) {
  if (filter == "Dedicated") return m.dedicated;
  if (filter == "Streaming") return m.streaming;
  if (filter == "Game") return m.game;
  return true;
}

// Negative when `a` goes first, positive when `b` does, 0 when the order leaves them equal.
// Names and regions come lower-cased.
int compareNodes(const NodeInfo& a, const NodeInfo& b, const std::string& aName,
                 const std::string& bName, const std::string& aRegion, const std::string& bRegion,
                 NodeSort sort, bool guest) {
  // Settled before the guest and sort branches, so private nodes lead in every order.
  const bool aPrivate = a.isPrivateNode();
  const bool bPrivate = b.isPrivateNode();
  if (aPrivate != bPrivate) return aPrivate ? -1 : 1;
  const auto byName = [&] { return aName.compare(bName); };
  if (guest) {
    // A guest's order sets available nodes before unavailable ones even when neither is measured.
    // In the plain latency order below such a pair counts as equally unmeasured and goes by name.
    if (a.available != b.available) return a.available ? -1 : 1;
    if (a.available) {
      const bool aMeasured = a.latencyMs > 0;
      const bool bMeasured = b.latencyMs > 0;
      if (aMeasured != bMeasured) return aMeasured ? -1 : 1;
      if (aMeasured && a.latencyMs != b.latencyMs) return a.latencyMs < b.latencyMs ? -1 : 1;
    }
    return byName();
  }
  switch (sort) {
    case NodeSort::load: {
      // A negative load means unknown and goes last, while 0 is a real load: -1, 40, 0 are ordered
      // 0, 40, -1.
      const bool aKnown = a.loadPercent >= 0;
      const bool bKnown = b.loadPercent >= 0;
      if (aKnown != bKnown) return aKnown ? -1 : 1;
      if (aKnown && a.loadPercent != b.loadPercent) return a.loadPercent < b.loadPercent ? -1 : 1;
      return byName();
    }
    case NodeSort::country: {
      const int regions = aRegion.compare(bRegion);
      return regions != 0 ? regions : byName();
    }
    case NodeSort::latency:
      break;
  }
  // A latency counts only while the node is available: an unavailable node still carrying 30 ms
  // goes behind every measured one.
  const bool aMeasured = a.available && a.latencyMs > 0;
  const bool bMeasured = b.available && b.latencyMs > 0;
  if (aMeasured != bMeasured) return aMeasured ? -1 : 1;
  if (aMeasured && a.latencyMs != b.latencyMs) return a.latencyMs < b.latencyMs ? -1 : 1;
  return byName();
}

}  // namespace

std::optional<NodeSort> nodeSortNamed(std::string_view name) {
  for (NodeSort sort : kNodeSorts) {
    if (nameOf(sort) == name) return sort;
  }
  return std::nullopt;
}

const char* nodeSortLabel(NodeSort sort) {
  switch (sort) {
    case NodeSort::country:
      return "By country";
    case NodeSort::load:
      return "By load";
    case NodeSort::latency:
      break;
  }
  return "By latency";
}

// Since the fields form one text, a query may span two of them: name "Tokyo 01" with region "JP"
// is found by "01 jp".
std::string nodeSearchText(const NodeInfo& node) {
  std::string text = node.name + " " + node.region + " " + node.city + " " + node.level;
  for (const std::string& tag : node.tags) text += " " + tag;
  for (const std::string& category : node.effectiveRouteCategories()) text += " " + category;
  return lowered(text);
}

// A field holding only blanks becomes an empty query, which the callers take as no search.
std::string nodeSearchQuery(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()))
      .trimmed()
      .toLower()
      .toStdString();
}

bool nodeInFilter(const NodeInfo& node, std::string_view filter) {
  // Answers before the search text is built, which is the costly part for one node.
  if (filter != "Dedicated" && filter != "Streaming" && filter != "Game") return true;
  return memberOf(membershipsOf(node, nodeSearchText(node)), filter);
}

std::vector<NodeInfo> filteredNodes(const std::vector<NodeInfo>& nodes, std::string_view searchText,
                                    std::string_view filter) {
  const std::string query = nodeSearchQuery(searchText);
  std::vector<NodeInfo> result;
  for (const NodeInfo& node : nodes) {
    const std::string search = nodeSearchText(node);
    // The plain text search goes first, so memberships are worked out only for nodes that contain
    // the query.
    if (!query.empty() && search.find(query) == std::string::npos) continue;
    if (!memberOf(membershipsOf(node, search), filter)) continue;
    result.push_back(node);
  }
  return result;
}

// Equal nodes give false both ways, as a sort predicate must. Each call lower-cases four strings,
// so long lists are better sorted through NodeListIndex::order.
bool nodeGoesBefore(const NodeInfo& a, const NodeInfo& b, NodeSort sort, bool guestLatencyOnly) {
  return compareNodes(a, b, lowered(a.name), lowered(b.name), lowered(a.region), lowered(b.region),
                      sort, guestLatencyOnly) < 0;
}

std::vector<NodeInfo> sortedNodesForMode(const std::vector<NodeInfo>& nodes, NodeSort sort,
                                         bool guestLatencyOnly) {
  // Sort through the index so that every node is lower-cased once, not once per comparison.
  NodeListIndex index(nodes);
  std::vector<NodeInfo> sorted;
  sorted.reserve(nodes.size());
  for (int i : index.order(sort, guestLatencyOnly)) sorted.push_back(nodes[i]);
  return sorted;
}

// With 17 nodes and page 5 requested: (17 + 7) / 8 = 3 pages, the page becomes 3 and the range 17
// to 17. An empty or negative total gives page 1 of 1 with the range left at 0 to 0.
NodePaging nodePaging(int total, int requestedPage) {
  NodePaging paging;
  paging.total = std::max(0, total);
  paging.pageCount = std::max(1, (paging.total + kNodesPerPage - 1) / kNodesPerPage);
  paging.page = std::clamp(requestedPage, 1, paging.pageCount);
  if (paging.total > 0) {
    paging.rangeStart = (paging.page - 1) * kNodesPerPage + 1;
    paging.rangeEnd = std::min(paging.page * kNodesPerPage, paging.total);
  }
  return paging;
}

std::vector<NodeGroup> groupNodes(const std::vector<NodeInfo>& nodes, NodeSort sort) {
  std::vector<NodeGroup> groups;
  if (nodes.empty()) return groups;
  if (sort != NodeSort::country) {
    NodeGroup all;
    all.members.resize(nodes.size());
    std::iota(all.members.begin(), all.members.end(), 0);
    groups.push_back(std::move(all));
    return groups;
  }
  // Maps a key to its group's position, because the map itself sorts by key and would lose the
  // order of first appearance.
  std::map<std::pair<bool, std::string>, std::size_t> positions;
  for (int i = 0; i < static_cast<int>(nodes.size()); ++i) {
    auto key = std::make_pair(nodes[i].isPrivateNode(), nodes[i].region);
    // emplace leaves a known key untouched. For a new one groups.size() is the position that the
    // push_back on the next line fills.
    auto [it, added] = positions.emplace(key, groups.size());
    if (added) groups.push_back(NodeGroup{key.first, key.second, {}});
    groups[it->second].members.push_back(i);
  }
  return groups;
}

// Entries run parallel to the nodes: _entries[i] describes _nodes[i], and the other methods rely
// on that without checking.
NodeListIndex::NodeListIndex(NodeList nodes) : _nodes(std::move(nodes)) {
  _entries.reserve(_nodes.size());
  for (const NodeInfo& node : _nodes) {
    Entry entry;
    entry.search = nodeSearchText(node);
    entry.name = lowered(node.name);
    entry.region = lowered(node.region);
    const Memberships m = membershipsOf(node, entry.search);
    entry.dedicated = m.dedicated;
    entry.streaming = m.streaming;
    entry.game = m.game;
    _entries.push_back(std::move(entry));
  }
}

// The returned reference stays valid while further orders are added, since a map does not move its
// elements, but takeRevision() ends it.
const std::vector<int>& NodeListIndex::order(NodeSort sort, bool guestLatencyOnly) const {
  // A guest's order ignores the chosen sort.
  const auto key = std::make_pair(guestLatencyOnly ? NodeSort::latency : sort, guestLatencyOnly);
  auto found = _orders.find(key);
  if (found != _orders.end()) return found->second;
  std::vector<int> order(_nodes.size());
  std::iota(order.begin(), order.end(), 0);
  // Stable, so nodes that compare equal keep the order of the list they came in.
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
    return compareNodes(_nodes[a], _nodes[b], _entries[a].name, _entries[b].name,
                        _entries[a].region, _entries[b].region, sort, guestLatencyOnly) < 0;
  });
  return _orders.emplace(key, std::move(order)).first->second;
}

// The query has to come from nodeSearchQuery() already, as it is compared with lower-cased text as
// it stands. The index is not range-checked.
bool NodeListIndex::passes(int index, std::string_view query, std::string_view filter) const {
  const Entry& entry = _entries[index];
  if (!query.empty() && entry.search.find(query) == std::string::npos) return false;
  return memberOf(Memberships{entry.dedicated, entry.streaming, entry.game}, filter);
}

VisibleNodeList NodeListIndex::visible(std::string_view searchText, std::string_view filter,
                                       NodeSort sort, bool guestLatencyOnly,
                                       int requestedPage) const {
  // Needed here as well as in order(): a guest whose stored sort is by country must not get one
  // card per country.
  const NodeSort effective = guestLatencyOnly ? NodeSort::latency : sort;
  const std::string query = nodeSearchQuery(searchText);
  VisibleNodeList list;
  // Filtering keeps the order, so the order is made once per list and sort, not per keystroke.
  for (int index : order(effective, guestLatencyOnly)) {
    if (!passes(index, query, filter)) continue;
    (_nodes[index].isImported ? list.ownNodes : list.serviceNodes).push_back(index);
  }
  list.paging = nodePaging(static_cast<int>(list.serviceNodes.size()), requestedPage);
  // Besides saving work, this keeps the loop below from starting at -1, as rangeStart is 0 for an
  // empty list. Own nodes are already in the result.
  if (list.paging.total == 0) return list;

  const auto groupOf = [&](int index) {
    const NodeInfo& node = _nodes[index];
    return effective == NodeSort::country ? std::make_pair(node.isPrivateNode(), node.region.str())
                                          : std::make_pair(false, std::string());
  };
  // Counted over all pages, so a card can state its full size when the page shows only part of it.
  for (int index : list.serviceNodes) ++list.groupTotals[groupOf(index)];
  std::map<std::pair<bool, std::string>, std::size_t> positions;
  // Turns the 1-based inclusive range into positions: page 2 of 17 nodes is 9 to 16, so i runs
  // from 8 to 15.
  for (int i = list.paging.rangeStart - 1; i < list.paging.rangeEnd; ++i) {
    const int index = list.serviceNodes[i];
    auto key = groupOf(index);
    auto [it, added] = positions.emplace(key, list.pageGroups.size());
    if (added) list.pageGroups.push_back(NodeGroup{key.first, key.second, {}});
    list.pageGroups[it->second].members.push_back(index);
  }
  return list;
}

}  // namespace halvyn
