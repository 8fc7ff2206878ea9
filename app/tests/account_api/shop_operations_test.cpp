/*
 * Checks the shop calls of the API client: what they send, how they read the backend's answers and
 * which answers they refuse. Sample objects describe a valid plan, quote and order, and tests
 * change or remove one field to reach a particular error. A test registers an answer with the fake
 * backend, runs the call to its end and compares the result or the error text, often together with
 * the recorded request. Since the log keeps growing, tests clear it before they claim that nothing
 * was sent.
 */
#include "services/api/shop_operations.h"

#include <functional>

#include "api_test_fixture.h"
#include "models/json_readers.h"

namespace halvyn {
namespace {

using test::FakeResponse;
using test::runTask;
using test::taskError;

// Mixes both key spellings and several value types to show what the reader tolerates. Two prices
// are given so that their precedence shows: "price" is 1999 and wins over the 5 in "priceCents".
Json planObject() {
  return {{"plan_id", 12},
          {"code", " pro "},
          {"name", " Pro "},
          {"level", "2"},
          {"price", 1999},
          {"priceCents", 5},
          {"currency", "USD"},
          {"trafficMode", "limited"},
          {"trafficLimitBytes", 107374182400},
          {"duration_days", 30},
          {"deviceLimit", 3},
          {"description", {"Fast", "  ", 5}},
          {"benefits", {"ignored"}},
          {"is_recommended", "yes"},
          {"recommendation_style", "best_value"}};
}

// The amounts belong together: 3 months at 1999 make 5997, 500 basis points are 5 %, which is
// 299.85 and rounds to 300, and 5697 less 1000 from the wallet leaves 4697.
Json quoteObject() {
  return {{"quote_id", "q-1"},
          {"planId", 12},
          {"plan_name", "Pro"},
          {"currency", "USD"},
          {"months", 3},
          {"durationDays", 90},
          {"discount_basis_points", 500},
          {"listAmountCents", 5997},
          {"discountAmountCents", 300},
          {"amount_cents", "5697"},
          {"walletAppliedCents", 1000},
          {"externalAmountCents", 4697},
          {"activationStartAt", "2026-03-01T00:00:00Z"}};
}

// Small on purpose: the test of refused orders breaks one of these four fields at a time.
Json orderObject() {
  return {{"order_id", 77}, {"amount", 5697}, {"status", "pending"}, {"orderNo", "N-77"}};
}

class ShopOperationsTest : public test::ApiRoadFixture {
 protected:
  ShopOperationsTest() { makeApi(); }

  // Registers the answer anew for the call, so one test can try many plan lists.
  std::vector<PlanInfo> plans(const Json& data) {
    backend.on("GET", "*", "/api/v1/shop/plans", FakeResponse::envelope(data));
    return runTask(api->fetchPlans());
  }
  // Gives the text of the error, or "<no exception>" if the list was accepted.
  std::string plansError(const Json& data) {
    backend.on("GET", "*", "/api/v1/shop/plans", FakeResponse::envelope(data));
    return taskError(api->fetchPlans());
  }
};

TEST_F(ShopOperationsTest, PlansShareThePurchaseOptions) {
  // Exercises the fallbacks: cents as text, a null traffic limit, a blank level and a description
  // that is not a list.
  Json second = {{"id", "basic-1"},
                 {"name", "Basic"},
                 {"amount_cents", "499"},
                 {"trafficMode", "unlimited"},
                 {"traffic_limit_bytes", nullptr},
                 {"device_limit", 2},
                 {"level", " "},
                 {"description", "text, not a list"},
                 {"remark", " One device "}};
  // The null "purchaseOptions" gives way to the other spelling. Of the six options three remain:
  // 2.6 months round to 3 and a discount of -5 becomes 0; "6" is read as a number and 1500.4
  // becomes 1500. The text "false" does not disable an option, whereas the boolean does. Zero
  // months and the entry that is not an object are dropped.
  const auto read =
      plans({{"plans", {planObject(), second}},
             {"purchaseOptions", nullptr},
             {"purchase_options",
              {{{"months", 1}, {"default", true}},
               {{"months", 2.6}, {"discount_basis_points", -5}},
               {{"months", "6"}, {"discountBasisPoints", 1500.4}, {"enabled", "false"}},
               {{"months", 0}},
               {{"months", 12}, {"enabled", false}},
               "skipped"}}});
  ASSERT_EQ(read.size(), 2u);
  const PlanInfo& pro = read[0];
  EXPECT_EQ(pro.id, "12");
  // The code keeps its blanks while the name below is trimmed, so code that compares plan codes
  // must allow for them.
  EXPECT_EQ(pro.code, " pro ");
  EXPECT_EQ(pro.name, "Pro");
  EXPECT_EQ(pro.level, 2);
  // The price arrives in cents and is held in whole currency units.
  EXPECT_DOUBLE_EQ(pro.price, 19.99);
  EXPECT_EQ(pro.trafficLabel, _formatBytes(107374182400));
  EXPECT_FALSE(pro.unlimitedTraffic);
  EXPECT_EQ(pro.durationDays, 30);
  EXPECT_EQ(pro.deviceLimit, 3);
  // The answer has no limit for subscription links, so the device limit is used.
  EXPECT_EQ(pro.subscriptionLinkLimit, 3);
  // The description list is used and "benefits" is ignored. The blank entry is dropped and the
  // number 5 becomes text.
  EXPECT_EQ(pro.benefits, (std::vector<std::string>{"Fast", "5"}));
  EXPECT_TRUE(pro.isRecommended);
  EXPECT_EQ(pro.recommendationStyle, PlanRecommendationStyle::bestValue);
  const std::vector<PlanPurchaseOption> options = {
      {.months = 1, .discountBasisPoints = 0, .enabled = true, .isDefault = true},
      {.months = 3, .discountBasisPoints = 0, .enabled = true, .isDefault = false},
      {.months = 6, .discountBasisPoints = 1500, .enabled = true, .isDefault = false}};
  EXPECT_EQ(pro.purchaseOptions, options);

  const PlanInfo& basic = read[1];
  EXPECT_EQ(basic.id, "basic-1");
  EXPECT_DOUBLE_EQ(basic.price, 4.99);
  EXPECT_TRUE(basic.unlimitedTraffic);
  // An unlimited plan with a null limit is labelled as zero bytes, so a display has to look at the
  // unlimited flag first.
  EXPECT_EQ(basic.trafficLabel, _formatBytes(0));
  // A blank level counts as 0, whereas text such as "high" fails the list.
  EXPECT_EQ(basic.level, 0);
  EXPECT_EQ(basic.subscriptionLinkLimit, 2);
  // Without a usable list the trimmed remark becomes the single benefit.
  EXPECT_EQ(basic.benefits, (std::vector<std::string>{"One device"}));
  EXPECT_EQ(basic.purchaseOptions, options);
}

TEST_F(ShopOperationsTest, OneBadPlanFailsTheWholeList) {
  // A discarded value asks for the key to be removed. Null could not serve as that mark without
  // ruling out a test with a real null.
  const auto with = [](const char* key, Json value) {
    Json plan = planObject();
    if (value.is_discarded()) {
      plan.erase(key);
    } else {
      plan[key] = std::move(value);
    }
    return Json{{"plans", {plan}}};
  };
  const Json removed(Json::value_t::discarded);
  // The sample has two price keys, so both must go before the price is missing.
  Json noPrice = planObject();
  noPrice.erase("price");
  noPrice.erase("priceCents");
  struct Case {
    const char* what;
    Json data;
    const char* error;
  };
  // An unknown traffic mode has an error text of its own; the other faults share one. In the case
  // with two entries the first is a valid plan, and it is still not returned.
  const std::vector<Case> cases = {
      {"no price at all", {{"plans", {noPrice}}}, "invalid shop plans response"},
      {"price text", with("price", "cheap"), "invalid shop plans response"},
      {"level not an integer", with("level", "high"), "invalid shop plans response"},
      {"blank name", with("name", "  "), "invalid shop plans response"},
      {"unknown traffic mode", with("trafficMode", removed), "invalid shop plans traffic quota"},
      {"plan not an object", {{"plans", {planObject(), 3}}}, "invalid shop plans response"},
      {"plans missing", Json::object(), "invalid shop plans response"},
  };
  for (const auto& c : cases) EXPECT_EQ(plansError(c.data), c.error) << c.what;
}

TEST_F(ShopOperationsTest, PaymentMethods) {
  backend.on(
      "GET", "*", "/api/v1/shop/payment-methods",
      FakeResponse::envelope({{"items",
                               {{{"code", " AliPay "}, {"name_zh", "支付宝"}, {"is_default", true}},
                                {{"code", "card"},
                                 {"nameEn", "Card"},
                                 {"isDefault", "true"},
                                 {"description_en", "Visa"}}}}}));
  const auto methods = runTask(api->fetchPaymentMethods());
  ASSERT_EQ(methods.size(), 2u);
  // The code is trimmed and put in lower case, while the name is taken as it is.
  EXPECT_EQ(methods[0], (PaymentMethodInfo{"alipay", "支付宝", "", "", "", true}));
  // The text "true" does not make a method the default; a real boolean is needed.
  EXPECT_EQ(methods[1], (PaymentMethodInfo{"card", "", "Card", "", "Visa", false}));
  // The methods are requested without a sign-in, so the call must not send a token.
  EXPECT_EQ(backend.requests().back().header("authorization"), std::nullopt);

  // A method needs a code and a name in at least one language, and an entry has to be an object.
  for (const Json& items :
       {Json::array({{{"code", "x"}}}), Json::array({{{"nameEn", "X"}}}), Json::array({"card"})}) {
    backend.on("GET", "*", "/api/v1/shop/payment-methods",
               FakeResponse::envelope({{"items", items}}));
    EXPECT_EQ(taskError(api->fetchPaymentMethods()), "invalid payment methods response")
        << items.dump();
  }
}

TEST_F(ShopOperationsTest, QuotesAndTheirChecks) {
  backend.on("POST", "*", "/api/v1/shop/quote", FakeResponse::envelope(quoteObject()));
  const PlanCheckoutQuote quote = runTask(api->quotePlan("token-1", " 12 ", 3));
  // The plan id is held as text but sent as a number, after its blanks are trimmed.
  EXPECT_EQ(backend.requests().back().body, R"({"planId":12,"months":3})");
  EXPECT_EQ(quote.quoteId, "q-1");
  EXPECT_EQ(quote.planId, "12");
  EXPECT_EQ(quote.planName, "Pro");
  EXPECT_EQ(quote.durationDays, 90);
  EXPECT_EQ(quote.discountBasisPoints, 500);
  EXPECT_EQ(quote.amountCents, 5697);
  EXPECT_EQ(quote.walletAppliedCents, 1000);
  EXPECT_EQ(quote.externalAmountCents, 4697);
  EXPECT_EQ(quote.activationStartAt, "2026-03-01T00:00:00Z");
  // The quote says nothing about how it will be paid; the field stays empty for the caller to
  // fill.
  EXPECT_EQ(quote.paymentMethodCode, "");

  backend.clearLog();
  // These are refused before a request is made: "pro" cannot be sent as a number, and 0 months is
  // no term.
  EXPECT_EQ(taskError(api->quotePlan("token-1", "pro", 3)), "invalid plan quote request");
  EXPECT_EQ(taskError(api->quotePlan("token-1", "12", 0)), "invalid plan quote request");
  EXPECT_TRUE(backend.requests().empty());

  const auto without = [](const char* key) {
    Json q = quoteObject();
    q.erase(key);
    return q;
  };
  Json noDuration = quoteObject();
  noDuration.erase("durationDays");
  // A missing id, duration or amount is an error and is not read as zero, because a purchase is
  // built on these values.
  for (const Json& data : {noDuration, without("quote_id"), without("listAmountCents"),
                           without("walletAppliedCents"), Json("quote")}) {
    backend.on("POST", "*", "/api/v1/shop/quote", FakeResponse::envelope(data));
    EXPECT_EQ(taskError(api->quotePlan("token-1", "12", 3)), "invalid plan quote response")
        << data.dump();
  }
}

TEST_F(ShopOperationsTest, OrdersCarryQuoteAndDevice) {
  // Read first because the order carries the device id and the expected body below has to contain
  // the same one.
  const std::string deviceId = runTask(api->deviceIdentity()).id();
  backend.on("POST", "*", "/api/v1/shop/orders", FakeResponse::envelope(orderObject()));
  // Here 0 months becomes 1, unlike in a quote, where 0 is refused. The quote id is trimmed.
  EXPECT_EQ(runTask(api->createOrder("token-1", "12", 0, " q-1 ", "windows")),
            (OrderInfo{77, "N-77"}));
  EXPECT_EQ(backend.requests().back().body,
            R"({"planId":12,"source":"windows","months":1,"quoteId":"q-1","deviceId":")" +
                deviceId + R"("})");
  // A blank quote id is left out of the body altogether and not sent as empty text.
  runTask(api->createOrder("token-1", "12", 6, "  ", "windows"));
  EXPECT_EQ(backend.requests().back().json(),
            (Json{{"planId", 12}, {"source", "windows"}, {"months", 6}, {"deviceId", deviceId}}));

  backend.clearLog();
  // Zero is a number but not a plan id, so the call stops before it reaches the backend.
  EXPECT_EQ(taskError(api->createOrder("token-1", "0", 1, "q", "windows")), "invalid plan id");
  EXPECT_TRUE(backend.requests().empty());

  // In this helper null means that the key is removed.
  const auto with = [](const char* key, Json value) {
    Json o = orderObject();
    if (value.is_null()) {
      o.erase(key);
    } else {
      o[key] = std::move(value);
    }
    return o;
  };
  // An order id of 0 is refused just like a missing status, so a caller never holds an order it
  // could not ask for again.
  for (const Json& data : {with("status", nullptr), with("orderNo", nullptr),
                           with("amount", "lots"), with("order_id", 0), Json::array()}) {
    backend.on("POST", "*", "/api/v1/shop/orders", FakeResponse::envelope(data));
    EXPECT_EQ(taskError(api->createOrder("token-1", "12", 1, "q", "windows")),
              "invalid order response")
        << data.dump();
  }
}

TEST_F(ShopOperationsTest, PaymentsAndOrderObjects) {
  struct Case {
    const char* what;
    std::string channel;
    std::int64_t expected;
    Json answer;
    const char* body;
    std::optional<OrderPaymentInfo> result;  // nothing: "invalid order payment response"
  };
  // The expected wallet amount is sent with the "auto" channel alone: 300 is left out for the
  // card, -1 becomes 0 and 5 stays 5. A redirect needs its address, and a deducted amount may be
  // numeric text such as "12.5" but not "x".
  const std::vector<Case> cases = {
      {"card channel sends only the channel",
       "card",
       300,
       {{"orderId", 77},
        {"status", "pending"},
        {"payment_type", "redirect_url"},
        {"paymentUrl", "https://pay.test/77"}},
       R"({"channel":"card"})",
       OrderPaymentInfo{"pending", "redirect_url", "https://pay.test/77"}},
      {"auto with a negative wallet amount sends 0",
       "auto",
       -1,
       {{"id", 77}, {"status", "paid"}, {"deducted", "12.5"}, {"walletBalanceCents", 0}},
       R"({"channel":"auto","expectedWalletAppliedCents":0})",
       OrderPaymentInfo{"paid", "", ""}},
      {"redirect without a URL",
       "card",
       0,
       {{"orderId", 77}, {"status", "pending"}, {"paymentType", "redirect_url"}},
       R"({"channel":"card"})",
       std::nullopt},
      {"deducted not a number",
       "auto",
       5,
       {{"orderId", 77}, {"status", "paid"}, {"deducted", "x"}},
       R"({"channel":"auto","expectedWalletAppliedCents":5})",
       std::nullopt},
      {"no status", "card", 0, {{"orderId", 77}}, R"({"channel":"card"})", std::nullopt},
  };
  for (const auto& c : cases) {
    backend.clearLog();
    backend.on("POST", "*", "/api/v1/shop/orders/77/pay", FakeResponse::envelope(c.answer));
    if (c.result) {
      EXPECT_EQ(runTask(api->payOrder("token-1", 77, c.channel, c.expected)), *c.result) << c.what;
    } else {
      EXPECT_EQ(taskError(api->payOrder("token-1", 77, c.channel, c.expected)),
                "invalid order payment response")
          << c.what;
    }
    // The body is compared for refused answers too, since the request was sent before the answer
    // could be judged.
    EXPECT_EQ(backend.requests().back().body, c.body) << c.what;
  }

  // These three calls hand back the JSON as it came. The object has no amount and no order number,
  // which createOrder would refuse.
  const Json order = {{"orderId", 77}, {"status", "paid"}, {"planName", "Pro"}};
  backend.on("GET", "*", "/api/v1/shop/orders/77", FakeResponse::envelope(order));
  backend.on("GET", "*", "/api/v1/shop/orders/pending", FakeResponse::envelope(order));
  backend.on("POST", "*", "/api/v1/shop/orders/77/cancel", FakeResponse::envelope(order));
  EXPECT_EQ(runTask(api->fetchOrder("token-1", 77)), order);
  EXPECT_EQ(runTask(api->fetchPendingOrder("token-1")), order);
  EXPECT_EQ(runTask(api->cancelOrder("token-1", 77)), order);
  // Cancelling sends an empty JSON object, not an empty body.
  EXPECT_EQ(backend.requests().back().body, "{}");

  // An answer that is not an object is refused, and the lookup of the pending order has its own
  // error text.
  backend.on("GET", "*", "/api/v1/shop/orders/77", FakeResponse::envelope(nullptr));
  backend.on("GET", "*", "/api/v1/shop/orders/pending", FakeResponse::envelope(nullptr));
  backend.on("POST", "*", "/api/v1/shop/orders/77/cancel", FakeResponse::envelope("gone"));
  EXPECT_EQ(taskError(api->fetchOrder("token-1", 77)), "invalid order response");
  EXPECT_EQ(taskError(api->fetchPendingOrder("token-1")), "invalid pending order response");
  EXPECT_EQ(taskError(api->cancelOrder("token-1", 77)), "invalid order response");
}

TEST_F(ShopOperationsTest, StaleQuoteArrivesAsTheBackendsCode) {
  backend.on("POST", "*", "/api/v1/shop/orders",
             FakeResponse::apiError(409, "SHOP_QUOTE_STALE", "Quote expired"));
  // The error is caught here because its code and status matter; the helper used elsewhere gives
  // the text alone.
  try {
    runTask(api->createOrder("token-1", "12", 1, "q-old", "windows"));
    FAIL() << "no refusal";
  } catch (const HALVYNApiError& e) {
    EXPECT_EQ(e.code(), "SHOP_QUOTE_STALE");
    EXPECT_EQ(e.statusCode(), 409);
  }
  // A refusal is an answer from the backend, so it is not tried again on another host.
  EXPECT_EQ(backend.requests().size(), 1u);
}

TEST_F(ShopOperationsTest, AnOrderThatMayHaveReachedTheBackendIsNotSentAgain) {
  // The first host takes the order and drops the connection before answering; another host is
  // healthy. Creating the order again could charge twice, so the failure is the answer.
  backend.on("POST", hostA, "/api/v1/shop/orders", [] {
    FakeResponse dropped;
    dropped.dropConnection = true;
    return dropped;
  }());
  backend.on("POST", hostB, "/api/v1/shop/orders", FakeResponse::envelope(orderObject()));
  // With the first host unhealthy, the second is the obvious one to turn to, which makes the zero
  // requests there meaningful.
  backend.on("GET", hostA, "/health", FakeResponse::text(503, "down"));
  // Any error will do; the call must merely not report success. The wording is left open because
  // it depends on how the connection broke.
  EXPECT_NE(taskError(api->createOrder("token-1", "12", 1, "q-1", "windows")), "<no exception>");
  EXPECT_EQ(backend.requestsTo(hostA, "/api/v1/shop/orders").size(), 1u);
  EXPECT_EQ(backend.requestsTo(hostB, "/api/v1/shop/orders").size(), 0u);
}

}  // namespace
}  // namespace halvyn
