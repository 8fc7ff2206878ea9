#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace halvyn {

// One referral of the invitation programme.
struct InviteRecordInfo {
  std::string invitee;  // e-mail or name
  std::string createdAt;
  std::string claimedOrder;  // empty or "0" when no order claimed the reward
  std::optional<double> reward;
  std::string currency;
  std::string rewardStatus;  // trimmed, as the backend sent it; may be empty

  bool pendingFirstOrder() const;
  bool settled() const;
  bool currencyReviewRequired() const;
  // An English label; the pages translate it.
  std::string statusLabel() const;

  bool operator==(const InviteRecordInfo&) const = default;
};

// Reward totals of one currency, in currency units.
struct InviteRewardTotal {
  std::string currency;
  double settled = 0;
  double pending = 0;

  bool operator==(const InviteRewardTotal&) const = default;
};

struct InviteInfo {
  std::int64_t totalReferrals = 0;
  double totalRewards = 0;
  std::string inviteUrl;
  std::string currency;
  std::string inviteCode;
  std::optional<std::int64_t> settledReferrals;
  std::optional<std::int64_t> unsettledReferrals;
  std::optional<double> rewardRatePercent;
  std::optional<std::vector<InviteRecordInfo>> recent;
  std::vector<InviteRewardTotal> rewardTotals;

  bool operator==(const InviteInfo&) const = default;
};

}  // namespace halvyn
