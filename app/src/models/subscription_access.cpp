/*
 * Reads the subscription answer into a quota and an access state. The quota is read first, because
 * the access kind depends on it as well as on the status, the message and the used bytes. Most
 * fields are looked up under a camelCase and a snake_case key, and values that do not read become
 * unknown, empty or 0 instead of an error. The shared unknown, unlimited and empty values are
 * constants built on first use.
 */
#include "models/subscription_access.h"

#include <cmath>
#include <initializer_list>
#include <limits>

#include "models/json_readers.h"
#include "models/record_fields.h"

namespace halvyn {

namespace {

using fields::hasKey;
using fields::member;

// The limit value as an integer, when it is one (range checked by the caller).
std::optional<std::int64_t> limitInteger(const Json& value) {
  constexpr auto kMax = TrafficQuota::kMaxLimitBytes;
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(kMax)) return static_cast<std::int64_t>(u);
    return std::nullopt;
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // 1024.0 passes and 10.5 does not. The tests come before the cast, because converting NaN or a
    // far too large double to an integer is undefined.
    if (!std::isfinite(d) || d < 0 || d > static_cast<double>(kMax) || std::trunc(d) != d) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(d);
  }
  if (value.is_string()) {
    std::int64_t parsed = 0;
    if (parseIntegerText(value.get_ref<const std::string&>(), &parsed)) return parsed;
  }
  return std::nullopt;
}

// The comparison is case-sensitive and a value that is not a string never matches.
bool textEquals(const Json& value, std::string_view text) {
  return value.is_string() && value.get_ref<const std::string&>() == text;
}

// The subscription answer's own text reader: null is empty, the first non-empty trimmed text
// form wins.
std::string accessText(const Json& map, std::initializer_list<std::string_view> keys) {
  for (auto key : keys) {
    const Json& value = member(map, key);
    if (value.is_null()) continue;
    // A blank text does not end the search; the next key is tried.
    auto text = trimText(jsonTextForm(value));
    if (!text.empty()) return text;
  }
  return {};
}

// The integer reader: the first key that gives an integer wins; none gives 0.
std::int64_t accessInteger(const Json& map, std::initializer_list<std::string_view> keys) {
  for (auto key : keys) {
    if (auto value = truncatingInt(member(map, key))) return *value;
  }
  return 0;
}

// The text form, trimmed, of the first of `keys` that is not null in `item`.
std::string firstNotNullText(const Json& item, std::initializer_list<std::string_view> keys) {
  for (auto key : keys) {
    const Json& value = member(item, key);
    // Unlike accessText, this stops at the first key that is not null even when its text is blank:
    // an empty "planName" beside a filled "name" gives "".
    if (!value.is_null()) return trimText(jsonTextForm(value));
  }
  return {};
}

}  // namespace

std::string_view nameOf(TrafficMode mode) {
  // There is no default case, so compilers can warn about an enumerator left out here.
  switch (mode) {
    case TrafficMode::limited:
      return "limited";
    case TrafficMode::unlimited:
      return "unlimited";
    case TrafficMode::unknown:
      break;
  }
  return "unknown";
}

std::string toString(TrafficMode mode) { return "TrafficMode." + std::string(nameOf(mode)); }

const TrafficQuota& TrafficQuota::unknown() {
  static const TrafficQuota kUnknown;
  return kUnknown;
}

const TrafficQuota& TrafficQuota::unlimited() {
  static const TrafficQuota kUnlimited{TrafficMode::unlimited, std::nullopt};
  return kUnlimited;
}

TrafficQuota TrafficQuota::fromJson(const Json& map) {
  const Json* modeValue = &member(map, "trafficMode");
  if (modeValue->is_null()) modeValue = &member(map, "traffic_mode");
  // The camelCase limit wins by being present, even when it is null, whereas the mode falls back
  // to its second key on null. Presence is kept apart from the value so that an absent limit does
  // not pass for an explicit null.
  const bool camelLimit = hasKey(map, "trafficLimitBytes");
  const bool limitPresent = camelLimit || hasKey(map, "traffic_limit_bytes");
  const Json& limitValue =
      camelLimit ? member(map, "trafficLimitBytes") : member(map, "traffic_limit_bytes");

  // An unlimited quota is spelled out: the mode and an explicit null limit.
  if (textEquals(*modeValue, "unlimited") && limitPresent && limitValue.is_null()) {
    return unlimited();
  }
  const auto limit = limitInteger(limitValue);
  // The range is checked here because limitInteger hands back signed numbers and parsed strings as
  // they are. A limit of 0 is valid; "limited" without a readable limit ends as unknown.
  if (textEquals(*modeValue, "limited") && limit && *limit >= 0 && *limit <= kMaxLimitBytes) {
    return TrafficQuota{TrafficMode::limited, *limit};
  }
  return unknown();
}

std::string_view nameOf(SubscriptionAccessKind kind) {
  switch (kind) {
    case SubscriptionAccessKind::available:
      return "available";
    case SubscriptionAccessKind::quotaExceeded:
      return "quotaExceeded";
    case SubscriptionAccessKind::expired:
      return "expired";
    case SubscriptionAccessKind::inactive:
      return "inactive";
    case SubscriptionAccessKind::serverBlocked:
      return "serverBlocked";
    case SubscriptionAccessKind::unknown:
      break;
  }
  return "unknown";
}

std::string toString(SubscriptionAccessKind kind) {
  return "SubscriptionAccessKind." + std::string(nameOf(kind));
}

std::optional<SubscriptionAccessKind> subscriptionAccessKindNamed(std::string_view name) {
  // Names are compared through nameOf, so both directions agree. A new kind must be added to this
  // list too, or its name gives nothing. The text "unknown" is a valid name, not a failed lookup.
  for (auto kind : {SubscriptionAccessKind::unknown, SubscriptionAccessKind::available,
                    SubscriptionAccessKind::quotaExceeded, SubscriptionAccessKind::expired,
                    SubscriptionAccessKind::inactive, SubscriptionAccessKind::serverBlocked}) {
    if (nameOf(kind) == name) return kind;
  }
  return std::nullopt;
}

// The unknown kind does not count as blocked.
bool isBlockedAccess(SubscriptionAccessKind kind) {
  return kind == SubscriptionAccessKind::quotaExceeded || kind == SubscriptionAccessKind::expired ||
         kind == SubscriptionAccessKind::inactive || kind == SubscriptionAccessKind::serverBlocked;
}

const SubscriptionAccessState& SubscriptionAccessState::empty() {
  static const SubscriptionAccessState kEmpty;
  return kEmpty;
}

SubscriptionAccessState SubscriptionAccessState::fromJson(const Json& map) {
  SubscriptionAccessState state;
  state.trafficQuota = TrafficQuota::fromJson(map);
  const auto status = fields::lowerCased(accessText(map, {"status"}));
  state.accessMessage = accessText(map, {"accessMessage", "access_message"});
  state.usedBytes = accessInteger(map, {"usedBytes", "used_bytes"});

  const auto& quota = state.trafficQuota;
  using Kind = SubscriptionAccessKind;
  // The order decides. An active status with an unreadable quota is blocked, not available. Next
  // comes the limit, ahead of any message: limit 1000 with 1000 used is exceeded, with 999 it is
  // not. An active status with a message then matches none of the named statuses and ends as
  // blocked by the server.
  if (status == "active" && quota.mode == TrafficMode::unknown) {
    state.kind = Kind::serverBlocked;
  } else if (status == "active" && quota.mode == TrafficMode::limited &&
             *quota.trafficLimitBytes <= state.usedBytes) {
    state.kind = Kind::quotaExceeded;
  } else if (status == "active" && state.accessMessage.empty()) {
    state.kind = Kind::available;
  } else if (status == "quota_exceeded") {
    state.kind = Kind::quotaExceeded;
  } else if (status == "expired") {
    state.kind = Kind::expired;
  } else if (status == "inactive") {
    state.kind = Kind::inactive;
  } else if (!state.accessMessage.empty()) {
    state.kind = Kind::serverBlocked;
  } else {
    state.kind = Kind::unknown;
  }

  const Json* queued = &member(map, "queuedPlans");
  if (queued->is_null()) queued = &member(map, "queued_plans");
  if (queued->is_array()) {
    for (const auto& item : *queued) {
      // Only the first object in the list counts; other entries before it are skipped, and later
      // plans are ignored even when its name is blank.
      if (!item.is_object()) continue;
      state.queuedPlanName = firstNotNullText(item, {"planName", "plan_name", "name"});
      state.queuedPlanStartAt = firstNotNullText(item, {"startAt", "start_at"});
      break;
    }
  }
  // Presence of the key is enough, so a null or empty list still counts as known: nothing queued
  // differs from not told.
  state.subscriptionQueuedPlansKnown = hasKey(map, "queuedPlans") || hasKey(map, "queued_plans");

  // The total is 0 for unlimited and for unknown quotas alike; the quota's mode tells them apart.
  state.totalBytes = quota.trafficLimitBytes.value_or(0);
  state.remainingBytes = accessInteger(map, {"remainingBytes", "remaining_bytes"});
  state.endAt = accessText(map, {"endAt", "end_at", "expiresAt", "expires_at"});
  return state;
}

SubscriptionAccessState SubscriptionAccessState::withQueuedPlan(const std::string& planName) const {
  SubscriptionAccessState copy = *this;
  copy.queuedPlanName = planName;
  // The old start time belongs to the earlier plan and must not stand beside the new name. The
  // access kind and the byte counts are kept.
  copy.queuedPlanStartAt.clear();
  copy.subscriptionQueuedPlansKnown = true;
  return copy;
}

// A name of blanks counts as no plan.
bool SubscriptionAccessState::hasQueuedPlan() const { return !trimText(queuedPlanName).empty(); }

}  // namespace halvyn
