#pragma once

#include <string>
#include <string_view>

namespace halvyn {

struct NetworkLogEntry;

// The translated name of a connection's outbound ("block", "direct", "proxy"; case counts).
std::string networkOutboundLabel(std::string_view language, std::string_view outbound);

// The English label (a translation key) of a log status, whatever its case and spacing.
std::string networkStatusLabel(std::string_view status);

// The translated kind of a matched rule ("Not reported" when none was reported); a kind outside
// the known table is shown trimmed as it came.
std::string networkRuleLabel(std::string_view language, std::string_view ruleKind);

// The rule's value as shown beside its kind: none for the default rule ("MATCH", "FINAL").
std::string networkRulePayloadText(std::string_view ruleKind, std::string_view payload);

// The rule label, then " · " and the payload text when there is one.
std::string networkRuleText(std::string_view language, std::string_view ruleKind,
                            std::string_view payload);

// Why a connection went where it did: the kind of the matched rule, translated where it is one of
// the known kinds, then " · " and the rule's payload when there is one.
std::string networkRouteReasonText(std::string_view language, const NetworkLogEntry& entry);

// The row as one line of text, labels in `language`.
std::string networkLogLine(std::string_view language, const NetworkLogEntry& entry);

}  // namespace halvyn
