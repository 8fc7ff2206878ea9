/*
 * Checks the text that encodeCanonicalGuestJson() makes of parsed JSON: members sorted by UTF-16
 * code unit at each level, array order kept, no blanks, and few escapes. Two inputs that differ
 * only in blanks or member order therefore give the same bytes, which the second test asserts
 * directly.
 */
#include "services/guest/canonical_json.h"

#include <gtest/gtest.h>

namespace halvyn {
namespace {

TEST(CanonicalGuestJsonTest, WritesSortedCompactText) {
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  // The expected texts are compared byte for byte. 9007199254740993 is 2^53 + 1, which a double
  // can't hold: an integer passed through one would come out as 9007199254740992 and fail.
  const std::vector<Case> cases = {
      {"keys sorted, no blanks", R"({"b": 1, "a": [true, null, "x"]})",
       R"({"a":[true,null,"x"],"b":1})"},
      {"upper case before lower case", R"({"b": 0, "a": 0, "B": 0, "_": 0})",
       R"({"B":0,"_":0,"a":0,"b":0})"},
      // UTF-16 puts a surrogate pair (D83D DE00) before U+FFFF; code point order would not.
      {"UTF-16 code unit order", "{\"\xEF\xBF\xBF\": 1, \"\xF0\x9F\x98\x80\": 2}",
       "{\"\xF0\x9F\x98\x80\":2,\"\xEF\xBF\xBF\":1}"},
      {"nested objects sorted too", R"({"z": {"y": [ {"b": 2, "a": 1} ], "x": {}}, "m": []})",
       R"({"m":[],"z":{"x":{},"y":[{"a":1,"b":2}]}})"},
      {"only quote, backslash and controls escaped",
       "[\"caf\xC3\xA9 \\\"q\\\" \\\\ / \\n\\t\\u0001 \xE4\xB8\xAD\"]",
       "[\"caf\xC3\xA9 \\\"q\\\" \\\\ / \\n\\t\\u0001 \xE4\xB8\xAD\"]"},
      {"integers and literals", "[-12, 0, 9007199254740993, false, null]",
       "[-12,0,9007199254740993,false,null]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encodeCanonicalGuestJson(Json::parse(c.input)), c.expected) << c.name;
  }
}

TEST(CanonicalGuestJsonTest, MemberOrderDoesNotChangeTheText) {
  const Json a =
      Json::parse(R"({"nodes": [{"name": "n", "port": 1}], "defaults": {"mode": "rule"}})");
  const Json b =
      Json::parse(R"({"defaults": {"mode": "rule"}, "nodes": [{"port": 1, "name": "n"}]})");
  EXPECT_EQ(encodeCanonicalGuestJson(a), encodeCanonicalGuestJson(b));
}

}  // namespace
}  // namespace halvyn
