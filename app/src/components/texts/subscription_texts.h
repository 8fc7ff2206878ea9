#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "models/subscription_access.h"
#include "models/user_info.h"

namespace halvyn {

// Why the account may not use the proxy service, and what a queued plan will do about it. Every
// function takes the UI language first; the queued-plan sentences and labels are fixed texts in
// the five languages, everything else goes through the catalogue.
std::string subscriptionAccessTitle(std::string_view language,
                                    const SubscriptionAccessState& access);
std::string subscriptionAccessDetail(std::string_view language,
                                     const SubscriptionAccessState& access);
// The title, and with a queued plan the detail too (the access toast).
std::string subscriptionAccessMessage(std::string_view language,
                                      const SubscriptionAccessState& access);
// The label of the button that leads to the plans page.
std::string subscriptionActionLabel(std::string_view language,
                                    const SubscriptionAccessState& access);
// When the queued plan takes over; empty without one.
std::string queuedSubscriptionNotice(std::string_view language,
                                     const SubscriptionAccessState& access,
                                     bool trafficWarning = false);
// What the node lists show instead of nodes while access is blocked.
std::string subscriptionNoNodesMessage(std::string_view language,
                                       const SubscriptionAccessState& access);
// `text` translated, followed by the queued-plan notice of `user` when it has a queued plan.
std::string subscriptionPlanWarning(std::string_view language, const UserInfo* user,
                                    std::string_view text, bool trafficWarning = false);
std::string closeQueuedSubscriptionNoticeLabel(std::string_view language);

// A date-time as local "yyyy-MM-dd HH:mm" (a blank may stand for the "T"); any other text as it is.
std::string _formatDateTime(std::string_view text);
// The calendar date of a date-time as written (a zoned time in UTC), or the first ten characters
// of a text that is no date-time; empty for a blank or short text.
std::string _subscriptionDate(std::string_view text);
std::string _subscriptionTrafficSize(std::int64_t bytes);
std::string _subscriptionTrafficAmount(std::int64_t used, std::int64_t total);
// Two decimals without trailing zeros: 1.5, 2, 1.25.
std::string _trimSubscriptionNumber(double value);

}  // namespace halvyn
