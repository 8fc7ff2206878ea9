#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvyn {

// What a repeat of the newest log row replaces; unset fields keep their value.
struct NetworkLogEntryChanges {
  std::optional<std::int64_t> timestamp;
  std::optional<std::int64_t> uploadBytes;
  std::optional<std::int64_t> downloadBytes;
  std::optional<int> repeatCount;
  std::optional<std::string> detail;
};

// One row of the network (connection) log.
struct NetworkLogEntry {
  std::string id;                                 // "net-" and the shell's running number
  std::int64_t timestamp = 0;                     // ms since the Unix epoch, UTC
  std::string host;                               // host name, else address, else "Unknown"
  std::optional<std::string> destinationAddress;  // only when there was no host name
  std::optional<int> port;                        // only when greater than 0
  std::string mode;                               // "rule", "global" or "tun"
  std::string outbound;                           // "proxy", "direct", "block" or a core word
  std::optional<std::string> node;                // only for "proxy"
  std::optional<std::string> rule;
  std::optional<std::string> rulePayload;
  std::string status;  // "success", "failed", "blocked", "recorded" (labels also know "timeout")
  std::optional<std::int64_t> uploadBytes;
  std::optional<std::int64_t> downloadBytes;
  int repeatCount = 1;
  std::optional<std::string> detail;  // diagnostic text of the detailed log copy
  std::string source = "user";

  NetworkLogEntry copyWith(const NetworkLogEntryChanges& changes = {}) const;

  // Rows with the same key merge into one when they follow each other closely.
  std::string mergeKey() const;

  // The local time of `timestamp` as HH:mm:ss.
  std::string timeText() const;

  bool operator==(const NetworkLogEntry&) const = default;
};

}  // namespace halvyn
