/*
 * Checks the rules behind the share link form and the account texts shown around it. An editor is
 * built from a user's plan, an optional existing link and the current time; it works out ceilings,
 * offers units and start values, takes typed or slider input, and gives a result on saving only if
 * the limits pass their checks. The later tests call text helpers directly, for link titles, link
 * details, money, invite codes and dates. Times are built from one fixed moment, so expected ends
 * can be written as minutes from it.
 */
#include <gtest/gtest.h>

#include <QDateTime>

#include "components/texts/account_texts.h"
#include "components/texts/share_link_editor.h"
#include "components/texts/share_link_texts.h"
#include "l10n/translations.h"

namespace halvyn {
namespace {

constexpr std::int64_t kGiB = 1073741824;
constexpr std::int64_t kMiB = 1048576;

// The English catalogue's text of a key.
std::string en(const std::string& key) { return t("en", key); }

// A fixed local moment, so that ceilings in minutes are exact.
const std::int64_t kNow = QDateTime(QDate(2026, 5, 1), QTime(12, 0)).toMSecsSinceEpoch();

// The text has no seconds, but kNow is exactly noon, so nothing is lost: localIn(90) is
// "2026-05-01 13:30".
std::string localIn(std::int64_t minutes) {
  return QDateTime::fromMSecsSinceEpoch(kNow + minutes * 60000)
      .toString(QStringLiteral("yyyy-MM-dd HH:mm"))
      .toStdString();
}

// A negative minutesLeft gives a plan that has already expired. What can be shared is total minus
// used, unless the plan is unlimited.
UserInfo planUser(std::int64_t minutesLeft, std::int64_t total, std::int64_t used,
                  bool unlimited = false) {
  UserInfo user;
  user.id = "42";
  user.planName = "Pro";
  user.expiredAt = localIn(minutesLeft);
  user.totalTrafficBytes = total;
  user.usedTrafficBytes = used;
  user.trafficQuota.mode = unlimited ? TrafficMode::unlimited : TrafficMode::limited;
  user.trafficQuota.trafficLimitBytes = total;
  user.hasTotalTrafficData = true;
  user.subscription.kind = SubscriptionAccessKind::available;
  return user;
}

// A trafficLimit of 0 stands for a link without a traffic limit.
SubscriptionLinkInfo linkEnding(std::int64_t minutes, std::int64_t trafficLimit) {
  SubscriptionLinkInfo link;
  link.id = 9;
  link.shareAlias = "Phone";
  link.endAt = localIn(minutes);
  link.trafficLimitBytes = trafficLimit;
  return link;
}

TEST(ShareLinkEditorTest, CeilingsUnitsAndStartValuesFollowThePlan) {
  struct Case {
    const char* what;
    std::optional<UserInfo> user;
    std::optional<SubscriptionLinkInfo> link;
    std::int64_t maxMinutes;
    std::int64_t maxBytes;
    std::vector<std::string> timeUnits;
    std::vector<std::string> trafficUnits;
    std::string timeUnit;
    std::string timeText;
    std::string trafficUnit;
    std::string trafficText;
    bool canSave;
    bool autoAdjusted;
  };
  // In these cases a unit is offered once the ceiling holds at least one of it, and the smallest
  // is always there. With 90 minutes left, "day" is missing, and the link's 300 minutes are cut to
  // 90, shown as 1 whole hour. An expired plan still shows "1" minute but cannot be saved, nor can
  // 1000 bytes, which show as 0 MB. Without a user, a new link gets a time ceiling of 365 * 1440 =
  // 525600 minutes but no traffic.
  const std::vector<Case> cases = {
      {"90 minutes left, link ending in 5 hours",
       planUser(90, 10 * kGiB, 0),
       linkEnding(300, 2 * kGiB),
       90,
       10 * kGiB,
       {"hour", "minute"},
       {"MB", "GB"},
       "hour",
       "1",
       "GB",
       "2",
       true,
       true},
      {"a fresh link takes the whole plan",
       planUser(3 * 1440, 10 * kGiB, 4 * kGiB),
       std::nullopt,
       3 * 1440,
       6 * kGiB,
       {"day", "hour", "minute"},
       {"MB", "GB"},
       "day",
       "3",
       "GB",
       "6",
       true,
       false},
      {"expired plan",
       planUser(-60, 10 * kGiB, 0),
       std::nullopt,
       0,
       10 * kGiB,
       {"minute"},
       {"MB", "GB"},
       "minute",
       "1",
       "GB",
       "10",
       false,
       false},
      {"plan leaves nothing to share",
       planUser(1440, 10 * kGiB, 10 * kGiB),
       std::nullopt,
       1440,
       0,
       {"day", "hour", "minute"},
       {"MB"},
       "day",
       "1",
       "MB",
       "0",
       false,
       false},
      {"less than a megabyte left",
       planUser(1440, kGiB, kGiB - 1000),
       std::nullopt,
       1440,
       1000,
       {"day", "hour", "minute"},
       {"MB"},
       "day",
       "1",
       "MB",
       "0",
       false,
       false},
      {"unlimited traffic",
       planUser(1440, 0, 0, true),
       std::nullopt,
       1440,
       ShareLinkEditor::kUnlimitedTrafficBytes,
       {"day", "hour", "minute"},
       {"MB", "GB"},
       "day",
       "1",
       "GB",
       "9999",
       true,
       false},
      {"no user when creating",
       std::nullopt,
       std::nullopt,
       525600,
       0,
       {"day", "hour", "minute"},
       {"MB"},
       "day",
       "365",
       "MB",
       "0",
       false,
       false},
      {"link limit above the plan's traffic",
       planUser(1440, 3 * kGiB, 2 * kGiB),
       linkEnding(60, 5 * kGiB),
       1440,
       kGiB,
       {"day", "hour", "minute"},
       {"MB", "GB"},
       "hour",
       "1",
       "GB",
       "1",
       true,
       true},
  };
  for (const auto& c : cases) {
    ShareLinkEditor editor("en", c.user, c.link, kNow);
    EXPECT_EQ(editor.maxDurationMinutes(), c.maxMinutes) << c.what;
    EXPECT_EQ(editor.maxTrafficBytes(), c.maxBytes) << c.what;
    EXPECT_EQ(editor.timeUnits(), c.timeUnits) << c.what;
    EXPECT_EQ(editor.trafficUnits(), c.trafficUnits) << c.what;
    EXPECT_EQ(editor.timeUnit(), c.timeUnit) << c.what;
    EXPECT_EQ(editor.timeText(), c.timeText) << c.what;
    EXPECT_EQ(editor.trafficUnit(), c.trafficUnit) << c.what;
    EXPECT_EQ(editor.trafficText(), c.trafficText) << c.what;
    EXPECT_EQ(editor.canSave(), c.canSave) << c.what;
    EXPECT_EQ(editor.autoAdjusted(), c.autoAdjusted) << c.what;
  }
}

TEST(ShareLinkEditorTest, WarningsAndHintsName) {
  // Both limits of the link exceed the plan: 300 minutes against 90, and 20 GB against 10. The
  // plan itself is in order, so the fields carry warnings and planWarning() stays empty.
  ShareLinkEditor adjusted("en", planUser(90, 10 * kGiB, 0), linkEnding(300, 20 * kGiB), kNow);
  EXPECT_EQ(adjusted.timeWarning(), en("Auto adjusted to maximum available value"));
  EXPECT_EQ(adjusted.trafficWarning(), en("Auto adjusted to maximum available value"));
  EXPECT_EQ(adjusted.timeHint(), "Up to 1 hour 30 minutes · Plan expires at " + localIn(90));
  EXPECT_EQ(adjusted.trafficHint(), "Up to 10.0 GB · " + t("en", "Remaining plan traffic {traffic}",
                                                           {{"traffic", "10.0 GB"}}));
  EXPECT_FALSE(adjusted.planWarning());

  // A plan that ended five minutes ago locks the time field, and the same message serves as the
  // warning for the whole plan.
  ShareLinkEditor expired("en", planUser(-5, 10 * kGiB, 0), std::nullopt, kNow);
  EXPECT_EQ(expired.timeWarning(), en("Plan is expired or about to expire"));
  EXPECT_FALSE(expired.timeEnabled());
  EXPECT_EQ(expired.planWarning(), en("Plan is expired or about to expire"));

  // All the traffic is used, so here the traffic field is locked instead, and save() gives
  // nothing.
  ShareLinkEditor empty("en", planUser(1440, kGiB, kGiB), std::nullopt, kNow);
  EXPECT_EQ(empty.trafficWarning(), en("Remaining traffic is insufficient"));
  EXPECT_FALSE(empty.trafficEnabled());
  EXPECT_EQ(empty.planWarning(), en("Remaining traffic is insufficient"));
  EXPECT_FALSE(empty.save(kNow));

  // An unlimited plan has no remaining amount to name, so the hint is just the 9999 GB ceiling.
  ShareLinkEditor unlimited("en", planUser(1440, 0, 0, true), std::nullopt, kNow);
  EXPECT_EQ(unlimited.trafficValueLabel(), en("Unlimited traffic"));
  EXPECT_EQ(unlimited.trafficHint(), "Up to 9999 GB");
}

TEST(ShareLinkEditorTest, SavingChecksTheTypedValues) {
  struct Case {
    const char* what;
    std::string timeUnit;
    std::string time;
    std::string trafficUnit;
    std::string traffic;
    // The expected errors are catalogue keys and are translated before comparing. The two fields
    // after them matter only in rows without an error; the loop moves on before reading them in
    // the others.
    std::optional<std::string> timeError;
    std::optional<std::string> trafficError;
    std::int64_t trafficValue;
    std::string savedUnit;
  };
  // The saved amount is a whole number, so 1.5 GB becomes 1.5 * 1024 = 1536 MB, while 2 GB can
  // stay in its unit. In the last row both limits are wrong, but only the time error is reported.
  const std::vector<Case> cases = {
      {"1.5 GB is sent in MB", "day", "1", "GB", "1.5", {}, {}, 1536, "MB"},
      {"2 GB stays GB", "day", "1", "GB", "2", {}, {}, 2, "GB"},
      {"half a megabyte", "day", "1", "MB", "0.5", {}, "Traffic must be at least 1 MB", 0, ""},
      {"negative traffic", "day", "1", "MB", "-1", {}, "Traffic must be zero or greater", 0, ""},
      {"no time", "day", "0", "GB", "1", "Time must be greater than zero", {}, 0, ""},
      {"traffic above the plan", "day", "1", "GB", "11", {}, "Value exceeds package limit", 0, ""},
      {"unreadable time", "day", "soon", "GB", "1", "Enter a number", {}, 0, ""},
      {"time above the plan", "day", "4", "GB", "1", "Value exceeds package limit", {}, 0, ""},
      {"unreadable traffic", "day", "1", "MB", "abc", {}, "Enter a number", 0, ""},
      {"time is checked first",
       "day",
       "0",
       "MB",
       "0.5",
       "Time must be greater than zero",
       {},
       0,
       ""},
  };
  for (const auto& c : cases) {
    // The plan allows 3 days and 10 GB, which is why 4 days and 11 GB are refused.
    ShareLinkEditor editor("en", planUser(3 * 1440, 10 * kGiB, 0), std::nullopt, kNow);
    editor.setAlias("  Living room  ");
    // The unit comes before the text because a number is read in the unit then chosen, and
    // changing the unit afterwards rewrites the field.
    editor.setTimeUnit(c.timeUnit);
    editor.typeTime(c.time);
    editor.setTrafficUnit(c.trafficUnit);
    editor.typeTraffic(c.traffic);
    const auto input = editor.save(kNow);
    const auto english = [](const std::optional<std::string>& key) {
      return key ? std::optional(en(*key)) : std::nullopt;
    };
    EXPECT_EQ(editor.timeError(), english(c.timeError)) << c.what;
    EXPECT_EQ(editor.trafficError(), english(c.trafficError)) << c.what;
    // A result exists exactly when neither limit has an error. The rest of the loop reads the
    // result, so a mismatch has to stop the test here.
    ASSERT_EQ(input.has_value(), !c.timeError && !c.trafficError) << c.what;
    if (!input) continue;
    EXPECT_EQ(input->alias, "Living room") << c.what;
    // The rows that save all ask for one day, hence 1440 minutes from the moment of saving.
    EXPECT_EQ(input->endAt, localIn(1440)) << c.what;
    EXPECT_EQ(input->trafficValue, c.trafficValue) << c.what;
    EXPECT_EQ(input->trafficUnit, c.savedUnit) << c.what;
    EXPECT_TRUE(input->updatesEndAt && input->updatesTraffic) << c.what;
  }
}

// The field shows the time left rounded down to whole units: saved as shown (a new name only),
// the link keeps its own end; a time typed anew counts from the moment of saving.
TEST(ShareLinkEditorTest, ATimeLimitLeftAsShownKeepsTheLinksEnd) {
  const std::int64_t left = 29 * 1440 - 1;  // 28 days, 23 hours and 59 minutes
  // Each part of the test gets a new editor, so input typed in one cannot affect the next.
  const auto editor = [&] {
    return ShareLinkEditor("en", planUser(60 * 1440, 10 * kGiB, 0), linkEnding(left, kGiB), kNow);
  };
  ShareLinkEditor renamed = editor();
  ASSERT_EQ(renamed.timeUnit(), "day");
  ASSERT_EQ(renamed.timeText(), "28");
  renamed.setAlias("Kitchen");
  // Saving happens five minutes later on purpose. An end counted from the field's 28 days would
  // move with the clock and lose almost a day; the link's own end does neither.
  auto input = renamed.save(kNow + 5 * 60000);
  ASSERT_TRUE(input);
  EXPECT_EQ(input->endAt, localIn(left));

  ShareLinkEditor retimed = editor();
  retimed.typeTime("10");
  input = retimed.save(kNow);
  ASSERT_TRUE(input);
  EXPECT_EQ(input->endAt, localIn(10 * 1440));

  // Another unit is another time, even for the same amount.
  ShareLinkEditor hours = editor();
  hours.setTimeUnit("hour");
  // The link ends 695 hours and 59 minutes from now, so no whole number of hours can reach that
  // end. The new end must therefore differ, whatever amount the field now shows.
  input = hours.save(kNow);
  ASSERT_TRUE(input);
  EXPECT_NE(input->endAt, localIn(left));

  // A link without an end or a traffic limit shows the plan's ceilings; saved as shown, it keeps
  // neither (only the name changes), and a limit typed anew is set.
  SubscriptionLinkInfo open = linkEnding(0, 0);
  open.endAt.clear();
  ShareLinkEditor openEnded("en", planUser(60 * 1440, 10 * kGiB, 0), open, kNow);
  openEnded.setAlias("Living room TV 2");
  input = openEnded.save(kNow);
  ASSERT_TRUE(input);
  EXPECT_EQ(input->alias, "Living room TV 2");
  EXPECT_FALSE(input->updatesEndAt);
  EXPECT_FALSE(input->updatesTraffic);
  // Typing is what marks a limit as changed. The same editor left both alone on its first save and
  // now sends both.
  openEnded.typeTime("3");
  openEnded.typeTraffic("2");
  input = openEnded.save(kNow);
  ASSERT_TRUE(input);
  EXPECT_TRUE(input->updatesEndAt && input->updatesTraffic);
  EXPECT_EQ(input->endAt, localIn(3 * 1440));
}

// Whatever is typed, in any unit, the amount stays within the plan's ceiling and the field keeps
// what was typed; saving refuses a text above the plan (a huge number no longer wraps round).
TEST(ShareLinkEditorTest, TypedAmountsAreBoundedInEveryUnit) {
  // Times 1024^3 this is about 1.07e25, far above the largest 64-bit integer (about 9.2e18), so
  // the amount has to be bounded before it is turned into bytes.
  constexpr const char* kHuge = "9999999999999999";
  struct Case {
    const char* unit;
    std::string typed;
    std::string shown;                 // the field's text afterwards
    std::int64_t amount;               // minutes or bytes afterwards
    std::optional<std::string> error;  // on saving
  };
  // The amount is kept between 1 minute and the plan's 3 * 1440 = 4320, while the text stays as
  // typed. Fractions count: 1.25 days are 1800 minutes. Text that is not a number leaves the
  // amount where it was, which in a new editor is the whole plan.
  const std::vector<Case> timeCases = {
      {"day", kHuge, kHuge, 3 * 1440, "Value exceeds package limit"},
      {"hour", kHuge, kHuge, 3 * 1440, "Value exceeds package limit"},
      {"minute", kHuge, kHuge, 3 * 1440, "Value exceeds package limit"},
      {"day", "1e300", "1e300", 3 * 1440, "Value exceeds package limit"},
      {"day", "4", "4", 3 * 1440, "Value exceeds package limit"},
      {"hour", "-9999999999999999", "-9999999999999999", 1, "Time must be greater than zero"},
      {"day", "-1", "-1", 1, "Time must be greater than zero"},
      {"hour", "0.5", "0.5", 30, {}},
      {"day", "1.25", "1.25", 1800, {}},
      {"day", "abc", "abc", 3 * 1440, "Enter a number"},
  };
  for (const auto& c : timeCases) {
    SCOPED_TRACE(std::string(c.unit) + " " + c.typed);
    ShareLinkEditor editor("en", planUser(3 * 1440, 10 * kGiB, 0), std::nullopt, kNow);
    editor.setTimeUnit(c.unit);
    editor.typeTime(c.typed);
    EXPECT_EQ(editor.timeText(), c.shown);
    EXPECT_EQ(editor.durationMinutes(), c.amount);
    const auto input = editor.save(kNow);
    // The amount was already bounded, so the error has to come from the text itself; checking the
    // amount would let "4" days through as 3.
    EXPECT_EQ(editor.timeError(), c.error ? std::optional(en(*c.error)) : std::nullopt);
    if (input) EXPECT_EQ(input->endAt, localIn(c.amount));
  }
  // The ceiling is about 9.86 GB. Unlike time, traffic may go down to 0, so negative numbers end
  // there. Half a megabyte is held as typed, 524288 bytes, and only saving refuses it.
  const std::vector<Case> trafficCases = {
      {"GB", kHuge, kHuge, 10 * kGiB - 140 * kMiB, "Value exceeds package limit"},
      {"MB", kHuge, kHuge, 10 * kGiB - 140 * kMiB, "Value exceeds package limit"},
      {"GB", "1e300", "1e300", 10 * kGiB - 140 * kMiB, "Value exceeds package limit"},
      {"GB", "-1", "-1", 0, "Traffic must be zero or greater"},
      {"GB", "-9999999999999999", "-9999999999999999", 0, "Traffic must be zero or greater"},
      {"GB", "2.5", "2.5", 2 * kGiB + kGiB / 2, {}},
      {"MB", "0.5", "0.5", kMiB / 2, "Traffic must be at least 1 MB"},
      {"MB", "abc", "abc", 10 * kGiB - 140 * kMiB, "Enter a number"},
  };
  for (const auto& c : trafficCases) {
    SCOPED_TRACE(std::string(c.unit) + " " + c.typed);
    // 140 MB used: a ceiling that is not a whole number of either unit.
    ShareLinkEditor editor("en", planUser(3 * 1440, 10 * kGiB, 140 * kMiB), std::nullopt, kNow);
    editor.setTrafficUnit(c.unit);
    editor.typeTraffic(c.typed);
    EXPECT_EQ(editor.trafficText(), c.shown);
    EXPECT_EQ(editor.trafficBytes(), c.amount);
    EXPECT_LE(editor.trafficBytes(), editor.maxTrafficBytes());
    const auto input = editor.save(kNow);
    EXPECT_EQ(editor.trafficError(), c.error ? std::optional(en(*c.error)) : std::nullopt);
    EXPECT_EQ(input.has_value(), !c.error);
  }
}

TEST(ShareLinkEditorTest, UnitsAndSlidersKeepTheChosenAmount) {
  ShareLinkEditor editor("en", planUser(3 * 1440, 10 * kGiB, 0), std::nullopt, kNow);
  // 25 hours turn into 1 whole day, and the amount itself drops to 1440 minutes. Going back to
  // hours therefore gives 24, not 25.
  editor.setTimeUnit("hour");
  editor.typeTime("25");
  editor.setTimeUnit("day");
  EXPECT_EQ(editor.timeText(), "1");
  EXPECT_EQ(editor.durationMinutes(), 1440);
  editor.setTimeUnit("hour");
  EXPECT_EQ(editor.timeText(), "24");
  editor.setTimeUnit("week");  // not offered
  EXPECT_EQ(editor.timeUnit(), "hour");

  // The slider works in the chosen unit, so 2.5 means gigabytes here. After the switch to MB the
  // same amount reads 2.5 * 1024 = 2560.
  editor.setTrafficFromSlider(2.5);  // GB
  EXPECT_EQ(editor.trafficBytes(), 2 * kGiB + kGiB / 2);
  EXPECT_EQ(editor.trafficText(), "2.5");
  editor.setTrafficUnit("MB");
  EXPECT_EQ(editor.trafficText(), "2560");
  editor.setTrafficFromSlider(1e9);  // clamped to the ceiling
  EXPECT_EQ(editor.trafficBytes(), 10 * kGiB);

  // A failed check stays until that limit is touched.
  editor.typeTime("0");
  EXPECT_FALSE(editor.save(kNow));
  ASSERT_TRUE(editor.timeError());
  // Moving the slider counts as touching the limit, just as typing does, and removes its error.
  editor.setTimeFromSlider(3);
  EXPECT_FALSE(editor.timeError());
}

TEST(ShareLinkEditorTest, EditingWithoutAUserChangesOnlyTheAlias) {
  // Without a user the plan's ceilings are unknown, so an existing link can only be renamed. A new
  // link in the same position cannot be saved at all, as the "no user when creating" case shows.
  ShareLinkEditor editor("en", std::nullopt, linkEnding(60, kGiB), kNow);
  EXPECT_TRUE(editor.aliasOnly());
  EXPECT_TRUE(editor.canSave());
  editor.setAlias(" Tablet ");
  const auto input = editor.save(kNow);
  ASSERT_TRUE(input);
  // Both update flags are false, so the empty end and the 0 are not new limits, although the link
  // has an hour and 1 GB of its own.
  EXPECT_EQ(*input, (SubscriptionLinkUpdateInput{"Tablet", "", 0, "GB", false, false}));
}

TEST(ShareLinkEditorTest, NumbersAndDurations) {
  // Numbers are rounded and lose needless zeros: 2.0004 becomes "2" and 0.126 becomes "0.13",
  // while 12.34 keeps one decimal.
  EXPECT_EQ(_shareEditorFormatNumber(2.0004), "2");
  EXPECT_EQ(_shareEditorFormatNumber(1.5), "1.5");
  EXPECT_EQ(_shareEditorFormatNumber(0.126), "0.13");
  EXPECT_EQ(_shareEditorFormatNumber(12.34), "12.3");
  EXPECT_EQ(_shareEditorDurationLabel("en", 0), "0 minutes");
  EXPECT_EQ(_shareEditorDurationLabel("en", 1440 + 60 + 1), "1 day 1 hour 1 minute");
  EXPECT_EQ(_shareEditorDurationLabel("en", 2 * 1440), "2 days");
  // Small amounts do not vanish: 100 bytes count as 1 MB, and 0.001 hours, which is 0.06 minutes,
  // count as 1 minute.
  EXPECT_EQ(_shareEditorTrafficValue(100, "MB"), 1);
  EXPECT_EQ(_shareEditorDurationMinutes("hour", 0.001), 1);
}

SubscriptionLinkInfo named(std::string alias, std::string remark, std::string display = "",
                           std::string name = "") {
  SubscriptionLinkInfo link;
  // The id shows up in the fallback title, "Share link 12", when no name is usable.
  link.id = 12;
  link.shareAlias = std::move(alias);
  link.remark = std::move(remark);
  link.displayName = std::move(display);
  link.name = std::move(name);
  return link;
}

TEST(ShareLinkTextsTest, TitlesSkipNamesThatMeanNothing) {
  EXPECT_EQ(shareLinkTitle("en", named("Clash", "Office laptop")), "Office laptop");
  // An app name, a string of 32 hex digits and a plan size are passed over, and the last name is
  // empty, so the title falls back to the id.
  EXPECT_EQ(shareLinkTitle("en", named("mihomo", "0123456789abcdef0123456789abcdef", "30d/100GB")),
            "Share link 12");
  for (const char* poor :
       {"7d", "100 GB / 30d", "plan_30d_100gb_2", "  default ", "a1b2-c3d4e5f6"}) {
    EXPECT_TRUE(_isPoorShareLinkTitle(poor)) << poor;
  }
  // Only the short form "7d" is taken for a plan length; the words "7 days" may be a title.
  EXPECT_FALSE(_isPoorShareLinkTitle("7 days"));
}

TEST(ShareLinkTextsTest, DetailsListWhatIsKnown) {
  SubscriptionLinkInfo link;
  // With no date, limit or device to list, the line still says something: "Ready".
  EXPECT_EQ(shareLinkMeta("en", link), "Ready");
  link.createdAt = "2026-02-03";
  link.trafficLimitBytes = kGiB;
  link.usedBytes = 2 * kGiB;  // used up: never negative
  link.boundDeviceName = "Default";
  link.deviceFriendlyName = "Tablet";  // not taken when the bound name is poor
  EXPECT_EQ(shareLinkMeta("en", link), "Created at: 2026-02-03    Remaining traffic: 0 B");
  // A blank bound name counts as missing, so the friendly name is used. "Default" above was a
  // name, though a poor one, and left the device out altogether.
  link.boundDeviceName = " ";
  EXPECT_EQ(shareLinkMeta("en", link),
            "Created at: 2026-02-03    Remaining traffic: 0 B    Device: Tablet");
}

TEST(AccountTextsTest, MoneyInviteCodesAndDeletion) {
  // The currency code is matched without regard to case: cny gets its sign, usd is shown in
  // capitals, and a blank code leaves the bare amount.
  EXPECT_EQ(formatAccountMoney("cny", 1234.5), "¥ 1234.50");
  EXPECT_EQ(formatAccountMoney("usd", 1234.5), "USD 1234.50");
  EXPECT_EQ(formatAccountMoney(" ", 1234.5), "1234.50");
  InviteInfo invite;
  invite.inviteUrl = "https://x.test/r?invite=ABC";
  EXPECT_EQ(_inviteCode(&invite), "ABC");
  // The invite code must also be found after the "#", where a plain query lookup on the address
  // would miss it.
  invite.inviteUrl = "https://x.test/#/register?invite=XYZ";
  EXPECT_EQ(_inviteCode(&invite), "XYZ");
  invite.inviteUrl = "https://x.test/r";
  EXPECT_EQ(_inviteCode(&invite), "--");
  // With no referral counts set there is no number to give, which is not the same as 0. With 5 in
  // total and 7 settled, the difference of -2 is raised to 0.
  EXPECT_EQ(_pendingReferrals(invite), std::nullopt);
  invite.totalReferrals = 5;
  invite.settledReferrals = 7;
  EXPECT_EQ(_pendingReferrals(invite), 0);
  EXPECT_EQ(_percentText(10), "10%");
  EXPECT_EQ(_percentText(12.5), "12.5%");
  // The word is trimmed but must be in capitals. The password is taken as it stands: a single
  // space is enough, an empty one is not.
  EXPECT_TRUE(accountDeletionCanSubmit(" DELETE ", " "));
  EXPECT_FALSE(accountDeletionCanSubmit("Delete", "pw"));
  EXPECT_FALSE(accountDeletionCanSubmit("DELETE", ""));
  // Text that is not a date is returned unchanged, while a blank time below becomes "--".
  EXPECT_EQ(_compactMessageTime("yesterday"), "yesterday");
  EXPECT_EQ(_deviceSessionTime("  "), "--");
  const std::int64_t day = 86'400'000;
  // The two moments are 36 hours apart, which counts as 1 day.
  EXPECT_EQ(_registeredDaysText(
                "en", "2026-04-30T00:00:00Z",
                QDateTime::fromString("2026-05-01T12:00:00Z", Qt::ISODate).toMSecsSinceEpoch()),
            "Registered 1 days");
  // Here the current time is the epoch, long before the registration date, and the count stops at
  // 0 instead of going negative.
  EXPECT_EQ(_registeredDaysText("en", "2027-01-01T00:00:00Z", 0 * day), "Registered 0 days");
  EXPECT_EQ(_registeredDaysText("en", "soon", 0), "Registration date unavailable");
}

}  // namespace
}  // namespace halvyn
