/*
 * Converts the per-device lists of favorite and recently used nodes from their stored JSON text,
 * and the recent list back to it. Reading is lenient: an unusable entry is dropped and the rest
 * survive. Recent lists, whether decoded or extended by a new use, go through
 * `normalizeRecentNodeUsages`, which enforces uniqueness, order and the limit;
 * `encodeRecentNodeUsages` writes what it is given without checking.
 */
#include "shell/recent_node_usage.h"

#include <algorithm>
#include <set>

#include "common/json_parse.h"
#include "models/json_readers.h"
#include "services/local_stores/iso_time.h"

namespace halvyn {

namespace {

// Newer first; on equal instants the higher count first.
bool usedMoreRecently(const RecentNodeUsage& a, const RecentNodeUsage& b) {
  // Both comparisons are strict, as the sort requires: records equal in time and count rank
  // neither way.
  if (a.lastUsedAt != b.lastUsedAt) return a.lastUsedAt > b.lastUsedAt;
  return a.useCount > b.useCount;
}

std::optional<Json> parseJsonText(std::string_view text) {
  if (trimText(text).empty()) return std::nullopt;
  return parseJson(text);
}

}  // namespace

Json RecentNodeUsage::toJson() const {
  Json out = Json::object();
  out["nodeId"] = nodeId;
  out["lastUsedAt"] = formatCacheTime(lastUsedAt);
  out["useCount"] = useCount;
  return out;
}

RecentNodeUsage RecentNodeUsage::fromJson(const Json& value) {
  if (!value.is_object()) return {};
  RecentNodeUsage usage;
  usage.nodeId = textField(value, {"nodeId", "node_id"});
  if (usage.nodeId.empty()) return {};
  // A missing or unreadable time does not cost the record its place: it keeps the epoch default
  // and so sorts behind records with later times.
  const Json& time = firstPresent(value, {"lastUsedAt"});
  if (time.is_string()) {
    if (auto parsed = parseCacheTime(time.get_ref<const std::string&>()))
      usage.lastUsedAt = *parsed;
  }
  usage.useCount = _toInt(firstPresent(value, {"useCount", "use_count"}), 1);
  return usage;
}

std::vector<RecentNodeUsage> normalizeRecentNodeUsages(const std::vector<RecentNodeUsage>& usages) {
  std::vector<RecentNodeUsage> kept;
  for (const auto& usage : usages) {
    if (usage.nodeId.empty()) continue;
    auto same = std::find_if(kept.begin(), kept.end(),
                             [&](const RecentNodeUsage& k) { return k.nodeId == usage.nodeId; });
    if (same == kept.end()) {
      kept.push_back(usage);
    } else if (usedMoreRecently(usage, *same)) {
      *same = usage;
    }
  }
  // Duplicates are merged before the cut, or one node could take several of the twelve places;
  // sorting first makes the cut drop the oldest records.
  std::stable_sort(kept.begin(), kept.end(), usedMoreRecently);
  if (kept.size() > RecentNodeUsage::kMaxRecords) kept.resize(RecentNodeUsage::kMaxRecords);
  return kept;
}

std::vector<std::string> decodeFavoriteNodeIds(std::string_view text) {
  std::vector<std::string> ids;
  const auto decoded = parseJsonText(text);
  if (!decoded || !decoded->is_array()) return ids;
  std::set<std::string> seen;
  for (const auto& item : *decoded) {
    if (!item.is_string()) continue;
    std::string id = trimText(item.get_ref<const std::string&>());
    // The insert both tests and records the id. Skipped items do not count towards the limit:
    // ["a", " a ", 7, "b"] gives "a" and "b".
    if (id.empty() || !seen.insert(id).second) continue;
    ids.push_back(std::move(id));
    if (ids.size() == kMaxFavoriteNodes) break;
  }
  return ids;
}

std::vector<RecentNodeUsage> decodeRecentNodeUsages(std::string_view text) {
  const auto decoded = parseJsonText(text);
  if (!decoded || !decoded->is_array()) return {};
  std::vector<RecentNodeUsage> usages;
  for (const auto& item : *decoded) {
    auto usage = RecentNodeUsage::fromJson(item);
    // An empty id is how `fromJson` reports an unusable item.
    if (!usage.nodeId.empty()) usages.push_back(std::move(usage));
  }
  return normalizeRecentNodeUsages(usages);
}

std::vector<RecentNodeUsage> recentNodeUsagesWithUse(const std::vector<RecentNodeUsage>& usages,
                                                     const std::string& nodeId,
                                                     const QDateTime& now) {
  // Stays 0 for a node not yet listed, so its first use is stored as 1; a stored count of 4
  // becomes 5.
  std::int64_t count = 0;
  for (const auto& usage : usages) {
    if (usage.nodeId == nodeId) {
      count = usage.useCount;
      break;
    }
  }
  std::vector<RecentNodeUsage> next;
  next.reserve(usages.size() + 1);
  next.push_back({nodeId, now.toUTC(), count + 1});
  for (const auto& usage : usages) {
    // The old record has to be left out here: if its time were later than `now`, as after a clock
    // change, normalizing would keep it and lose the new count.
    if (usage.nodeId != nodeId) next.push_back(usage);
  }
  return normalizeRecentNodeUsages(next);
}

std::string encodeRecentNodeUsages(const std::vector<RecentNodeUsage>& usages) {
  Json list = Json::array();
  // An empty list becomes "[]", which decodes to an empty list again.
  for (const auto& usage : usages) list.push_back(usage.toJson());
  return list.dump();
}

}  // namespace halvyn
