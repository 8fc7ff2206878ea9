#pragma once

#include <string>
#include <string_view>

#include "models/subscription_link_info.h"

namespace halvyn {

// The title people see for a share link: the first meaningful of its alias, remark, display
// name, device friendly name, bound device name and name; else "Share link" and its id.
std::string shareLinkTitle(std::string_view language, const SubscriptionLinkInfo& link);
// True for names proxy clients fill in that mean nothing to a person (core names, hex ids,
// traffic and duration labels).
bool _isPoorShareLinkTitle(std::string_view text);
// The one-line details under the title: creation, end time, remaining traffic and device,
// joined by four spaces; "Ready" when there is none.
std::string shareLinkMeta(std::string_view language, const SubscriptionLinkInfo& link);

}  // namespace halvyn
