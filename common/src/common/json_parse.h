#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace halvyn {

// How deep objects and arrays may nest in a JSON text that comes from outside the process
// (answers, endpoint lists, grants, caches, imports, requests). The library parses without
// recursion, but copying, dumping and every reader of ours walk a value recursively, so a few
// kilobytes of "[[[[" would otherwise exhaust the stack (1 MB on Windows' main thread).
inline constexpr std::size_t kJsonNestingLimit = 64;

// True when no object or array of the text lies deeper than `limit`. Brackets inside strings do
// not count. Only the nesting is looked at: the text may still not be JSON.
bool jsonNestingWithin(std::string_view text, std::size_t limit = kJsonNestingLimit);

// A JSON text that could not be taken: not JSON, or nested deeper than the limit.
class JsonTextError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The value of a whole JSON text, or nothing when the text is not JSON or nests deeper than
// kJsonNestingLimit. Every JSON text from outside is read through here (or parseJsonOrThrow, or
// saxParseJson); the caller turns nothing into its own error.
template <class JsonType = nlohmann::ordered_json>
std::optional<JsonType> parseJson(std::string_view text) {
  if (!jsonNestingWithin(text)) return std::nullopt;
  JsonType value = JsonType::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

// As parseJson, but a refused text throws JsonTextError with the parser's own message.
template <class JsonType = nlohmann::ordered_json>
JsonType parseJsonOrThrow(std::string_view text) {
  if (!jsonNestingWithin(text)) {
    throw JsonTextError("JSON nests deeper than " + std::to_string(kJsonNestingLimit) + " levels");
  }
  try {
    return JsonType::parse(text);
  } catch (const typename JsonType::parse_error& e) {
    throw JsonTextError(e.what());
  }
}

// Feeds a JSON text to a SAX reader, once its nesting is within kJsonNestingLimit. A text that
// nests deeper throws JsonTextError before the reader sees anything.
template <class JsonType = nlohmann::ordered_json, class Sax>
bool saxParseJson(std::string_view text, Sax* sax) {
  if (!jsonNestingWithin(text)) {
    throw JsonTextError("JSON nests deeper than " + std::to_string(kJsonNestingLimit) + " levels");
  }
  return JsonType::sax_parse(text, sax);
}

}  // namespace halvyn
