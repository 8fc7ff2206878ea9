#pragma once

#include <string>
#include <string_view>

namespace halvyn {

struct NetworkLogEntry;

// The translated name of a connection's outbound ("block", "direct", "proxy"; case counts).
std::string networkOutboundLabel(std::string_view language, std::string_view outbound);

// The English label (a translation key) of a log status, whatever its case and spacing.
std::string networkStatusLabel(std::string_view status);

// Why a connection went where it did: the kind of the matched rule, translated where it is one of
// the known kinds, then " · " and the rule's payload when there is one.
std::string networkRouteReasonText(std::string_view language, const NetworkLogEntry& entry);

}  // namespace halvyn
