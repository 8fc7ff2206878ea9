#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/json.h"
#include "models/record_text.h"

namespace halvyn {

// The fields NodeInfo::copyWith may replace; the others are always kept.
struct NodeInfoChanges {
  std::optional<std::string> name;
  std::optional<std::string> server;
  std::optional<std::int64_t> port;
  std::optional<std::int64_t> latencyMs;
  std::optional<bool> available;
};

// One entry of the node list the user picks from.
struct NodeInfo {
  RecordText id;
  RecordText name;
  RecordText region;
  RecordText level;
  // 0 untested, -1 failed, below -1 cancelled, above 0 measured milliseconds.
  std::int64_t latencyMs = 0;
  // False reads as maintenance whatever latencyMs says.
  bool available = true;
  RecordText server;
  std::int64_t port = 0;
  RecordText city;
  RecordText cityCode;
  RecordText countryCode;
  std::int64_t loadPercent = -1;  // -1 when unknown
  RecordText routeCategory;
  std::vector<std::string> routeCategories;
  std::vector<std::string> tags;
  RecordText protocol;
  bool isImported = false;
  RecordText nodeType;
  RecordText dedicatedIp;
  RecordText status;
  RecordText statusReason;
  RecordText expiresAt;
  RecordText createdAt;
  std::int64_t monthlyTrafficUsedBytes = 0;
  std::optional<std::int64_t> monthlyTrafficLimitBytes;

  // Nothing for anything but an object, and for an object without a name.
  static std::optional<NodeInfo> fromJson(const Json& value);
  Json toJson() const;

  NodeInfo copyWith(const NodeInfoChanges& changes) const;

  bool isPrivateNode() const { return nodeType == "private_node"; }
  // The categories the node filters by: trimmed, lower-cased, empty ones dropped.
  std::vector<std::string> effectiveRouteCategories() const;

  bool operator==(const NodeInfo&) const = default;
};

}  // namespace halvyn
