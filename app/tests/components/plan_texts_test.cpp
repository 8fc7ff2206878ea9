/*
 * Checks the texts and figures shown about a user's plan: the time left, and the traffic used and
 * left. Users come from planUser() and the current time is passed in as milliseconds, so results
 * do not depend on the real clock. The time tests set the zone before they call at(), which reads
 * local time. The traffic tests change one user step by step, so later checks rest on the earlier
 * assignments. Many expected strings go through t(), which ties them to the translations and not
 * to fixed wording.
 */
#include "components/texts/plan_texts.h"

#include <gtest/gtest.h>

#include <QDateTime>

#include "l10n/translations.h"
#include "support/test_support.h"

namespace halvyn::test {
namespace {

constexpr std::int64_t kGiB = 1LL << 30;
constexpr std::int64_t kMinute = 60'000;
constexpr std::int64_t kHour = 60 * kMinute;

// The text has no offset, so it is read in the zone in force at the call. A ScopedTimeZone must
// already be in place, or the result depends on the machine.
std::int64_t at(const char* localDateTime) {
  return QDateTime::fromString(QString::fromLatin1(localDateTime), Qt::ISODate).toMSecsSinceEpoch();
}

// Starts with available access and no traffic figures. The plan's name and id are what the plan
// matching test compares with the catalogue entries.
UserInfo planUser(std::string expiry = "", std::string endAt = "") {
  UserInfo user;
  user.planName = "Pro";
  user.planId = "pro-30";
  user.expiredAt = std::move(expiry);
  user.subscription.kind = SubscriptionAccessKind::available;
  user.subscription.endAt = std::move(endAt);
  return user;
}

TEST(PlanTimeTexts, DaysFromCalendarDatesWithoutATimeOfDay) {
  ScopedTimeZone zone("Asia/Shanghai");
  const UserInfo user = planUser("2025-06-30");
  struct Case {
    const char* today;
    std::int64_t days;
    bool soon;
    bool expired;
  };
  // Whole calendar days are counted, whatever the hour: one minute before midnight on the 27th is
  // still 3 days from the 30th. Two days count as soon and three do not. The expiry day itself
  // already gives 0 and expired, and later days stay at 0.
  const Case cases[] = {
      {"2025-06-28T09:00:00", 2, true, false},
      {"2025-06-27T23:59:00", 3, false, false},
      {"2025-06-30T12:00:00", 0, true, true},
      {"2025-07-04T12:00:00", 0, true, true},
  };
  for (const auto& c : cases) {
    const std::int64_t now = at(c.today);
    // A bare date has no time of day, so there is no exact duration; the day count below comes
    // from the calendar.
    EXPECT_FALSE(packageRemainingDuration(user, now)) << c.today;
    EXPECT_EQ(packageDisplayRemainingDays(user, now), c.days) << c.today;
    EXPECT_EQ(packageExpiryValue("en", &user, now), t("en", "{days} days", {{"days", c.days}}));
    EXPECT_EQ(packageExpirySummary("zh", &user, now),
              t("zh", "Expires in {days} days", {{"days", std::to_string(c.days)}}));
    EXPECT_EQ(packageExpiresSoon(&user, now), c.soon) << c.today;
    EXPECT_EQ(packageHasExpired(&user, now), c.expired) << c.today;
  }
}

TEST(PlanTimeTexts, HoursAndDaysFromATimeOfDay) {
  ScopedTimeZone zone("UTC");
  const std::int64_t now = at("2026-01-10T12:00:00");
  struct Case {
    std::int64_t leftMs;
    std::string value;
    std::string summary;
    bool soon;
    bool expired;
  };
  const auto hours = [](std::int64_t n) {
    return t("en", n == 1 ? "{count} hour" : "{count} hours", {{"count", n}});
  };
  // Under a day the hours are rounded down, but not below one: 90 minutes and 30 minutes both read
  // 1 hour. From a day on, whole days are shown, so 25 hours read 1 day. 72 hours are no longer
  // soon, and a passed end reads 0 days.
  const Case cases[] = {
      {90 * kMinute, hours(1), "Expires in " + hours(1), true, false},
      {30 * kMinute, hours(1), "Expires in " + hours(1), true, false},
      {23 * kHour + 59 * kMinute, hours(23), "Expires in " + hours(23), true, false},
      {25 * kHour, "1 days", "Expires in 1 days", true, false},
      {72 * kHour, "3 days", "Expires in 3 days", false, false},
      {-2 * kHour, "0 days", "Expires in 0 days", true, true},
  };
  for (const auto& c : cases) {
    // The text carries no offset and keeps whole seconds only. The zone set above is UTC and each
    // case is a whole number of minutes, so it converts back to exactly the same instant.
    const QString end = QDateTime::fromMSecsSinceEpoch(now + c.leftMs, Qt::UTC)
                            .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    // The end time with a time of day wins over the expiry date and the server's day count.
    UserInfo user = planUser("2030-01-01", end.toStdString());
    user.remainingDays = 99;
    // A passed end gives a negative duration, -7,200,000 ms for the last case; only the texts stop
    // at zero.
    EXPECT_EQ(packageRemainingDuration(user, now), c.leftMs);
    EXPECT_EQ(packageExpiryValue("en", &user, now), c.value) << c.leftMs;
    EXPECT_EQ(packageExpirySummary("en", &user, now), c.summary) << c.leftMs;
    EXPECT_EQ(packageExpiresSoon(&user, now), c.soon) << c.leftMs;
    EXPECT_EQ(packageHasExpired(&user, now), c.expired) << c.leftMs;
  }
}

TEST(PlanTimeTexts, ServerDaysNoPlanAndExpiredKind) {
  ScopedTimeZone zone("UTC");
  const std::int64_t now = at("2026-01-10T12:00:00");
  UserInfo user = planUser("2026-03-01");
  // The server's count wins over the expiry date, which is still weeks ahead: -4 is raised to 0
  // and the plan counts as expired.
  user.remainingDays = -4;
  EXPECT_EQ(packageRemainingDays(user, now), 0);
  EXPECT_TRUE(packageHasExpired(&user, now));
  user.remainingDays = 12;
  EXPECT_FALSE(packageHasExpired(&user, now));
  // The expired kind overrides the 12 days that are still left.
  user.subscription.kind = SubscriptionAccessKind::expired;
  EXPECT_TRUE(packageHasExpired(&user, now));

  // A name of spaces only means no plan, the same as a null user. The near expiry and the expired
  // kind would otherwise make the plan both soon and expired.
  UserInfo blankPlan = planUser("2026-01-11");
  blankPlan.planName = "   ";
  blankPlan.subscription.kind = SubscriptionAccessKind::expired;
  for (const UserInfo* u : std::initializer_list<const UserInfo*>{nullptr, &blankPlan}) {
    EXPECT_EQ(packageExpiryValue("en", u, now), "--");
    EXPECT_EQ(packageExpirySummary("en", u, now), "--");
    EXPECT_FALSE(packageHasExpired(u, now));
    EXPECT_FALSE(packageExpiresSoon(u, now));
    EXPECT_FALSE(packageTrafficIsLow(u, {}));
  }
  // An expiry that does not parse gives no days at all.
  UserInfo unparsed = planUser("whenever");
  EXPECT_EQ(packageExpiryValue("en", &unparsed, now), "--");
  EXPECT_FALSE(packageHasExpired(&unparsed, now));
  EXPECT_FALSE(packageExpiresSoon(&unparsed, now));
}

TEST(PlanTrafficTexts, ParsesTrafficTexts) {
  // Units are powers of 1024, in any case and with any spacing: 1,536 MB is 1536 × 1,048,576.
  // "GiB" is not a known unit, so its number is taken as bytes. Fractions are rounded to the
  // nearest byte: 35.2 GB is 37,795,712,204.8 and becomes ...205. Hexadecimal, infinite and
  // non-numeric texts give 0.
  const std::pair<const char*, std::int64_t> cases[] = {
      {"1,536 MB", 1'610'612'736},
      {"2.5 gb", 2'684'354'560},
      {"100 GiB", 100},
      {"100", 100},
      {"abc GB", 0},
      {"", 0},
      {"  35.2   GB ", 37'795'712'205},
      {"3\tMB\n", 3'145'728},
      {"1 TB", 1LL << 40},
      {"1.5 KB", 1536},
      {"0x10 MB", 0},
      {"inf GB", 0},
      {"0.5 B", 1},
  };
  for (const auto& [text, bytes] : cases) EXPECT_EQ(_parseTrafficBytes(text), bytes) << text;
}

TEST(PlanTrafficTexts, RatiosLabelsAndSummaries) {
  UserInfo user = planUser();
  user.totalTrafficBytes = 10 * kGiB;
  user.usedTrafficBytes = 2 * kGiB;
  user.hasTotalTrafficData = true;
  EXPECT_EQ(trafficAvailabilityRatio(user, {}), 0.8);
  EXPECT_EQ(trafficAvailabilityLabel("en", user, {}),
            t("en", "Traffic available percent", {{"percent", "80"}}));
  // Despite its name this is the share still left: (10 - 2) / 10 = 0.8.
  EXPECT_EQ(usageRatio(&user), 0.8);
  EXPECT_EQ(usageSummary("en", user),
            t("en", "Used {used} / {total}", {{"used", "2.0 GB"}, {"total", "10.0 GB"}}));
  EXPECT_EQ(availableTrafficSummary("zh", user),
            t("zh", "Traffic available percent", {{"percent", "80"}}));
  EXPECT_EQ(remainingTrafficSummary("en", user), "8.0 GB");
  user.remainingTraffic = "8 GB";  // the server's text when it says exactly the same amount
  EXPECT_EQ(remainingTrafficSummary("en", user), "8 GB");
  // This text disagrees with total minus used, so the computed amount is shown.
  user.remainingTraffic = "7.9 GB";
  EXPECT_EQ(remainingTrafficSummary("en", user), "8.0 GB");

  // Used beyond the total.
  user.usedTrafficBytes = 11 * kGiB;
  // 10 - 11 is held at 0 for the remaining amount, while the usage text below still reports the
  // full 11 GB used.
  EXPECT_EQ(effectiveRemainingTrafficBytes(user), 0);
  EXPECT_EQ(trafficAvailabilityRatio(user, {}), 0.0);
  EXPECT_TRUE(packageTrafficIsLow(&user, {}));
  EXPECT_EQ(usageSummary("en", user),
            t("en", "Used {used} / {total}", {{"used", "11.0 GB"}, {"total", "10.0 GB"}}));

  // Blocked access: nothing left, and low for a user with a plan; the bar and its percentage say
  // the same as the remaining amount.
  for (const auto kind : {SubscriptionAccessKind::quotaExceeded, SubscriptionAccessKind::expired}) {
    // With 1 of 10 GB used, 9 would be left, so the zeros below come from the access kind alone.
    user.usedTrafficBytes = kGiB;
    user.subscription.kind = kind;
    EXPECT_EQ(trafficAvailabilityRatio(user, {}), 0.0);
    EXPECT_EQ(remainingTrafficSummary("en", user), "0 B");
    EXPECT_TRUE(packageTrafficIsLow(&user, {}));
    EXPECT_EQ(usageRatio(&user), 0.0);
    EXPECT_EQ(availableTrafficSummary("en", user),
              t("en", "Traffic available percent", {{"percent", "0"}}));
  }
}

TEST(PlanTrafficTexts, MatchingPlanGivesTheTotalWhenTheUserHasNone) {
  UserInfo user = planUser();
  // With no id to compare, only the name can match, and "Pro" finds "PRO" in any case. The other
  // plan stands first in the list so that taking the first entry would fail.
  user.planId = "";
  user.usedTrafficBytes = 4 * kGiB;
  user.remainingTraffic = "99 GB";  // plays no part then
  PlanInfo other{.id = "basic", .code = "basic", .name = "Basic", .trafficLabel = "1 GB"};
  PlanInfo pro{.id = "p2", .code = "PRO-30", .name = "PRO", .trafficLabel = "16 GB"};
  EXPECT_EQ(_matchingPlanTrafficBytes(user, {other, pro}), 16 * kGiB);
  // 4 of the matched plan's 16 GB are used, which leaves 12 / 16 = 0.75.
  EXPECT_EQ(trafficAvailabilityRatio(user, {other, pro}), 0.75);
  user.planId = "pro-30";  // by code as well
  user.planName = "Other";
  EXPECT_EQ(_matchingPlanTrafficBytes(user, {other, pro}), 16 * kGiB);
  user.planId = "";
  // An unknown total is kept apart from an empty one: no ratio, a "no data" text, and not reported
  // as low.
  EXPECT_EQ(trafficAvailabilityRatio(user, {other}), std::nullopt);
  EXPECT_EQ(trafficAvailabilityLabel("en", user, {other}), t("en", "No usage data"));
  EXPECT_FALSE(packageTrafficIsLow(&user, {other}));
  EXPECT_EQ(usageSummary("en", user), t("en", "No usage data"));
  EXPECT_EQ(availableTrafficSummary("en", user), "--");
  // Without a total the server's remaining text is the remaining traffic.
  EXPECT_EQ(remainingTrafficSummary("en", user), "99 GB");
  user.remainingTraffic = "";
  EXPECT_EQ(remainingTrafficSummary("en", user), "--");
}

TEST(PlanTrafficTexts, UnlimitedTraffic) {
  UserInfo user = planUser();
  user.hasTotalTrafficData = true;
  user.trafficQuota = TrafficQuota::unlimited();
  // Without a limit the bar is full whatever was used.
  EXPECT_EQ(usageRatio(&user), 1);
  EXPECT_EQ(trafficAvailabilityLabel("es", user, {}), t("es", "Unlimited traffic benefit"));
  EXPECT_EQ(usageSummary("en", user), packageUnlimitedTrafficBenefitLabel("en"));
  EXPECT_EQ(remainingTrafficSummary("zh", user), packageUnlimitedTrafficLabel("zh"));
  EXPECT_EQ(availableTrafficSummary("pt", user), t("pt", "Unlimited traffic"));
  // Unlimited only while access is available.
  user.subscription.kind = SubscriptionAccessKind::unknown;
  // Unknown access gives an empty bar even though the quota is still unlimited, and so does a null
  // user.
  EXPECT_EQ(usageRatio(&user), 0);
  EXPECT_EQ(usageRatio(nullptr), 0);
}

}  // namespace
}  // namespace halvyn::test
