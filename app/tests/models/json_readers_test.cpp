/*
 * Pins the lenient readers that turn loosely typed JSON into flags, numbers, texts, lists and
 * maps, and the small formatters and classifiers that show such values. A reader answers unusable
 * input with a fallback or an empty result instead of failing, so the tables mostly probe where a
 * value stops being usable. Dates depend on the process time zone, which ScopedTimeZone sets for
 * as long as the object lives.
 */
#include "models/json_readers.h"

#include <gtest/gtest.h>

#include <limits>

#include "support/test_support.h"

namespace halvyn {
namespace {

Json j(const char* text) { return Json::parse(text); }

TEST(JsonTextFormTest, NumbersHaveOneExactForm) {
  // A real number keeps its fraction, so 1080.0 does not shrink to 1080. Plain digits are used
  // from 0.000001 up to just below 1e21; outside that range the exponent form takes over, as with
  // 1e-7 and 1e+21.
  const std::vector<std::pair<Json, std::string>> cases = {
      {j("1080.0"), "1080.0"},
      {j("1e21"), "1e+21"},
      {j("1.5e300"), "1.5e+300"},
      {j("0.000001"), "0.000001"},
      {j("0.0000001"), "1e-7"},
      {j("123.456"), "123.456"},
      {j("-0.5"), "-0.5"},
      {j("0.1"), "0.1"},
      {j("100"), "100"},
      {j("-42"), "-42"},
      {j("true"), "true"},
      {j("null"), "null"},
      {j("\" x \""), " x "},
      {j("9.999999999999999e20"), "999999999999999900000.0"},
      {j("1.7976931348623157e308"), "1.7976931348623157e+308"},
      {j("2.5e-7"), "2.5e-7"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(jsonTextForm(value), text) << value.dump();
}

TEST(LenientReadersTest, ToBool) {
  EXPECT_TRUE(_toBool(j("\"Yes \"")));
  EXPECT_FALSE(_toBool(j("\"on\"")));
  // An unknown word is undecided rather than false, so it gives the fallback, which is false when
  // left out. Lists and null are treated the same way.
  EXPECT_TRUE(_toBool(j("\"on\""), true));
  EXPECT_TRUE(_toBool(j("1")));
  EXPECT_FALSE(_toBool(j("0"), true));
  EXPECT_FALSE(_toBool(j("1.0")));
  EXPECT_TRUE(_toBool(j("1.0"), true)) << "a real number always gives the fallback";
  EXPECT_FALSE(_toBool(j("2"), false));
  EXPECT_TRUE(_toBool(Json(), true));
  EXPECT_FALSE(_toBool(j("\"FALSE\""), true));
  EXPECT_TRUE(_toBool(j("[1]"), true));
}

TEST(LenientReadersTest, ToInt) {
  // Halves round away from zero, so 443.5 gives 444 and -2.5 gives -3. Real numbers out of range
  // stop at the nearest 64-bit limit, but a text one past the limit gives the fallback, as does a
  // text with a fraction, an exponent or a unit.
  const std::vector<std::tuple<Json, std::int64_t, std::int64_t>> cases = {
      {j("443.5"), 0, 444},
      {j("-0.5"), 0, -1},
      {j("-2.5"), 0, -3},
      {j("\" 443 \""), 0, 443},
      {j("\"+7\""), 0, 7},
      {j("\"0x1F\""), 0, 31},
      {j("\"-0x10\""), 0, -16},
      {j("\"443.0\""), 9, 9},
      {j("\"1e3\""), 9, 9},
      {j("\"\""), 9, 9},
      {j("\"10ms\""), 9, 9},
      {j("true"), 9, 9},
      {Json(), -1, -1},
      {j("1e300"), 0, std::numeric_limits<std::int64_t>::max()},
      {j("-1e300"), 0, std::numeric_limits<std::int64_t>::min()},
      {j("\"9223372036854775807\""), 0, std::numeric_limits<std::int64_t>::max()},
      {j("\"-9223372036854775808\""), 0, std::numeric_limits<std::int64_t>::min()},
      {j("\"9223372036854775808\""), 5, 5},
      {j("[1]"), 5, 5},
  };
  for (const auto& [value, fallback, expected] : cases) {
    EXPECT_EQ(_toInt(value, fallback), expected) << value.dump();
  }
}

TEST(LenientReadersTest, IntList) {
  using V = std::vector<std::int64_t>;
  // An element that can't be read as an integer becomes 0 instead of being dropped, so the others
  // keep their positions. Here 4.0 is such an element, though _toInt would round a real number.
  EXPECT_EQ(_intList(j(R"([1, "2", " 3 ", "x", 4.0])")), (V{1, 2, 3, 0, 0}));
  EXPECT_EQ(_intList(j(R"("1, 2,3")")), (V{1, 2, 3}));
  // A comma with blanks after it is one separator, but a blank at the front or a comma at the end
  // cuts off an empty piece, which reads as 0.
  EXPECT_EQ(_intList(j(R"(" 1,2")")), (V{0, 1, 2}));
  EXPECT_EQ(_intList(j(R"("1,2,")")), (V{1, 2, 0}));
  EXPECT_EQ(_intList(j(R"("")")), (V{0}));
  EXPECT_EQ(_intList(j("5")), V{});
}

TEST(LenientReadersTest, StringListAndMap) {
  using S = std::vector<std::string>;
  // Blank texts are dropped, while a null element turns into the four letters "null" and stays.
  // The map below drops both, and trims keys and values.
  EXPECT_EQ(_stringList(j(R"(["a", "  ", null, 5])")), (S{"a", "null", "5"}));
  EXPECT_EQ(_stringList(j(R"("h2, http/1.1")")), (S{"h2", "http/1.1"}));
  EXPECT_EQ(_stringList(j(R"({"a": 1})")), S{});
  using M = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(_stringMap(j(R"({" k ": " v ", "e": "", "n": null, "": "x", "t": "null"})")),
            (M{{"k", "v"}}));
  EXPECT_EQ(_stringMap(j(R"({"a": "1", "b": "2", " a": "3"})")), (M{{"a", "3"}, {"b", "2"}}))
      << "a later duplicate key replaces the value and keeps the earlier position";
  EXPECT_EQ(_stringMap(j("[1]")), M{});
}

TEST(LenientReadersTest, FirstNonEmptyAndKeyForms) {
  EXPECT_EQ(_firstNonEmpty({Json(), j("\"  \""), j("\"null\""), j("\" vless \"")}), "vless");
  // The fallback is handed back untouched, whereas a value that is found comes back trimmed.
  // textField, further down, trims its fallback too.
  EXPECT_EQ(_firstNonEmpty({}, " keep "), " keep ");
  EXPECT_EQ(_firstNonEmpty({j("443")}), "443");
  const Json object = j(R"({"latencyMs": null, "latency_ms": "", "port": 443, "alt": "x"})");
  // A key holding null counts as missing, so the search goes on to the next alias and ends in null
  // when none is left.
  EXPECT_TRUE(firstPresent(object, {"latencyMs", "missing"}).is_null());
  EXPECT_EQ(firstPresent(object, {"latencyMs", "latency_ms", "alt"}), j("\"\""))
      << "first present takes an empty text";
  EXPECT_EQ(firstNonEmptyOf(object, {"latencyMs", "latency_ms", "alt"}), "x");
  EXPECT_EQ(textField(object, {"port"}), "443");
  EXPECT_EQ(textField(object, {"nothing"}, " rule "), "rule");
}

TEST(FormatBytesTest, UnitsAndHalfUpRounding) {
  // The unit is picked before rounding: 1048575 is below 1024 * 1024, so it stays in KB and rounds
  // up to 1024 KB. 1280 is exactly 1.25 KB, and the half goes up to 1.3. TB is the last unit, so
  // larger values keep counting in it.
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {0, "0 B"},
      {-5, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1280, "1.3 KB"},
      {102400, "100 KB"},
      {1048575, "1024 KB"},
      {123456789, "118 MB"},
      {1099511627776, "1.0 TB"},
      {1099511627776LL * 2048, "2048 TB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(_formatBytes(bytes), text) << bytes;
}

TEST(DateOnlyTest, ParsesIsoDatesInTheLocalZone) {
  {
    // Shanghai is eight hours ahead, so 23:30 UTC is 07:30 on the next day. The block ends this
    // zone before the UTC one below is set.
    test::ScopedTimeZone zone("Asia/Shanghai");
    EXPECT_EQ(_dateOnly("2026-01-01T23:30:00Z"), "2026-01-02");
    EXPECT_EQ(_dateOnly("2026-01-01T23:30:00+08:00"), "2026-01-01");
    EXPECT_EQ(_dateOnly("20260101T233000z"), "2026-01-02");
    EXPECT_EQ(_dateOnly("2026-01-01 23:30"), "2026-01-01") << "no zone means local already";
  }
  test::ScopedTimeZone zone("UTC");
  // Text that is no valid date comes back exactly as given, blanks included. An offset is taken
  // off to reach UTC: 23:30 at -0130 is 01:00 on the next day, and 00:30 at +01:00 falls back into
  // the day before. Year -100000 divides by 400 and so has a 29 February, which 100001 lacks.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"soon", "soon"},
      {" 2026-01-02", " 2026-01-02"},
      {"2026-01-02 ", "2026-01-02 "},
      {"2026-01-02", "2026-01-02"},
      {"20260102", "2026-01-02"},
      {"2026-01-01T23:30:00Z", "2026-01-01"},
      {"2026-01-01T23:30:00.123456Z", "2026-01-01"},
      {"2026-01-01T23:30:00-0130", "2026-01-02"},
      {"2026-01-01T23Z", "2026-01-01"},
      {"+002026-03-04", "2026-03-04"},
      // ISO 8601 has a year 0 (1 BC); the calendar must not skip it.
      {"0000-01-01", "0000-01-01"},
      {"0001-01-01T00:30:00+01:00", "0000-12-31"},
      {"-0001-12-31T23:00:00-02:00", "0000-01-01"},
      {"2026-13-01", "2026-13-01"},
      {"2026-01-01T", "2026-01-01T"},
      {"2026-01-01T23:30:00 Z", "2026-01-01T23:30:00 Z"},
      // Years past 9999 keep their own calendar, never a wrapped one.
      {"100000-01-01", "100000-01-01"},
      {"+100000-12-31T23:30:00-0130", "100001-01-01"},
      {"-100000-03-01T00:30:00+01:00", "-100000-02-29"},
      {"999999-12-31T23:59:59-23:59", "1000000-01-01"},
      {"100001-02-29", "100001-02-29"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(_dateOnly(text), expected) << text;
}

TEST(LatencyClassTest, BoundsAndAvailability) {
  // Zero and below are codes, not times: 0 is untested, -1 failed, and the lower values cancelled.
  // Upper bounds belong to their band, so 100 is still excellent and 101 is not. The two scales
  // name the same bands differently: 400 is slow as a status but fair as a quality.
  const std::vector<std::tuple<std::int64_t, LatencyStatus, LatencyQuality>> cases = {
      {0, LatencyStatus::untested, LatencyQuality::untested},
      {-1, LatencyStatus::failed, LatencyQuality::failed},
      {-2, LatencyStatus::cancelled, LatencyQuality::cancelled},
      {-100, LatencyStatus::cancelled, LatencyQuality::cancelled},
      {1, LatencyStatus::excellent, LatencyQuality::excellent},
      {100, LatencyStatus::excellent, LatencyQuality::excellent},
      {101, LatencyStatus::usable, LatencyQuality::good},
      {200, LatencyStatus::usable, LatencyQuality::good},
      {400, LatencyStatus::slow, LatencyQuality::fair},
      {401, LatencyStatus::verySlow, LatencyQuality::slow},
  };
  for (const auto& [ms, status, quality] : cases) {
    EXPECT_EQ(latencyStatusOf(ms), status) << ms;
    EXPECT_EQ(latencyStatusOf(ms, true), status) << ms;
    EXPECT_EQ(latencyQualityOf(ms, true), quality) << ms;
    // Being unavailable outranks the measured value, even the codes for failed and cancelled.
    EXPECT_EQ(latencyStatusOf(ms, false), LatencyStatus::unavailable);
    EXPECT_EQ(latencyQualityOf(ms, false), LatencyQuality::unavailable);
  }
  EXPECT_TRUE(latencyIsMeasured(LatencyStatus::verySlow));
  EXPECT_FALSE(latencyIsMeasured(LatencyStatus::failed));
  EXPECT_EQ(toString(LatencyStatus::verySlow), "LatencyStatus.verySlow");
  EXPECT_EQ(toString(LatencyQuality::good), "LatencyQuality.good");
}

}  // namespace
}  // namespace halvyn
