/*
 * Sends the shop's HTTP requests and turns the JSON answers into plans, payment methods, quotes,
 * orders and payments. The public methods at the end hand shared_from_this() to the coroutines
 * above them, whose frames then share ownership of the client while a request is pending. Each
 * coroutine checks its input where it has rules for it, awaits _request and passes the answer to a
 * reader. A reader reports a bad answer by throwing ApiStateError or by returning nullopt, which
 * the coroutine turns into an ApiStateError. Many fields are accepted under both a camelCase and a
 * snake_case key.
 */
#include "services/api/shop_operations.h"

#include <cmath>
#include <limits>

#include "models/json_readers.h"
#include "models/record_fields.h"
#include "models/subscription_access.h"
#include "services/api/halvyn_api.h"
#include "services/api/request_options.h"

namespace halvyn {

namespace {

// The interface comments in shop_operations.h quote these texts word for word, so a change here
// needs the same change there.
constexpr const char* kInvalidPlans = "invalid shop plans response";
constexpr const char* kInvalidPlansQuota = "invalid shop plans traffic quota";
constexpr const char* kInvalidQuoteRequest = "invalid plan quote request";
constexpr const char* kInvalidQuote = "invalid plan quote response";
constexpr const char* kInvalidMethods = "invalid payment methods response";
constexpr const char* kInvalidPlanId = "invalid plan id";
constexpr const char* kInvalidOrder = "invalid order response";
constexpr const char* kInvalidPayment = "invalid order payment response";
constexpr const char* kInvalidPendingOrder = "invalid pending order response";

using Api = HALVYNApi;

// The first of `keys` whose value is neither absent nor null, else null.
const Json& firstNonNull(const Json& object, std::initializer_list<std::string_view> keys) {
  // Key order is priority: {"id": null, "planId": 7} read with "id" first gives 7. The result is a
  // reference, so the object has to outlive its use.
  return firstPresent(object, keys);
}

// A plan id as the caller holds it (text), as an integer; 0 when it does not read.
std::int64_t planIdNumber(const std::string& planId) {
  std::int64_t value = 0;
  // " 12 " gives 12 and "abc" gives 0. Both callers refuse ids below 1, so 0 serves as the failure
  // value and needs no separate flag.
  return parseIntegerText(trimText(planId), &value) ? value : 0;
}

// Months and basis points of a purchase option: an integer as it is, another number rounded, an
// integer text parsed, else 0.
std::int64_t optionNumber(const Json& value) {
  if (value.is_number_integer() || value.is_number_unsigned()) return _toInt(value);
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // llround has no defined result for NaN, infinity or values outside 64 bits. The bound sits
    // just under 2^63, about 9.22e18.
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return 0;
    // Halves round away from zero: 2.5 months becomes 3, while 0.4 becomes 0 and the option is
    // then dropped.
    return std::llround(d);
  }
  if (value.is_string()) {
    std::int64_t parsed = 0;
    if (parseIntegerText(value.get_ref<const std::string&>(), &parsed)) return parsed;
  }
  return 0;
}

// Null becomes empty text, and surrounding spaces are kept. The plan name is trimmed by its
// reader, whereas id and code stay as sent.
std::string untrimmedText(const Json& value) { return value.is_null() ? "" : jsonTextForm(value); }

// Reads one entry of "plans". A throw here leaves fetchPlansOf as well, so a single bad plan fails
// the whole list instead of being skipped.
PlanInfo planFromJson(const Json& item, const std::vector<PlanPurchaseOption>& options) {
  if (!item.is_object()) throw ApiStateError(kInvalidPlans);
  PlanInfo plan;
  plan.name = trimText(untrimmedText(fields::member(item, "name")));
  if (plan.name.empty()) throw ApiStateError(kInvalidPlans);
  plan.id = untrimmedText(firstNonNull(item, {"id", "planId", "plan_id"}));
  plan.code = untrimmedText(fields::member(item, "code"));
  plan.level = Api::_optionalInt(fields::member(item, "level"));
  // Every accepted key, "price" included, is read as cents. The cast comes before the division so
  // that the cents survive: 1999 gives 19.99, where integer division would give 19.
  plan.price =
      static_cast<double>(Api::_requiredInt(
          firstNonNull(item, {"price", "priceCents", "price_cents", "amountCents", "amount_cents"}),
          kInvalidPlans)) /
      100;
  plan.currency = Api::_firstText(item, {"currency"});
  const TrafficQuota quota = TrafficQuota::fromJson(item);
  if (quota.mode == TrafficMode::unknown) throw ApiStateError(kInvalidPlansQuota);
  // Without a byte limit the label is built from 0, so a display has to look at unlimitedTraffic
  // before it shows the label.
  plan.trafficLabel = _formatBytes(quota.trafficLimitBytes.value_or(0));
  plan.unlimitedTraffic = quota.mode == TrafficMode::unlimited;
  plan.durationDays = Api::_optionalInt(firstNonNull(item, {"durationDays", "duration_days"}));
  plan.deviceLimit = Api::_optionalInt(firstNonNull(item, {"deviceLimit", "device_limit"}));
  // Has to stay below the deviceLimit assignment, because it passes that value on as the second
  // argument.
  plan.subscriptionLinkLimit = Api::_optionalInt(
      firstNonNull(item, {"subscriptionLinkLimit", "subscription_link_limit"}), plan.deviceLimit);
  plan.benefits = Api::_planBenefits(item);
  plan.isRecommended = _toBool(firstNonNull(item, {"isRecommended", "is_recommended"}));
  plan.recommendationStyle = planRecommendationStyleFromApi(
      firstNonNull(item, {"recommendationStyle", "recommendation_style"}));
  // Purchase options belong to the whole answer, not to one plan, so each plan receives its own
  // copy of the same list.
  plan.purchaseOptions = options;
  return plan;
}

// As with plans, one entry that throws fails the whole list of methods.
PaymentMethodInfo paymentMethodFromJson(const Json& item) {
  if (!item.is_object()) throw ApiStateError(kInvalidMethods);
  PaymentMethodInfo method;
  // Lower-cased, so later comparisons of the code should use lower case too.
  method.code = fields::lowerCased(Api::_firstText(item, {"code"}));
  method.nameZh = Api::_firstText(item, {"nameZh", "name_zh"});
  method.nameEn = Api::_firstText(item, {"nameEn", "name_en"});
  // One name is enough, so either nameZh or nameEn may be empty in an accepted method and a
  // display needs to fall back to the other.
  if (method.code.empty() || (method.nameZh.empty() && method.nameEn.empty())) {
    throw ApiStateError(kInvalidMethods);
  }
  method.descriptionZh = Api::_firstText(item, {"descriptionZh", "description_zh"});
  method.descriptionEn = Api::_firstText(item, {"descriptionEn", "description_en"});
  // Counts only a JSON true; 1 or "true" leaves the method non-default. The two spellings are
  // joined with "or", so a false under one key does not hide a true under the other.
  const auto isTrue = [&](std::string_view key) {
    const Json& value = fields::member(item, key);
    return value.is_boolean() && value.get<bool>();
  };
  method.isDefault = isTrue("isDefault") || isTrue("is_default");
  return method;
}

// "orderId" wins over a plain "id" when both are there. The order and payment readers treat a
// result of 0 or less as no order.
std::int64_t orderIdOf(const Json& data) {
  return _toInt(firstNonNull(data, {"orderId", "order_id", "id"}));
}

QCoro::Task<std::vector<PlanInfo>> fetchPlansOf(std::shared_ptr<Api> api) {
  auto requesting = api->_request("/shop/plans", requestOptions("GET"));
  const Json data = co_await std::move(requesting);
  if (!data.is_object()) throw ApiStateError(kInvalidPlans);
  // A reference into data, which therefore has to stay a named local until the loop is done.
  const Json& plans = fields::member(data, "plans");
  if (!plans.is_array()) throw ApiStateError(kInvalidPlans);
  // Missing or malformed options give an empty list and do not fail the plans.
  const std::vector<PlanPurchaseOption> options =
      Api::_planPurchaseOptions(firstNonNull(data, {"purchaseOptions", "purchase_options"}));
  std::vector<PlanInfo> result;
  for (const auto& item : plans) result.push_back(planFromJson(item, options));
  co_return result;
}

QCoro::Task<std::vector<PaymentMethodInfo>> fetchPaymentMethodsOf(std::shared_ptr<Api> api) {
  auto requesting = api->_request("/shop/payment-methods", requestOptions("GET"));
  const Json data = co_await std::move(requesting);
  if (!data.is_object()) throw ApiStateError(kInvalidMethods);
  const Json& items = fields::member(data, "items");
  // An empty array passes and gives an empty list; a missing "items" is an error.
  if (!items.is_array()) throw ApiStateError(kInvalidMethods);
  std::vector<PaymentMethodInfo> methods;
  for (const auto& item : items) methods.push_back(paymentMethodFromJson(item));
  co_return methods;
}

QCoro::Task<PlanCheckoutQuote> quotePlanOf(std::shared_ptr<Api> api, std::string token,
                                           std::string planId, std::int64_t months) {
  const std::int64_t id = planIdNumber(planId);
  // Unreadable plan ids arrive here as 0, so this one test covers them as well. Months below 1 are
  // refused, whereas createOrderOf raises them to 1.
  if (id < 1 || months < 1) throw ApiStateError(kInvalidQuoteRequest);
  Json body = Json::object();
  body["planId"] = id;
  body["months"] = months;
  auto requesting =
      api->_request("/shop/quote", requestOptions("POST", std::move(token), std::move(body)));
  const Json data = co_await std::move(requesting);
  auto quote = Api::_planCheckoutQuoteFromJson(data);
  // The quote reader returns nullopt for missing ids or periods and passes kInvalidQuote along for
  // the amounts, so both kinds of failure carry the same text.
  if (!quote) throw ApiStateError(kInvalidQuote);
  co_return std::move(*quote);
}

QCoro::Task<OrderInfo> createOrderOf(std::shared_ptr<Api> api, std::string token,
                                     std::string planId, std::int64_t months, std::string quoteId,
                                     std::string source) {
  const std::int64_t id = planIdNumber(planId);
  // Checked before the device identity is awaited, so a bad id costs neither that wait nor a
  // request.
  if (id < 1) throw ApiStateError(kInvalidPlanId);
  auto identifying = api->deviceIdentity();
  const ClientDeviceIdentity identity = co_await std::move(identifying);
  Json body = Json::object();
  body["planId"] = id;
  body["source"] = std::move(source);
  // 0 or -3 months is sent as 1. The explicit template argument is needed because the literal 1 is
  // an int and months is 64 bits wide.
  body["months"] = std::max<std::int64_t>(1, months);
  // A blank quote id is left out of the body altogether, so the backend never receives an empty
  // "quoteId"; the device id below is treated the same way.
  if (const std::string quote = trimText(quoteId); !quote.empty()) body["quoteId"] = quote;
  if (!identity.id().empty()) body["deviceId"] = identity.id();
  auto requesting =
      api->_request("/shop/orders", requestOptions("POST", std::move(token), std::move(body)));
  const Json data = co_await std::move(requesting);
  auto order = Api::_orderFromJson(data);
  if (!order) throw ApiStateError(kInvalidOrder);
  co_return std::move(*order);
}

QCoro::Task<OrderPaymentInfo> payOrderOf(std::shared_ptr<Api> api, std::string token,
                                         std::int64_t orderId, std::string channel,
                                         std::int64_t expectedWalletAppliedCents) {
  Json body = Json::object();
  // Copied, not moved, because the next line still compares the channel.
  body["channel"] = channel;
  if (channel == "auto") {
    // Sent for "auto" alone, matched exactly and in lower case. A negative amount becomes 0, and 0
    // is still sent as an explicit expectation.
    body["expectedWalletAppliedCents"] = std::max<std::int64_t>(0, expectedWalletAppliedCents);
  }
  auto requesting = api->_request("/shop/orders/" + std::to_string(orderId) + "/pay",
                                  requestOptions("POST", std::move(token), std::move(body)));
  const Json data = co_await std::move(requesting);
  auto payment = Api::_orderPaymentFromJson(data);
  if (!payment) throw ApiStateError(kInvalidPayment);
  co_return std::move(*payment);
}

// Shared by fetching, finding the pending order and cancelling. It checks only that the answer is
// an object and returns it untouched, so callers must check the members they read. The parameters
// are values because the coroutine may outlive the caller's arguments.
QCoro::Task<Json> orderObjectCall(std::shared_ptr<Api> api, std::string path,
                                  Api::RequestOptions options, std::string message) {
  auto requesting = api->_request(std::move(path), std::move(options));
  Json data = co_await std::move(requesting);
  if (!data.is_object()) throw ApiStateError(message);
  co_return data;
}

}  // namespace

// Takes the benefits from a list if there is one, otherwise from the single "remark" text. A
// "description" that is plain text is not a list, so it is passed over and "remark" is used.
std::vector<std::string> HALVYNApi::_planBenefits(const Json& plan) {
  const Json& listed = firstNonNull(plan, {"description", "benefits"});
  std::vector<std::string> benefits;
  if (listed.is_array()) {
    for (const auto& item : listed) {
      std::string text = item.is_null() ? "null" : jsonTextForm(item);
      // Trimming serves only the test for blank entries; the kept text retains its spaces, unlike
      // the remark below.
      if (!trimText(text).empty()) benefits.push_back(std::move(text));
    }
    // Returns even when every entry was blank, so an existing list rules out "remark".
    return benefits;
  }
  const Json& remark = fields::member(plan, "remark");
  const std::string text = remark.is_null() ? "" : trimText(jsonTextForm(remark));
  if (!text.empty()) benefits.push_back(text);
  return benefits;
}

// Lenient where the plan reader is strict: an unusable option is skipped and the rest are kept.
std::vector<PlanPurchaseOption> HALVYNApi::_planPurchaseOptions(const Json& value) {
  std::vector<PlanPurchaseOption> options;
  if (!value.is_array()) return options;
  for (const auto& item : value) {
    if (!item.is_object()) continue;
    PlanPurchaseOption option;
    option.months = optionNumber(fields::member(item, "months"));
    // Also catches missing and unreadable months, which optionNumber turns into 0.
    if (option.months < 1) continue;
    const Json& enabled = fields::member(item, "enabled");
    // Only a JSON false removes an option. A missing, null or textual value keeps it, so options
    // in the result are always marked enabled.
    if (enabled.is_boolean() && !enabled.get<bool>()) continue;
    // A negative discount becomes 0; there is no upper limit here. In basis points 1000 means 10
    // percent.
    option.discountBasisPoints = std::max<std::int64_t>(
        0, optionNumber(firstNonNull(item, {"discountBasisPoints", "discount_basis_points"})));
    option.isDefault = _toBool(firstNonNull(item, {"default", "isDefault"}));
    option.enabled = true;
    options.push_back(option);
  }
  return options;
}

std::optional<PlanCheckoutQuote> HALVYNApi::_planCheckoutQuoteFromJson(const Json& data) {
  if (!data.is_object()) return std::nullopt;
  PlanCheckoutQuote quote;
  quote.quoteId = _firstText(data, {"quoteId", "quote_id"});
  quote.planId = _firstText(data, {"planId", "plan_id"});
  quote.months = _toInt(fields::member(data, "months"));
  quote.durationDays = _toInt(firstNonNull(data, {"durationDays", "duration_days"}));
  // Without these four values a quote cannot be ordered or shown with its period, so they are
  // tested before the amounts are read.
  if (quote.quoteId.empty() || quote.planId.empty() || quote.months <= 0 ||
      quote.durationDays <= 0) {
    return std::nullopt;
  }
  quote.planName = _firstText(data, {"planName", "plan_name"});
  quote.currency = _firstText(data, {"currency"});
  quote.discountBasisPoints =
      _toInt(firstNonNull(data, {"discountBasisPoints", "discount_basis_points"}));
  const auto cents = [&](std::string_view camel, std::string_view snake) {
    return _requiredInt(firstNonNull(data, {camel, snake}), kInvalidQuote);
  };
  quote.listAmountCents = cents("listAmountCents", "list_amount_cents");
  quote.discountAmountCents = cents("discountAmountCents", "discount_amount_cents");
  quote.amountCents = cents("amountCents", "amount_cents");
  quote.walletAppliedCents = cents("walletAppliedCents", "wallet_applied_cents");
  quote.externalAmountCents = cents("externalAmountCents", "external_amount_cents");
  quote.activationStartAt = _firstText(data, {"activationStartAt", "activation_start_at"});
  quote.activationEndAt = _firstText(data, {"activationEndAt", "activation_end_at"});
  quote.paymentMethodCode = "";
  return quote;
}

std::optional<OrderInfo> HALVYNApi::_orderFromJson(const Json& data) {
  if (!data.is_object()) return std::nullopt;
  OrderInfo order;
  order.orderId = orderIdOf(data);
  if (order.orderId <= 0) return std::nullopt;
  // The result is dropped on purpose: amount and status are read only as a check on the answer,
  // and OrderInfo receives just the id and the order number.
  _requiredInt(firstNonNull(data, {"amount", "amountCents", "amount_cents"}), kInvalidOrder);
  _requiredText({_member(data, "status")}, kInvalidOrder);
  order.orderNo =
      _requiredText({_member(data, "orderNo"), _member(data, "order_no")}, kInvalidOrder);
  return order;
}

std::optional<OrderPaymentInfo> HALVYNApi::_orderPaymentFromJson(const Json& data) {
  // The order id proves that the answer describes an order; it is not copied into the payment.
  if (!data.is_object() || orderIdOf(data) <= 0) return std::nullopt;
  OrderPaymentInfo payment;
  payment.paymentType = _firstText(data, {"paymentType", "payment_type"});
  payment.paymentUrl = _firstText(data, {"paymentUrl", "payment_url"});
  payment.status = _requiredText({_member(data, "status")}, kInvalidPayment);
  // A redirect payment without an address leaves the user nowhere to go, so it counts as an
  // invalid answer. Other payment types may have an empty URL.
  if (payment.paymentType == OrderPaymentInfo::kRedirectUrl && payment.paymentUrl.empty()) {
    return std::nullopt;
  }
  // This and the two reads below drop their results: the balances and the deduction are looked at
  // only for their form and are not part of OrderPaymentInfo.
  _nullableDouble({firstNonNull(data, {"wallet_balance", "walletBalance"})}, kInvalidPayment);
  _nullableDouble({firstNonNull(data, {"walletBalanceCents", "wallet_balance_cents"})},
                  kInvalidPayment);
  _nullableDouble({_member(data, "deducted")}, kInvalidPayment);
  return payment;
}

// An ordinary function, not a coroutine, so shared_from_this() runs during the call itself. The
// client must already be owned by a shared_ptr, here and in the methods below.
QCoro::Task<std::vector<PlanInfo>> HALVYNApi::fetchPlans() {
  return fetchPlansOf(shared_from_this());
}

QCoro::Task<std::vector<PaymentMethodInfo>> HALVYNApi::fetchPaymentMethods() {
  return fetchPaymentMethodsOf(shared_from_this());
}

QCoro::Task<PlanCheckoutQuote> HALVYNApi::quotePlan(std::string accessToken, std::string planId,
                                                    std::int64_t months) {
  return quotePlanOf(shared_from_this(), std::move(accessToken), std::move(planId), months);
}

QCoro::Task<OrderInfo> HALVYNApi::createOrder(std::string accessToken, std::string planId,
                                              std::int64_t months, std::string quoteId,
                                              std::string source) {
  return createOrderOf(shared_from_this(), std::move(accessToken), std::move(planId), months,
                       std::move(quoteId), std::move(source));
}

QCoro::Task<OrderPaymentInfo> HALVYNApi::payOrder(std::string accessToken, std::int64_t orderId,
                                                  std::string channel,
                                                  std::int64_t expectedWalletAppliedCents) {
  return payOrderOf(shared_from_this(), std::move(accessToken), orderId, std::move(channel),
                    expectedWalletAppliedCents);
}

QCoro::Task<Json> HALVYNApi::fetchOrder(std::string accessToken, std::int64_t orderId) {
  return orderObjectCall(shared_from_this(), "/shop/orders/" + std::to_string(orderId),
                         requestOptions("GET", std::move(accessToken)), kInvalidOrder);
}

QCoro::Task<Json> HALVYNApi::fetchPendingOrder(std::string accessToken) {
  return orderObjectCall(shared_from_this(), "/shop/orders/pending",
                         requestOptions("GET", std::move(accessToken)), kInvalidPendingOrder);
}

QCoro::Task<Json> HALVYNApi::cancelOrder(std::string accessToken, std::int64_t orderId) {
  // The request carries an empty JSON object as its body, since cancelling has no parameters
  // beyond the id in the path.
  return orderObjectCall(shared_from_this(), "/shop/orders/" + std::to_string(orderId) + "/cancel",
                         requestOptions("POST", std::move(accessToken), Json::object()),
                         kInvalidOrder);
}

}  // namespace halvyn
