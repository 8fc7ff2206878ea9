/*
 * Turns the backend's loose style words into badge styles, prices a plan's durations in whole
 * cents and prepares a quote for a chosen payment method. Prices arrive as floating-point currency
 * units and are turned into integer cents before any discount is applied.
 */
#include "models/plan_info.h"

#include <cmath>

#include "models/json_readers.h"
#include "models/record_fields.h"

namespace halvyn {

std::string_view nameOf(PlanRecommendationStyle style) {
  switch (style) {
    case PlanRecommendationStyle::bestSeller:
      return "bestSeller";
    case PlanRecommendationStyle::bestValue:
      return "bestValue";
    case PlanRecommendationStyle::mostPopular:
      break;
  }
  return "mostPopular";
}

std::string toString(PlanRecommendationStyle style) {
  return "PlanRecommendationStyle." + std::string(nameOf(style));
}

PlanRecommendationStyle planRecommendationStyleFromApi(const Json& value) {
  const std::string text =
      value.is_null() ? std::string() : fields::lowerCased(trimText(jsonTextForm(value)));
  std::string word;
  // Separators and inner whitespace are dropped so one spelling covers all variants: "Best-Seller"
  // is lower-cased to "best-seller" and compared as "bestseller".
  for (char c : text) {
    if (c == '_' || c == '-' || c == ' ' || (c >= '\t' && c <= '\r')) continue;
    word.push_back(c);
  }
  if (word == "bestseller" || word == "hot" || word == "hottest") {
    return PlanRecommendationStyle::bestSeller;
  }
  if (word == "bestvalue" || word == "value" || word == "recommended") {
    return PlanRecommendationStyle::bestValue;
  }
  return PlanRecommendationStyle::mostPopular;
}

const std::vector<PlanPurchaseOption>& PlanPurchaseOption::builtInDefaults() {
  static const std::vector<PlanPurchaseOption> kDefaults{
      {.months = 1, .discountBasisPoints = 0, .enabled = true, .isDefault = true},
      {.months = 3, .discountBasisPoints = 500, .enabled = true, .isDefault = false},
      {.months = 6, .discountBasisPoints = 1500, .enabled = true, .isDefault = false},
      {.months = 12, .discountBasisPoints = 4000, .enabled = true, .isDefault = false},
  };
  return kDefaults;
}

std::int64_t PlanPurchaseOption::amountCentsFor(const PlanInfo& plan) const {
  // Rounded to whole cents first, so 9.99 is 999 cents and not 998.999...
  const std::int64_t monthCents = std::llround(plan.price * 100);
  // Multiplying before the single division keeps the fraction until the end, and the added 5000
  // rounds halves up for amounts that aren't negative. At 9.99 for 12 months with 4000 basis
  // points off: 999 * 12 * 6000 = 71928000, plus 5000, divided by 10000 gives 7193.
  return (monthCents * months * (10000 - discountBasisPoints) + 5000) / 10000;
}

PlanCheckoutQuote PlanCheckoutQuote::withPaymentMethodCode(const std::string& code) const {
  PlanCheckoutQuote copy = *this;
  copy.paymentMethodCode = fields::lowerCased(trimText(code));
  return copy;
}

}  // namespace halvyn
