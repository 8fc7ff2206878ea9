/*
 * Judges a share link from its own fields: whether it still gives access, how its switch stands
 * and whether it shows signs of use. Status words are matched exactly, so the status has to arrive
 * in lower case.
 */
#include "models/subscription_link_info.h"

#include <chrono>

#include "models/json_readers.h"
#include "models/routing_rules.h"

namespace halvyn {

namespace {

bool oneOf(const std::string& status, std::initializer_list<std::string_view> words) {
  for (auto word : words) {
    if (status == word) return true;
  }
  return false;
}

}  // namespace

// An end equal to nowMs still passes, since only an earlier one refuses. An unknown quota refuses,
// and a limited one of 100 bytes refuses from usedBytes 100 on.
bool SubscriptionLinkInfo::valid(std::int64_t nowMs) const {
  if (!active) return false;
  if (oneOf(status, {"disabled", "revoked", "inactive", "invalid", "expired", "exhausted"})) {
    return false;
  }
  if (!endAt.empty()) {
    // A text without a zone is local time; one that does not parse sets no end.
    using namespace std::chrono;
    const auto end = parseRoutingTime(endAt);
    if (end && end->time_since_epoch() < duration_cast<microseconds>(milliseconds(nowMs))) {
      return false;
    }
  }
  switch (trafficQuota.mode) {
    case TrafficMode::unknown:
      return false;
    case TrafficMode::unlimited:
      return true;
    case TrafficMode::limited:
      break;
  }
  return usedBytes < trafficLimitBytes;
}

// An expired or exhausted link still shows as on, whatever the active flag says; an empty or
// unlisted status falls back to that flag.
bool SubscriptionLinkInfo::enabled() const {
  if (oneOf(status, {"disabled", "revoked", "inactive"})) return false;
  if (oneOf(status, {"active", "expired", "exhausted"})) return true;
  return active;
}

bool SubscriptionLinkInfo::used() const {
  if (usedBytes > 0 || usageCount > 0) return true;
  for (const auto* text : {&usedAt, &boundDeviceId, &boundDeviceName, &boundAt}) {
    if (!trimText(*text).empty()) return true;
  }
  return false;
}

}  // namespace halvyn
