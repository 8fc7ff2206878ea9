/*
 * Builds the rows of the log view from runtime and network entries, then filters, sorts and copies
 * them as text. filteredLogRows turns each kept entry into a LogRowData through system() or
 * network(), and from then on only the row's fields are used, so filters and search treat both
 * kinds alike. Display, copy and search texts are made once per row, in the language passed in.
 */
#include "components/texts/log_rows.h"

#include <QHostAddress>
#include <QString>
#include <algorithm>

#include "l10n/network_labels.h"
#include "l10n/runtime_error_text.h"
#include "l10n/translations.h"

namespace halvyn {

namespace {

std::string logTrimmed(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()))
      .trimmed()
      .toStdString();
}

std::string logLowered(std::string_view text) {
  // Lowered through QString, so letters beyond ASCII also match in any case.
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()))
      .toLower()
      .toStdString();
}

std::string logJoined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string line;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) line += separator;
    line += parts[i];
  }
  return line;
}

}  // namespace

std::string_view logFilterName(LogFilter filter) {
  switch (filter) {
    case LogFilter::all:
      return "All";
    case LogFilter::direct:
      return "Direct";
    case LogFilter::proxy:
      return "Proxy";
    case LogFilter::failed:
      return "Failed";
    case LogFilter::system:
      return "System";
  }
  return "All";
}

std::int64_t timeOnlySortValue(std::string_view timeText) {
  // "16:04:30" gives 57,600,000 + 240,000 + 30,000 = 57,870,000 ms since midnight. Anything but
  // three whole numbers, such as seconds with a fraction, gives 0 and sorts to the end.
  const QStringList parts =
      QString::fromUtf8(timeText.data(), static_cast<qsizetype>(timeText.size())).split(u':');
  if (parts.size() != 3) return 0;
  bool hoursOk = false;
  bool minutesOk = false;
  bool secondsOk = false;
  const std::int64_t hours = parts[0].toLongLong(&hoursOk);
  const std::int64_t minutes = parts[1].toLongLong(&minutesOk);
  const std::int64_t seconds = parts[2].toLongLong(&secondsOk);
  if (!hoursOk || !minutesOk || !secondsOk) return 0;
  return hours * 3'600'000 + minutes * 60'000 + seconds * 1'000;
}

std::string runtimeLogText(std::string_view language, const RuntimeLogEntry& entry) {
  // An entry without a key carries a finished message, which is localized as a whole; its values
  // are not used.
  if (entry.textKey.empty()) return localizeRuntimeMessage(language, entry.message);
  TranslationArgs args;
  for (const auto& [name, value] : entry.values) args.emplace_back(name, value);
  // These values are error texts themselves, so they are put into the language before they are set
  // into the sentence.
  for (const auto& [name, value] : entry.localizedValues) {
    args.emplace_back(name, formatLocalizedRuntimeError(language, value));
  }
  return t(language, entry.textKey, args);
}

LogRowData LogRowData::system(std::string_view language, const RuntimeLogEntry& entry) {
  LogRowData row;
  const std::string message = runtimeLogText(language, entry);
  row.source = "system";
  row.sortValue = timeOnlySortValue(entry.time);
  row.timeText = entry.time;
  row.primaryText = message;
  row.secondaryText = t(language, "System");
  row.status = entry.level;
  // Warnings count as failed too; the level must be spelled exactly like this.
  row.failed = entry.level == "Error" || entry.level == "Warning";
  row.copyText = "[" + entry.time + "] " + t(language, entry.level) + ": " + message;
  // Holds the raw and the translated message, so a search finds either wording.
  row.searchText = logJoined({entry.level, entry.message, message, entry.time}, " ");
  return row;
}

LogRowData LogRowData::network(std::string_view language, const NetworkLogEntry& entry) {
  LogRowData row;
  const std::string rule = entry.rule.value_or(std::string());
  const std::string payload = entry.rulePayload.value_or(std::string());
  const std::string address = entry.destinationAddress.value_or(std::string());
  row.source = "network";
  row.sortValue = entry.timestamp;
  row.timeText = entry.timeText();
  row.primaryText = entry.host;
  std::vector<std::string> details;
  // The address is left out when it only repeats the host, and a missing port or a single
  // connection adds nothing. Port 443 seen three times gives "Port: 443 · x3" when the label is in
  // English.
  if (!address.empty() && address != entry.host) details.push_back(address);
  if (entry.port && *entry.port > 0) {
    details.push_back(t(language, "Port") + ": " + std::to_string(*entry.port));
  }
  if (entry.repeatCount > 1) details.push_back("x" + std::to_string(entry.repeatCount));
  row.secondaryText = logJoined(details, " · ");
  row.outbound = entry.outbound;
  row.outboundLabel = networkOutboundLabel(language, entry.outbound);
  // Only a proxied connection shows its node, though the search text below includes the node in
  // any case.
  if (entry.outbound == "proxy") row.nodeName = logTrimmed(entry.node.value_or(std::string()));
  row.ruleLabel = networkRuleLabel(language, rule);
  row.rulePayload = networkRulePayloadText(rule, payload);
  row.status = networkStatusLabel(entry.status);
  // Exact words only: a status the core spelled otherwise is shown but does not count as failed.
  row.failed = entry.status == "failed" || entry.status == "timeout" || entry.status == "blocked";
  row.copyText = networkLogLine(language, entry);
  row.searchText =
      logJoined({entry.host, address, entry.node.value_or(std::string()), rule, payload,
                 entry.status, entry.outbound, networkRouteReasonText(language, entry)},
                " ");
  return row;
}

bool matchesLogFilter(const LogRowData& row, LogFilter filter) {
  switch (filter) {
    case LogFilter::all:
      return true;
    case LogFilter::direct:
      return row.outbound == "direct";
    case LogFilter::proxy:
      return row.outbound == "proxy";
    case LogFilter::failed:
      return row.failed;
    case LogFilter::system:
      return row.source == "system";
  }
  // Reached only by a value outside the enum, which then hides nothing.
  return true;
}

std::vector<LogRowData> filteredLogRows(std::string_view language,
                                        const std::vector<RuntimeLogEntry>& runtimeLogs,
                                        const std::vector<NetworkLogEntry>& networkLogs,
                                        LogFilter filter, std::string_view search, bool detailed) {
  // Lowered once here and compared with the lowered search text of each row; a blank search
  // becomes empty and keeps all rows.
  const std::string query = logLowered(logTrimmed(search));
  std::vector<LogRowData> rows;
  rows.reserve(runtimeLogs.size() + networkLogs.size());
  for (const auto& entry : networkLogs) rows.push_back(LogRowData::network(language, entry));
  for (const auto& entry : runtimeLogs) {
    // Without the detailed view, debug entries in any letter case and those marked detailedOnly
    // never become rows, so a search cannot find them either.
    if (!detailed && (logLowered(entry.level) == "debug" || entry.detailedOnly)) continue;
    rows.push_back(LogRowData::system(language, entry));
  }
  // A connection's key is its time since the epoch, a runtime entry's its time of day: every
  // connection stands above every runtime entry.
  std::stable_sort(rows.begin(), rows.end(), [](const LogRowData& a, const LogRowData& b) {
    // Newest first. Runtime keys are exact only to the second, and the stable sort keeps entries
    // of the same second in the order they were given.
    return a.sortValue > b.sortValue;
  });
  // Runs on finished rows, because the filter and the search need fields that are only filled in
  // there.
  std::erase_if(rows, [&](const LogRowData& row) {
    if (!matchesLogFilter(row, filter)) return true;
    return !query.empty() && logLowered(row.searchText).find(query) == std::string::npos;
  });
  return rows;
}

std::string formatLogRows(const std::vector<LogRowData>& rows) {
  std::string text;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // The break goes between rows, so the text has none at its end and no rows give an empty text.
    if (i > 0) text += '\n';
    text += rows[i].copyText;
  }
  return text;
}

bool logRowOffersDomainActions(const LogRowData& row, bool rulesUsable) {
  if (!rulesUsable || !row.isNetwork()) return false;
  // A name without a dot, such as "localhost", gets no domain actions, and neither does a literal
  // IP address: QHostAddress parses numeric addresses without a lookup, so it is null for a domain
  // name.
  if (row.primaryText.find('.') == std::string::npos) return false;
  return QHostAddress(QString::fromStdString(row.primaryText)).isNull();
}

}  // namespace halvyn
