// A pending-order record left by an earlier run for an order the shop no longer knows: the
// shop's not-found answer ends it; a failure that says nothing about the order keeps it.
#include "plan_fixture.h"

namespace halvyn::test {
namespace {

class UnknownOrderTest : public PlanTest {
 protected:
  // The record an earlier run of the same user left for order 1001, then a new start.
  void restartWithRecordOfOrder1001() {
    startSignedIn();
    ASSERT_TRUE(state()._paymentSession);
    key = state()._paymentSession->storageKey();
    shell.reset();
    drainEvents();
    const Json record = {{"orderId", 1001},        {"orderNo", "HV1001"}, {"planId", "2"},
                         {"planName", "Demo Pro"}, {"months", 1},         {"quoteId", "q-1"},
                         {"status", "pending"}};
    runTask(prefs->set(key, Json(record.dump())));
    startPlans();
    ASSERT_TRUE(state()._paymentSession);
  }

  std::string key;
};

TEST_F(UnknownOrderTest, TheShopsNotFoundAnswerDropsTheRecordAndTheBanner) {
  restartWithRecordOfOrder1001();
  const auto& session = *state()._paymentSession;
  EXPECT_FALSE(session.record());
  EXPECT_FALSE(session.error()) << *session.error();
  EXPECT_FALSE(session.finalStatus());
  EXPECT_FALSE(prefs->get(key));
  // The package page's banner has nothing left to show; a new purchase is not held up.
  const ShellScreen screen = shell->screen(page());
  EXPECT_TRUE(!screen.package.pendingPaymentBanner ||
              !screen.package.pendingPaymentBanner->session->record());
  EXPECT_TRUE(runTask(state()._paymentSession->cancel()));
}

TEST_F(UnknownOrderTest, AFailureThatSaysNothingOfTheOrderKeepsTheRecord) {
  const std::string path = "/api/v1/shop/orders/1001";
  FakeResponse dropped;
  dropped.dropConnection = true;
  const std::vector<std::pair<const char*, FakeResponse>> failures = {
      {"no answer", dropped},
      {"server fault", FakeResponse::apiError(503, "UPSTREAM_UNAVAILABLE", "try later")},
      {"gateway page", FakeResponse::html(502, "<html>bad gateway</html>")}};
  for (const auto& [what, failure] : failures) {
    SCOPED_TRACE(what);
    backend.on("GET", "*", path, failure);
    restartWithRecordOfOrder1001();
    const auto& session = *state()._paymentSession;
    ASSERT_TRUE(session.record());
    EXPECT_EQ(PlanPaymentSession::orderID(*session.record()), 1001);
    EXPECT_TRUE(session.error());
    EXPECT_TRUE(prefs->get(key));
    // The next poll still asks, and keeps the record while the failure lasts.
    advance(PlanPaymentSession::kPollInterval.count());
    // The poll's answer comes over the loopback backend in real time; the shell goes only after.
    EXPECT_TRUE(spinUntil([&] { return !state()._paymentSession->busy(); }));
    EXPECT_TRUE(state()._paymentSession->record());
    shell.reset();
    drainEvents();
    runTask(prefs->remove(key));
  }
}

}  // namespace
}  // namespace halvyn::test
