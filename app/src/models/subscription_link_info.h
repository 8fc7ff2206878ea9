#pragma once

#include <cstdint>
#include <string>

#include "models/subscription_access.h"

namespace halvyn {

// One share (subscription) link of the account.
struct SubscriptionLinkInfo {
  std::int64_t id = 0;  // greater than 0
  std::string name;     // display name, else the device's friendly name, else the plain name
  std::string shareAlias;
  std::string url;        // never empty
  std::string createdAt;  // local date YYYY-MM-DD
  bool active = false;
  std::string remark;
  std::string displayName;
  std::string deviceFriendlyName;
  std::string startAt;
  std::string endAt;  // empty when open-ended
  std::int64_t trafficLimitBytes = 0;
  TrafficQuota trafficQuota;
  std::int64_t usedBytes = 0;
  std::string boundDeviceId;
  std::string boundDeviceName;
  std::string boundAt;
  std::string status;  // trimmed, lower case; may be empty
  std::string usedAt;
  std::int64_t usageCount = 0;

  // Whether the link still gives access at `nowMs` (milliseconds since the epoch, from the Clock).
  bool valid(std::int64_t nowMs) const;
  // The state the link's on/off switch shows.
  bool enabled() const;
  bool used() const;

  bool operator==(const SubscriptionLinkInfo&) const = default;
};

// One edit of a share link as the share-link dialog makes it.
struct SubscriptionLinkUpdateInput {
  std::string alias;  // trimmed; sent on every create and update
  // Local time "YYYY-MM-DD HH:MM"; empty when the end time is not changed.
  std::string endAt;
  std::int64_t trafficValue = 0;   // in trafficUnit, at least 1 when set
  std::string trafficUnit = "GB";  // "GB" or "MB"
  bool updatesEndAt = false;
  bool updatesTraffic = false;

  bool operator==(const SubscriptionLinkUpdateInput&) const = default;
};

}  // namespace halvyn
