/*
 * Turns the raw words of a connection record into labels for display and joins them into one log
 * line. Rule kinds and statuses are normalised before they are compared, so spelling variants meet
 * in one label, while outbounds are compared exactly. The rule text is built from a label and a
 * payload, and the log line reuses it along with the outbound and status labels. Nothing is kept
 * between calls.
 */
#include "l10n/network_labels.h"

#include <QString>
#include <utility>
#include <vector>

#include "l10n/translations.h"
#include "models/network_log_entry.h"

namespace halvyn {

namespace {

// The length is passed along because a string view need not end in a zero byte.
QString fromUtf8(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// The rule kinds the core reports, lower-cased and without "-", "_" or spaces.
constexpr std::pair<std::string_view, std::string_view> kRuleKinds[] = {
    {"processname", "Application rule"},
    {"processpath", "Application rule"},
    {"processnameregex", "Application rule"},
    {"processpathregex", "Application rule"},
    {"packagename", "Application rule"},
    {"domain", "Domain rule"},
    {"domainsuffix", "Domain rule"},
    {"domainkeyword", "Domain rule"},
    {"domainregex", "Domain rule"},
    {"geosite", "Domain rule"},
    {"match", "Default rule"},
    {"final", "Default rule"},
    {"ipcidr", "IP rule"},
    {"ipcidr6", "IP rule"},
    {"geoip", "IP rule"},
    {"ipsuffix", "IP rule"},
    {"srcipcidr", "IP rule"},
    {"ruleset", "Rule group"},
    {"global", "Global mode reason"},
};

// Compares a reduced form of the kind but shows the original when the table has no match.
// "DOMAIN-SUFFIX" and "domain_suffix" both become "domainsuffix" and give the label for "Domain
// rule"; an unknown " My-Kind " is shown as "My-Kind", with its case and hyphen intact.
std::string ruleKindLabel(std::string_view language, std::string_view rule) {
  const QString trimmedRule = fromUtf8(rule).trimmed();
  if (trimmedRule.isEmpty()) return t(language, "Not reported");
  QString compact;
  for (QChar c : trimmedRule.toLower()) {
    if (c != u'-' && c != u'_' && !c.isSpace()) compact.append(c);
  }
  const std::string kind = compact.toStdString();
  // Table names have to be written in the reduced form, lower case without separators, or they can
  // never match.
  for (const auto& [name, label] : kRuleKinds) {
    if (kind == name) return t(language, label);
  }
  return trimmedRule.toStdString();
}

}  // namespace

std::string networkOutboundLabel(std::string_view language, std::string_view outbound) {
  if (outbound == "block") return t(language, "Blocked");
  if (outbound == "direct") return t(language, "Direct");
  if (outbound == "proxy") return t(language, "Proxy");
  return t(language, "Unknown");
}

// The result is still a key: `networkLogLine` passes it to `t`, and code that shows it directly
// shows English.
std::string networkStatusLabel(std::string_view status) {
  const QString normalized = fromUtf8(status).trimmed().toLower();
  if (normalized == u"failed") return "Failed";
  if (normalized == u"timeout") return "Timeout";
  if (normalized == u"blocked") return "Blocked";
  if (normalized == u"success") return "Success";
  if (normalized == u"recorded") return "Recorded";
  return "Unknown";
}

std::string networkRuleLabel(std::string_view language, std::string_view ruleKind) {
  return ruleKindLabel(language, ruleKind);
}

std::string networkRulePayloadText(std::string_view ruleKind, std::string_view payload) {
  const QString ruleWord = fromUtf8(ruleKind).trimmed().toLower();
  // The default rule matches whatever is left over, so a payload beside it is dropped even when
  // one was reported.
  if (ruleWord == u"match" || ruleWord == u"final") return {};
  return fromUtf8(payload).trimmed().toStdString();
}

std::string networkRuleText(std::string_view language, std::string_view ruleKind,
                            std::string_view payload) {
  const std::string label = ruleKindLabel(language, ruleKind);
  const std::string value = networkRulePayloadText(ruleKind, payload);
  // With English labels, "geoip" and " CN " give "IP rule · CN", and a blank payload leaves the
  // label alone, without the dot.
  return value.empty() ? label : label + " · " + value;
}

std::string networkRouteReasonText(std::string_view language, const NetworkLogEntry& entry) {
  // A missing rule becomes an empty kind, which `ruleKindLabel` reports as "Not reported"; a
  // payload present without a rule is still appended to that.
  return networkRuleText(language, entry.rule.value_or(std::string()),
                         entry.rulePayload.value_or(std::string()));
}

std::string networkLogLine(std::string_view language, const NetworkLogEntry& entry) {
  std::vector<std::string> parts;
  auto labelled = [&](std::string_view label, const std::string& value) {
    parts.push_back(t(language, label) + ": " + value);
  };
  parts.push_back("[" + entry.timeText() + "]");
  labelled("Target / Event", entry.host);
  labelled("Outbound", networkOutboundLabel(language, entry.outbound));
  const std::string nodeName = fromUtf8(entry.node.value_or(std::string())).trimmed().toStdString();
  // A node is named only for proxied traffic, and a name made of spaces counts as none.
  if (entry.outbound == "proxy" && !nodeName.empty()) labelled("Node", nodeName);
  labelled("Matched rule", networkRouteReasonText(language, entry));
  // Two steps: the raw status is reduced to a fixed English key, which is then translated.
  labelled("Status", t(language, networkStatusLabel(entry.status)));
  // A port that is absent or 0 is left out, as is a repeat count of 1; the count first shows as
  // "x2".
  if (entry.port && *entry.port > 0) labelled("Port", std::to_string(*entry.port));
  if (entry.repeatCount > 1) parts.push_back("x" + std::to_string(entry.repeatCount));

  std::string line;
  for (const auto& part : parts) {
    // The first part always holds at least its brackets, so an empty line here means that no part
    // has been added yet and no separator is due.
    if (!line.empty()) line += " | ";
    line += part;
  }
  return line;
}

}  // namespace halvyn
