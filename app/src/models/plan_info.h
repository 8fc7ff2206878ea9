#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "models/json.h"

namespace halvyn {

// How a plan's recommendation badge reads; the plan pages pick text and colour by this order.
enum class PlanRecommendationStyle { mostPopular, bestSeller, bestValue };

std::string_view nameOf(PlanRecommendationStyle style);
// "PlanRecommendationStyle.bestValue".
std::string toString(PlanRecommendationStyle style);
// The backend's style word, leniently: "Best-Seller", "hot", "best_value", ...; anything else
// (null included) is mostPopular.
PlanRecommendationStyle planRecommendationStyleFromApi(const Json& value);

struct PlanInfo;

// One purchasable duration of a plan.
struct PlanPurchaseOption {
  std::int64_t months = 1;               // at least 1
  std::int64_t discountBasisPoints = 0;  // 500 is 5 %
  bool enabled = true;
  bool isDefault = false;

  // The list the checkout uses when a plan has none: 1 month (default), 3, 6 and 12 months.
  static const std::vector<PlanPurchaseOption>& builtInDefaults();

  // The option's price in cents for `plan`, rounded to the cent.
  std::int64_t amountCentsFor(const PlanInfo& plan) const;

  bool operator==(const PlanPurchaseOption&) const = default;
};

struct PlanInfo {
  std::string id;
  std::string code;
  std::string name;  // trimmed, never empty
  std::int64_t level = 0;
  double price = 0;  // currency units
  std::string currency;
  std::string trafficLabel;  // _formatBytes text of the limit ("0 B" when unlimited)
  bool unlimitedTraffic = false;
  std::int64_t durationDays = 0;
  std::int64_t deviceLimit = 0;
  std::int64_t subscriptionLinkLimit = 0;
  std::vector<std::string> benefits;
  bool isRecommended = false;
  PlanRecommendationStyle recommendationStyle = PlanRecommendationStyle::mostPopular;
  std::vector<PlanPurchaseOption> purchaseOptions;

  bool operator==(const PlanInfo&) const = default;
};

// The backend's price quote for one plan and duration. Amounts are in cents.
struct PlanCheckoutQuote {
  std::string quoteId;
  std::string planId;
  std::string planName;
  std::string currency;
  std::int64_t months = 1;
  std::int64_t durationDays = 1;
  std::int64_t discountBasisPoints = 0;
  std::int64_t listAmountCents = 0;
  std::int64_t discountAmountCents = 0;
  std::int64_t amountCents = 0;
  std::int64_t walletAppliedCents = 0;
  std::int64_t externalAmountCents = 0;
  std::string activationStartAt;
  std::string activationEndAt;
  std::string paymentMethodCode;  // empty in a quote as read

  // A copy whose payment method code is `code` trimmed and lower-cased.
  PlanCheckoutQuote withPaymentMethodCode(const std::string& code) const;

  bool operator==(const PlanCheckoutQuote&) const = default;
};

}  // namespace halvyn
