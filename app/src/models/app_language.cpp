/*
 * Reduces a free-form language code to one the app has, by cleaning the text and comparing its
 * primary part.
 */
#include "models/app_language.h"

namespace halvyn {

namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The hyphen must follow directly: "pt-br" belongs to "pt", but "ptx" does not. The size check
// comes first so that the index stays in range.
bool isCodeOf(std::string_view code, std::string_view language) {
  if (code == language) return true;
  return code.size() > language.size() && code.substr(0, language.size()) == language &&
         code[language.size()] == '-';
}

}  // namespace

std::string normalizeAppLanguage(std::optional<std::string_view> code) {
  std::string_view text = code.value_or(std::string_view());
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  std::string normalized(text);
  for (char& c : normalized) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '_') c = '-';
  }
  // English is not listed because the fallback covers it. " PT_br " has become "pt-br" by now and
  // gives "pt".
  for (std::string_view language : {"es", "pt", "id", "zh"}) {
    if (isCodeOf(normalized, language)) return std::string(language);
  }
  return "en";
}

}  // namespace halvyn
