/*
 * Drives a payment session against a fake backend, a fake clock and in-memory preferences, from
 * the purchase to a final order status. A purchase stores a recovery record, creates the order,
 * asks for payment and then polls the order; a final status removes the record. Restart tests seed
 * that record under the session's storage key before they make a new session, because restoring
 * happens inside makeSession. The fixture's flag for the current sign-in and its counter of paid
 * callbacks are shared with the session through callbacks, so a test can change or read them while
 * an operation runs.
 */
#include "services/payment/plan_payment_session.h"

#include "api_test_fixture.h"
#include "base/crypto/crypto.h"

namespace halvyn {
namespace {

using test::FakeResponse;
using test::runTask;

// The links object needs a launcher; this one does nothing, so a test run opens no real page.
class NoBrowser final : public BrowserLauncher {
 public:
  void open(const std::string&) override {}
};

// The backend calls the price "amount", while the session's record calls it "amountCents". The
// 5697 equals the amount in proQuote, so order and quote agree.
Json order(const char* status, std::int64_t id = 77) {
  return {{"orderId", id},     {"orderNo", "N-77"}, {"status", status}, {"planName", "Pro"},
          {"planCode", "pro"}, {"amount", 5697},    {"currency", "USD"}};
}

PlanInfo proPlan() {
  PlanInfo plan;
  plan.id = "12";
  plan.code = "pro";
  plan.name = "Pro";
  return plan;
}

// The id is a parameter because the session compares quotes by it: a second quote with another id
// is refused while an order is pending.
PlanCheckoutQuote proQuote(const char* quoteId = "q-1") {
  PlanCheckoutQuote quote;
  quote.quoteId = quoteId;
  quote.planId = "12";
  quote.planName = "Pro";
  quote.currency = "USD";
  quote.months = 3;
  quote.durationDays = 90;
  quote.amountCents = 5697;
  quote.walletAppliedCents = 1000;
  quote.paymentMethodCode = "card";
  return quote;
}

// The numbers add up: 5997 less 300 is 5697, and with nothing taken from the wallet the external
// amount is 5697 too.
Json quoteAnswer(const char* quoteId) {
  return {{"quoteId", quoteId},  {"planId", "12"},          {"months", 3},
          {"durationDays", 90},  {"listAmountCents", 5997}, {"discountAmountCents", 300},
          {"amountCents", 5697}, {"walletAppliedCents", 0}, {"externalAmountCents", 5697}};
}

// Owns what the session points to, and keeps the preferences across several sessions so that one
// test can play a restart of the app.
class PlanPaymentSessionTest : public test::ApiRoadFixture {
 protected:
  PlanPaymentSessionTest() {
    makeApi();
    // By default there is no pending order to adopt. A test that needs one registers another
    // answer for this route before it makes the session.
    backend.on("GET", "*", "/api/v1/shop/orders/pending", FakeResponse::envelope(Json::object()));
  }
  // This body runs before the members are destroyed, so the session is disposed while the clock,
  // preferences and links it was given by pointer still exist.
  ~PlanPaymentSessionTest() override {
    if (session) session->dispose();
  }

  // Restoring has finished when this returns, so records and backend answers must be in place
  // before the call. The new session replaces the old one in the fixture; tests dispose the old
  // one first.
  std::shared_ptr<PlanPaymentSession> makeSession() {
    PlanPaymentSession::Options options;
    options.api = api;
    // Stands in for the sign-in layer: it counts the call and supplies the token to the operation.
    options.call = [this](std::function<QCoro::Task<void>(std::string)> op) {
      ++calls;
      return op("token-1");
    };
    // The flag is read at the time of the question, not copied, so a test can end the sign-in in
    // the middle of a request.
    options.isCurrent = [this] { return current; };
    options.onPaid = [this]() -> QCoro::Task<void> {
      // The coroutine takes the counter as a parameter instead of capturing it. Parameters are
      // copied into the coroutine frame, whereas captures live in the lambda object, and this one
      // is a temporary that is gone once the outer lambda returns.
      return [](int* paid) -> QCoro::Task<void> {
        ++*paid;
        co_return;
      }(&paidCalls);
    };
    // The storage key is a hash of this text. It is the same for each session of a test, which is
    // how a second session finds the record of the first.
    options.scope = api->persistenceScope() + "|user-1";
    options.preferences = &paymentPrefs;
    options.timers = &clock;
    options.links = &links;
    session = PlanPaymentSession::create(std::move(options));
    runTask(session->restore());
    return session;
  }

  // Needs a session, since the key comes from it. Nothing means that no record is stored; text
  // that is not JSON throws, so the test with unreadable records compares the raw string instead.
  std::optional<Json> stored() const {
    const auto text = paymentPrefs.getString(session->storageKey());
    if (!text) return std::nullopt;
    return Json::parse(*text);
  }
  // Health probes are left out, as they say nothing about what the session asked for.
  std::vector<std::string> requestLines() const {
    std::vector<std::string> lines;
    for (const auto& r : backend.requests()) {
      if (r.path != "/health") lines.push_back(r.method + " " + r.path);
    }
    return lines;
  }

  test::MemoryPreferencesStore paymentPrefs;
  NoBrowser browser;
  // Takes the address of the launcher, which therefore has to be declared before it.
  HALVYNLinks links{ApiEndpoints(), &browser};
  bool current = true;
  int calls = 0;
  int paidCalls = 0;
  // Declared last, so the fixture's own reference is released before the members above are
  // destroyed.
  std::shared_ptr<PlanPaymentSession> session;
};

TEST_F(PlanPaymentSessionTest, PurchaseStoresTheRecordFirstAndPollsUntilPaid) {
  makeSession();
  // Nothing to poll yet: the session keeps no timer that would wake the app.
  test::drainEvents();
  EXPECT_EQ(clock.activeTimers(), 0);
  EXPECT_EQ(session->storageKey(),
            "halvyn.payment.v1." + crypto::sha256Hex(api->persistenceScope() + "|user-1"));
  backend.onHandler("POST", "*", "/api/v1/shop/orders",
                    [this](const test::RecordedRequest& request, auto exchange) {
                      // The record is on disk before the order exists on the server.
                      const auto record = stored();
                      EXPECT_TRUE(record && !record->contains("orderId"));
                      EXPECT_EQ(request.json()["quoteId"], "q-1");
                      exchange->respond(FakeResponse::envelope(order("pending")));
                    });
  backend.on("POST", "*", "/api/v1/shop/orders/77/pay",
             FakeResponse::envelope({{"orderId", 77},
                                     {"status", "pending"},
                                     {"paymentType", "redirect_url"},
                                     {"paymentUrl", "/pay/77?x=1"}}));
  backend.on("GET", "*", "/api/v1/shop/orders/77", FakeResponse::envelope(order("pending")));
  int notified = 0;
  session->addListener([&] { ++notified; });

  const auto address = runTask(session->pay(proPlan(), proQuote()));
  // The backend gave a path without a host; it is completed with the website's base address.
  EXPECT_EQ(address, defaultWebsiteBaseUrl() + "/pay/77?x=1");
  EXPECT_GE(notified, 2);
  // The purchase ends with a look at the order, so the record already reflects the backend's
  // status before the first timer fires.
  EXPECT_EQ(backend.requests().back().path, "/api/v1/shop/orders/77");
  const auto payBody = backend.requestsTo(hostA, "/api/v1/shop/orders/77/pay").at(0).json();
  // The quote applies 1000 from the wallet, yet a card payment sends no wallet amount.
  EXPECT_EQ(payBody, (Json{{"channel", "card"}}));
  EXPECT_EQ(*stored(), session->record());
  // The exact text pins the order of the keys as well. The order's id, number and status come from
  // the backend, while months, days, quote id and wallet amount are kept from the quote.
  EXPECT_EQ(
      stored()->dump(),
      R"({"orderId":77,"orderNo":"N-77","planId":"12","planName":"Pro","planCode":"pro",)"
      R"("months":3,"durationDays":90,"quoteId":"q-1","walletAppliedCents":1000,)"
      R"("paymentMethodCode":"card","status":"pending","amountCents":5697,"currency":"USD"})");

  // The poll keeps the record in step and ends it when the order is paid.
  backend.on("GET", "*", "/api/v1/shop/orders/77", FakeResponse::envelope(order("paid")));
  // The polling interval is 3000 ms: after 2999 the record must still be there, and one more
  // millisecond starts the poll that finds the order paid.
  clock.advance(Millis(2999));
  EXPECT_TRUE(stored().has_value());
  clock.advance(Millis(1));
  // The timer only starts the poll; its answer arrives through the event loop. Waiting for the
  // session to be idle as well makes sure that the status and the callback count are settled
  // before they are read.
  ASSERT_TRUE(test::spinUntil([&] { return !session->busy() && !stored(); }));
  EXPECT_EQ(session->finalStatus(), "paid");
  EXPECT_EQ(paidCalls, 1);
  EXPECT_FALSE(session->record());

  // Without a record nothing is asked and no timer is left running.
  backend.clearLog();
  clock.advance(Millis(3000));
  test::drainEvents();
  EXPECT_TRUE(requestLines().empty());
  EXPECT_EQ(clock.activeTimers(), 0);
  session->dispose();
  EXPECT_EQ(clock.activeTimers(), 0);
}

TEST_F(PlanPaymentSessionTest, WalletPaysEverythingOrTheAddressIsRefused) {
  makeSession();
  backend.on("POST", "*", "/api/v1/shop/orders", FakeResponse::envelope(order("pending")));
  backend.on("POST", "*", "/api/v1/shop/orders/77/pay",
             FakeResponse::envelope({{"orderId", 77}, {"status", "PAID"}}));
  // An empty method is sent as "auto", and the wallet amount of -5 is raised to 0. The answer's
  // "PAID" counts as paid in spite of its capitals.
  PlanCheckoutQuote walletOnly = proQuote();
  walletOnly.paymentMethodCode = "";
  walletOnly.walletAppliedCents = -5;
  // No address is a success here, because there is nothing left to pay outside; the final status
  // tells this apart from a refusal.
  EXPECT_EQ(runTask(session->pay(proPlan(), walletOnly)), std::nullopt);
  EXPECT_EQ(backend.requestsTo(hostA, "/api/v1/shop/orders/77/pay").at(0).json(),
            (Json{{"channel", "auto"}, {"expectedWalletAppliedCents", 0}}));
  EXPECT_EQ(paidCalls, 1);
  EXPECT_FALSE(stored());
  EXPECT_EQ(session->finalStatus(), "paid");

  // An address without TLS and one that carries a user name and password are both refused. The
  // address doubles as the quote id, which gives the two rounds different quotes.
  for (const char* bad : {"http://pay.test/77", "https://user:pw@pay.test/77"}) {
    backend.on("POST", "*", "/api/v1/shop/orders/77/pay",
               FakeResponse::envelope({{"orderId", 77},
                                       {"status", "pending"},
                                       {"paymentType", "redirect_url"},
                                       {"paymentUrl", bad}}));
    backend.on("GET", "*", "/api/v1/shop/orders/77", FakeResponse::envelope(order("pending")));
    EXPECT_EQ(runTask(session->pay(proPlan(), proQuote(bad))), std::nullopt) << bad;
    EXPECT_EQ(session->error(), "Payment unavailable") << bad;
    ASSERT_TRUE(stored()) << bad;  // the order stays for a later attempt
    EXPECT_EQ((*stored())["orderId"], 77);
    // The next purchase of another quote is refused while this one is pending.
    EXPECT_EQ(runTask(session->pay(proPlan(), proQuote("q-other"))), std::nullopt);
    EXPECT_EQ(session->error(), "Pending payment");
    backend.on("POST", "*", "/api/v1/shop/orders/77/cancel",
               FakeResponse::envelope(order("cancelled")));
    // The cancellation also clears the way for the next round, whose new quote would otherwise be
    // refused as "Pending payment".
    EXPECT_TRUE(runTask(session->cancel()));
  }
}

TEST_F(PlanPaymentSessionTest, RestartFindsTheOrderTheCrashLeftBehind) {
  // The app died after storing the quote and before learning the order's id.
  Json record = {{"planId", "12"},   {"planName", "Pro"},          {"months", 3},
                 {"quoteId", "q-1"}, {"walletAppliedCents", 1000}, {"paymentMethodCode", "card"}};
  // This first session serves to learn the storage key. It is disposed before the record is
  // seeded, so it cannot act on it.
  makeSession();
  session->dispose();
  paymentPrefs.seed(session->storageKey(), record.dump());
  backend.on("GET", "*", "/api/v1/shop/orders/pending", FakeResponse::envelope(order("pending")));
  makeSession();
  EXPECT_EQ(session->error(), std::nullopt);
  EXPECT_EQ(session->orderId(), 77);
  EXPECT_EQ((*session->record())["quoteId"], "q-1");  // same plan: the quote's fields stay
  EXPECT_EQ((*session->record())["amountCents"], 5697);
  // The order was found by asking for the pending one; creating it from the stored quote would
  // have risked a second order.
  EXPECT_EQ(backend.requestsTo(hostA, "/api/v1/shop/orders").size(), 0u);

  // Another plan's pending order replaces the record without its quote.
  session->dispose();
  paymentPrefs.seed(session->storageKey(), record.dump());
  Json other = order("pending", 88);
  // The plan code in this answer is still "pro" and the seeded record has none, so the plan name
  // is what tells the two apart.
  other["planName"] = "Max";
  backend.on("GET", "*", "/api/v1/shop/orders/pending", FakeResponse::envelope(other));
  makeSession();
  EXPECT_EQ(session->orderId(), 88);
  EXPECT_FALSE(session->record()->contains("quoteId"));
}

TEST_F(PlanPaymentSessionTest, ARestoredOrderIsPolledUntilItsFinalStatus) {
  makeSession();
  session->dispose();
  paymentPrefs.seed(session->storageKey(), order("pending").dump());
  backend.on("GET", "*", "/api/v1/shop/orders/77", FakeResponse::envelope(order("pending")));
  makeSession();
  EXPECT_EQ(session->orderId(), 77);
  const auto polls = [&] { return backend.requestsTo(hostA, "/api/v1/shop/orders/77").size(); };
  // Restoring may look at the order itself, so the count so far is the baseline and the check
  // below measures one timer tick.
  const std::size_t afterRestore = polls();
  clock.advance(Millis(3000));
  ASSERT_TRUE(test::spinUntil([&] { return polls() == afterRestore + 1 && !session->busy(); }));
  EXPECT_TRUE(stored());

  // The status is trimmed and put in lower case before it is compared. It is final but not paid,
  // so the record goes and the paid callback stays silent.
  backend.on("GET", "*", "/api/v1/shop/orders/77", FakeResponse::envelope(order(" EXPIRED ")));
  clock.advance(Millis(3000));
  ASSERT_TRUE(test::spinUntil([&] { return !stored() && !session->busy(); }));
  EXPECT_EQ(session->finalStatus(), "expired");
  EXPECT_EQ(paidCalls, 0);
  const std::size_t atEnd = polls();
  // Three more intervals pass without a request, which shows that polling has stopped.
  clock.advance(Millis(9000));
  test::drainEvents();
  EXPECT_EQ(polls(), atEnd);
}

TEST_F(PlanPaymentSessionTest, UnreadableRecordsStopTheSession) {
  // Well-formed JSON, but nested 100,000 levels deep: it has to end in the same error as the other
  // texts and must not exhaust the stack.
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  for (const std::string& text : {std::string(R"({"planId":"12","months":"0","quoteId":"q"})"),
                                  std::string("[1]"), std::string("{"), deep}) {
    if (session) session->dispose();
    // The key is written out because in the first round there is no session yet to ask for it.
    paymentPrefs.seed("halvyn.payment.v1." + crypto::sha256Hex(api->persistenceScope() + "|user-1"),
                      text);
    makeSession();
    // The text is cut to 40 characters in the failure message, since the nested one has 200,000.
    EXPECT_EQ(session->error(), "Invalid payment recovery record") << text.substr(0, 40);
    // While the stored text cannot be read, a purchase is refused with an error of its own. Going
    // on would overwrite a record that may belong to an open order.
    EXPECT_EQ(runTask(session->pay(std::nullopt, std::nullopt)), std::nullopt);
    EXPECT_EQ(session->error(), "Payment recovery storage unavailable");
    EXPECT_EQ(paymentPrefs.getString(session->storageKey()), text);  // left as it was
  }
}

TEST_F(PlanPaymentSessionTest, StaleQuoteOffersAFreshOneWhichThePurchaseThenUses) {
  makeSession();
  // The first attempt to create the order is refused and the second succeeds, so the order of
  // these two answers is the course of the test.
  backend.onSequence("POST", "*", "/api/v1/shop/orders",
                     {FakeResponse::apiError(409, "SHOP_QUOTE_STALE", "Quote expired"),
                      FakeResponse::envelope(order("pending"))});
  backend.on("POST", "*", "/api/v1/shop/quote", FakeResponse::envelope(quoteAnswer("q-2")));
  EXPECT_EQ(runTask(session->pay(proPlan(), proQuote())), std::nullopt);
  EXPECT_EQ(session->error(), "Quote expired");
  // A refused quote created no order, so there is nothing to recover and the record is dropped.
  EXPECT_FALSE(stored());
  ASSERT_TRUE(session->requote());
  EXPECT_EQ(session->requote()->quoteId, "q-2");
  EXPECT_EQ(backend.requestsTo(hostA, "/api/v1/shop/quote").at(0).body,
            R"({"planId":12,"months":3})");

  // Clearing the log also makes index 0 below mean the second purchase and not the refused one.
  backend.clearLog();
  EXPECT_EQ(runTask(session->pay(std::nullopt, std::nullopt)), std::nullopt);
  EXPECT_TRUE(requestLines().empty());  // nothing happens until the re-quote is confirmed

  backend.on("POST", "*", "/api/v1/shop/orders/77/pay",
             FakeResponse::envelope({{"orderId", 77}, {"status", "paid"}}));
  // The fresh quote goes in through the same call as an ordinary one. No address comes back
  // because the payment is answered as paid at once, and the offer is then cleared.
  EXPECT_EQ(runTask(session->pay(proPlan(), *session->requote())), std::nullopt);
  EXPECT_EQ(session->error(), std::nullopt);
  EXPECT_EQ(backend.requestsTo(hostA, "/api/v1/shop/orders").at(0).json()["quoteId"], "q-2");
  EXPECT_EQ(paidCalls, 1);
  EXPECT_FALSE(session->requote());
}

TEST_F(PlanPaymentSessionTest, OrderNoLongerPendingButPaidEndsAsPaid) {
  makeSession();
  backend.on("POST", "*", "/api/v1/shop/orders", FakeResponse::envelope(order("pending")));
  backend.on("GET", "*", "/api/v1/shop/orders/77", FakeResponse::envelope(order("pending")));
  // The order becomes paid while the payment request is under way: the lookup answer is switched
  // before the refusal is sent. The session can learn this only by asking for the order again
  // after the 409.
  backend.onHandler("POST", "*", "/api/v1/shop/orders/77/pay", [this](const auto&, auto exchange) {
    backend.on("GET", "*", "/api/v1/shop/orders/77", FakeResponse::envelope(order("paid")));
    exchange->respond(FakeResponse::apiError(409, "PAY_ORDER_NOT_PENDING", "Not pending"));
  });
  EXPECT_EQ(runTask(session->pay(proPlan(), proQuote())), std::nullopt);
  EXPECT_EQ(session->finalStatus(), "paid");
  EXPECT_EQ(paidCalls, 1);
  EXPECT_FALSE(stored());
}

TEST_F(PlanPaymentSessionTest, CancelCreatesAQuotedOrderToCancelIt) {
  makeSession();
  // With no order there is nothing to undo, so cancelling succeeds.
  EXPECT_TRUE(runTask(session->cancel()));  // nothing stored

  Json record = {{"planId", "12"}, {"planName", "Pro"}, {"months", 3}, {"quoteId", "q-1"}};
  session->dispose();
  paymentPrefs.seed(session->storageKey(), record.dump());
  makeSession();
  // The seeded record has a quote but no order id, and cancelling needs an id. The session
  // therefore creates the order from the quote and cancels that one.
  backend.on("POST", "*", "/api/v1/shop/orders", FakeResponse::envelope(order("pending")));
  backend.on("GET", "*", "/api/v1/shop/orders/77", FakeResponse::envelope(order("pending")));
  backend.on("POST", "*", "/api/v1/shop/orders/77/cancel",
             FakeResponse::envelope(order(" Canceled ")));
  EXPECT_TRUE(runTask(session->cancel()));
  // The spelling with one "l" is final too and is kept as the backend wrote it, apart from blanks
  // and capitals.
  EXPECT_EQ(session->finalStatus(), "canceled");
  EXPECT_FALSE(stored());

  // A cancel answer that is not final keeps the order and says so.
  session->dispose();
  paymentPrefs.seed(session->storageKey(), order("pending").dump());
  makeSession();
  backend.on("POST", "*", "/api/v1/shop/orders/77/cancel",
             FakeResponse::envelope(order("pending")));
  EXPECT_FALSE(runTask(session->cancel()));
  EXPECT_EQ(session->error(), "Order cancellation not confirmed");
  EXPECT_TRUE(stored());
}

TEST_F(PlanPaymentSessionTest, AChangedSignInStopsEveryOperation) {
  makeSession();
  backend.onHandler("POST", "*", "/api/v1/shop/orders", [this](const auto&, auto exchange) {
    current = false;  // the user signed out while the order was being created
    exchange->respond(FakeResponse::envelope(order("pending")));
  });
  EXPECT_EQ(runTask(session->pay(proPlan(), proQuote())), std::nullopt);
  // The sign-in is checked again after the answer, so an order created for the former user is not
  // paid on behalf of the next.
  EXPECT_EQ(backend.requestsTo(hostA, "/api/v1/shop/orders/77/pay").size(), 0u);
  EXPECT_FALSE(session->active());
  backend.clearLog();
  EXPECT_FALSE(runTask(session->cancel()));
  EXPECT_TRUE(requestLines().empty());
}

TEST(PlanPaymentSessionRules, StatusesCodesAndIds) {
  EXPECT_TRUE(PlanPaymentSession::terminal(" Refunded "));
  // Final for the session although the word "pending" is in it, so the match is on the whole
  // status.
  EXPECT_TRUE(PlanPaymentSession::terminal("refund_pending"));
  EXPECT_FALSE(PlanPaymentSession::terminal("pending"));
  EXPECT_TRUE(PlanPaymentSession::requiresRequote(" pay_quote_stale "));
  // An order that already exists is no reason for a new quote; the quote itself may still be good.
  EXPECT_FALSE(PlanPaymentSession::requiresRequote("SHOP_PENDING_ORDER_EXISTS"));
  // A null "orderId" is passed over, and "order_id" is read before "id". Its text "15" becomes the
  // number 15.
  EXPECT_EQ(PlanPaymentSession::orderID({{"orderId", nullptr}, {"order_id", "15"}, {"id", 3}}), 15);
  // Zero stands for no usable id.
  EXPECT_EQ(PlanPaymentSession::orderID({{"id", "x"}}), 0);
  EXPECT_EQ(toString(PendingOrderChoice::replace), "PendingOrderChoice.replace");
}

}  // namespace
}  // namespace halvyn
