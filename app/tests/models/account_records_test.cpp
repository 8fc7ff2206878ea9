/*
 * Parses small JSON texts into quota and subscription records and checks the answers derived from
 * them. A quota is read first, since an active subscription's kind depends on it together with the
 * bytes used. The user record then combines its own quota and plan names with its subscription to
 * answer what to show. Unusable input is expected to give an unknown or empty value, not an
 * exception. The tests share no state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include "models/auth_session.h"
#include "models/subscription_access.h"
#include "models/user_info.h"

namespace halvyn {
namespace {

// Mode and limit must agree. Unlimited needs a limit that is present and null; a missing limit or
// a number such as 5 gives unknown. Limited needs a whole number from 0 to 9007199254740991, as a
// number or as text with spaces around it, so 1024.0 passes and 1024.5 does not. The mode is
// matched exactly: "Limited" and " limited" are both unknown.
TEST(TrafficQuota, FromJsonCases) {
  const auto limited = [](std::int64_t bytes) { return TrafficQuota{TrafficMode::limited, bytes}; };
  const struct {
    // Kept as text so that a failing row can print its own input.
    const char* map;
    TrafficQuota expected;
  } cases[] = {
      {R"({"trafficMode": "unlimited", "trafficLimitBytes": null})", TrafficQuota::unlimited()},
      {R"({"traffic_mode": "unlimited", "traffic_limit_bytes": null})", TrafficQuota::unlimited()},
      {R"({"trafficMode": "unlimited"})", TrafficQuota::unknown()},
      {R"({"trafficMode": "unlimited", "trafficLimitBytes": 5})", TrafficQuota::unknown()},
      {R"({"trafficMode": "limited", "trafficLimitBytes": 1024})", limited(1024)},
      {R"({"trafficMode": "limited", "trafficLimitBytes": 1024.0})", limited(1024)},
      {R"({"trafficMode": "limited", "trafficLimitBytes": " 1024 "})", limited(1024)},
      {R"({"trafficMode": "limited", "traffic_limit_bytes": 0})", limited(0)},
      {R"({"trafficMode": "limited", "trafficLimitBytes": 9007199254740991})",
       limited(9007199254740991)},
      {R"({"trafficMode": "limited", "trafficLimitBytes": 1024.5})", TrafficQuota::unknown()},
      {R"({"trafficMode": "limited", "trafficLimitBytes": -1})", TrafficQuota::unknown()},
      {R"({"trafficMode": "limited", "trafficLimitBytes": 9007199254740992})",
       TrafficQuota::unknown()},
      {R"({"trafficMode": "limited", "trafficLimitBytes": "9007199254740992"})",
       TrafficQuota::unknown()},
      {R"({"trafficMode": "limited"})", TrafficQuota::unknown()},
      {R"({"trafficMode": "Limited", "trafficLimitBytes": 1024})", TrafficQuota::unknown()},
      {R"({"trafficMode": " limited", "trafficLimitBytes": 1024})", TrafficQuota::unknown()},
      // A present null under the camel-case key hides the snake-case limit.
      {R"({"trafficMode": "limited", "trafficLimitBytes": null, "traffic_limit_bytes": 100})",
       TrafficQuota::unknown()},
      {R"({"trafficMode": null, "traffic_mode": "limited", "trafficLimitBytes": 7})", limited(7)},
      {R"([1, 2])", TrafficQuota::unknown()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrafficQuota::fromJson(Json::parse(c.map)), c.expected) << c.map;
  }
}

// An active status alone does not give access: without a usable quota the row expects
// serverBlocked. With a limit of 100, 99 used bytes are available and 100 are already exceeded. An
// access message turns even the 99-byte row into serverBlocked, while a blocked status without a
// message stays unknown. An expired status wins over an unlimited quota.
TEST(SubscriptionAccessState, KindCases) {
  using Kind = SubscriptionAccessKind;
  const struct {
    const char* map;
    Kind kind;
  } cases[] = {
      {R"({"status": "Active"})", Kind::serverBlocked},
      {R"({"status": "active", "trafficMode": "limited", "trafficLimitBytes": 100,
           "usedBytes": 100})",
       Kind::quotaExceeded},
      {R"({"status": "active", "trafficMode": "limited", "trafficLimitBytes": 100,
           "used_bytes": "99"})",
       Kind::available},
      {R"({"status": "active", "trafficMode": "limited", "trafficLimitBytes": 100,
           "usedBytes": 99, "access_message": "Held for review"})",
       Kind::serverBlocked},
      {R"({"status": "active", "trafficMode": "unlimited", "trafficLimitBytes": null})",
       Kind::available},
      {R"({"status": " QUOTA_EXCEEDED "})", Kind::quotaExceeded},
      {R"({"status": "expired", "trafficMode": "unlimited", "trafficLimitBytes": null})",
       Kind::expired},
      {R"({"status": "inactive"})", Kind::inactive},
      {R"({"status": "blocked", "accessMessage": "Contact support"})", Kind::serverBlocked},
      {R"({"status": "blocked"})", Kind::unknown},
      {R"({"status": null, "accessMessage": null})", Kind::unknown},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SubscriptionAccessState::fromJson(Json::parse(c.map)).kind, c.kind) << c.map;
  }
}

TEST(SubscriptionAccessState, ReadsCountsTextsAndQueuedPlans) {
  EXPECT_EQ(SubscriptionAccessState::fromJson(Json::object()), SubscriptionAccessState::empty());

  // Most fields come twice, with an unusable value under the first key and a usable one under the
  // second, so each expected value proves the fallback. In the plan list the bare string "first"
  // is passed over for the first object that has a name, and its numeric start date becomes text.
  const auto state = SubscriptionAccessState::fromJson(Json::parse(R"({
    "status": "active", "trafficMode": "limited", "trafficLimitBytes": "5000",
    "usedBytes": "12.5", "used_bytes": 1200.9, "remainingBytes": null, "remaining_bytes": "3800",
    "endAt": " ", "expires_at": " 2026-12-31 ",
    "queuedPlans": null, "queued_plans": ["first", {"name": " Basic ", "start_at": 20270101}]})"));
  // 1200 used of 5000 leaves the quota open.
  EXPECT_EQ(state.kind, SubscriptionAccessKind::available);
  EXPECT_EQ(state.totalBytes, 5000);
  EXPECT_EQ(state.usedBytes, 1200);  // a fraction text counts as missing; a real is truncated
  EXPECT_EQ(state.remainingBytes, 3800);
  EXPECT_EQ(state.endAt, "2026-12-31");
  EXPECT_EQ(state.queuedPlanName, "Basic");
  EXPECT_EQ(state.queuedPlanStartAt, "20270101");
  EXPECT_TRUE(state.subscriptionQueuedPlansKnown);
  EXPECT_TRUE(state.hasQueuedPlan());

  // An empty list is an answer (known, no plan), while a missing list leaves the queue unknown.
  // The user's alert state relies on this difference.
  const auto emptyQueue = SubscriptionAccessState::fromJson(Json::parse(R"({"queuedPlans": []})"));
  EXPECT_EQ(emptyQueue.queuedPlanName, "");
  EXPECT_TRUE(emptyQueue.subscriptionQueuedPlansKnown);
  EXPECT_FALSE(emptyQueue.hasQueuedPlan());
  EXPECT_FALSE(SubscriptionAccessState::fromJson(Json::parse(R"({"status": "active"})"))
                   .subscriptionQueuedPlansKnown);
}

TEST(SubscriptionAccessState, WithQueuedPlanKeepsEverythingElse) {
  auto state = SubscriptionAccessState::fromJson(Json::parse(R"({
    "status": "expired", "queuedPlans": [{"planName": "Old", "startAt": "2027-01-01"}]})"));
  // The name is stored as given, spaces included, whereas names read from JSON are trimmed. The
  // old plan's start date is dropped because it does not belong to the new plan.
  const auto queued = state.withQueuedPlan(" New ");
  EXPECT_EQ(queued.queuedPlanName, " New ");
  EXPECT_EQ(queued.queuedPlanStartAt, "");
  EXPECT_TRUE(queued.subscriptionQueuedPlansKnown);
  // Repeating the two changes by hand and comparing whole records shows that the other fields were
  // kept. The known flag already matches, since the parsed list had set it.
  state.queuedPlanName = " New ";
  state.queuedPlanStartAt = "";
  EXPECT_EQ(queued, state);
}

TEST(SubscriptionAccessKind, NamesAndBlockedKinds) {
  using Kind = SubscriptionAccessKind;
  // The kinds are listed by hand, so a new one must be added here to have its name checked both
  // ways.
  for (auto kind : {Kind::unknown, Kind::available, Kind::quotaExceeded, Kind::expired,
                    Kind::inactive, Kind::serverBlocked}) {
    EXPECT_EQ(subscriptionAccessKindNamed(nameOf(kind)), kind);
  }
  EXPECT_EQ(subscriptionAccessKindNamed("ServerBlocked"), std::nullopt);
  EXPECT_EQ(toString(Kind::quotaExceeded), "SubscriptionAccessKind.quotaExceeded");
  // Unknown does not count as blocked, though it does not grant unlimited traffic either.
  EXPECT_FALSE(isBlockedAccess(Kind::unknown));
  EXPECT_FALSE(isBlockedAccess(Kind::available));
  EXPECT_TRUE(isBlockedAccess(Kind::quotaExceeded));
  EXPECT_TRUE(isBlockedAccess(Kind::expired));
  EXPECT_TRUE(isBlockedAccess(Kind::inactive));
  EXPECT_TRUE(isBlockedAccess(Kind::serverBlocked));
}

// Silent means that the known flag is false and the plan name is empty. Then the first of the
// user's own plan names is filled in and the rest of the subscription is kept.
TEST(UserInfo, AlertStateFillsTheFirstQueuedPlanOnlyWhenTheSubscriptionIsSilent) {
  UserInfo user;
  user.queuedPlanNames = {" Pro ", "Basic"};
  user.subscription.kind = SubscriptionAccessKind::expired;
  // A leftover date, to show that filling in a name clears it.
  user.subscription.queuedPlanStartAt = "stale";

  const auto alert = user.subscriptionAlertState();
  EXPECT_EQ(alert.queuedPlanName, " Pro ");
  EXPECT_EQ(alert.queuedPlanStartAt, "");
  EXPECT_TRUE(alert.subscriptionQueuedPlansKnown);
  EXPECT_EQ(alert.kind, SubscriptionAccessKind::expired);

  // A known queue is final even when it is empty: the user's names are ignored and the leftover
  // date stays.
  user.subscription.subscriptionQueuedPlansKnown = true;
  EXPECT_EQ(user.subscriptionAlertState(), user.subscription);

  // A name is enough to block the fill, even with the flag false.
  user.subscription.subscriptionQueuedPlansKnown = false;
  user.subscription.queuedPlanName = "Named";
  EXPECT_EQ(user.subscriptionAlertState(), user.subscription);

  // With no name to fill in, the state comes back unchanged, so the queue remains unknown.
  user.subscription.queuedPlanName = "";
  user.queuedPlanNames.clear();
  EXPECT_EQ(user.subscriptionAlertState(), user.subscription);
}

// Three things must hold together: a known traffic total, an unlimited quota and available access.
// Each check below takes one away.
TEST(UserInfo, UnlimitedTrafficNeedsAvailableAccess) {
  UserInfo user;
  user.hasTotalTrafficData = true;
  user.trafficQuota = TrafficQuota::unlimited();
  user.subscription.kind = SubscriptionAccessKind::available;
  EXPECT_TRUE(user.hasUnlimitedTraffic());
  for (auto kind : {SubscriptionAccessKind::unknown, SubscriptionAccessKind::expired,
                    SubscriptionAccessKind::serverBlocked}) {
    EXPECT_FALSE(user.copyWith(SubscriptionAccessState{.kind = kind}).hasUnlimitedTraffic());
  }
  // Access is still available here, so the missing total alone decides.
  user.hasTotalTrafficData = false;
  EXPECT_FALSE(user.hasUnlimitedTraffic());
}

TEST(AuthState, DefaultIsSignedOutAndPartialUserHasDefaults) {
  const AuthState state;
  EXPECT_FALSE(state.signedIn);
  // Tests presence, not content: a token that is present but empty would fail too.
  EXPECT_FALSE(state.accessToken || state.refreshToken || state.user);

  const UserInfo partial{.id = "7", .email = "a@example.com"};
  EXPECT_EQ(partial.trafficQuota, TrafficQuota::unknown());
  EXPECT_EQ(partial.subscription, SubscriptionAccessState::empty());
  // Remaining days that were not given stay absent and do not become 0.
  EXPECT_EQ(partial.remainingDays, std::nullopt);
  const AuthSession session{.accessToken = "t", .user = partial, .userIsPartial = true};
  EXPECT_EQ(session.refreshToken, std::nullopt);
}

}  // namespace
}  // namespace halvyn
