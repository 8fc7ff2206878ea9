// Buying a plan through the shell: the payment session, the pending-order question, the
// checkout and the payment page, against the demo's shop on a loopback backend.
#include "plan_fixture.h"

namespace halvyn::test {
namespace {

// The returned callable copies `months` and `method` because PlanUi stores it and calls it later,
// after this function has returned. `method` is only a preference: confirmCheckout switches to
// "wallet" when the quote leaves less than 1 cent to pay externally.
PlanUi::CheckoutAnswer confirming(std::int64_t months, std::string method = "demo") {
  return [months, method](PlanCheckoutRequest request) {
    return confirmCheckout(std::move(request), months, method);
  };
}

class PurchaseTest : public PlanTest {
 protected:
  // The tests dereference `planNamed("Demo Max")` without a check, so the plan list has to be
  // loaded, with that plan in it, before any body runs.
  void SetUp() override {
    startSignedIn();
    ASSERT_TRUE(planNamed("Demo Max"));
  }

  // Starts a purchase of `plan` that is left waiting on the payment page.
  std::shared_ptr<Outcome> startPurchase(const std::string& plan, std::int64_t months = 1) {
    planUi.checkoutAnswers.push_back(confirming(months));
    auto outcome = startTracked(tracker, shell->_choosePlan(page(), *planNamed(plan)));
    // Waiting on `done` as well lets a purchase that ends before payment stop the wait early.
    // `paymentPages` must be empty on entry, or the wait ends at once. The result of the wait is
    // dropped, so callers check `paymentPages` themselves.
    spinUntil([&] { return outcome->done || !planUi.paymentPages.empty(); });
    return outcome;
  }

  std::string userPlan() const {
    return state()._authState.user ? state()._authState.user->planName : "";
  }
};

TEST_F(PurchaseTest, AWalletThatCoversTheOrderPaysItAtOnceAndThePlanChanges) {
  // 100,000 cents exceeds the 1,999 price, so nothing is left to pay externally and the checkout
  // confirms with "wallet" although "demo" was asked for. The balance ends at 98,001.
  shop->setWalletCents("42", 100'000);
  planUi.checkoutAnswers.push_back(confirming(1));
  EXPECT_EQ(run(shell->_choosePlan(page(), *planNamed("Demo Max"))), "");
  ASSERT_EQ(planUi.checkouts.size(), 1u);
  EXPECT_EQ(planUi.checkouts[0].plan.name, "Demo Max");
  ASSERT_TRUE(planUi.checkouts[0].paymentMethods);
  EXPECT_TRUE(planUi.paymentPages.empty());
  EXPECT_EQ(userPlan(), "Demo Max");
  EXPECT_EQ(shop->walletCents("42"), 100'000 - 1999);
  EXPECT_EQ(planUi.toasts.back(), (ShownToast{"Plans refreshed", "Plans refreshed", "success"}));
  EXPECT_FALSE(state()._paymentSession->record());
}

TEST_F(PurchaseTest, AnOrderPaidOnThePaymentPageClosesItAndRefreshesThePlanOnce) {
  auto purchase = startPurchase("Demo Max");
  ASSERT_EQ(planUi.paymentPages.size(), 1u)
      << purchase->error << " | "
      << (state()._paymentSession && state()._paymentSession->error()
              ? *state()._paymentSession->error()
              : std::string("no session error"))
      << " | " << testing::PrintToString(logLines());
  // `rfind` with position 0 can match only at the start, so this is a prefix test that leaves the
  // rest of the order number open.
  EXPECT_EQ(planUi.paymentPages[0].rfind("https://pay.a.test/pay?order=DEMO", 0), 0u);
  EXPECT_TRUE(state()._paymentDialogOpen);
  EXPECT_FALSE(purchase->done);

  // While the dialog is open the banner's resume does nothing.
  run(shell->_resumePayment());
  EXPECT_EQ(planUi.paymentPages.size(), 1u);

  // The order number is whatever follows the first '=' in the address that `paymentPageOf` built.
  const std::string orderNo = planUi.paymentPages[0].substr(planUi.paymentPages[0].find('=') + 1);
  // This changes the order in the shop only. The client learns of it from its next poll, which is
  // why the clock is then moved by one poll interval.
  ASSERT_TRUE(shop->markOrderPaid(orderNo));
  advance(PlanPaymentSession::kPollInterval.count());
  runTask(tracker.idle());
  EXPECT_TRUE(purchase->done);
  EXPECT_EQ(purchase->error, "");
  EXPECT_EQ(planUi.paymentsClosed, 1);
  EXPECT_FALSE(state()._paymentDialogOpen);
  // The poll that found the order paid refreshes the plan data.
  EXPECT_TRUE(spinUntil([&] { return userPlan() == "Demo Max" && !state()._planRefreshing; }));
  // Each matching log line adds 1, so a second refresh for the same payment would make the count
  // 2.
  int refreshed = 0;
  for (const auto& line : logLines()) refreshed += line == "Info Plans refreshed";
  EXPECT_EQ(refreshed, 1);
}

// The question over an unpaid order, by its answer: resume pays the same order, replace cancels
// it and starts a new checkout, closing it does nothing more.
TEST_F(PurchaseTest, APendingOrderIsResumedReplacedOrLeftByTheConflictAnswer) {
  struct Case {
    std::optional<PendingOrderChoice> answer;
    std::size_t checkouts;     // after the second choice
    std::size_t paymentPages;  // after the second choice
    bool sameOrder;
  };
  // The first purchase always accounts for one checkout and one payment page. Resume adds only a
  // page (1, 2), replace adds both (2, 2) and closing adds neither (1, 1), where front and back
  // are the same single page.
  const Case cases[] = {{PendingOrderChoice::resume, 1, 2, true},
                        {PendingOrderChoice::replace, 2, 2, false},
                        {std::nullopt, 1, 1, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer ? toString(*c.answer) : "closed");
    // The old shell goes first because it was configured with a pointer to `planUi`, whose counts
    // and queues are then reset for the next case.
    shell.reset();
    planUi = PlanUi();
    startPlans();
    planUi.closePayment = true;  // the payment page is closed by hand: the order stays unpaid
    startPurchase("Demo Max");
    runTask(tracker.idle());
    ASSERT_EQ(planUi.paymentPages.size(), 1u);
    ASSERT_TRUE(state()._paymentSession && state()._paymentSession->record());

    planUi.conflictAnswers.push_back(c.answer);
    // Only the replace case uses this answer. In the others it stays queued, and the reset at the
    // top of the loop discards it.
    planUi.checkoutAnswers.push_back(confirming(1));
    run(shell->_choosePlan(page(), *planNamed("Demo Max")));
    EXPECT_EQ(planUi.conflictsShown, 1);
    EXPECT_EQ(state()._page, MonoPageId::package);
    EXPECT_EQ(planUi.checkouts.size(), c.checkouts);
    ASSERT_EQ(planUi.paymentPages.size(), c.paymentPages);
    // The address contains the order number, so equal addresses mean the same order was offered
    // again.
    EXPECT_EQ(planUi.paymentPages.front() == planUi.paymentPages.back(), c.sameOrder);
    // Whatever happened, one order is left unpaid for the banner.
    ASSERT_TRUE(state()._paymentSession->record());
    // Cancel it for the next case.
    EXPECT_TRUE(runTask(state()._paymentSession->cancel()));
    settleAll();
  }
}

TEST_F(PurchaseTest, AStaleQuoteReopensTheCheckoutOnTheNewQuote) {
  // The inner lambda is a coroutine and takes `request` and the shop as parameters, not captures.
  // Parameters are kept in the coroutine's own frame, while captures would die with the temporary
  // lambda as soon as this statement returns.
  planUi.checkoutAnswers.push_back([this](PlanCheckoutRequest request) {
    // The price changes between the quote and the order.
    return [](PlanCheckoutRequest request,
              demo::DemoShop* shop) -> QCoro::Task<std::optional<PlanCheckoutQuote>> {
      auto quoting = request.requestQuote(request.plan, 1);
      PlanCheckoutQuote quote = co_await std::move(quoting);
      // Expiring comes after the quote has arrived and before it is confirmed, so the order is
      // placed on a quote that is already stale.
      shop->expireQuotes();
      co_return quote.withPaymentMethodCode("demo");
    }(std::move(request), shop.get());
  });
  // The reopened checkout arrives with `initialQuote` set, so this answer confirms that quote and
  // requests no other.
  planUi.checkoutAnswers.push_back(confirming(1));
  auto purchase = startTracked(tracker, shell->_choosePlan(page(), *planNamed("Demo Max")));
  spinUntil([&] { return purchase->done || !planUi.paymentPages.empty(); });
  ASSERT_EQ(planUi.checkouts.size(), 2u);
  ASSERT_TRUE(planUi.checkouts[1].initialQuote);
  EXPECT_EQ(planUi.checkouts[1].plan.name, "Demo Max");
  EXPECT_EQ(planUi.checkouts[1].initialQuote->planId, planNamed("Demo Max")->id);
  EXPECT_NE(planUi.checkouts[1].initialQuote->quoteId, "q-1");
  // The new quote went through: the order waits on its payment page.
  EXPECT_EQ(planUi.paymentPages.size(), 1u);
  planUi.closePayment = true;
  runTask(state()._paymentSession->refresh());
  runTask(tracker.idle());
  EXPECT_TRUE(purchase->done);
}

TEST_F(PurchaseTest, CancellingTheReopenedCheckoutLeavesTheOrderForTheBanner) {
  planUi.closePayment = true;
  startPurchase("Demo Max");
  runTask(tracker.idle());
  ASSERT_TRUE(state()._paymentSession->record());
  const ShellScreen screen = shell->screen(page());
  ASSERT_TRUE(screen.package.pendingPaymentBanner);
  // The banner must hold the very session object the shell holds, not merely an equal order.
  EXPECT_EQ(screen.package.pendingPaymentBanner->session, state()._paymentSession);
}

TEST_F(PurchaseTest, SigningOutClosesThePaymentSessionAndItsDialog) {
  auto purchase = startPurchase("Demo Max");
  ASSERT_EQ(planUi.paymentPages.size(), 1u);
  // This copy keeps the session alive after the shell drops its own pointer, so `disposed()` can
  // still be asked afterwards.
  std::shared_ptr<PlanPaymentSession> session = state()._paymentSession;
  run(shell->_logout(false));
  runTask(tracker.idle());
  EXPECT_TRUE(purchase->done);
  EXPECT_EQ(planUi.paymentsClosed, 1);
  EXPECT_TRUE(session->disposed());
  EXPECT_FALSE(state()._paymentSession);
  EXPECT_FALSE(state()._paymentDialogOpen);
}

// Built on PlanTest directly, whose constructor stores no session, so the shell starts signed out.
TEST_F(PlanTest, ChoosingAPlanSignedOutAsksForASignInAndNothingElse) {
  startPlans();
  ASSERT_TRUE(planNamed("Demo Pro"));
  run(shell->_choosePlan(page(), *planNamed("Demo Pro")));
  EXPECT_EQ(state()._page, MonoPageId::account);
  EXPECT_EQ(planUi.toasts.back(), (ShownToast{t("en", "Please sign in to view package"),
                                              "Please sign in to view package", "warning"}));
  EXPECT_TRUE(planUi.checkouts.empty());
  EXPECT_TRUE(requestsTo("/shop/orders/pending").empty());
}

TEST_F(PlanTest, ARefreshRunsOnceAtATimeAndAGuestRefreshesOnlyThePlans) {
  startSignedIn();
  // Plans may already have been requested during start-up, so the count is compared with this
  // baseline instead of zero.
  const std::size_t plans = requestsTo("/shop/plans").size();
  // The operations are started without being awaited, so the next two calls arrive while
  // `_planRefreshing` is still set. Of the three, only the first may reach the backend.
  auto first = startTracked(tracker, shell->_refreshPlan());
  EXPECT_TRUE(state()._planRefreshing);
  auto second = startTracked(tracker, shell->_refreshPlan());
  // A queued-plan activation is refused meanwhile too.
  auto activation = startTracked(tracker, shell->_activateQueuedPlan(1, "Demo Basic"));
  runTask(tracker.idle());
  settleAll();
  EXPECT_FALSE(state()._planRefreshing);
  EXPECT_EQ(requestsTo("/client/subscription/refresh").size(), 1u);
  EXPECT_EQ(requestsTo("/me/subscription/activate-queued").size(), 0u);
  EXPECT_EQ(requestsTo("/shop/plans").size(), plans + 1);
  int toasts = 0;
  for (const auto& toast : planUi.toasts) toasts += toast.message == "Plans refreshed";
  EXPECT_EQ(toasts, 1);

  // Signed out: the plans alone.
  run(shell->_logout(false));
  // Taken after signing out, so that any increase could come only from the guest's refresh.
  const std::size_t refreshes = requestsTo("/client/subscription/refresh").size();
  run(shell->_refreshPlan());
  EXPECT_EQ(requestsTo("/client/subscription/refresh").size(), refreshes);
  EXPECT_EQ(planUi.toasts.back().message, "Plans refreshed");
}

TEST_F(PlanTest, AFailedRefreshIsToldAndLogged) {
  startSignedIn();
  // Installed after sign-in, so start-up runs against the normal shop and only the refresh below
  // meets the 500.
  backend.on("POST", "*", "/api/v1/client/subscription/refresh",
             FakeResponse::apiError(500, "SERVER_ERROR", "try later"));
  run(shell->_refreshPlan());
  ASSERT_FALSE(planUi.toasts.empty());
  EXPECT_EQ(planUi.toasts.back().tone, "error");
  EXPECT_EQ(planUi.toasts.back().message.rfind("Refresh failed: ", 0), 0u);
  EXPECT_EQ(logLines().back().rfind("Error Plan refresh failed: ", 0), 0u) << logLines().back();
  // The flag has to clear on failure too, because a refresh asked for while it is set is dropped.
  EXPECT_FALSE(state()._planRefreshing);
}

}  // namespace
}  // namespace halvyn::test
