/*
 * Checks the nesting scan on its own and then the three ways of reading JSON that rely on it. The
 * texts sit at the limit, one level past it and far beyond it, or are malformed at a harmless
 * depth. A counting SAX reader shows whether the parser was ever started.
 */
#include "common/json_parse.h"

#include <gtest/gtest.h>

#include <string>

namespace halvyn {
namespace {

using Json = nlohmann::ordered_json;

std::string nestedArrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// Counts each event and returns true through the comma operator, which tells the parser to go on.
// A parse error is not counted and stops the parse.
struct RecordingSax : nlohmann::json_sax<Json> {
  int events = 0;
  bool null() override { return ++events, true; }
  bool boolean(bool) override { return ++events, true; }
  bool number_integer(number_integer_t) override { return ++events, true; }
  bool number_unsigned(number_unsigned_t) override { return ++events, true; }
  bool number_float(number_float_t, const string_t&) override { return ++events, true; }
  bool string(string_t&) override { return ++events, true; }
  bool binary(binary_t&) override { return ++events, true; }
  bool start_object(std::size_t) override { return ++events, true; }
  bool key(string_t&) override { return ++events, true; }
  bool end_object() override { return ++events, true; }
  bool start_array(std::size_t) override { return ++events, true; }
  bool end_array() override { return ++events, true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }
};

TEST(JsonNesting, CountsContainersOutsideStringsOnly) {
  struct Case {
    std::string text;
    std::size_t limit;
    bool within;
  } cases[] = {
      {"[]", 1, true},
      {"[[]]", 1, false},
      {R"({"a": {"b": []}})", 3, true},
      {R"({"a": {"b": []}})", 2, false},
      {R"({"a": [], "b": [], "c": [[]]})", 3, true},
      {R"(["[[[[", "{{{{"])", 1, true},
      {R"(["\"[[[[", "\\", [[]]])", 3, true},
      {R"(["\\"] [[)", 2, true},
      {R"(["\\"] [[[)", 2, false},
      {"]]]][[", 2, true},
      {"1", 0, true},
      {"", 0, true},
  };
  // Siblings don't add up: three members beside each other, the last being [[]], reach depth 3
  // with the object around them. For "]]]][[" the stray closers leave the depth at 0, so the two
  // openers reach 2 and pass.
  for (const auto& c : cases) {
    EXPECT_EQ(jsonNestingWithin(c.text, c.limit), c.within) << c.text << " limit " << c.limit;
  }
}

TEST(JsonParse, TakesTheLimitAndRefusesOneLevelMore) {
  // The text has 64 levels, the last depth accepted. Dumping it again shows that nothing was cut
  // off.
  const auto atLimit = parseJson(nestedArrays(kJsonNestingLimit));
  ASSERT_TRUE(atLimit);
  EXPECT_EQ(atLimit->dump(), nestedArrays(kJsonNestingLimit));
  EXPECT_FALSE(parseJson(nestedArrays(kJsonNestingLimit + 1)));
  EXPECT_FALSE(parseJson<nlohmann::json>(nestedArrays(kJsonNestingLimit + 1)));
}

TEST(JsonParse, RefusesTextThatIsNotJson) {
  // These all pass the nesting scan, even the unclosed "{", so it is the parser that refuses them.
  // In "[1] [2]" the fault is the text after the first complete value.
  for (const char* text : {"", "{", R"({"a": 1,})", "[1] [2]", "nul", "\"open"}) {
    EXPECT_FALSE(parseJson(text)) << text;
    EXPECT_THROW(parseJsonOrThrow(text), JsonTextError) << text;
  }
  // The default type keeps members in the order written, so "b" stays before "a".
  EXPECT_EQ(parseJson(R"({"b": 1, "a": 2.5})")->dump(), R"({"b":1,"a":2.5})");
}

TEST(JsonParse, HundredThousandDeepIsRefusedByEveryEntry) {
  const std::string arrays = nestedArrays(100000);
  // Objects need a key at each level, so the opening part is repeated in a loop and the closing
  // braces are added in one go.
  const std::string objects = [] {
    std::string text;
    for (int i = 0; i < 100000; ++i) text += R"({"a":)";
    return text + "1" + std::string(100000, '}');
  }();
  for (const std::string* text : {&arrays, &objects}) {
    EXPECT_FALSE(parseJson(*text));
    EXPECT_FALSE(parseJson<nlohmann::json>(*text));
    try {
      parseJsonOrThrow(*text);
      // Reached only when nothing was thrown, which would otherwise pass unnoticed.
      ADD_FAILURE() << "deep text taken";
    } catch (const JsonTextError& e) {
      EXPECT_STREQ(e.what(), "JSON nests deeper than 64 levels");
    }
    RecordingSax sax;
    EXPECT_THROW(saxParseJson(*text, &sax), JsonTextError);
    // Zero events prove that the depth was refused before the reader was called, not partway
    // through.
    EXPECT_EQ(sax.events, 0);
  }
}

TEST(JsonParse, SaxReaderSeesATextWithinTheLimit) {
  RecordingSax sax;
  EXPECT_TRUE(saxParseJson(R"({"a": [1, null]})", &sax));
  // Object start, key, array start, number, null, array end and object end make seven.
  EXPECT_EQ(sax.events, 7);
}

}  // namespace
}  // namespace halvyn
