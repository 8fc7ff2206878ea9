// Queued plans and redeem codes through the shell, against the demo's shop.
#include "plan_fixture.h"

namespace halvyn::test {
namespace {

// Matches the text anywhere in a line, so a code buried inside a longer message is found too. It
// looks through all the lines, not only the last one, which is what a claim of "never logged"
// needs.
bool anyLogContains(const std::vector<std::string>& lines, const std::string& text) {
  for (const auto& line : lines) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

TEST_F(PlanTest, ARedeemedCodeQueuesItsPlanAndIsNeverLogged) {
  startSignedIn();
  // Two blanks in front and one behind, so that the check of the sent JSON at the end can tell a
  // trimmed code from one passed on as typed.
  run(shell->_redeemPackageCode(page(), std::string("  ") + demo::DemoShop::kRedeemCode + " "));
  // Has to be an ASSERT: `back()` on an empty vector is undefined, so the test must stop here when
  // no toast came.
  ASSERT_FALSE(planUi.toasts.empty());
  EXPECT_EQ(planUi.toasts.back().key, "redeem-success");
  EXPECT_EQ(planUi.toasts.back().message,
            "Redeem code successful~ Redeemed plan: Demo Pro. The new plan will automatically "
            "take effect after the existing plan is exhausted!");
  EXPECT_EQ(logLines().back(), "Info Redeem successful");
  EXPECT_FALSE(anyLogContains(logLines(), demo::DemoShop::kRedeemCode));
  ASSERT_TRUE(state()._authState.user);
  EXPECT_EQ(state()._authState.user->queuedPlanNames, std::vector<std::string>{"Demo Pro"});
  EXPECT_FALSE(state()._activeRedeemSequence);
  // The code went trimmed.
  EXPECT_EQ(requestsTo("/me/redeem").back().json()["code"].get<std::string>(),
            demo::DemoShop::kRedeemCode);
}

TEST_F(PlanTest, ARedeemThatCannotBeSentSaysWhy) {
  startSignedIn();
  // A blank code: a warning and nothing sent.
  run(shell->_redeemPackageCode(page(), "   "));
  EXPECT_EQ(planUi.toasts.back(),
            (ShownToast{"Enter a redeem code first", "Enter a redeem code first", "warning"}));
  EXPECT_TRUE(requestsTo("/me/redeem").empty());

  // A code the backend refuses.
  run(shell->_redeemPackageCode(page(), "VAQ-NOPE"));
  EXPECT_EQ(planUi.toasts.back().key, "redeem-failed");
  EXPECT_EQ(planUi.toasts.back().tone, "error");
  // `rfind(text, 0)` can match only at position 0, which makes this a prefix test; the reason
  // after the prefix is left open.
  EXPECT_EQ(planUi.toasts.back().message.rfind("Redeem failed: ", 0), 0u);
  EXPECT_EQ(logLines().back().rfind("Error Redeem failed: ", 0), 0u);
  EXPECT_FALSE(anyLogContains(logLines(), "VAQ-NOPE"));

  // A second redeem while the first runs sends nothing.
  const std::size_t sent = requestsTo("/me/redeem").size();
  // Both tasks are started before the event loop runs again, so the second meets the first still
  // under way. With `run` in their place the first would have ended before the second began.
  auto first = startTracked(tracker, shell->_redeemPackageCode(page(), "VAQ-A"));
  auto second = startTracked(tracker, shell->_redeemPackageCode(page(), "VAQ-B"));
  runTask(tracker.idle());
  settleAll();
  // Counted from the figure taken just before, because the refused code above has already left its
  // own request in the list.
  EXPECT_EQ(requestsTo("/me/redeem").size(), sent + 1);
}

TEST_F(PlanTest, ASignedOutRedeemAsksForASignIn) {
  startPlans();
  run(shell->_redeemPackageCode(page(), demo::DemoShop::kRedeemCode));
  // The user is led to the account page, where a sign-in is possible, and the code is not sent.
  EXPECT_EQ(state()._page, MonoPageId::account);
  EXPECT_EQ(planUi.toasts.back().message, "Sign in before redeeming a plan");
  EXPECT_TRUE(requestsTo("/me/redeem").empty());
}

TEST_F(PlanTest, AQueuedPlanActivatedNowReplacesTheCurrentOne) {
  // Queued before the sign-in, so the user loaded by it already carries the plan and no extra
  // synchronisation is needed.
  shop->queuePlan("42", 1);
  startSignedIn();
  ASSERT_EQ(state()._authState.user->queuedPlanIds.size(), 1u);
  // Read from the state because the shop gives out the id; the ASSERT on the size makes index 0
  // valid.
  const std::int64_t queueId = state()._authState.user->queuedPlanIds[0];

  // Refused silently: no queue id.
  run(shell->_activateQueuedPlan(0, "Demo Basic"));
  EXPECT_TRUE(requestsTo("/me/subscription/activate-queued").empty());

  run(shell->_activateQueuedPlan(queueId, "Demo Basic"));
  // The key carries the queue id, for example "queued-plan-activated-5" for id 5, so activations
  // of two queued plans have different keys.
  EXPECT_EQ(planUi.toasts.back(),
            (ShownToast{"Demo Basic is now active.",
                        "queued-plan-activated-" + std::to_string(queueId), "success"}));
  EXPECT_EQ(logLines().back(), "Info Queued plan activated: Demo Basic");
  EXPECT_EQ(state()._authState.user->planName, "Demo Basic");
  EXPECT_TRUE(state()._authState.user->queuedPlanNames.empty());
  EXPECT_FALSE(state()._planRefreshing);
}

TEST_F(PlanTest, AFailedActivationIsToldAndSynchronisesTheUser) {
  shop->queuePlan("42", 1);
  startSignedIn();
  // Taken after the sign-in, so that only requests made by the failed activation count below.
  const std::size_t users = requestsTo("/me/subscription").size();
  run(shell->_activateQueuedPlan(999, "Demo Basic"));
  EXPECT_EQ(planUi.toasts.back().key, "queued-plan-activation-failed");
  EXPECT_EQ(planUi.toasts.back().message.rfind("Could not activate the queued plan: ", 0), 0u);
  // Exactly one more request: the failure path fetches the user again by itself, without waiting
  // for the periodic synchronisation.
  EXPECT_EQ(requestsTo("/me/subscription").size(), users + 1);
}

TEST_F(PlanTest, ADismissedQueuedNoticeStaysDismissedUntilTheQueueChanges) {
  shop->queuePlan("42", 1);
  startSignedIn();
  EXPECT_FALSE(shell->_queuedNoticeDismissed());
  run(shell->_dismissQueuedNotice());
  EXPECT_TRUE(shell->_queuedNoticeDismissed());
  // The screen built for the page must agree with the shell's own answer, as the screen is what
  // the page shows.
  EXPECT_TRUE(shell->screen(page()).package.queuedNoticeDismissed);

  // After a restart the notice stays hidden.
  shell.reset();
  // Nobody signs in again here, so both the user and the dismissal have to come from what the
  // first shell stored.
  startPlans();
  EXPECT_TRUE(shell->_queuedNoticeDismissed());

  // Another queued plan shows it again.
  shop->queuePlan("42", 2);
  // The second plan exists only in the shop until this call brings it into the state. The
  // dismissal holds for the queue it was made for, so the changed queue is no longer covered.
  run(shell->_synchronizeSubscription());
  EXPECT_FALSE(shell->_queuedNoticeDismissed());
}

TEST_F(PlanTest, WithoutAQueuedPlanTheDismissWritesNothing) {
  startSignedIn();
  run(shell->_dismissQueuedNotice());
  // Looks at the stored preference itself, since `has_value()` tells a key that was never written
  // from one written with an empty value.
  EXPECT_FALSE(prefs->get(QueuedSubscriptionNoticePreferences::kDismissedKey).has_value());
}

}  // namespace
}  // namespace halvyn::test
