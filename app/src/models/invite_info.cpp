/*
 * Derives a referral's state from its reward status and claiming order, where a blank status
 * leaves the decision to the order, so order "17" alone reads as settled.
 */
#include "models/invite_info.h"

#include "models/json_readers.h"

namespace halvyn {

namespace {

bool claimedAnOrder(const std::string& claimedOrder) {
  const auto claimed = trimText(claimedOrder);
  return !claimed.empty() && claimed != "0";
}

}  // namespace

bool InviteRecordInfo::pendingFirstOrder() const {
  const auto status = trimText(rewardStatus);
  if (!status.empty() && status != "pending") return false;
  return !claimedAnOrder(claimedOrder);
}

bool InviteRecordInfo::settled() const {
  const auto status = trimText(rewardStatus);
  if (!status.empty()) return status == "settled";
  return claimedAnOrder(claimedOrder);
}

bool InviteRecordInfo::currencyReviewRequired() const {
  return !pendingFirstOrder() && !trimText(rewardStatus).empty() && trimText(currency).empty();
}

std::string InviteRecordInfo::statusLabel() const {
  const auto status = trimText(rewardStatus);
  // This test comes first: "pending" without an order stops here, while "pending" with order "17"
  // goes on to "Awaiting settlement".
  if (pendingFirstOrder()) return "Pending first order";
  if (status == "review_required") return "Currency under review";
  if (settled()) return "Settled";
  if (status == "refund_pending") return "Refund pending";
  if (status == "pending") return "Awaiting settlement";
  // Only an unrecognised status gets this far; the order then picks the label.
  if (claimedAnOrder(claimedOrder)) return "Awaiting settlement";
  return "Pending first order";
}

}  // namespace halvyn
