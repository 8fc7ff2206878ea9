#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "models/json.h"

namespace halvyn::fields {

// Small helpers the record readers share on top of the lenient readers.

// The value under `key`, or null when the key is absent or `object` is no object.
const Json& member(const Json& object, std::string_view key);
// True when `object` has `key`, whatever its value (null included).
bool hasKey(const Json& object, std::string_view key);
// The object under `key`, or an empty object when the key holds no object.
const Json& nestedObject(const Json& object, std::string_view key);

// The first-non-empty rule over values that may come from different objects: each value's text
// form, trimmed; the first that is neither empty nor "null" wins, else `fallback` unchanged.
std::string firstNonEmptyText(std::initializer_list<const Json*> candidates,
                              const std::string& fallback = "");

// Case mapping of the whole text (not only ASCII).
std::string lowerCased(std::string text);
std::string upperCased(std::string text);

// An absent optional integer is written as null.
Json optionalInt(const std::optional<std::int64_t>& value);

}  // namespace halvyn::fields
