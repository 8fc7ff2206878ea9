#pragma once

#include <cstdint>

namespace halvyn {

// One traffic sample of the running proxy, in bytes per second.
struct TrafficSnapshot {
  std::int64_t download = 0;
  std::int64_t upload = 0;

  bool operator==(const TrafficSnapshot&) const = default;
};

}  // namespace halvyn
