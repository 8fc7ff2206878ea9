#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace halvyn {

// The five languages of the app, in the order language choosers list them.
inline constexpr std::string_view kAppLanguages[] = {"en", "es", "pt", "id", "zh"};

// Maps any language code (stored preference, menu value, query parameter, region label) to one
// of the five app languages; anything unknown, empty or absent reads as English.
std::string normalizeAppLanguage(std::optional<std::string_view> code);

}  // namespace halvyn
