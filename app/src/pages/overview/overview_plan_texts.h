#pragma once

// The plan and traffic texts the overview's figures read: time left, expiry flags, remaining
// traffic and the low-traffic flag of the signed-in user.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/plan_info.h"
#include "models/subscription_access.h"
#include "models/user_info.h"

namespace halvyn::overview_plan {

bool hasPlan(const UserInfo* user);
std::optional<std::int64_t> remainingSeconds(const UserInfo& user, std::int64_t nowMs);
std::string packageExpiryValue(std::string_view language, const UserInfo* user, std::int64_t nowMs);
bool packageExpiresSoon(const UserInfo* user, std::int64_t nowMs);
bool packageTrafficIsLow(const UserInfo* user, const std::vector<PlanInfo>& plans);
bool hasUnlimitedPackageTraffic(const UserInfo* user);
std::string remainingTrafficSummary(std::string_view language, const UserInfo& user);
std::string trafficAvailabilityLabel(std::string_view language, const UserInfo& user,
                                     const std::vector<PlanInfo>& plans);
std::int64_t parseTrafficBytes(std::string_view text);
std::string subscriptionNoNodesMessage(std::string_view language,
                                       const SubscriptionAccessState& access);
// A date-time text as "yyyy-MM-dd HH:mm" in local time; the text itself when it does not parse.
std::string formatDateTime(std::string_view text);

}  // namespace halvyn::overview_plan
