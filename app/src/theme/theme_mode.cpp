/*
 * Turns a theme mode into its stored word and back; missing or unknown text reads as the system's
 * mode, so no input makes parsing fail.
 */
#include "theme/theme_mode.h"

#include <QString>

namespace halvyn {

std::string_view nameOf(ThemeMode mode) {
  switch (mode) {
    case ThemeMode::light:
      return "light";
    case ThemeMode::dark:
      return "dark";
    // Leaving the switch gives a value outside the enumerators a name too.
    case ThemeMode::system:
      break;
  }
  return "system";
}

ThemeMode parseThemeMode(std::optional<std::string_view> text) {
  if (!text) return ThemeMode::system;
  // Lower-cased but not trimmed: " dark" is no stored mode.
  const QString lower =
      QString::fromUtf8(text->data(), static_cast<qsizetype>(text->size())).toLower();
  if (lower == QLatin1String("light")) return ThemeMode::light;
  if (lower == QLatin1String("dark")) return ThemeMode::dark;
  return ThemeMode::system;
}

}  // namespace halvyn
