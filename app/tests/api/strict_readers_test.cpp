/*
 * Pins down how the API's value readers treat loosely typed JSON: which forms they convert, which
 * count as absent, and which raise an error. The readers share a pattern in which null, blank text
 * and the text "null" are passed over, and the first value left decides the result. They differ in
 * what follows: required readers throw, optional ones return a default. The outcome() helper puts
 * values and errors into one string so that tables can list both, and the last test covers reading
 * a device id from a token, where bad input gives empty text.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "services/api/halvyn_api.h"

namespace halvyn {
namespace {

using A = HALVYNApi;

// "ok:<value>" or "fail:<message>".
template <typename F>
std::string outcome(F read) {
  // read() must return a string. Exceptions other than ApiStateError are not caught and fail the
  // test.
  try {
    return "ok:" + read();
  } catch (const ApiStateError& e) {
    return std::string("fail:") + e.what();
  }
}

// Also used for int and bool results, which widen to 64 bits; that is why true appears as "ok:1"
// in the boolean table.
std::string str(std::int64_t v) { return std::to_string(v); }

TEST(StrictReadersTest, Integers) {
  // This is 2^63, one more than the largest signed 64-bit value. It must be refused and not wrap
  // to a negative number.
  const Json big = Json::parse("9223372036854775808");
  // This reader takes whole, non-negative numbers only: 42.0 passes because nothing is lost, while
  // 4.5 and -1 fail both as numbers and as text.
  const std::vector<std::pair<Json, std::string>> required64 = {
      {42, "ok:42"},      {42.0, "ok:42"},  {"42", "ok:42"},     {" 42 ", "ok:42"},
      {-1, "fail:m"},     {4.5, "fail:m"},  {"4.5", "fail:m"},   {"-1", "fail:m"},
      {"0x10", "fail:m"}, {true, "fail:m"}, {nullptr, "fail:m"}, {"null", "fail:m"},
      {"  ", "fail:m"},   {big, "fail:m"},
  };
  for (const auto& [value, expected] : required64) {
    EXPECT_EQ(outcome([&] { return str(A::_requiredInt64({value}, "m")); }), expected)
        << value.dump();
  }
  // The first present value decides, even when a later one would read.
  EXPECT_EQ(outcome([] { return str(A::_requiredInt64({nullptr, " ", "7"}, "m")); }), "ok:7");
  EXPECT_EQ(outcome([] { return str(A::_requiredInt64({"x", 7}, "m")); }), "fail:m");

  // Looser than the 64-bit reader: negatives are allowed and reals are cut toward zero, so -3.9
  // gives -3. Text must still be a plain integer, so "1e3" fails.
  const std::vector<std::pair<Json, std::string>> requiredInt = {
      {-3, "ok:-3"},     {-3.9, "ok:-3"},     {" -12 ", "ok:-12"}, {"+5", "ok:5"},
      {"1e3", "fail:m"}, {nullptr, "fail:m"}, {false, "fail:m"},
  };
  for (const auto& [value, expected] : requiredInt) {
    EXPECT_EQ(outcome([&] { return str(A::_requiredInt(value, "m")); }), expected) << value.dump();
  }
  EXPECT_EQ(outcome([] { return str(A::_optionalInt(nullptr, 9)); }), "ok:9");
  EXPECT_EQ(outcome([] { return str(A::_optionalInt("null", 9)); }), "ok:9");
  EXPECT_EQ(outcome([] { return str(A::_optionalInt(2.7)); }), "ok:2");
  // The default stands in for absent values only; text that is present but unreadable is an error.
  EXPECT_EQ(outcome([] { return str(A::_optionalInt("abc")); }),
            "fail:invalid shop plans response");
  EXPECT_EQ(A::_firstInt64({nullptr, "", "12"}), 12);
  EXPECT_EQ(A::_firstInt64({nullptr}), 0);
}

TEST(StrictReadersTest, TextsBooleansAndReals) {
  // The real keeps its decimal point when turned into text, and "x" is never reached.
  EXPECT_EQ(A::_firstText({nullptr, "  ", "null", 1.0, "x"}), "1.0");
  EXPECT_EQ(A::_firstText({nullptr}, "fallback"), "fallback");
  // This form looks the keys up in order. false counts as a present value, so it is returned as
  // text and not skipped.
  EXPECT_EQ(A::_firstText(Json{{"a", " "}, {"b", false}}, {"a", "b"}), "false");
  EXPECT_EQ(outcome([] { return A::_requiredText({"", nullptr}, "no name"); }), "fail:no name");

  const std::vector<std::pair<Json, std::string>> bools = {
      {true, "ok:1"},
      {" YES ", "ok:1"},
      {"1", "ok:1"},
      {0, "ok:0"},
      {"No", "ok:0"},
      {"maybe", "fail:invalid release update response"},
      {nullptr, "fail:invalid release update response"},
  };
  for (const auto& [value, expected] : bools) {
    EXPECT_EQ(outcome([&] { return str(A::_requiredBool(value)); }), expected) << value.dump();
  }

  EXPECT_EQ(A::_nullableDouble({nullptr, " "}, "m"), std::nullopt);
  EXPECT_EQ(A::_nullableDouble({" 2.5 "}, "m"), 2.5);
  EXPECT_EQ(A::_nullableDouble({3}, "m"), 3.0);
  // The dereference is not reached: a present but malformed number throws, whereas absent values
  // give nullopt.
  EXPECT_EQ(outcome([] { return std::to_string(*A::_nullableDouble({"2,5"}, "m")); }), "fail:m");
  EXPECT_EQ(A::_requiredDouble("-1e3", "m"), -1000.0);
  EXPECT_TRUE(std::isinf(A::_requiredDouble("Infinity", "m")));
  EXPECT_EQ(outcome([] { return std::to_string(A::_requiredDouble(nullptr, "m")); }), "fail:m");
  // Only the spelled-out "Infinity" is accepted, although C's strtod would also take "inf".
  EXPECT_EQ(outcome([] { return std::to_string(A::_requiredDouble("inf", "m")); }), "fail:m");
}

TEST(StrictReadersTest, DeviceIdClaimOfAToken) {
  const auto token = [](const std::string& payload) { return "h." + payload + ".s"; };
  // {"device_id":" d1 "} in base64url, with and without padding.
  EXPECT_EQ(A::_deviceIdFromJwt(token("eyJkZXZpY2VfaWQiOiIgZDEgIn0")), "d1");
  EXPECT_EQ(A::_deviceIdFromJwt(token("eyJkZXZpY2VfaWQiOiIgZDEgIn0=")), "d1");
  // Two parts instead of three give empty text, even though the first would decode to a good
  // claim.
  EXPECT_EQ(A::_deviceIdFromJwt("eyJkZXZpY2VfaWQiOiIgZDEgIn0.s"), "");
  EXPECT_EQ(A::_deviceIdFromJwt(token("bm90IGpzb24")), "");  // "not json"
  EXPECT_EQ(A::_deviceIdFromJwt(token("WzFd")), "");         // [1]
  EXPECT_EQ(A::_deviceIdFromJwt(""), "");
}

}  // namespace
}  // namespace halvyn
