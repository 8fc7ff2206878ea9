/*
 * Checks the API client's calls for a signed-in user: merging the profile and subscription answers
 * into one UserInfo, refusing malformed records, and refreshing, activating and redeeming a
 * subscription. The fixture publishes both answers and runs fetchCurrentUser(), either returning
 * the user or turning the error into text for tables of cases. The backend's request log then
 * shows which calls were sent, in what order and with what body.
 */
#include "api_test_fixture.h"
#include "models/json_readers.h"

namespace halvyn {
namespace {

using test::FakeResponse;
using test::runTask;

class ProfileOperationsTest : public test::ApiRoadFixture {
 protected:
  ProfileOperationsTest() { makeApi(); }

  // The routes are set anew on each call, so one test can fetch several times with different
  // records.
  UserInfo fetch(const Json& profile, const Json& subscription) {
    backend.on("GET", "*", "/api/v1/me/profile", FakeResponse::envelope(profile));
    backend.on("GET", "*", "/api/v1/me/subscription", FakeResponse::envelope(subscription));
    return runTask(api->fetchCurrentUser("token-1"));
  }

  // Success is reported as the text "<no exception>", so accepted and refused records fit in the
  // same table.
  std::string fetchError(const Json& profile, const Json& subscription) {
    try {
      fetch(profile, subscription);
      return "<no exception>";
    } catch (const std::exception& e) {
      return e.what();
    }
  }

  // A valid record that mixes key styles (planName, plan_id) and sends some numbers and booleans
  // as text. The amounts agree: 1048576 remaining + 2048 used = 1050624, the limit. Tests get
  // their own copy to edit.
  static Json subscription() {
    return Json{{"status", "active"},
                {"planName", " Pro "},
                {"plan_id", 12},
                {"level", "3"},
                {"allow_import_own_nodes", "true"},
                {"endAt", "2026-03-01"},
                {"remainingBytes", 1048576},
                {"usedBytes", 2048},
                {"trafficMode", "limited"},
                {"trafficLimitBytes", 1050624}};
  }
};

TEST_F(ProfileOperationsTest, MergesProfileAndSubscription) {
  Json s = subscription();
  // Of these four entries two survive: the one with a blank name and the one that isn't an object
  // are dropped.
  s["queuedPlans"] = Json::array({{{"planName", " Max "}, {"orderNo", " A1 "}, {"id", 5}},
                                  {{"name", "  "}, {"id", 6}},
                                  "text",
                                  {{"plan_name", "Lite"}, {"queue_id", "7"}}});
  // The key is present but null, which gives 0 days below; a record without the key gives no value
  // at all.
  s["remainingDays"] = nullptr;
  const UserInfo user = fetch({{"id", 42},
                               {"email", "a@b.test"},
                               {"nickName", " "},
                               {"display_name", " Ann "},
                               {"created_at", "2025-01-02T03:04:05Z"},
                               {"device_limit", 4}},
                              s);
  EXPECT_EQ(user.id, "42");
  EXPECT_EQ(user.email, "a@b.test");
  // nickName is blank, so the trimmed display_name is used instead.
  EXPECT_EQ(user.nickname, "Ann");
  EXPECT_EQ(user.planId, "12");
  EXPECT_EQ(user.planName, "Pro");
  EXPECT_EQ(user.planLevel, 3);
  EXPECT_TRUE(user.allowImportOwnNodes);
  EXPECT_FALSE(user.allowCreatePrivateNodes);
  EXPECT_EQ(user.registeredAt, "2025-01-02T03:04:05Z");
  EXPECT_EQ(user.expiredAt, "2026-03-01");
  EXPECT_EQ(user.remainingTraffic, _formatBytes(1048576));
  EXPECT_EQ(user.usedTrafficBytes, 2048);
  EXPECT_EQ(user.totalTrafficBytes, 1050624);
  EXPECT_TRUE(user.hasTotalTrafficData);
  EXPECT_EQ(user.subscriptionLinkLimit, 4);  // from the profile when the subscription has none
  EXPECT_EQ(user.remainingDays, 0);
  EXPECT_EQ(user.queuedPlanNames, (std::vector<std::string>{"Max", "Lite"}));
  // The three queue vectors run in parallel by index, so Lite, which has no order number, must
  // leave an empty string in its place.
  EXPECT_EQ(user.queuedPlanOrderNumbers, (std::vector<std::string>{"A1", ""}));
  // Lite's id comes from queue_id and is sent as the text "7".
  EXPECT_EQ(user.queuedPlanIds, (std::vector<std::int64_t>{5, 7}));
  EXPECT_EQ(user.subscription, SubscriptionAccessState::fromJson(s));
  EXPECT_EQ(user.subscription.kind, SubscriptionAccessKind::available);

  // The profile is asked for first, then the subscription, with no further request.
  ASSERT_EQ(backend.requests().size(), 2u);
  EXPECT_EQ(backend.requests()[0].path, "/api/v1/me/profile");
  EXPECT_EQ(backend.requests()[1].path, "/api/v1/me/subscription");
  EXPECT_EQ(backend.requests()[1].header("authorization"), "Bearer token-1");

  // Without any of the day keys there are no remaining days; the profile may lack an id.
  const UserInfo plain = fetch(Json::object(), subscription());
  EXPECT_EQ(plain.remainingDays, std::nullopt);
  EXPECT_EQ(plain.id, "");
  // A record without a queue leaves it marked as unknown, which is different from an empty queue.
  EXPECT_FALSE(plain.subscription.subscriptionQueuedPlansKnown);
}

TEST_F(ProfileOperationsTest, RefusesAnswersThatAreNotTheRecords) {
  EXPECT_EQ(fetchError(Json::array(), subscription()), "invalid profile response");
  // A bad profile ends the fetch before the subscription is asked for.
  EXPECT_EQ(backend.requestsTo(hostA, "/api/v1/me/subscription").size(), 0u);

  struct Case {
    std::function<void(Json&)> edit;
    const char* expected;
  };
  // A byte count must be a whole number of at least zero: -1, 1.5, a missing key and "many" are
  // refused, while " 1048576 " under the snake_case key is read as a number.
  const std::vector<Case> cases = {
      {[](Json& s) { s = "not an object"; }, "invalid subscription response"},
      {[](Json& s) { s["remainingBytes"] = -1; }, "invalid subscription response"},
      {[](Json& s) { s["remainingBytes"] = 1.5; }, "invalid subscription response"},
      {[](Json& s) { s.erase("usedBytes"); }, "invalid subscription response"},
      {[](Json& s) { s["usedBytes"] = "many"; }, "invalid subscription response"},
      {[](Json& s) {
         s.erase("remainingBytes");
         s["remaining_bytes"] = " 1048576 ";
       },
       "<no exception>"},
  };
  for (const auto& c : cases) {
    // Each case edits a fresh record, so no change carries over to the next one.
    Json s = subscription();
    c.edit(s);
    EXPECT_EQ(fetchError({{"id", 1}}, s), c.expected) << s.dump();
  }
}

TEST_F(ProfileOperationsTest, SubscriptionActions) {
  backend.on("POST", "*", "/api/v1/client/subscription/refresh", FakeResponse::envelope(nullptr));
  backend.on("POST", "*", "/api/v1/me/subscription/activate-queued",
             FakeResponse::envelope(nullptr));
  runTask(api->refreshSubscription("t"));
  // The refresh is a POST without any body, not one with an empty JSON object.
  EXPECT_EQ(backend.requests().back().body, "");
  EXPECT_EQ(backend.requests().back().method, "POST");
  runTask(api->activateQueuedSubscription("t", 77));
  EXPECT_EQ(backend.requests().back().body, R"({"queue_id":77})");

  // The plan name may come under either key and is trimmed. Data that isn't an object still counts
  // as a successful redemption, with an empty name.
  const std::vector<std::pair<Json, std::string>> redeemed = {
      {{{"redeemed_plan_name", " Gold "}}, "Gold"},
      {{{"planName", "Silver"}}, "Silver"},
      {"Gold", ""},
      {nullptr, ""},
  };
  for (const auto& [data, expected] : redeemed) {
    backend.on("POST", "*", "/api/v1/me/redeem", FakeResponse::envelope(data));
    EXPECT_EQ(runTask(api->redeemCode("t", "  CODE-1 ")), expected);
    // The code is trimmed before it is sent.
    EXPECT_EQ(backend.requests().back().body, R"({"code":"CODE-1"})");
  }

  backend.on("POST", "*", "/api/v1/me/redeem",
             FakeResponse::apiError(400, "REDEEM_CODE_USED", "Code already used"));
  try {
    runTask(api->redeemCode("t", "x"));
    // Reached only if nothing was thrown; without it a missing refusal would let the test pass.
    ADD_FAILURE() << "expected a refusal";
  } catch (const HALVYNApiError& e) {
    EXPECT_EQ(e.code(), "REDEEM_CODE_USED");
    EXPECT_EQ(e.statusCode(), 400);
  }
}

}  // namespace
}  // namespace halvyn
