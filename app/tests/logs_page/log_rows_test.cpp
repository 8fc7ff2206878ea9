// The logs page's rows over a recorded stream of runtime entries and connections: their order,
// the filters and the search, the labels of a connection and what is copied.
#include "components/texts/log_rows.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "l10n/network_labels.h"

namespace halvyn::test {
namespace {

constexpr std::int64_t kDay = 1'767'225'600'000;  // 2026-01-01T00:00:00Z

NetworkLogEntry connection(std::int64_t at, std::string host, std::string outbound,
                           std::string status, std::optional<std::string> rule = std::nullopt,
                           std::optional<std::string> payload = std::nullopt) {
  NetworkLogEntry entry;
  entry.id = "net-" + host;
  entry.timestamp = kDay + at;
  entry.host = std::move(host);
  entry.outbound = std::move(outbound);
  entry.status = std::move(status);
  entry.rule = std::move(rule);
  entry.rulePayload = std::move(payload);
  return entry;
}

RuntimeLogEntry logEntry(std::string time, std::string level, std::string message,
                         bool detailedOnly = false) {
  return {std::move(time), std::move(level), std::move(message), detailedOnly};
}

// What a short session leaves in the two logs, newest first.
struct RecordedStream {
  std::vector<NetworkLogEntry> network;
  std::vector<RuntimeLogEntry> runtime;

  RecordedStream() {
    auto tokyo = connection(9 * 3'600'000, "api.example.com", "proxy", "success", "DOMAIN-SUFFIX",
                            "example.com");
    tokyo.node = " Tokyo 01 ";
    tokyo.port = 443;
    auto direct = connection(8 * 3'600'000, "cdn.direct.net", "direct", "failed", "MATCH", "x");
    direct.repeatCount = 3;
    auto blocked = connection(7 * 3'600'000, "10.0.0.8", "block", "blocked", "GEOIP", "CN");
    blocked.destinationAddress = "10.0.0.8";
    auto slow = connection(6 * 3'600'000, "slow.example.org", "proxy", "Timeout", "SCRIPT", "");
    slow.node = "Osaka";
    network = {tokyo, direct, blocked, slow};
    runtime = {logEntry("23:59:00", "Info", "Proxy is running"),
               logEntry("12:00:00", "Warning", "Node is unavailable"),
               logEntry("11:00:00", "DEBUG", "probe detail"),
               logEntry("10:00:00", "Connection", "Proxy is stopped", true),
               logEntry("bad", "Error", "Runtime exploded"),
               logEntry("00:00:00", "Info", "Client started")};
  }
};

// The two entries with the key 0 have no defined order between them: put them in one.
std::vector<std::string> withTiesOrdered(std::vector<std::string> texts) {
  const std::vector<std::string> tied = {"Client started", "Runtime exploded"};
  if (texts.size() >= 2) {
    std::vector<std::string> tail(texts.end() - 2, texts.end());
    std::sort(tail.begin(), tail.end());
    if (tail == tied) std::copy(tail.begin(), tail.end(), texts.end() - 2);
  }
  return texts;
}

std::vector<std::string> shown(const std::vector<LogRowData>& rows) {
  std::vector<std::string> texts;
  for (const auto& row : rows) texts.push_back(row.primaryText);
  return texts;
}

struct FilterCase {
  LogFilter filter;
  std::string search;
  bool detailed;
  std::vector<std::string> expected;
};

TEST(LogRowsTest, FiltersSearchAndDetailedModeOverARecordedStream) {
  const RecordedStream stream;
  const std::vector<FilterCase> cases = {
      // Every connection above every runtime entry, each newest first; the key-0 entries last.
      {LogFilter::all,
       "",
       false,
       {"api.example.com", "cdn.direct.net", "10.0.0.8", "slow.example.org", "Proxy is running",
        "Node is unavailable", "Runtime exploded", "Client started"}},
      // Detailed mode adds the debug entry (any case of the word) and the detail-only one.
      {LogFilter::all,
       "",
       true,
       {"api.example.com", "cdn.direct.net", "10.0.0.8", "slow.example.org", "Proxy is running",
        "Node is unavailable", "probe detail", "Proxy is stopped", "Runtime exploded",
        "Client started"}},
      {LogFilter::direct, "", true, {"cdn.direct.net"}},
      {LogFilter::proxy, "", true, {"api.example.com", "slow.example.org"}},
      // Failed: the exact failed words and the runtime warnings and errors; "Timeout" is not one.
      {LogFilter::failed,
       "",
       false,
       {"cdn.direct.net", "10.0.0.8", "Node is unavailable", "Runtime exploded"}},
      {LogFilter::system,
       "",
       false,
       {"Proxy is running", "Node is unavailable", "Runtime exploded", "Client started"}},
      // The search is trimmed, ignores case and reaches node, rule kind, payload and reason.
      {LogFilter::all, "  OSAKA ", false, {"slow.example.org"}},
      {LogFilter::all, "geoip", false, {"10.0.0.8"}},
      {LogFilter::all, "domain rule", false, {"api.example.com"}},
      {LogFilter::all, "probe", false, {}},
      {LogFilter::all, "probe", true, {"probe detail"}},
      {LogFilter::proxy, "running", false, {}},
      {LogFilter::system, "warning", false, {"Node is unavailable"}},
  };
  for (const auto& c : cases) {
    const auto rows = shown(
        filteredLogRows("en", stream.runtime, stream.network, c.filter, c.search, c.detailed));
    EXPECT_EQ(withTiesOrdered(rows), withTiesOrdered(c.expected))
        << logFilterName(c.filter) << " '" << c.search << "' " << c.detailed;
  }
}

TEST(LogRowsTest, AConnectionRowCarriesItsRouteRuleAndStatus) {
  const RecordedStream stream;
  const LogRowData tokyo = LogRowData::network("en", stream.network[0]);
  EXPECT_EQ(tokyo.source, "network");
  EXPECT_EQ(tokyo.secondaryText, "Port: 443");
  EXPECT_EQ(tokyo.outboundLabel, "Proxy");
  EXPECT_EQ(tokyo.nodeName, "Tokyo 01");
  EXPECT_EQ(tokyo.ruleLabel, "Domain rule");
  EXPECT_EQ(tokyo.rulePayload, "example.com");
  EXPECT_EQ(tokyo.status, "Success");
  EXPECT_FALSE(tokyo.failed);
  EXPECT_EQ(tokyo.copyText, networkLogLine("en", stream.network[0]));

  // The default rule shows no payload; repeats are counted.
  const LogRowData direct = LogRowData::network("en", stream.network[1]);
  EXPECT_EQ(direct.secondaryText, "x3");
  EXPECT_EQ(direct.ruleLabel, "Default rule");
  EXPECT_EQ(direct.rulePayload, "");
  EXPECT_EQ(direct.nodeName, "");
  EXPECT_TRUE(direct.failed);

  // The address is left out where it is the target itself.
  const LogRowData blocked = LogRowData::network("en", stream.network[2]);
  EXPECT_EQ(blocked.secondaryText, "");
  EXPECT_EQ(blocked.outboundLabel, "Blocked");
  EXPECT_EQ(blocked.ruleLabel, "IP rule");

  // A status spelled otherwise is shown by its word but does not count as failed; an unknown
  // rule kind is shown as it came.
  const LogRowData slow = LogRowData::network("en", stream.network[3]);
  EXPECT_EQ(slow.status, "Timeout");
  EXPECT_FALSE(slow.failed);
  EXPECT_EQ(slow.ruleLabel, "SCRIPT");

  NetworkLogEntry other = stream.network[1];
  other.outbound = "reject-drop";
  other.rule.reset();
  const LogRowData unknown = LogRowData::network("en", other);
  EXPECT_EQ(unknown.outboundLabel, "Unknown");
  EXPECT_EQ(unknown.ruleLabel, "Not reported");
}

TEST(LogRowsTest, ARuntimeRowIsCopiedWithItsTranslatedLevel) {
  const LogRowData warning =
      LogRowData::system("en", logEntry("12:00:00", "Warning", "Node is unavailable"));
  EXPECT_EQ(warning.source, "system");
  EXPECT_EQ(warning.sortValue, 12 * 3'600'000);
  EXPECT_EQ(warning.secondaryText, "System");
  EXPECT_EQ(warning.status, "Warning");
  EXPECT_TRUE(warning.failed);
  EXPECT_EQ(warning.copyText, "[12:00:00] Warning: Node is unavailable");
  EXPECT_FALSE(LogRowData::system("en", logEntry("12:00:00", "Connection", "x")).failed);
}

TEST(LogRowsTest, TheShellsRuntimeLinesReadInTheChosenLanguage) {
  struct Line {
    const char* logged;
    const char* chinese;
  };
  // A whole line is a text of its own; of a "label: value" line the label is translated and a
  // server's own message stays as the server sent it.
  const Line lines[] = {
      {"Imported proxy nodes removed", "已移除导入的代理节点"},
      {"Proxy stopped before imported node update", "更新导入的节点前已停止代理"},
      {"Proxy stopped for application update", "为更新应用已停止代理"},
      {"Routing rule add failed: Enter a valid public domain",
       "添加规则失败: Enter a valid public domain"},
      {"Routing rule add failed: invalid routing domain", "添加规则失败: 域名无效"},
      {"Redeem failed: Request timed out", "兑换失败: 请求超时，请重试"},
      {"Recommended update available: 2.1.0", "有推荐的更新: 2.1.0"},
      {"No update available", "暂无可用更新"},
  };
  for (const auto& line : lines) {
    const RuntimeLogEntry entry = logEntry("12:00:00", "Info", line.logged);
    EXPECT_EQ(LogRowData::system("zh", entry).primaryText, line.chinese) << line.logged;
    EXPECT_EQ(LogRowData::system("en", entry).primaryText, line.logged);
  }
  EXPECT_EQ(
      LogRowData::system("es", logEntry("1", "Info", "Imported proxy nodes removed")).primaryText,
      "Nodos proxy importados quitados");
}

TEST(LogRowsTest, TimeOfDaySortKeys) {
  const std::vector<std::pair<std::string, std::int64_t>> cases = {
      {"09:00:00", 32'400'000}, {"23:59:59", 86'399'000}, {"00:00:00", 0}, {"bad", 0}, {"12:30", 0},
      {"1:2:3:4", 0},           {"aa:00:00", 0}};
  for (const auto& [text, expected] : cases) EXPECT_EQ(timeOnlySortValue(text), expected) << text;
}

TEST(LogRowsTest, CopyJoinsTheShownRowsAndAnEmptyMatchCopiesNothing) {
  const RecordedStream stream;
  const auto rows = filteredLogRows("en", stream.runtime, stream.network, LogFilter::system,
                                    "unavailable", false);
  EXPECT_EQ(formatLogRows(rows), "[12:00:00] Warning: Node is unavailable");
  const auto two =
      filteredLogRows("en", stream.runtime, stream.network, LogFilter::proxy, "", false);
  EXPECT_EQ(formatLogRows(two), networkLogLine("en", stream.network[0]) + "\n" +
                                    networkLogLine("en", stream.network[3]));
  EXPECT_EQ(formatLogRows(filteredLogRows("en", stream.runtime, stream.network, LogFilter::all,
                                          "nothing matches this", false)),
            "");
}

TEST(LogRowsTest, OnlyConnectionsToDomainsOfferTheDomainMenu) {
  const std::vector<std::pair<std::string, bool>> targets = {
      {"api.example.com", true}, {"10.0.0.8", false},  {"2001:db8::1", false},
      {"::ffff:1.2.3.4", false}, {"localhost", false}, {"Unknown", false},
  };
  for (const auto& [host, offered] : targets) {
    const LogRowData row =
        LogRowData::network("en", connection(0, host, "direct", "success", "MATCH"));
    EXPECT_EQ(logRowOffersDomainActions(row, true), offered) << host;
    EXPECT_FALSE(logRowOffersDomainActions(row, false)) << host;
  }
  // A runtime line with a dot is no connection.
  EXPECT_FALSE(logRowOffersDomainActions(
      LogRowData::system("en", logEntry("10:00:00", "Info", "Selected node: a.b")), true));
}

}  // namespace
}  // namespace halvyn::test
