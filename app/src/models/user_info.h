#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/subscription_access.h"

namespace halvyn {

// The signed-in user. A partly known user (after a token refresh) carries only id and e-mail;
// every other field keeps its default here.
struct UserInfo {
  std::string id;
  std::string email;
  std::string nickname;
  std::string planId;
  std::vector<std::string> queuedPlanNames;
  std::vector<std::string> queuedPlanOrderNumbers;
  std::vector<std::int64_t> queuedPlanIds;
  std::int64_t planLevel = 0;
  bool allowImportOwnNodes = false;
  bool allowCreatePrivateNodes = false;
  std::string registeredAt;
  std::string planName;
  std::string expiredAt;         // local date YYYY-MM-DD, or the text as sent when no date
  std::string remainingTraffic;  // display text, as _formatBytes writes it
  std::int64_t subscriptionLinkLimit = 0;
  std::int64_t usedTrafficBytes = 0;
  std::int64_t totalTrafficBytes = 0;
  bool hasTotalTrafficData = false;
  TrafficQuota trafficQuota;
  std::optional<std::int64_t> remainingDays;
  SubscriptionAccessState subscription;

  // The access state that alerts and banners show: the subscription, filled with the first
  // queued plan name when the subscription itself says nothing about queued plans.
  SubscriptionAccessState subscriptionAlertState() const;
  bool hasUnlimitedTraffic() const;
  UserInfo copyWith(SubscriptionAccessState newSubscription) const;

  bool operator==(const UserInfo&) const = default;
};

}  // namespace halvyn
