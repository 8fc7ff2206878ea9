#pragma once

#include <QDateTime>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "models/json.h"

namespace halvyn {

// One node the user connected through or selected recently, kept per device.
struct RecentNodeUsage {
  static constexpr std::size_t kMaxRecords = 12;

  std::string nodeId;  // never empty in a kept record
  QDateTime lastUsedAt = QDateTime::fromMSecsSinceEpoch(0);
  std::int64_t useCount = 0;

  // {"nodeId", "lastUsedAt" (ISO 8601, UTC with "Z"), "useCount"}.
  Json toJson() const;
  // Lenient: anything unusable gives a record with an empty id (which no list keeps).
  static RecentNodeUsage fromJson(const Json& value);
};

// One record per node (the newer one, or on equal times the higher count), newest first, at most
// twelve.
std::vector<RecentNodeUsage> normalizeRecentNodeUsages(const std::vector<RecentNodeUsage>& usages);

// The stored texts of the two per-device node lists. Missing, blank or unreadable text gives an
// empty list.
std::vector<std::string> decodeFavoriteNodeIds(std::string_view text);
std::vector<RecentNodeUsage> decodeRecentNodeUsages(std::string_view text);

inline constexpr std::size_t kMaxFavoriteNodes = 5;

// One more use of `nodeId` at `now`: its record moves first with its count raised by one.
std::vector<RecentNodeUsage> recentNodeUsagesWithUse(const std::vector<RecentNodeUsage>& usages,
                                                     const std::string& nodeId,
                                                     const QDateTime& now);
// The stored text of the recent-node list: a JSON array of the records, in order.
std::string encodeRecentNodeUsages(const std::vector<RecentNodeUsage>& usages);

}  // namespace halvyn
