/*
 * Reads the core's traffic totals and works out what was added between two readings. A reading
 * that fails throws, so no half-filled counters reach the caller.
 */
#include "models/runtime_usage_counters.h"

#include <string>

#include "models/runtime_errors.h"

namespace halvyn {

namespace {

std::int64_t totalOf(const Json& value, const char* key) {
  const auto found = value.find(key);
  if (found != value.end()) {
    // The JSON library reports unsigned numbers as integers too, so they are taken first and
    // compared with INT64_MAX before narrowing.
    if (found->is_number_unsigned()) {
      const auto n = found->get<std::uint64_t>();
      if (n <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(n);
    } else if (found->is_number_integer()) {
      const auto n = found->get<std::int64_t>();
      if (n >= 0) return n;
    }
  }
  throw RuntimeStateError(std::string("Invalid runtime usage counter: ") + key);
}

}  // namespace

RuntimeUsageCounters RuntimeUsageCounters::fromJson(const Json& value) {
  if (!value.is_object()) throw RuntimeStateError("Invalid runtime usage counters");
  RuntimeUsageCounters counters;
  counters.uploadTotal = totalOf(value, "uploadTotal");
  counters.downloadTotal = totalOf(value, "downloadTotal");
  return counters;
}

RuntimeUsageCounters RuntimeUsageCounters::since(const RuntimeUsageCounters& earlier) const {
  // With equal epochs, 100 up and 900 down after 40 and 1000 returns 100 and 900: one fallen total
  // is enough to discard the earlier reading.
  if (epoch != earlier.epoch || uploadTotal < earlier.uploadTotal ||
      downloadTotal < earlier.downloadTotal) {
    return *this;
  }
  return {uploadTotal - earlier.uploadTotal, downloadTotal - earlier.downloadTotal, epoch};
}

}  // namespace halvyn
