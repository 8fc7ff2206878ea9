#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/plan_info.h"
#include "models/user_info.h"

namespace halvyn {

// Time left of the user's plan. `nowMs` is the present moment (milliseconds since the epoch);
// without a plan (a blank plan name) the dates are none, the texts "--" and the flags false.
std::optional<std::int64_t> packageRemainingDuration(const UserInfo& user, std::int64_t nowMs);
std::optional<std::int64_t> packageRemainingDays(const UserInfo& user, std::int64_t nowMs);
std::optional<std::int64_t> packageDisplayRemainingDays(const UserInfo& user, std::int64_t nowMs);
std::optional<std::int64_t> packageRemainingHours(const UserInfo& user, std::int64_t nowMs);
std::string _packageHourLabel(std::string_view language, std::int64_t count);
std::string packageExpiryValue(std::string_view language, const UserInfo* user, std::int64_t nowMs);
std::string packageExpirySummary(std::string_view language, const UserInfo* user,
                                 std::int64_t nowMs);
bool packageHasExpired(const UserInfo* user, std::int64_t nowMs);
bool packageExpiresSoon(const UserInfo* user, std::int64_t nowMs);

// Traffic of the user's plan.
std::int64_t _parseTrafficBytes(std::string_view text);
bool _hasUnlimitedPackageTraffic(const UserInfo* user);
std::int64_t effectiveRemainingTrafficBytes(const UserInfo& user);
std::int64_t _matchingPlanTrafficBytes(const UserInfo& user, const std::vector<PlanInfo>& plans);
std::optional<double> trafficAvailabilityRatio(const UserInfo& user,
                                               const std::vector<PlanInfo>& plans);
std::string trafficAvailabilityLabel(std::string_view language, const UserInfo& user,
                                     const std::vector<PlanInfo>& plans);
bool packageTrafficIsLow(const UserInfo* user, const std::vector<PlanInfo>& plans);
std::string remainingTrafficSummary(std::string_view language, const UserInfo& user);
std::string _displayRemainingTraffic(const UserInfo& user, std::int64_t bytes);
// The remaining share of the traffic (1 for unlimited traffic).
double usageRatio(const UserInfo* user);
std::string usageSummary(std::string_view language, const UserInfo& user);
std::string availableTrafficSummary(std::string_view language, const UserInfo& user);
std::string packageUnlimitedTrafficLabel(std::string_view language);
std::string packageUnlimitedTrafficBenefitLabel(std::string_view language);

}  // namespace halvyn
