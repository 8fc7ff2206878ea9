#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "models/network_log_entry.h"
#include "models/routing_rules.h"
#include "models/runtime_connection_info.h"

namespace halvyn {

// The logs page's filters; each name is its own translation key.
enum class LogFilter { all, direct, proxy, failed, system };
inline constexpr LogFilter kLogFilters[] = {LogFilter::all, LogFilter::direct, LogFilter::proxy,
                                            LogFilter::failed, LogFilter::system};
std::string_view logFilterName(LogFilter filter);

// A runtime log line in `language`: a line made from a catalogue text is filled in that language,
// any other line goes through localizeRuntimeMessage.
std::string runtimeLogText(std::string_view language, const RuntimeLogEntry& entry);

// One row of the logs table, made from a runtime entry ("system") or a connection ("network").
struct LogRowData {
  std::string source;
  std::int64_t sortValue = 0;
  std::string timeText;
  std::string primaryText;
  std::string secondaryText;
  std::string outbound;
  std::string outboundLabel;
  std::string nodeName;
  std::string ruleLabel;
  std::string rulePayload;
  std::string status;  // an English word, translated where it is shown
  bool failed = false;
  std::string copyText;
  std::string searchText;

  bool isNetwork() const { return source == "network"; }
  bool operator==(const LogRowData&) const = default;

  static LogRowData system(std::string_view language, const RuntimeLogEntry& entry);
  static LogRowData network(std::string_view language, const NetworkLogEntry& entry);
};

// The time of day of "HH:mm:ss" in milliseconds; 0 unless it splits into three parts at ":".
std::int64_t timeOnlySortValue(std::string_view timeText);

bool matchesLogFilter(const LogRowData& row, LogFilter filter);

// The rows the page shows: every connection, then the runtime entries (without "Debug" and the
// detail-only ones unless `detailed`), newest first, that pass the filter and contain the query.
std::vector<LogRowData> filteredLogRows(std::string_view language,
                                        const std::vector<RuntimeLogEntry>& runtimeLogs,
                                        const std::vector<NetworkLogEntry>& networkLogs,
                                        LogFilter filter, std::string_view search, bool detailed);

// What "Copy logs" copies: each row's copy text, one a line.
std::string formatLogRows(const std::vector<LogRowData>& rows);

// Whether a row offers the domain menu: a connection to a host name with a dot, while the rules
// can be changed.
bool logRowOffersDomainActions(const LogRowData& row, bool rulesUsable);

}  // namespace halvyn
