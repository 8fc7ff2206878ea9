#pragma once

#include <cstdint>

#include "models/json.h"

namespace halvyn {

// One traffic sample of the running proxy, in bytes per second.
struct TrafficSnapshot {
  std::int64_t download = 0;
  std::int64_t upload = 0;

  // One line of the core's traffic stream: "down" (else "download") and "up" (else "upload"),
  // each read leniently. Throws RuntimeStateError("invalid traffic snapshot response") for a
  // value that is not an object.
  static TrafficSnapshot fromJson(const Json& value);

  bool operator==(const TrafficSnapshot&) const = default;
};

}  // namespace halvyn
