/*
 * Derives values from a user's fields without changing the user: the alert state, the unlimited
 * flag and a copy with another subscription.
 */
#include "models/user_info.h"

#include <utility>

namespace halvyn {

SubscriptionAccessState UserInfo::subscriptionAlertState() const {
  // Known queued plans, even when known to be none, keep queuedPlanNames out of the answer.
  if (subscription.subscriptionQueuedPlansKnown || subscription.hasQueuedPlan()) {
    return subscription;
  }
  if (!queuedPlanNames.empty()) return subscription.withQueuedPlan(queuedPlanNames.front());
  return subscription;
}

bool UserInfo::hasUnlimitedTraffic() const {
  return hasTotalTrafficData && trafficQuota.mode == TrafficMode::unlimited &&
         subscription.kind == SubscriptionAccessKind::available;
}

UserInfo UserInfo::copyWith(SubscriptionAccessState newSubscription) const {
  UserInfo copy = *this;
  copy.subscription = std::move(newSubscription);
  return copy;
}

}  // namespace halvyn
