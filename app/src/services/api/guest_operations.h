#pragma once

#include <QCoro/QCoroTask>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "services/guest/guest_authorization.h"

namespace halvyn {

// Milestones of a guest's life that the backend counts for monitoring. Each carries a fixed
// idempotency key, so every report of one event (in any run) is the same event to the backend.
enum class GuestLifecycleEvent {
  clientFirstLaunch,
  guestFirstConnection,
  proxyTraffic,
  loginEntryView,
  registrationStarted,
};

std::string_view nameOf(GuestLifecycleEvent event);
// "client_first_launch", ...
std::string_view eventTypeOf(GuestLifecycleEvent event);
// "activation-first-launch", ...
std::string_view idempotencyKeyOf(GuestLifecycleEvent event);
// "GuestLifecycleEvent.clientFirstLaunch".
std::string toString(GuestLifecycleEvent event);

using GuestEventMetadata = std::vector<std::pair<std::string, std::string>>;

// Guest access without an account. Each network operation runs under one 3 s budget.
class GuestAccessApiClient {
 public:
  virtual ~GuestAccessApiClient() = default;

  // POST "/guest-access/authorize" with a new device proof; the answer verified in full. Storing
  // the grant is the caller's step.
  virtual QCoro::Task<GuestAuthorization> authorizeGuest(std::int64_t localCacheVersion) = 0;
  // The cached grant when it still verifies; nothing (and no request) otherwise.
  virtual QCoro::Task<std::optional<GuestAuthorization>> loadCachedGuest() = 0;
  // POST "/guest-access/events"; completes once the backend accepted the event. Not retried.
  virtual QCoro::Task<void> reportGuestLifecycle(GuestLifecycleEvent event,
                                                 GuestEventMetadata metadata) = 0;
};

// The body of a lifecycle report, members in the backend's order.
Json guestLifecycleBody(Json guestProof, const GuestMonitoringContext& context,
                        GuestLifecycleEvent event, std::int64_t nowMs,
                        const GuestEventMetadata& metadata);

}  // namespace halvyn
