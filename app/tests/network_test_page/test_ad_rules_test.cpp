// The promotion answer and addresses: which elements qualify, the rotation's bounds, the order,
// and the request, click and event forms.
#include "components/texts/test_ad_rules.h"

#include <gtest/gtest.h>

#include "models/json.h"

namespace halvyn::test {
namespace ad_rules_test {

// Ends in a slash, while the expected addresses below have a single one between host and path.
const std::string kBase = "https://api.halvyn.test/";
constexpr std::int64_t kNow = 1'767'225'600'000;  // 2026-01-01T00:00:00Z

// Builds an element that qualifies at kNow. Overrides replace or add keys but cannot remove one,
// so the case without "enabled" erases it by hand. There is no priority unless a test gives one.
Json ad(std::int64_t id, Json overrides = Json::object()) {
  Json element = {{"id", id},
                  {"enabled", true},
                  {"media_url", "https://cdn.halvyn.test/" + std::to_string(id) + ".png"},
                  {"alt_text", "Promotion " + std::to_string(id)},
                  {"starts_at", "2025-12-31T00:00:00Z"},
                  {"ends_at", "2026-01-02T00:00:00Z"}};
  for (auto& [key, value] : overrides.items()) element[key] = value;
  return element;
}

// Wraps the data in the outer document and goes through its text form, so each case takes the same
// way as a received answer, with base and time fixed.
TestAdAnswer parse(const Json& data) {
  return parseTestAdAnswer(Json{{"data", data}}.dump(), kBase, kNow);
}

std::vector<std::int64_t> ids(const TestAdAnswer& answer) {
  std::vector<std::int64_t> out;
  for (const auto& item : answer.items) out.push_back(item.id);
  return out;
}

TEST(TestAdRules, ElementsThatDoNotQualifyAreSkippedOneByOne) {
  struct Case {
    const char* what;
    Json element;
    bool taken;
  };
  // Only a real JSON true enables an element. The window includes its start and excludes its end:
  // at kNow, a start of 00:00:00 is taken and an end of 00:00:00 is not.
  const std::vector<Case> cases = {
      {"complete", ad(1), true},
      {"fractional id", ad(1, {{"id", 3.9}}), true},
      {"id zero", ad(1, {{"id", 0}}), false},
      {"id null", ad(1, {{"id", nullptr}}), false},
      {"enabled as text", ad(1, {{"enabled", "true"}}), false},
      {"enabled as 1", ad(1, {{"enabled", 1}}), false},
      {"enabled missing",
       [] {
         Json e = ad(1);
         e.erase("enabled");
         return e;
       }(),
       false},
      {"relative media", ad(1, {{"media_url", "/uploads/a.png"}}), true},
      {"ftp media", ad(1, {{"media_url", "ftp://cdn.halvyn.test/a.png"}}), false},
      {"plain http media", ad(1, {{"media_url", "http://cdn.halvyn.test/a.png"}}), false},
      {"media without host", ad(1, {{"media_url", "https:///a.png"}}), false},
      {"no media", ad(1, {{"media_url", nullptr}}), false},
      {"bad start", ad(1, {{"starts_at", "soon"}}), false},
      {"not started", ad(1, {{"starts_at", "2026-01-01T00:00:01Z"}}), false},
      {"starts now", ad(1, {{"starts_at", "2026-01-01T00:00:00Z"}}), true},
      {"ends now", ad(1, {{"ends_at", "2026-01-01T00:00:00Z"}}), false},
      {"not an object", Json("ad"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each element is parsed alone, so a count of one or zero says whether it was taken, and a
    // skipped one must not throw.
    EXPECT_EQ(parse({{"items", Json::array({c.element})}}).items.size(), c.taken ? 1u : 0u);
  }
}

TEST(TestAdRules, RelativeImagesComeFromTheApiHostUnderTheApiPath) {
  const auto answer = parse({{"items", Json::array({ad(4, {{"media_url", "/uploads/a.png"}})})}});
  ASSERT_EQ(answer.items.size(), 1u);
  // The relative path is placed behind "/api/v1" on the API host; absolute media addresses need
  // https and a host of their own.
  EXPECT_EQ(answer.items[0].mediaUrl.toString().toStdString(),
            "https://api.halvyn.test/api/v1/uploads/a.png");
  EXPECT_EQ(answer.items[0].altText, "Promotion 4");
}

TEST(TestAdRules, OrderIsPriorityThenIdAndTheFirstOfAnIdCounts) {
  // Id 2 leads with 9. Ids 3 and 1 tie at 5, and the higher id goes first. Id 7 has no priority
  // and comes last. The second element with id 2 is dropped despite its 100.
  const auto answer = parse(
      {{"items", Json::array({ad(1, {{"priority", 5}}), ad(2, {{"priority", 9}}),
                              ad(3, {{"priority", 5}}), ad(2, {{"priority", 100}}), ad(7)})}});
  EXPECT_EQ(ids(answer), (std::vector<std::int64_t>{2, 3, 1, 7}));
  // Shows that the later duplicate neither replaced the first nor raised its priority.
  EXPECT_EQ(answer.items[0].priority, 9);
}

TEST(TestAdRules, RotationSettingsAreBoundedAndDefaulted) {
  struct Case {
    Json rotation;
    bool enabled;
    std::int64_t intervalMs;
    std::int64_t transitionMs;
    TestAdEffect effect;
    bool random;
  };
  // The interval is held between 3 and 120 seconds and defaults to 8; the transition is held
  // between 0 and 2000 ms and defaults to 400. A fraction of a second is cut, so 4.7 gives 4000
  // ms. Values of the wrong type fall back to the default, and "RANDOM" does not match "random".
  const std::vector<Case> cases = {
      {Json::object(), true, 8000, 400, TestAdEffect::fade, false},
      {{{"interval_seconds", 1}, {"transition_ms", -5}}, true, 3000, 0, TestAdEffect::fade, false},
      {{{"interval_seconds", 500}, {"transition_ms", 9000}},
       true,
       120000,
       2000,
       TestAdEffect::fade,
       false},
      {{{"interval_seconds", 4.7}, {"effect", "slide"}, {"order", "random"}},
       true,
       4000,
       400,
       TestAdEffect::slide,
       true},
      {{{"enabled", false}, {"effect", "none"}, {"order", "RANDOM"}},
       false,
       8000,
       400,
       TestAdEffect::none,
       false},
      {{{"enabled", "no"}, {"effect", "Fade"}, {"interval_seconds", "9"}},
       true,
       8000,
       400,
       TestAdEffect::fade,
       false},
      {Json("fast"), true, 8000, 400, TestAdEffect::fade, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rotation.dump());
    // The answer has no items here: the rotation is read on its own, and one that is not an object
    // gives all defaults instead of an error.
    const TestAdRotation r = parse({{"rotation", c.rotation}}).rotation;
    EXPECT_EQ(r.enabled, c.enabled);
    EXPECT_EQ(r.interval.count(), c.intervalMs);
    EXPECT_EQ(r.transition.count(), c.transitionMs);
    EXPECT_EQ(r.effect, c.effect);
    EXPECT_EQ(r.random, c.random);
  }
}

TEST(TestAdRules, DocumentsOfTheWrongShapeFailTheWholeAnswer) {
  // An id or priority given as text is an error of format, unlike a null or zero id, which only
  // skips its element. One such element also loses the good one beside it.
  const std::vector<std::string> broken = {
      "[]",
      "not json",
      R"({"data": "items"})",
      Json{{"data", {{"items", Json::array({ad(1), ad(2, {{"id", "2"}})})}}}}.dump(),
      Json{{"data", {{"items", Json::array({ad(1, {{"priority", "high"}})})}}}}.dump(),
  };
  for (const auto& text : broken) {
    SCOPED_TRACE(text);
    // The exception type matters: text that is not JSON at all must arrive as the same error as a
    // wrong shape.
    EXPECT_THROW(parseTestAdAnswer(text, kBase, kNow), TestAdFormatError);
  }
  // A wrong priority on an element skipped anyway does not matter; null data is empty.
  EXPECT_TRUE(parse({{"items", Json::array({ad(1, {{"enabled", false}, {"priority", "x"}})})}})
                  .items.empty());
  // Null data is accepted as an answer without promotions, whereas text in its place fails above.
  EXPECT_TRUE(parseTestAdAnswer(R"({"data": null})", kBase, kNow).items.empty());
  // A single "item" stands in for a missing list.
  EXPECT_EQ(ids(parse({{"item", ad(5)}})), std::vector<std::int64_t>{5});
}

TEST(TestAdRules, AddressesOfTheBanner) {
  // The base gives only scheme, host and port; its own path "/base/" is dropped in favour of
  // "/api/v1".
  EXPECT_EQ(testAdRequestUrl("https://api.halvyn.test:8443/base/", "/test-ads/active").toString(),
            "https://api.halvyn.test:8443/api/v1/test-ads/active");
  // A path that already carries the API prefix does not get it twice.
  EXPECT_EQ(testAdRequestUrl(kBase, "/api/v1/test-ads/event").toString(),
            "https://api.halvyn.test/api/v1/test-ads/event");
  EXPECT_EQ(testAdClickUrl(kBase, 12, "windows").toString(),
            "https://api.halvyn.test/api/v1/test-ads/click?id=12&platform=windows");
  // Compared as text, so the order of the keys counts as well as their values.
  EXPECT_EQ(testAdEventBody(12, "impression", "windows"),
            R"({"id":12,"type":"impression","platform":"windows"})");
  // The origin leaves out the path and the default port, so 443 disappears under https while 8080
  // stays. Text without a scheme comes back unchanged.
  EXPECT_EQ(testAdOrigin("https://api.halvyn.test:443/x/"), "https://api.halvyn.test");
  EXPECT_EQ(testAdOrigin("http://api.halvyn.test:8080"), "http://api.halvyn.test:8080");
  EXPECT_EQ(testAdOrigin("api.halvyn.test"), "api.halvyn.test");
}

}  // namespace ad_rules_test
}  // namespace halvyn::test
