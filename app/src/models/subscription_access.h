#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "models/json.h"

namespace halvyn {

// The kind of traffic allowance. Stored and compared by name only.
enum class TrafficMode { unknown, limited, unlimited };

// "unknown", "limited", "unlimited".
std::string_view nameOf(TrafficMode mode);
// "TrafficMode.limited".
std::string toString(TrafficMode mode);

// A traffic allowance: the limit is present exactly when the mode is limited.
struct TrafficQuota {
  // Limits beyond what a JSON number holds exactly are not limits.
  static constexpr std::int64_t kMaxLimitBytes = 9007199254740991;  // 2^53 - 1

  TrafficMode mode = TrafficMode::unknown;
  std::optional<std::int64_t> trafficLimitBytes;

  static const TrafficQuota& unknown();
  static const TrafficQuota& unlimited();

  // Reads "trafficMode"/"traffic_mode" and "trafficLimitBytes"/"traffic_limit_bytes" of a map;
  // anything unclear is the unknown quota. Never fails.
  static TrafficQuota fromJson(const Json& map);

  bool operator==(const TrafficQuota&) const = default;
};

// The account's access as the backend reports it. The last four kinds are the blocked ones.
enum class SubscriptionAccessKind {
  unknown,
  available,
  quotaExceeded,
  expired,
  inactive,
  serverBlocked
};

// The stored name: "unknown", "available", "quotaExceeded", ...
std::string_view nameOf(SubscriptionAccessKind kind);
// "SubscriptionAccessKind.expired".
std::string toString(SubscriptionAccessKind kind);
// The kind whose name equals `name` exactly, if any.
std::optional<SubscriptionAccessKind> subscriptionAccessKindNamed(std::string_view name);
// True for quotaExceeded, expired, inactive and serverBlocked.
bool isBlockedAccess(SubscriptionAccessKind kind);

struct SubscriptionAccessState {
  SubscriptionAccessKind kind = SubscriptionAccessKind::unknown;
  std::string accessMessage;
  std::int64_t totalBytes = 0;  // the quota's limit; 0 when not limited
  TrafficQuota trafficQuota;
  std::int64_t usedBytes = 0;
  std::int64_t remainingBytes = 0;
  std::string endAt;
  std::string queuedPlanName;
  std::string queuedPlanStartAt;
  bool subscriptionQueuedPlansKnown = false;

  // The shared "nothing known" value.
  static const SubscriptionAccessState& empty();

  // Reads a subscription answer (a map); never fails.
  static SubscriptionAccessState fromJson(const Json& map);

  SubscriptionAccessState withQueuedPlan(const std::string& planName) const;
  bool hasQueuedPlan() const;
  bool isBlocked() const { return isBlockedAccess(kind); }

  bool operator==(const SubscriptionAccessState&) const = default;
};

}  // namespace halvyn
