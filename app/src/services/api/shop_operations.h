#pragma once

#include <QCoro/QCoroTask>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/json.h"
#include "models/order_info.h"
#include "models/plan_info.h"

namespace halvyn {

// The shop's payment methods; public, no sign-in.
class PaymentMethodsApiClient {
 public:
  virtual ~PaymentMethodsApiClient() = default;
  // GET "/shop/payment-methods". Fails with "invalid payment methods response".
  virtual QCoro::Task<std::vector<PaymentMethodInfo>> fetchPaymentMethods() = 0;
};

// Plans, quotes and orders. A purchase is quote, order, pay, then polling the order; the order
// of those steps belongs to the payment session. A stale quote is an ordinary backend refusal
// (HALVYNApiError) with a code such as "SHOP_QUOTE_STALE".
class ShopApiClient : public PaymentMethodsApiClient {
 public:
  // GET "/shop/plans". Fails with "invalid shop plans response" or
  // "invalid shop plans traffic quota".
  virtual QCoro::Task<std::vector<PlanInfo>> fetchPlans() = 0;
  // POST "/shop/quote". Fails with "invalid plan quote request" before sending, or
  // "invalid plan quote response".
  virtual QCoro::Task<PlanCheckoutQuote> quotePlan(std::string accessToken, std::string planId,
                                                   std::int64_t months) = 0;
  // POST "/shop/orders". Fails with "invalid plan id" before sending, or "invalid order response".
  virtual QCoro::Task<OrderInfo> createOrder(std::string accessToken, std::string planId,
                                             std::int64_t months, std::string quoteId,
                                             std::string source) = 0;
  // POST "/shop/orders/<id>/pay": channel "auto" pays from the wallet first and names the wallet
  // amount the caller expects. Fails with "invalid order payment response".
  virtual QCoro::Task<OrderPaymentInfo> payOrder(std::string accessToken, std::int64_t orderId,
                                                 std::string channel,
                                                 std::int64_t expectedWalletAppliedCents) = 0;
  // The order objects as the backend sends them (JSON objects).
  // GET "/shop/orders/<id>". Fails with "invalid order response".
  virtual QCoro::Task<Json> fetchOrder(std::string accessToken, std::int64_t orderId) = 0;
  // GET "/shop/orders/pending". Fails with "invalid pending order response".
  virtual QCoro::Task<Json> fetchPendingOrder(std::string accessToken) = 0;
  // POST "/shop/orders/<id>/cancel". Fails with "invalid order response".
  virtual QCoro::Task<Json> cancelOrder(std::string accessToken, std::int64_t orderId) = 0;
};

}  // namespace halvyn
