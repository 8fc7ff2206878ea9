/*
 * Exercises the rules behind the ticker: reading a backend answer into settings and items,
 * building the request URL, choosing labels and accents, and turning dismissals into a text record
 * and back. The dismiss key made from an item's id and revision is what such a record holds. The
 * reader tolerates odd settings and skips unusable items, but refuses the whole answer when
 * certain fields have the wrong type.
 */
#include "components/ticker_rules.h"

#include <gtest/gtest.h>

namespace halvyn {
namespace {

using namespace std::chrono_literals;

// A numeric interval loses its fraction and is held between 3 and 60 seconds: 7.9 gives 7, 600
// gives 60 and -4 gives 3. A number written as text does not count, so it falls back to 6. Effect
// names must match exactly, including case.
TEST(TickerAnswerTest, SettingsAreClampedAndUnknownEffectsFade) {
  struct Case {
    const char* settings;
    std::chrono::seconds interval;
    TickerEffect effect;
  };
  const Case cases[] = {
      {R"({})", 6s, TickerEffect::fade},
      {R"({"interval_seconds": 1})", 3s, TickerEffect::fade},
      {R"({"interval_seconds": 7.9})", 7s, TickerEffect::fade},
      {R"({"interval_seconds": 600})", 60s, TickerEffect::fade},
      {R"({"interval_seconds": -4})", 3s, TickerEffect::fade},
      {R"({"interval_seconds": "10"})", 6s, TickerEffect::fade},
      {R"({"effect": "slide_up"})", 6s, TickerEffect::slideUp},
      {R"({"effect": "slide_left"})", 6s, TickerEffect::slideLeft},
      {R"({"effect": "none"})", 6s, TickerEffect::none},
      {R"({"effect": "SLIDE_UP"})", 6s, TickerEffect::fade},
      {R"({"effect": "slide"})", 6s, TickerEffect::fade},
      {R"("not an object")", 6s, TickerEffect::fade},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    // The row is spliced in as the value of "settings", so the last row is still valid JSON with a
    // string there. It yields the defaults, not a refused answer.
    const auto answer =
        parseTickerAnswer(std::string(R"({"data": {"settings": )") + c.settings + "}}");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->interval, c.interval);
    EXPECT_EQ(answer->effect, c.effect);
    EXPECT_TRUE(answer->items.empty());
  }
}

TEST(TickerAnswerTest, ItemsAreReadSkippedOrSpoilTheAnswer) {
  // Four of the ten entries survive: ids 12, 4.8 (cut to 4), 9 and 10. Ids of zero or below, blank
  // or absent text and non-objects are skipped. Missing or null fields take revision 1 and
  // category "info".
  const auto answer = parseTickerAnswer(R"({"data": {"items": [
      {"id": 12, "revision": 3, "category": "tip", "text": "  Hello  "},
      {"id": 4.8, "text": 7},
      {"id": 0, "text": "zero"},
      {"id": -2, "text": "negative"},
      {"id": 5, "text": "   "},
      {"id": 6},
      {"id": 9, "text": "blank revision skipped", "revision": null, "category": null},
      {"id": 0, "text": "skipped, so its revision type does not count", "revision": "x"},
      "not an object",
      {"id": 10, "text": "numeric category", "category": 5}
  ]}})");
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->items.size(), 4u);
  EXPECT_EQ(answer->items[0], (TickerItem{12, 3, "tip", "Hello"}));
  EXPECT_EQ(answer->items[0].dismissKey(), "12:3");
  EXPECT_EQ(answer->items[1], (TickerItem{4, 1, "info", "7"}));
  EXPECT_EQ(answer->items[2], (TickerItem{9, 1, "info", "blank revision skipped"}));
  EXPECT_EQ(answer->items[3].category, "5");

  // An id that is not a number refuses everything, even on an entry without text. A wrongly typed
  // revision does so on an item that would be kept, unlike the skipped one above.
  const char* spoiled[] = {
      R"({"data": {"items": [{"id": "5", "text": "id as text"}]}})",
      R"({"data": {"items": [{"id": true, "text": "skipped anyway"}]}})",
      R"({"data": {"items": [{"id": 3, "text": "kept", "revision": "2"}]}})",
      R"({"data": []})",
      R"({"items": []})",
      R"(not json)",
  };
  for (const char* body : spoiled) {
    SCOPED_TRACE(body);
    EXPECT_FALSE(parseTickerAnswer(body));
  }
  // Items that are not a list count as none.
  const auto empty = parseTickerAnswer(R"({"data": {"items": {"id": 1}}})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->items.empty());
}

TEST(TickerRulesTest, ActiveUrlLabelsAndAccents) {
  struct UrlCase {
    const char* base;
    const char* language;
    const char* url;
  };
  // Trailing slashes are dropped and /api/v1 is added where the base lacks it. An unsupported
  // language such as "fr" asks for English.
  const UrlCase urls[] = {
      {"https://api.a.test/api/v1/", "en",
       "https://api.a.test/api/v1/ticker-messages/active?lang=en"},
      {"https://api.a.test/api/v1", "zh",
       "https://api.a.test/api/v1/ticker-messages/active?lang=zh"},
      {"https://api.a.test", "fr", "https://api.a.test/api/v1/ticker-messages/active?lang=en"},
      {"https://api.a.test/base//", "pt",
       "https://api.a.test/base/api/v1/ticker-messages/active?lang=pt"},
  };
  for (const auto& c : urls) {
    EXPECT_EQ(tickerActiveUrl(c.base, c.language).toString().toStdString(), c.url) << c.base;
  }

  EXPECT_EQ(tickerLabel("announcement", "zh"), "公告");
  EXPECT_EQ(tickerLabel("maintenance", "pt"), "Manutenção");
  EXPECT_EQ(tickerLabel("promotion", "id"), "Promo");
  EXPECT_EQ(tickerLabel("close", "es"), "Cerrar");
  EXPECT_EQ(tickerLabel("something-new", "en"), "Notice");
  EXPECT_EQ(tickerLabel("tip", "fr"), "Tip");

  EXPECT_EQ(tickerAccent("announcement").rgba(), 0xFF7B5CE0u);
  EXPECT_EQ(tickerAccent("tip").rgba(), 0xFF1F9D6Bu);
  EXPECT_EQ(tickerAccent("maintenance").rgba(), 0xFFD97A0Bu);
  EXPECT_EQ(tickerAccent("promotion").rgba(), 0xFFD6336Cu);
  EXPECT_EQ(tickerAccent("Tip").rgba(), 0xFF2F7DE1u);
}

TEST(TickerRulesTest, DismissalRecordHoldsOneScope) {
  const std::string record = encodeTickerDismissals("user:sub:7", {"12:3", "4:1"});
  EXPECT_EQ(record, R"({"scope":"user:sub:7","keys":["12:3","4:1"]})");
  EXPECT_EQ(decodeTickerDismissals(record, "user:sub:7"),
            (std::vector<std::string>{"12:3", "4:1"}));
  // A record of another scope gives no value at all, which callers can tell apart from an empty
  // list.
  EXPECT_FALSE(decodeTickerDismissals(record, "guest"));
  EXPECT_FALSE(decodeTickerDismissals("{broken", "guest"));
  EXPECT_FALSE(decodeTickerDismissals(R"({"scope":"guest","keys":"1:1"})", "guest"));
  EXPECT_EQ(decodeTickerDismissals(R"({"keys":[5, "1:1"],"scope":"guest"})", "guest"),
            (std::vector<std::string>{"5", "1:1"}));
}

}  // namespace
}  // namespace halvyn
