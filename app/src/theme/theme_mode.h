#pragma once

#include <optional>
#include <string_view>

namespace halvyn {

// Which of the two themes applies: the system's choice, or one fixed by the user.
enum class ThemeMode { system, light, dark };

// "system", "light", "dark".
std::string_view nameOf(ThemeMode mode);
// The stored text, lower-cased: "light" and "dark" give those modes, anything else the system's.
ThemeMode parseThemeMode(std::optional<std::string_view> text);

}  // namespace halvyn
