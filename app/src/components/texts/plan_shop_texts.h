#pragma once

// Texts of the plan screens: amounts, billing periods, durations, the plan cards' lines, the
// queued-plan timeline and the pending order's expiry.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/json.h"
#include "models/plan_info.h"

namespace halvyn {

// Cents with the currency's sign: "$2.50", "¥250" for JPY, "CHF 2.50"; negative counts as 0.
std::string formatPlanMoney(std::int64_t amountCents, std::string_view currency);
// A plan card's price in currency units: "$9.99", "$10", "HKD 12.50", "12.50".
std::string formatPlanPrice(double price, std::string_view currency);
// An ISO 8601 time as local "yyyy-MM-dd HH:mm"; a text that does not parse is returned as is.
std::string formatPlanActivation(std::string_view text);
// "/month", "/quarter", "/year", "/{count} days"; "--" for 0 days or less.
std::string planBillingPeriodLabel(std::string_view language, std::int64_t days);
std::string packageDurationLabel(std::string_view language, std::int64_t days);
std::string packageTrafficLabel(std::string_view language, std::string_view traffic);
std::string packageDeviceLimitLabel(std::string_view language, std::int64_t count);
std::string packageShareLinkLimitLabel(std::string_view language, std::int64_t count);
// One benefit line of the server in the catalogue's wording where it has one.
std::string localizedPlanBenefit(std::string_view language, std::string_view text);
// The card's benefit lines: the server's, else lines built from the plan's fields.
std::vector<std::string> planBenefits(std::string_view language, const PlanInfo& plan);
// "Starter", "Plus", "Flagship" by the card's position, translated.
std::string planTierName(std::string_view language, int index);
// The card highlighted when none is hovered or focused.
int defaultPlanIndex(const std::vector<PlanInfo>& plans);
// "5% OFF", "12.5% OFF"; "No discount" (translated) for 0.
std::string discountPillText(std::string_view language, std::int64_t basisPoints);

// The queued-plan timeline, in the five languages of the app (English for any other).
std::string queuedPlansPendingLabel(std::string_view language, int count);
std::string queuedPlanContinuation(std::string_view language, const std::vector<std::string>& names,
                                   int index);
std::string queuedPlanQueuedLabel(std::string_view language, std::string_view name);
std::string queuedPlanSourceOrderLabel(std::string_view language);
// "ORD***3456"; shorter than 8 characters the text (trimmed) is kept whole.
std::string maskedOrderNumber(std::string_view orderNumber);

// The unpaid order's lines in the conflict dialog: "Demo Pro · Duration 30 days" (the plan name
// alone below one day) and "USD 12.50" (USD when the record names no currency).
std::string pendingOrderPlanLine(std::string_view language, const Json& record);
std::string pendingOrderAmountLine(const Json& record);

// "Expires: 2:05" from a pending order's "paymentExpiresAt" (minutes are not capped); none when
// the record has no time that parses.
std::optional<std::string> paymentExpiryLine(std::string_view language, const Json& record,
                                             std::int64_t nowMs);

}  // namespace halvyn
