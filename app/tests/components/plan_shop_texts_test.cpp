// The plan screens' texts: amounts, periods, plan cards, the queued-plan timeline and the
// unpaid order's lines.
#include "components/texts/plan_shop_texts.h"

#include <gtest/gtest.h>

#include <QDateTime>

namespace halvyn {
namespace {

// Sets just the two fields the default-card rule is tested on; the rest keep their defaults.
PlanInfo namedPlan(std::string name, std::int64_t level) {
  PlanInfo plan;
  plan.name = std::move(name);
  plan.level = level;
  return plan;
}

TEST(PlanShopTextsTest, MoneyAndPricesCarryTheirCurrencySign) {
  // Amounts are in cents, except that yen has no smaller unit: 250 is $2.50 but ¥250. The currency
  // is trimmed and matched in any case, "rmb" counts as "cny", a currency without a sign puts its
  // code and a space in front, and an empty one leaves the bare number. Negative amounts become
  // zero.
  const std::tuple<std::int64_t, const char*, const char*> money[] = {
      {250, "USD", "$2.50"},   {250, "JPY", "¥250"},  {250, "CHF", "CHF 2.50"},
      {250, " cny ", "¥2.50"}, {250, "rmb", "¥2.50"}, {1999, "EUR", "€19.99"},
      {1999, "GBP", "£19.99"}, {250, "", "2.50"},     {-5, "USD", "$0.00"},
      {-5, "JPY", "¥0"}};
  for (const auto& [cents, currency, text] : money) {
    EXPECT_EQ(formatPlanMoney(cents, currency), text) << cents << " " << currency;
  }
  // Prices are in whole units, not cents. Two decimals are kept unless the rounded price is whole:
  // 10.0004 becomes "$10", while 12.5 becomes "12.50".
  const std::tuple<double, const char*, const char*> prices[] = {{9.99, "USD", "$9.99"},
                                                                 {10.0004, "USD", "$10"},
                                                                 {30, "cny", "¥30"},
                                                                 {12.5, "HKD", "HKD 12.50"},
                                                                 {12.5, "", "12.50"}};
  for (const auto& [price, currency, text] : prices) {
    EXPECT_EQ(formatPlanPrice(price, currency), text) << price << " " << currency;
  }
}

TEST(PlanShopTextsTest, PeriodsDurationsAndDiscounts) {
  // 30, 90 and 365 days have names of their own; 7 falls back to a day count, and 0 gives a
  // placeholder.
  EXPECT_EQ(planBillingPeriodLabel("en", 30), "/month");
  EXPECT_EQ(planBillingPeriodLabel("en", 90), "/quarter");
  EXPECT_EQ(planBillingPeriodLabel("en", 365), "/year");
  EXPECT_EQ(planBillingPeriodLabel("en", 7), "/7 days");
  EXPECT_EQ(planBillingPeriodLabel("zh", 0), "--");
  EXPECT_EQ(packageDurationLabel("en", 1), "Duration 1 day");
  EXPECT_EQ(packageDurationLabel("en", 60), "Duration 60 days");
  // The discount is in hundredths of a percent: 1250 / 100 = 12.5. A whole result drops its
  // decimals, so 500 reads "5%". Zero and negative values both mean no discount.
  EXPECT_EQ(discountPillText("en", 1250), "12.5% OFF");
  EXPECT_EQ(discountPillText("en", 500), "5% OFF");
  EXPECT_EQ(discountPillText("en", 0), "No discount");
  // "% OFF" is fixed text in every language; "No discount" is translated.
  EXPECT_EQ(discountPillText("zh", 2000), "20% OFF");
  EXPECT_EQ(discountPillText("es", 1250), "12.5% OFF");
  EXPECT_EQ(discountPillText("zh", -1), "无折扣");
}

TEST(PlanShopTextsTest, TheDefaultCardIsProByNameThenLevelTwoThenTheSecond) {
  // The name beats the level: Pro at level 3 is chosen although Team has level 2. The next case
  // shows that the name is trimmed and compared in any case.
  EXPECT_EQ(defaultPlanIndex({namedPlan("Basic", 1), namedPlan("Pro", 3), namedPlan("Team", 2)}),
            1);
  EXPECT_EQ(defaultPlanIndex({namedPlan("Basic", 1), namedPlan("Team", 2), namedPlan(" PRO ", 3)}),
            2);
  // Without a Pro the level 2 plan wins at index 2; without either, the second card is taken. A
  // single plan gives 0, so the index stays inside the list.
  EXPECT_EQ(defaultPlanIndex({namedPlan("A", 1), namedPlan("B", 3), namedPlan("C", 2)}), 2);
  EXPECT_EQ(defaultPlanIndex({namedPlan("A", 1), namedPlan("B", 3), namedPlan("C", 4)}), 1);
  EXPECT_EQ(defaultPlanIndex({namedPlan("A", 1)}), 0);
}

TEST(PlanShopTextsTest, BenefitLinesAreTheServersInTheCataloguesWordsOrBuiltFromThePlan) {
  // A recognised line is reworded: runs of spaces collapse, "100gb" is split into number and unit,
  // and "Concurrent devices" becomes "Device limit". Zero devices keeps its own wording, and a
  // line that matches nothing passes through unchanged.
  const std::pair<const char*, const char*> lines[] = {
      {"Unlimited   Traffic", "Unlimited traffic"},
      {"100gb Traffic", "100 GB traffic"},
      {"1 Shared Link", "1 shared link"},
      {"Concurrent devices: 5", "Device limit: 5"},
      {"0 devices", "0 devices"},
      {"duration 30 days", "Duration 30 days"},
      {"Flagship routes", "Flagship routes"},
      {"Something the catalogue lacks", "Something the catalogue lacks"},
  };
  for (const auto& [line, text] : lines) EXPECT_EQ(localizedPlanBenefit("en", line), text) << line;

  PlanInfo plan;
  // Blank lines do not count as benefits, so the list is built from the plan's fields instead, in
  // the order traffic, duration, devices.
  plan.benefits = {" ", ""};
  plan.unlimitedTraffic = true;
  plan.durationDays = 30;
  plan.deviceLimit = 3;
  EXPECT_EQ(planBenefits("en", plan),
            (std::vector<std::string>{"Unlimited traffic", "Duration 30 days", "Device limit: 3"}));
}

TEST(PlanShopTextsTest, TheQueuedTimelineSpeaksTheFiveLanguages) {
  EXPECT_EQ(queuedPlansPendingLabel("en", 2), "2 more plans pending");
  EXPECT_EQ(queuedPlansPendingLabel("en", 1), "1 more plan pending");
  EXPECT_EQ(queuedPlansPendingLabel("es", 1), "1 plan más pendiente");
  EXPECT_EQ(queuedPlansPendingLabel("zh", 1), "另有 1 个套餐待生效");
  // A language without its own texts falls back to English.
  EXPECT_EQ(queuedPlansPendingLabel("de", 3), "3 more plans pending");
  const std::vector<std::string> names = {"Pro", "Max"};
  // The index is the plan's own place in the queue and the text names the one before it: index 1
  // names names[0]. Index 0 has no predecessor and gets the "next" wording.
  EXPECT_EQ(queuedPlanContinuation("en", names, 0), "Starts automatically next");
  EXPECT_EQ(queuedPlanContinuation("en", names, 1), "Starts automatically after Pro");
  EXPECT_EQ(queuedPlanContinuation("pt", names, 1), "Será ativado automaticamente depois de Pro");
  EXPECT_EQ(queuedPlanQueuedLabel("id", "Max"), "Max sudah dalam antrean");
  EXPECT_EQ(queuedPlanSourceOrderLabel("zh"), "来自订单：");
  // Keeps the first three and last four characters around three stars. Eight characters are the
  // shortest number masked here; seven would be fully covered by 3 + 4, so that one is shown whole
  // after trimming.
  EXPECT_EQ(maskedOrderNumber("ORD20250101123456"), "ORD***3456");
  EXPECT_EQ(maskedOrderNumber("A1234567"), "A12***4567");
  EXPECT_EQ(maskedOrderNumber(" 1234567 "), "1234567");
}

TEST(PlanShopTextsTest, TheUnpaidOrdersLines) {
  const std::int64_t now =
      QDateTime::fromString("2026-01-01T00:00:00Z", Qt::ISODate).toMSecsSinceEpoch();
  // A past expiry stops at 0:00. Minutes are not carried into hours, so 75 minutes read "75:00",
  // and seconds are padded: 125 seconds give "2:05".
  const std::pair<const char*, const char*> expiries[] = {
      {"2025-12-31T23:59:00Z", "Expires: 0:00"},
      {"2026-01-01T00:02:05Z", "Expires: 2:05"},
      {"2026-01-01T01:15:00Z", "Expires: 75:00"},
  };
  for (const auto& [at, text] : expiries) {
    EXPECT_EQ(paymentExpiryLine("en", Json{{"paymentExpiresAt", at}}, now), text) << at;
  }
  // A time that does not parse and a missing one both give no line at all, unlike a past time.
  EXPECT_FALSE(paymentExpiryLine("en", Json{{"paymentExpiresAt", "soon"}}, now));
  EXPECT_FALSE(paymentExpiryLine("en", Json::object(), now));

  // An order without a currency counts as USD, and the line shows the currency's code where
  // formatPlanMoney() would use a sign.
  EXPECT_EQ(pendingOrderAmountLine(Json{{"amountCents", 1250}}), "USD 12.50");
  EXPECT_EQ(pendingOrderAmountLine(Json{{"amountCents", 999}, {"currency", "CNY"}}), "CNY 9.99");
  // A duration of 0 drops the separator along with the duration, leaving the name alone.
  EXPECT_EQ(pendingOrderPlanLine("en", Json{{"planName", "Pro"}, {"durationDays", 0}}), "Pro");
  EXPECT_EQ(pendingOrderPlanLine("en", Json{{"planName", "Pro"}, {"durationDays", 30}}),
            "Pro · Duration 30 days");
}

}  // namespace
}  // namespace halvyn
