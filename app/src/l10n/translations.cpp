/*
 * Looks up display texts and fills in their placeholders. `t` normalises the language, asks that
 * language's catalogue, then the English one, and passes the text through `applyTranslationArgs`
 * when there are values to insert.
 */
#include "l10n/translations.h"

#include "l10n/translation_catalogue.h"
#include "models/json_readers.h"

namespace halvyn {

std::string appLanguageDisplayName(std::optional<std::string_view> code) {
  const std::string language = normalizeAppLanguage(code);
  if (language == "es") return "Español";
  if (language == "pt") return "Português";
  if (language == "id") return "Bahasa Indonesia";
  if (language == "zh") return "中文";
  return "English";
}

// The app's one text form of a real number, so 2.0 stays "2.0" as it does everywhere else.
TranslationArg::TranslationArg(std::string argName, double number)
    : name(std::move(argName)), value(formatJsonDouble(number)) {}

// Each argument gets one left-to-right pass that does not search the value it has just inserted,
// so a value containing its own placeholder cannot loop. Later arguments do search it: with a =
// "{b}" and b = "x", "{a}" becomes "x".
std::string applyTranslationArgs(std::string text, const TranslationArgs& args) {
  for (const auto& arg : args) {
    const std::string placeholder = "{" + arg.name + "}";
    std::string replaced;
    std::size_t from = 0;
    for (std::size_t at = text.find(placeholder); at != std::string::npos;
         at = text.find(placeholder, from)) {
      replaced.append(text, from, at - from);
      replaced.append(arg.value);
      from = at + placeholder.size();
    }
    // A match moves `from` past a placeholder of at least two characters, so zero means nothing
    // was found and the text stays as it is.
    if (from == 0) continue;
    replaced.append(text, from, std::string::npos);
    text = std::move(replaced);
  }
  return text;
}

std::string t(std::string_view language, std::string_view key, const TranslationArgs& args) {
  const std::string code = normalizeAppLanguage(language);
  const std::string* text = appTranslationCatalog(code).find(key);
  if (text == nullptr && code != "en") text = appTranslationCatalog("en").find(key);
  if (args.empty()) return text != nullptr ? *text : std::string(key);
  return applyTranslationArgs(text != nullptr ? *text : std::string(key), args);
}

}  // namespace halvyn
