// The plan refresh of a signed-in user that is still waiting for the backend when the user signs
// out: it ends, shows nothing of the old account, and leaves the plans page to whoever comes next.
#include "plan_fixture.h"

namespace halvyn::test {
namespace {

// One request of the refresh (or of a queued plan's activation, which shows on the page the same
// way) that the backend holds back, and what it answers once let go.
struct HeldStep {
  const char* name;
  const char* method;
  const char* path;
  Json answer;
  bool activation = false;
};

void PrintTo(const HeldStep& step, std::ostream* out) { *out << step.name; }

class PlanRefreshSignOutTest : public PlanTest, public ::testing::WithParamInterface<HeldStep> {
 protected:
  void SetUp() override { startSignedIn(); }

  // From now on the backend parks every `method` `path` request until the test answers it.
  void park(const std::string& method, const std::string& path,
            std::vector<std::shared_ptr<FakeExchange>>& into) {
    backend.onHandler(method, "*", path,
                      [&into](const RecordedRequest&, std::shared_ptr<FakeExchange> exchange) {
                        into.push_back(std::move(exchange));
                      });
  }

  // Starts the old account's refresh and signs out while `step` is held.
  std::shared_ptr<Outcome> signOutDuring(const HeldStep& step) {
    park(step.method, step.path, held);
    auto refresh =
        startTracked(tracker, step.activation ? shell->_activateQueuedPlan(7, "Demo Basic")
                                              : shell->_refreshPlan());
    EXPECT_TRUE(spinUntil([&] { return held.size() == 1; })) << step.path;
    EXPECT_TRUE(state()._planRefreshing);
    EXPECT_FALSE(refresh->done);
    toastsBefore = planUi.toasts.size();
    EXPECT_EQ(run(shell->_logout(false)), "");
    return refresh;
  }

  std::vector<std::string> toastsSinceSignOut() const {
    std::vector<std::string> texts = toastTexts();
    return {texts.begin() + static_cast<std::ptrdiff_t>(toastsBefore), texts.end()};
  }

  std::vector<std::shared_ptr<FakeExchange>> held;
  size_t toastsBefore = 0;
};

TEST_P(PlanRefreshSignOutTest, TheOldRefreshEndsQuietlyAndTheGuestsOwnRefreshIsNotDisturbed) {
  const HeldStep& step = GetParam();
  auto old = signOutDuring(step);
  ASSERT_FALSE(state()._authState.signedIn);
  // The page is the guest's now: nothing is refreshing there.
  EXPECT_FALSE(state()._planRefreshing);

  // The guest refreshes the plans; the backend holds that answer too.
  std::vector<std::shared_ptr<FakeExchange>> guestPlans;
  park("GET", "/api/v1/shop/plans", guestPlans);
  auto guest = startTracked(tracker, shell->_refreshPlan());
  ASSERT_TRUE(spinUntil([&] { return guestPlans.size() == 1; }));
  EXPECT_TRUE(state()._planRefreshing);

  // The old account's answer arrives: its refresh ends and changes nothing on screen.
  held[0]->respond(FakeResponse::envelope(step.answer));
  ASSERT_TRUE(spinUntil([&] { return old->done; }));
  EXPECT_EQ(old->error, "");
  EXPECT_FALSE(state()._authState.signedIn);
  EXPECT_FALSE(state()._authState.user);
  EXPECT_FALSE(state()._wallet);
  EXPECT_TRUE(toastsSinceSignOut().empty()) << testing::PrintToString(toastsSinceSignOut());
  // The guest's refresh is still under way and still shown as such.
  EXPECT_FALSE(guest->done);
  EXPECT_TRUE(state()._planRefreshing);

  guestPlans[0]->respond(FakeResponse::envelope({{"plans", Json::array()}}));
  ASSERT_TRUE(spinUntil([&] { return guest->done; }));
  EXPECT_FALSE(state()._planRefreshing);
  EXPECT_EQ(toastsSinceSignOut(), std::vector<std::string>{"Plans refreshed"});
  EXPECT_EQ(tracker.running(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, PlanRefreshSignOutTest,
    ::testing::Values(
        HeldStep{"SubscriptionRefresh", "POST", "/api/v1/client/subscription/refresh", nullptr},
        HeldStep{"Profile", "GET", "/api/v1/me/profile",
                 Json{{"id", 42}, {"email", "ada@example.com"}, {"nickname", "a1"}}},
        HeldStep{"Wallet", "GET", "/api/v1/me/wallet", Json{{"balance", 999}, {"currency", "USD"}}},
        HeldStep{"QueuedActivation", "POST", "/api/v1/me/subscription/activate-queued", nullptr,
                 true}),
    [](const ::testing::TestParamInfo<HeldStep>& info) { return std::string(info.param.name); });

// A backend that never answers: the request's own time limit ends the refresh.
TEST_F(PlanRefreshSignOutTest, ARefreshWhoseAnswerNeverComesEndsAtTheRequestsTimeLimit) {
  auto old = signOutDuring(
      {"SubscriptionRefresh", "POST", "/api/v1/client/subscription/refresh", nullptr});
  advance(HALVYNApi::kRequestTimeout.count() + 1000);
  ASSERT_TRUE(spinUntil([&] { return old->done; }));
  EXPECT_FALSE(state()._planRefreshing);
  EXPECT_TRUE(toastsSinceSignOut().empty()) << testing::PrintToString(toastsSinceSignOut());
}

}  // namespace
}  // namespace halvyn::test
