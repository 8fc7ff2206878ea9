/*
 * Turns one JSON object into a pair of download and upload rates.
 */
#include "models/traffic_snapshot.h"

#include "models/json_readers.h"
#include "models/runtime_errors.h"

namespace halvyn {

TrafficSnapshot TrafficSnapshot::fromJson(const Json& value) {
  if (!value.is_object()) throw RuntimeStateError("invalid traffic snapshot response");
  const auto member = [&](const char* key, const char* fallbackKey) {
    // Presence decides, not the value: the second key is read only when the first is absent, and 0
    // stands in when both are.
    if (value.contains(key)) return _toInt64(value.at(key));
    return value.contains(fallbackKey) ? _toInt64(value.at(fallbackKey)) : 0;
  };
  TrafficSnapshot snapshot;
  snapshot.download = member("down", "download");
  snapshot.upload = member("up", "upload");
  return snapshot;
}

}  // namespace halvyn
