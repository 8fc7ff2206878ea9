#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "models/invite_info.h"

namespace halvyn {

// The account overview's texts: money, device and message times, the registration line and the
// referral card's figures.

// "¥ 12.50" for CNY and RMB, "USD 12.50" for other codes, "12.50" without one.
std::string formatAccountMoney(std::string_view currency, double amount);
// A device's last-seen time in local time ("2026-3-05 16:04" with a padded month and day),
// "--" when blank, the text itself when it is no date-time.
std::string _deviceSessionTime(std::string_view text);
// A message's creation time as local "MM-dd HH:mm"; the text itself when it is no date-time.
std::string _compactMessageTime(std::string_view text);
// "Registered {days} days" with the whole days since registration (0 for a future time);
// "Registration date unavailable" when it does not read.
std::string _registeredDaysText(std::string_view language, std::string_view registeredAt,
                                std::int64_t nowMs);

// The referral card: whether the summary says anything, the invitation code ("--" for none),
// the pending referrals, the reward rate and the reward summary.
bool _hasInviteData(const InviteInfo* invite);
std::string _inviteCode(const InviteInfo* invite);
std::optional<std::int64_t> _pendingReferrals(const InviteInfo& invite);
std::string _percentText(std::optional<double> rate);
std::string _rewardSummary(std::string_view language, const InviteInfo& invite);

// The deletion may be sent: a password as typed and the trimmed confirmation "DELETE" exactly.
bool accountDeletionCanSubmit(std::string_view confirmation, std::string_view password);

}  // namespace halvyn
