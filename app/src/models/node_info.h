#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/json.h"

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
  std::string id;
  std::string name;
  std::string region;
  std::string level;
  // 0 untested, -1 failed, below -1 cancelled, above 0 measured milliseconds.
  std::int64_t latencyMs = 0;
  // False reads as maintenance whatever latencyMs says.
  bool available = true;
  std::string server;
  std::int64_t port = 0;
  std::string city;
  std::string cityCode;
  std::string countryCode;
  std::int64_t loadPercent = -1;  // -1 when unknown
  std::string routeCategory;
  std::vector<std::string> routeCategories;
  std::vector<std::string> tags;
  std::string protocol;
  bool isImported = false;
  std::string nodeType;
  std::string dedicatedIp;
  std::string status;
  std::string statusReason;
  std::string expiresAt;
  std::string createdAt;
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
