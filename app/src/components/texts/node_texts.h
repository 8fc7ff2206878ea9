#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/json_readers.h"
#include "models/node_info.h"

namespace halvyn {

// The two-letter upper-case region code of a region text, a country code or a city name
// ("Hong Kong 02" is HK, " fr " is FR), or empty.
std::string regionFlagCode(std::string_view text);

// The localised name of a node's place: the fixed name table, then the platform's region names,
// then the region text through the catalogue ("Default route" when it is blank).
std::string regionLabel(std::string_view language, std::string_view region,
                        std::string_view countryCode);

// "42 ms", "-- ms", or the translated "Maintenance", "Cancelled" or "Failed".
std::string latencyLabel(std::string_view language, std::int64_t latencyMs, bool available);

// The latency test's button while a run goes: "Testing..." while it still picks its nodes (no
// total yet), then "Testing... 3/40".
std::string latencyTestProgressText(std::string_view language, int done, int total);

// The toast at the end of a latency test the user asked for: "Speed test completed" when every
// node was measured, else how many of the nodes failed ("Speed test failed" for a single node).
std::string latencyTestOutcomeText(std::string_view language, int failed, int total);

// How many of the four latency bars are lit for a status.
int latencyBarCount(LatencyStatus status);

// "--" without a value, else the load and "%".
std::string nodeLoadText(std::int64_t loadPercent);

// A node that a guest may not use: unavailable and tagged "guest-locked".
bool nodeIsGuestLocked(const NodeInfo& node);

struct PrivateNodeLifetimeInfo {
  std::optional<std::int64_t> createdDays;
  bool expiresSoon = false;
  std::optional<std::int64_t> remainingDays;

  bool operator==(const PrivateNodeLifetimeInfo&) const = default;
};

// Age, days left and the expires-soon flag of a private node at `nowMs`; nothing for other nodes.
PrivateNodeLifetimeInfo privateNodeLifetimeAt(const NodeInfo& node, std::int64_t nowMs);

// The items of a private node's lifetime line, in order: its age, its days left and, when it
// ends within three days, "Expires soon" (`soon` set: drawn bold in the warning ink).
struct PrivateNodeLifetimeItem {
  std::string text;
  bool soon = false;
};
std::vector<PrivateNodeLifetimeItem> privateNodeLifetimeItems(std::string_view language,
                                                              const PrivateNodeLifetimeInfo& info);

}  // namespace halvyn
