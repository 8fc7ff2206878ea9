#pragma once

#include <cstdint>

#include "models/json.h"

namespace halvyn {

// Bytes moved by the running proxy since its start. `epoch` is the number of the start the totals
// belong to (0 in totals read straight from the core).
struct RuntimeUsageCounters {
  std::int64_t uploadTotal = 0;
  std::int64_t downloadTotal = 0;
  std::int64_t epoch = 0;

  // The totals of the core's "/connections" answer. Throws RuntimeStateError: "Invalid runtime
  // usage counters" for a non-object, "Invalid runtime usage counter: <name>" for a total that is
  // missing, not an integer or negative.
  static RuntimeUsageCounters fromJson(const Json& value);

  // What is new in these counters since `earlier`: all of them when the epochs differ or a total
  // went down (a new runtime), else the differences.
  RuntimeUsageCounters since(const RuntimeUsageCounters& earlier) const;

  bool operator==(const RuntimeUsageCounters&) const = default;
};

}  // namespace halvyn
