// The signed-in user's subscription kept current: the periodic synchronisation and the reminder
// shortly before the plan ends.
#include "plan_fixture.h"

namespace halvyn::test {
namespace {

std::vector<ShownToast> remindersIn(const std::vector<ShownToast>& toasts) {
  std::vector<ShownToast> found;
  for (const auto& toast : toasts) {
    if (toast.key.rfind("halvyn.expiry-reminder:42:", 0) == 0) found.push_back(toast);
  }
  return found;
}

TEST_F(PlanTest, ABlockedUserWhosePlanIsRenewedGetsAccessAndNodesWithinOneSyncPeriod) {
  shop->expirePlan("42");
  startSignedIn();
  ASSERT_EQ(shell->_subscriptionAccess().kind, SubscriptionAccessKind::expired);
  EXPECT_TRUE(state()._nodes.empty());

  // The backend renews the plan; no restart, no user action.
  shop->renewPlan("42");
  advance(DesktopShell::kSubscriptionSyncInterval.count());
  EXPECT_EQ(shell->_subscriptionAccess().kind, SubscriptionAccessKind::available);
  ASSERT_EQ(state()._nodes.size(), 1u);
  EXPECT_EQ(state()._nodes[0].id, "n1");
  EXPECT_FALSE(state()._pendingNodeReloadGeneration.has_value());
}

TEST_F(PlanTest, SynchronisationsOfOneSignInShareOneRequestAndAnUnchangedUserReloadsNoNodes) {
  startSignedIn();
  const std::size_t users = requestsTo("/me/subscription").size();
  const std::size_t nodes = requestsTo("/client/nodes").size();
  auto first = startTracked(tracker, shell->_synchronizeSubscription());
  auto second = startTracked(tracker, shell->_synchronizeSubscription());
  runTask(tracker.idle());
  settleAll();
  EXPECT_TRUE(first->done && second->done);
  EXPECT_EQ(requestsTo("/me/subscription").size(), users + 1);
  EXPECT_EQ(requestsTo("/client/nodes").size(), nodes);

  // A later synchronisation is a new request.
  run(shell->_synchronizeSubscription());
  EXPECT_EQ(requestsTo("/me/subscription").size(), users + 2);
}

TEST_F(PlanTest, AGuestOrASignedOutShellIsNeverSynchronised) {
  startPlans();
  const std::size_t users = requestsTo("/me/subscription").size();
  advance(2 * DesktopShell::kSubscriptionSyncInterval.count());
  EXPECT_EQ(requestsTo("/me/subscription").size(), users);
}

TEST_F(PlanTest, TheExpiryReminderShowsOncePerEndTimeAcrossRestarts) {
  shop->setPlanEndsIn("42", 2 * 86400 + 23 * 3600);
  startSignedIn();
  auto reminders = remindersIn(planUi.toasts);
  ASSERT_EQ(reminders.size(), 1u);
  EXPECT_EQ(reminders[0].tone, "warning");
  EXPECT_EQ(reminders[0].message.rfind("Expires soon · ", 0), 0u) << reminders[0].message;
  // Its action leads to the plans.
  ASSERT_FALSE(planUi.actions.empty());
  planUi.actions.back().onAction();
  EXPECT_EQ(state()._page, MonoPageId::package);

  // The same end time after a restart: not again.
  shell.reset();
  planUi.toasts.clear();
  startPlans();
  EXPECT_TRUE(remindersIn(planUi.toasts).empty());

  // A new end time makes it due again.
  shell.reset();
  shop->setPlanEndsIn("42", 2 * 86400);
  startPlans();
  EXPECT_EQ(remindersIn(planUi.toasts).size(), 1u);
}

TEST_F(PlanTest, AnExpiredOrDistantPlanShowsNoReminder) {
  for (const std::int64_t seconds : {std::int64_t{-60}, std::int64_t{3 * 86400 + 60}}) {
    SCOPED_TRACE(seconds);
    shell.reset();
    planUi.toasts.clear();
    shop->setPlanEndsIn("42", seconds);
    startSignedIn();
    EXPECT_TRUE(remindersIn(planUi.toasts).empty());
  }
}

}  // namespace
}  // namespace halvyn::test
