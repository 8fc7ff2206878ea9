#include "models/subscription_link_info.h"

#include <QDateTime>
#include <QString>

#include "models/json_readers.h"

namespace halvyn {

namespace {

bool oneOf(const std::string& status, std::initializer_list<std::string_view> words) {
  for (auto word : words) {
    if (status == word) return true;
  }
  return false;
}

}  // namespace

bool SubscriptionLinkInfo::valid(std::int64_t nowMs) const {
  if (!active) return false;
  if (oneOf(status, {"disabled", "revoked", "inactive", "invalid", "expired", "exhausted"})) {
    return false;
  }
  if (!endAt.empty()) {
    // A text without a zone is local time; one that does not parse sets no end.
    const auto end = QDateTime::fromString(QString::fromStdString(endAt), Qt::ISODateWithMs);
    if (end.isValid() && end.toMSecsSinceEpoch() < nowMs) return false;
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
