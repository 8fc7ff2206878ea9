/*
 * Checks how a network log entry is turned into text and compared: its clock time, its one-line
 * summary, the key used to merge repeats, and copying with changed fields. Most tests start from
 * one shared sample entry and change just the fields under test, so a differing result can be
 * traced to those fields. The label tests at the end check the lookups for outbound, status and
 * rule kind, whose wording also appears in the summary line. Since clock text depends on the local
 * time zone, the tests that read it set a zone first.
 */
#include "models/network_log_entry.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "l10n/network_labels.h"
#include "support/test_support.h"

namespace halvyn {
namespace {

// The mixed-case host and the padded node and payload are deliberate input: the summary trims the
// padding and keeps the host's case, while the merge key lowers the case and keeps the padding.
// Changing these values alters the expected strings in several tests.
NetworkLogEntry proxyEntry() {
  NetworkLogEntry entry;
  entry.id = "net-7";
  entry.timestamp = 5'000;
  entry.host = "Example.com";
  entry.port = 443;
  entry.mode = "rule";
  entry.outbound = "proxy";
  entry.node = " Tokyo 01 ";
  entry.rule = "DOMAIN-SUFFIX";
  entry.rulePayload = " example.com ";
  entry.status = "success";
  entry.uploadBytes = 10;
  entry.downloadBytes = 20;
  entry.repeatCount = 3;
  return entry;
}

TEST(NetworkLogEntry, FormatsOneLineInTheLanguage) {
  // timeText() gives local time, so without a fixed zone the expected clock text would depend on
  // the machine. In UTC, 5'000 ms after the epoch is 00:00:05.
  test::ScopedTimeZone utc("UTC");
  const NetworkLogEntry entry = proxyEntry();
  EXPECT_EQ(entry.timeText(), "00:00:05");
  EXPECT_EQ(networkLogLine("en", entry),
            "[00:00:05] | Target / Event: Example.com | Outbound: Proxy | Node: Tokyo 01 | "
            "Matched rule: Domain rule · example.com | Status: Success | Port: 443 | x3");
  EXPECT_EQ(networkLogLine("zh", entry),
            "[00:00:05] | 目标 / 事件: Example.com | 出站: 代理 | 节点: Tokyo 01 | "
            "匹配规则: 域名规则 · example.com | 状态: 成功 | 端口: 443 | x3");
}

TEST(NetworkLogEntry, LeavesOutPartsThatDoNotApply) {
  test::ScopedTimeZone utc("UTC");
  // The node and payload are still set here, yet neither appears: a direct outbound drops the
  // node, and MATCH drops the payload. A repeat count of 1 adds no "x1", and " FAILED " is trimmed
  // and matched in lower case.
  NetworkLogEntry direct = proxyEntry();
  direct.outbound = "direct";
  direct.port = std::nullopt;
  direct.repeatCount = 1;
  direct.rule = "MATCH";
  direct.status = " FAILED ";
  EXPECT_EQ(networkLogLine("en", direct),
            "[00:00:05] | Target / Event: Example.com | Outbound: Direct | "
            "Matched rule: Default rule | Status: Failed");

  // A node of spaces and port 0 count as absent and lose their parts of the line. A missing rule
  // is different: its part stays and reads "Not reported".
  NetworkLogEntry blankNode = proxyEntry();
  blankNode.node = "   ";
  blankNode.port = 0;
  blankNode.rule = std::nullopt;
  blankNode.rulePayload = std::nullopt;
  EXPECT_EQ(networkLogLine("en", blankNode),
            "[00:00:05] | Target / Event: Example.com | Outbound: Proxy | "
            "Matched rule: Not reported | Status: Success | x3");
}

TEST(NetworkLogEntry, TimeTextIsLocalTime) {
  test::ScopedTimeZone shanghai("Asia/Shanghai");
  NetworkLogEntry entry = proxyEntry();
  // The epoch is midnight in UTC, and Shanghai is eight hours ahead, hence 08:00:00.
  entry.timestamp = 0;
  EXPECT_EQ(entry.timeText(), "08:00:00");
}

TEST(NetworkLogEntry, MergeKeyIgnoresCaseButNotStatus) {
  const NetworkLogEntry entry = proxyEntry();
  // The key joins host, outbound, node, rule, payload, mode and status, all in lower case. Spaces
  // are not trimmed, so " tokyo 01 " keeps both of its own.
  EXPECT_EQ(entry.mergeKey(),
            "example.com|proxy| tokyo 01 |domain-suffix| example.com |rule|success");

  // A repeat of the same event has a new id and time, so neither may reach the key; otherwise
  // repeats would not share one.
  NetworkLogEntry otherCase = entry;
  otherCase.host = "EXAMPLE.COM";
  otherCase.id = "net-8";
  otherCase.timestamp = 6'000;
  EXPECT_EQ(otherCase.mergeKey(), entry.mergeKey());

  NetworkLogEntry failed = entry;
  failed.status = "failed";
  EXPECT_NE(failed.mergeKey(), entry.mergeKey());

  // An absent node and an empty one both leave nothing between the separators, so they share a
  // key.
  NetworkLogEntry noNode = entry;
  noNode.node = std::nullopt;
  NetworkLogEntry emptyNode = entry;
  emptyNode.node = "";
  EXPECT_EQ(noNode.mergeKey(), emptyNode.mergeKey());
}

TEST(NetworkLogEntry, CopyWithReplacesOnlyWhatIsGiven) {
  const NetworkLogEntry entry = proxyEntry();
  EXPECT_EQ(entry.copyWith(), entry);

  const NetworkLogEntry merged = entry.copyWith(
      {.timestamp = 7'000, .uploadBytes = 11, .repeatCount = 4, .detail = "id=1 chain=[x]"});
  EXPECT_EQ(merged.timestamp, 7'000);
  EXPECT_EQ(merged.uploadBytes, 11);
  EXPECT_EQ(merged.downloadBytes, 20);  // absent keeps the old count
  EXPECT_EQ(merged.repeatCount, 4);
  EXPECT_EQ(merged.detail, "id=1 chain=[x]");
  // Comparing whole entries also covers the fields not checked one by one above, such as host,
  // node and rule.
  NetworkLogEntry expected = entry;
  expected.timestamp = 7'000;
  expected.uploadBytes = 11;
  expected.repeatCount = 4;
  expected.detail = "id=1 chain=[x]";
  EXPECT_EQ(merged, expected);
}

TEST(NetworkLabels, OutboundAndStatusLabels) {
  struct Case {
    const char* outbound;
    const char* english;
    const char* chinese;
  };
  // Outbound names are matched exactly: "proxy" is known, but "Proxy" falls through to Unknown.
  // Status names below are looser.
  const Case outbounds[] = {{"block", "Blocked", "已拦截"},
                            {"direct", "Direct", "直连"},
                            {"proxy", "Proxy", "代理"},
                            {"Proxy", "Unknown", "未知"},
                            {"reject", "Unknown", "未知"}};
  for (const auto& c : outbounds) {
    EXPECT_EQ(networkOutboundLabel("en", c.outbound), c.english) << c.outbound;
    EXPECT_EQ(networkOutboundLabel("zh", c.outbound), c.chinese) << c.outbound;
  }

  // Statuses are trimmed and compared without regard to case, so " FAILED " and "Blocked" are
  // recognised. A word outside the known set, or an empty one, gives "Unknown".
  const std::pair<const char*, const char*> statuses[] = {
      {" FAILED ", "Failed"}, {"timeout", "Timeout"},   {"Blocked", "Blocked"},
      {"success", "Success"}, {"recorded", "Recorded"}, {"done", "Unknown"},
      {"", "Unknown"}};
  for (const auto& [status, label] : statuses) EXPECT_EQ(networkStatusLabel(status), label);
}

TEST(NetworkLabels, RouteReasonNamesTheRuleKind) {
  struct Case {
    std::optional<std::string> rule;
    std::optional<std::string> payload;
    const char* expected;
  };
  // The kind is found regardless of case and outer spaces, and an underscore or a space works like
  // a hyphen, as in " Process_Name " and "Package Name". The trimmed payload follows unless it is
  // empty, but Match and FINAL drop it even when given. An unknown rule is shown trimmed in its
  // own spelling, and a blank one counts as not reported.
  const Case cases[] = {
      {"DOMAIN-SUFFIX", " example.com ", "Domain rule · example.com"},
      {"GeoSite", "netflix", "Domain rule · netflix"},
      {" Process_Name ", "chrome.exe", "Application rule · chrome.exe"},
      {"PROCESS-PATH-REGEX", std::nullopt, "Application rule"},
      {"Package Name", "", "Application rule"},
      {"IP-CIDR6", "::1/128", "IP rule · ::1/128"},
      {"SRC-IP-CIDR", "10.0.0.0/8", "IP rule · 10.0.0.0/8"},
      {"RULE-SET", "ads", "Rule group · ads"},
      {"GLOBAL", "", "Global mode"},
      {" Match ", "ignored", "Default rule"},
      {"FINAL", "ignored", "Default rule"},
      {std::nullopt, "x", "Not reported · x"},
      {"   ", std::nullopt, "Not reported"},
      {" Custom-Thing ", " p ", "Custom-Thing · p"},
  };
  for (const auto& c : cases) {
    NetworkLogEntry entry;
    entry.rule = c.rule;
    entry.rulePayload = c.payload;
    EXPECT_EQ(networkRouteReasonText("en", entry), c.expected) << c.rule.value_or("<none>");
  }
  NetworkLogEntry entry;
  entry.rule = "geoip";
  entry.rulePayload = "CN";
  EXPECT_EQ(networkRouteReasonText("zh", entry), "IP 规则 · CN");
}

}  // namespace
}  // namespace halvyn
