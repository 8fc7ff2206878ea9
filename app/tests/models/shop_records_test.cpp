/*
 * Checks the values that plan, payment, invite, subscription link, release, routing and device
 * session records derive from their plain fields. Many tests are tables: a row fills a record or a
 * JSON value, one or more methods are called, and the row's input is printed on failure.
 * Subscription links have a fixture that hands out a usable link and a fixed current time; the
 * tests then change the link until it is refused. The records are built in memory, so the cases do
 * not depend on each other's order.
 */
#include <gtest/gtest.h>

#include <QDateTime>

#include "models/account_records.h"
#include "models/device_session_info.h"
#include "models/invite_info.h"
#include "models/order_info.h"
#include "models/plan_info.h"
#include "models/release_update_info.h"
#include "models/subscription_link_info.h"

namespace halvyn {
namespace {

// Blanks, letter case and the separator (hyphen, underscore or space) do not matter. Null, an
// empty text, a number and "popular" all give mostPopular, so a bad value still yields a style
// instead of an error.
TEST(PlanRecommendationStyle, FromApiWords) {
  const struct {
    Json value;
    PlanRecommendationStyle style;
  } cases[] = {
      {"Best-Seller", PlanRecommendationStyle::bestSeller},
      {"  HOT ", PlanRecommendationStyle::bestSeller},
      {"hottest", PlanRecommendationStyle::bestSeller},
      {"best_value", PlanRecommendationStyle::bestValue},
      {"Best Value", PlanRecommendationStyle::bestValue},
      {"Recommended", PlanRecommendationStyle::bestValue},
      {nullptr, PlanRecommendationStyle::mostPopular},
      {"", PlanRecommendationStyle::mostPopular},
      {"popular", PlanRecommendationStyle::mostPopular},
      {7, PlanRecommendationStyle::mostPopular},
  };
  for (const auto& c : cases) {
    // The dumped JSON keeps null, "" and 7 apart in a failure message.
    EXPECT_EQ(planRecommendationStyleFromApi(c.value), c.style) << c.value.dump();
  }
  EXPECT_EQ(toString(PlanRecommendationStyle::bestValue), "PlanRecommendationStyle.bestValue");
}

// Basis points are hundredths of a percent. 9.99 for 3 months is 999 x 3 = 2997 cents, and 500
// points off leaves 2847.15, so 2847. For 12 months, 11988 less 40% is 7192.8, which gives 7193:
// the discounted total is rounded to the nearest cent, not cut off. 10000 points make the purchase
// free.
TEST(PlanPurchaseOption, AmountCentsRoundsTheMonthPriceThenTheDiscount) {
  const struct {
    double price;
    std::int64_t months;
    std::int64_t basisPoints;
    std::int64_t cents;
  } cases[] = {
      {9.99, 3, 500, 2847}, {4.5, 1, 0, 450}, {9.99, 12, 4000, 7193},
      {0.29, 1, 0, 29},  // 0.29 * 100 is 28.999...; the month price is rounded first
      {1.0, 1, 10000, 0},
  };
  for (const auto& c : cases) {
    PlanInfo plan;
    plan.price = c.price;
    const PlanPurchaseOption option{.months = c.months, .discountBasisPoints = c.basisPoints};
    EXPECT_EQ(option.amountCentsFor(plan), c.cents) << c.price << " x " << c.months;
  }
  const auto& defaults = PlanPurchaseOption::builtInDefaults();
  // Stops the test on a wrong count, because the lines below index up to element 3.
  ASSERT_EQ(defaults.size(), 4u);
  EXPECT_TRUE(defaults[0].isDefault);
  EXPECT_EQ(defaults[3].months, 12);
  EXPECT_EQ(defaults[3].discountBasisPoints, 4000);
}

// The method returns a changed copy. Comparing it with a copy of the quote that differs only in
// the code also catches changes to other fields that the record's equality covers.
TEST(PlanCheckoutQuote, WithPaymentMethodCodeNormalisesOnlyTheCode) {
  const PlanCheckoutQuote quote{.quoteId = "q1", .planId = "p1", .amountCents = 999};
  const auto chosen = quote.withPaymentMethodCode("  AliPay ");
  EXPECT_EQ(chosen.paymentMethodCode, "alipay");
  PlanCheckoutQuote expected = quote;
  expected.paymentMethodCode = "alipay";
  EXPECT_EQ(chosen, expected);
}

TEST(PaymentMethodInfo, LocalizedTextsFallBackWhenBlank) {
  // A name of one space counts as blank, just as the empty description does, so each text falls
  // back to the other language in either direction.
  const PaymentMethodInfo card{.code = "card",
                               .nameZh = " ",
                               .nameEn = "Card",
                               .descriptionZh = "银行卡",
                               .descriptionEn = ""};
  EXPECT_EQ(card.localizedName("zh-TW"), "Card");
  EXPECT_EQ(card.localizedName("ZH"), "Card");
  EXPECT_EQ(card.localizedDescription("en"), "银行卡");
  EXPECT_EQ(card.localizedDescription("zh"), "银行卡");
  const PaymentMethodInfo alipay{.code = "alipay", .nameZh = "支付宝", .nameEn = "Alipay"};
  // The tag "zh_CN" selects the Chinese name although it carries a region after an underscore;
  // "es", which has no text of its own, gets the English one.
  EXPECT_EQ(alipay.localizedName("zh_CN"), "支付宝");
  EXPECT_EQ(alipay.localizedName("es"), "Alipay");
  // With both names blank the result is empty; the code "x" is not used in their place.
  EXPECT_EQ(PaymentMethodInfo{.code = "x"}.localizedName("en"), "");
}

// A claimed order of "" or "0" means that there is no order yet. With an empty status the order
// alone decides: none is pending, " ORD-9 " is settled. A given status goes first, so "pending"
// with ORD-3 is no longer waiting for a first order. The label is checked apart from the three
// flags, since rows with no flag set still need a text.
TEST(InviteRecordInfo, StatusRules) {
  const struct {
    const char* status;
    const char* claimedOrder;
    const char* currency;
    bool pending;
    bool settled;
    bool review;
    const char* label;
  } cases[] = {
      {"", "0", "USD", true, false, false, "Pending first order"},
      {"", "", "USD", true, false, false, "Pending first order"},
      {"", " ORD-9 ", "USD", false, true, false, "Settled"},
      {"settled", "0", "USD", false, true, false, "Settled"},
      {"review_required", "ORD-1", "", false, false, true, "Currency under review"},
      {"paid", "0", "USD", false, false, false, "Pending first order"},
      {"refund_pending", "ORD-2", "USD", false, false, false, "Refund pending"},
      {"pending", "ORD-3", "USD", false, false, false, "Awaiting settlement"},
      {"pending", "0", "USD", true, false, false, "Pending first order"},
      {"other", "ORD-4", "USD", false, false, false, "Awaiting settlement"},
  };
  for (const auto& c : cases) {
    const InviteRecordInfo record{
        .claimedOrder = c.claimedOrder, .currency = c.currency, .rewardStatus = c.status};
    // Status and order together name the row; "pending" alone would fit two of them.
    const std::string where = std::string(c.status) + "/" + c.claimedOrder;
    EXPECT_EQ(record.pendingFirstOrder(), c.pending) << where;
    EXPECT_EQ(record.settled(), c.settled) << where;
    EXPECT_EQ(record.currencyReviewRequired(), c.review) << where;
    EXPECT_EQ(record.statusLabel(), c.label) << where;
  }
}

class SubscriptionLinkTest : public ::testing::Test {
 protected:
  // Returns a fresh link by value that passes all the checks of valid(), so a refusal in a test
  // comes from the field that test changed.
  static SubscriptionLinkInfo link() {
    SubscriptionLinkInfo info;
    info.id = 1;
    info.url = "https://sub.example/1";
    info.active = true;
    info.status = "active";
    info.trafficQuota = TrafficQuota::unlimited();
    return info;
  }
  // A fixed noon in UTC, in milliseconds, keeps the end dates below on the same side of now
  // whenever the tests run.
  const std::int64_t now =
      QDateTime::fromString("2026-06-01T12:00:00Z", Qt::ISODate).toMSecsSinceEpoch();
};

TEST_F(SubscriptionLinkTest, Validity) {
  EXPECT_TRUE(link().valid(now));

  auto pastEnd = link();
  pastEnd.endAt = "2026-06-01T11:59:59Z";
  EXPECT_FALSE(pastEnd.valid(now));
  // enabled() does not look at the end date: a link past its end is still enabled, only no longer
  // valid.
  EXPECT_TRUE(pastEnd.enabled());
  pastEnd.endAt = "20260601T115959Z";  // the basic ISO 8601 form
  EXPECT_FALSE(pastEnd.valid(now));
  // One microsecond before now, with more fraction digits than milliseconds hold, still counts as
  // past.
  pastEnd.endAt = "2026-06-01T11:59:59.999999Z";
  EXPECT_FALSE(pastEnd.valid(now));
  pastEnd.endAt = "2026-06-02";
  EXPECT_TRUE(pastEnd.valid(now));
  pastEnd.endAt = "soon";  // no date: no end
  EXPECT_TRUE(pastEnd.valid(now));

  auto inactive = link();
  inactive.active = false;
  EXPECT_FALSE(inactive.valid(now));

  // Each of these words blocks the link even though its active flag is still true.
  for (const char* status :
       {"disabled", "revoked", "inactive", "invalid", "expired", "exhausted"}) {
    auto blocked = link();
    blocked.status = status;
    EXPECT_FALSE(blocked.valid(now)) << status;
  }

  // The quota is used up when usage reaches the limit: 100 of 100 bytes is refused, 99 of 100
  // passes.
  auto limited = link();
  limited.trafficQuota = TrafficQuota{TrafficMode::limited, 100};
  limited.trafficLimitBytes = 100;
  limited.usedBytes = 100;
  EXPECT_FALSE(limited.valid(now));
  limited.usedBytes = 99;
  EXPECT_TRUE(limited.valid(now));

  // An unknown quota is refused, unlike an unlimited one, so missing quota data does not read as
  // free use.
  auto unknownQuota = link();
  unknownQuota.trafficQuota = TrafficQuota::unknown();
  EXPECT_FALSE(unknownQuota.valid(now));
}

// "disabled", "revoked" and "inactive" win over a true flag, while "active", "expired" and
// "exhausted" count as enabled despite a false one. The empty and "pending" rows agree with the
// flag.
TEST_F(SubscriptionLinkTest, EnabledAndUsed) {
  const struct {
    const char* status;
    bool active;
    bool enabled;
  } cases[] = {{"disabled", true, false}, {"revoked", true, false}, {"inactive", true, false},
               {"active", false, true},   {"expired", false, true}, {"exhausted", false, true},
               {"", true, true},          {"pending", false, false}};
  for (const auto& c : cases) {
    auto info = link();
    info.status = c.status;
    info.active = c.active;
    EXPECT_EQ(info.enabled(), c.enabled) << c.status;
  }

  EXPECT_FALSE(link().used());
  auto bound = link();
  // A blank binding time is no sign of use. The device name set next is enough by itself, as is a
  // usage count of 1.
  bound.boundAt = " ";
  EXPECT_FALSE(bound.used());
  bound.boundDeviceName = "Laptop";
  EXPECT_TRUE(bound.used());
  auto counted = link();
  counted.usageCount = 1;
  EXPECT_TRUE(counted.used());
}

// The level counts only while hasUpdate is true, so "required" alone demands nothing. Blanks and
// case are ignored, and a required release is not reported as recommended too.
TEST(ReleaseUpdateInfo, LevelAndIdentity) {
  ReleaseUpdateInfo release{.hasUpdate = false,
                            .latestVersion = "1.6.60",
                            .latestBuild = 2026120101,
                            .updateLevel = "required"};
  EXPECT_FALSE(release.isRequired());
  EXPECT_FALSE(release.isRecommended());
  release.hasUpdate = true;
  release.updateLevel = " Required ";
  EXPECT_TRUE(release.isRequired());
  EXPECT_FALSE(release.isRecommended());
  release.updateLevel = "recommended";
  EXPECT_TRUE(release.isRecommended());
  EXPECT_EQ(release.identity(), "1.6.60+2026120101");
}

// A number and a flag sent as text are accepted, and a body that is not an object gives the
// default record instead of throwing.
TEST(RoutingRevisionInfo, ReadsLeniently) {
  EXPECT_EQ(RoutingRevisionInfo::fromJson(Json::parse(R"({"revision": "12", "changed": "yes"})")),
            (RoutingRevisionInfo{.revision = 12, .changed = true}));
  EXPECT_EQ(RoutingRevisionInfo::fromJson(Json::parse(R"([12])")), RoutingRevisionInfo{});
}

TEST(DeviceSessionInfo, DisplayNameNeverShowsAUserChosenHostName) {
  const DeviceSessionInfo device{.deviceId = "d1",
                                 .deviceName = "ALICE-GAMING-PC",
                                 .platform = "windows",
                                 .osVersion = "10.0.22631"};
  const auto shown = device.privacySafeDisplayName();
  // Looking for just the first part of the host name also catches a shortened form of it.
  EXPECT_EQ(shown.find("ALICE"), std::string::npos) << shown;
  EXPECT_NE(shown.find("10.0.22631"), std::string::npos) << shown;
}

}  // namespace
}  // namespace halvyn
