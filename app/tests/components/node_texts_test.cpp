/*
 * Checks how a node's raw fields become display values: a flag code and a label from its region, a
 * text and a bar count from its latency, a load text, a guest lock, and an age with days left. The
 * larger cases run as tables, with the failing input streamed into the message so that a broken
 * row can be found. Lifetimes are measured from a fixed instant passed in by the test, so the
 * results don't depend on the day it runs.
 */
#include "components/texts/node_texts.h"

#include <gtest/gtest.h>

#include "l10n/translations.h"
#include "support/test_support.h"

namespace halvyn::test {
namespace {

// A two-letter code counts only as the whole trimmed text, in either case: " fr " gives FR, but
// "us-west" gives nothing. In "US-Japan" the country's name decides, hence JP.
TEST(RegionFlagCode, WordsCodesAndTheirOrder) {
  const std::pair<const char*, const char*> cases[] = {
      {"Hong Kong 02", "HK"},
      {" fr ", "FR"},
      {"France", ""},
      {"us-west", ""},
      {"Tokyo, Japan", "JP"},
      {"Taiwan, China", "TW"},
      {"US-Japan", "JP"},
      {"US", "US"},
      {"sg", "SG"},
      {"Seoul 3", "KR"},
      {"香港 01", "HK"},
      {"印尼", "ID"},
      {"Deutschland", "DE"},
      {"Brasil", "BR"},
      {"Silicon Valley", "US"},
      {"", ""},
      {"ÉU", ""},
      {"a1", ""},
      {"Id", "ID"},
      {"abc", ""},
  };
  for (const auto& [text, code] : cases) EXPECT_EQ(regionFlagCode(text), code) << text;
}

// A country code is used first, then the region text. Blank text without a code gives the default
// route, and an unknown place such as "Moonbase" comes back unchanged.
TEST(RegionLabel, NameTableThenPlatformNamesThenCatalogue) {
  struct Case {
    const char* language;
    const char* region;
    const char* countryCode;
    std::string expected;
  };
  const Case cases[] = {
      {"en", "Tokyo", "", "Japan"},
      {"zh", "Tokyo", "JP", "日本"},
      {"es", "", "jp", "Japón"},
      {"pt", "Singapore", "", "Cingapura"},
      {"id", "us", "", "Amerika Serikat"},
      {"fr", "Japan", "", "Japan"},  // other languages read the English names
      {"zh-CN", "Hong Kong 2", "", "香港"},
      {"en", "Paris", "FR", "France"},  // the platform's name of a code outside the table
      {"es", "", "FR", "Francia"},
      {"zh", "", "fr", "法国"},
      {"en", "", "", "Default route"},
      {"zh", "  ", "", t("zh", "Default route")},
      {"en", "Moonbase", "", "Moonbase"},
      {"en", "Japan", "KR", "South Korea"},  // the country code wins over the region text
  };
  for (const auto& c : cases) {
    EXPECT_EQ(regionLabel(c.language, c.region, c.countryCode), c.expected)
        << c.language << " " << c.region << " " << c.countryCode;
  }
}

// The upper bounds 100, 200 and 400 belong to the better step, so 100 ms has 4 bars and 101 ms has
// 3.
TEST(LatencyLabel, StatusTextsAndBars) {
  struct Case {
    std::int64_t ms;
    bool available;
    std::string en;
    int bars;
  };
  const Case cases[] = {
      {100, true, "100 ms", 4},   {1, true, "1 ms", 4},        {101, true, "101 ms", 3},
      {200, true, "200 ms", 3},   {201, true, "201 ms", 2},    {400, true, "400 ms", 2},
      {401, true, "401 ms", 1},   {0, true, "-- ms", 0},       {-1, true, "Failed", 0},
      {-2, true, "Cancelled", 0}, {-50, true, "Cancelled", 0}, {80, false, "Maintenance", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(latencyLabel("en", c.ms, c.available), c.en) << c.ms;
    EXPECT_EQ(latencyBarCount(latencyStatusOf(c.ms, c.available)), c.bars) << c.ms;
  }
  EXPECT_EQ(latencyLabel("zh", -1, true), "失败");
  // Availability is looked at before the number: 0 would read "-- ms" on an available node.
  EXPECT_EQ(latencyLabel("zh", 0, false), "维护中");
  EXPECT_EQ(latencyLabel("es", 35, true), "35 ms");
}

TEST(NodeLoad, TextAndGuestLock) {
  EXPECT_EQ(nodeLoadText(-1), "--");
  EXPECT_EQ(nodeLoadText(0), "0%");
  EXPECT_EQ(nodeLoadText(76), "76%");
  NodeInfo node;
  node.tags = {"premium", "guest-locked"};
  node.available = true;
  EXPECT_FALSE(nodeIsGuestLocked(node));  // available nodes are never locked
  node.available = false;
  EXPECT_TRUE(nodeIsGuestLocked(node));
  // The node is still unavailable here, so the missing tag alone lifts the lock.
  node.tags = {"premium"};
  EXPECT_FALSE(nodeIsGuestLocked(node));
}

// Age rounds down and days left round up: 36 hours old is 1 day, 25 hours left is 2.
TEST(PrivateNodeLifetime, AgeDaysLeftAndExpiresSoon) {
  ScopedTimeZone zone("UTC");
  const std::int64_t now = 1'767'225'600'000;  // 2026-01-01T00:00:00Z
  const auto at = [&](const char* created, const char* expires, const char* type = "private_node") {
    NodeInfo node;
    node.nodeType = type;
    node.createdAt = created;
    node.expiresAt = expires;
    return privateNodeLifetimeAt(node, now);
  };
  using Info = PrivateNodeLifetimeInfo;
  // Created 36 hours ago; expiring in 25 hours.
  EXPECT_EQ(at("2025-12-30T12:00:00Z", "2026-01-02T01:00:00Z"), (Info{1, true, 2}));
  // Expired: no days left and not "soon".
  EXPECT_EQ(at("", "2025-12-31T00:00:00Z"), (Info{std::nullopt, false, 0}));
  // Exactly three days left counts as soon; a second more does not.
  EXPECT_EQ(at("", "2026-01-04T00:00:00Z"), (Info{std::nullopt, true, 3}));
  EXPECT_EQ(at("", "2026-01-04T00:00:01Z"), (Info{std::nullopt, false, 4}));
  // A creation in the future counts as 0 days; texts that do not parse are absent.
  EXPECT_EQ(at("2026-02-01T00:00:00+08:00", "soon"), (Info{0, false, std::nullopt}));
  // The dates that gave a full result above give an empty one for another node type.
  EXPECT_EQ(at("2025-12-30T12:00:00Z", "2026-01-02T01:00:00Z", "shared"), Info{});
  // A time without a zone is local time.
  ScopedTimeZone shanghai("Asia/Shanghai");
  // 10:00 in Shanghai is 02:00 UTC, two hours after the fixed instant, which rounds up to 1 day.
  EXPECT_EQ(at("", "2026-01-01 10:00:00"), (Info{std::nullopt, true, 1}));
}

}  // namespace
}  // namespace halvyn::test
