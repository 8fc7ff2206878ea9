#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "models/app_language.h"

namespace halvyn {

// The language's own name for itself, for language menus.
std::string appLanguageDisplayName(std::optional<std::string_view> code);

// One "{name}" value for `t`. Numbers and flags are written in their ordinary text form.
struct TranslationArg {
  std::string name;
  std::string value;

  TranslationArg(std::string argName, std::string_view text)
      : name(std::move(argName)), value(text) {}
  TranslationArg(std::string argName, const char* text) : name(std::move(argName)), value(text) {}
  TranslationArg(std::string argName, std::string text)
      : name(std::move(argName)), value(std::move(text)) {}
  TranslationArg(std::string argName, bool flag)
      : name(std::move(argName)), value(flag ? "true" : "false") {}
  template <typename N>
  requires(std::is_integral_v<N> && !std::is_same_v<N, bool> && !std::is_same_v<N, char>)
      TranslationArg(std::string argName, N number)
      : name(std::move(argName)), value(std::to_string(number)) {}
  TranslationArg(std::string argName, double number);
};

using TranslationArgs = std::vector<TranslationArg>;

// The text of `key` in `language`, falling back to the English text and then to the key itself.
// Values replace their "{name}" placeholders one after another, in the order given; a placeholder
// without a value stays as written. Throws when the built-in catalogue cannot be built.
std::string t(std::string_view language, std::string_view key, const TranslationArgs& args = {});

// Replaces every "{name}" of each argument in `text`, in argument order.
std::string applyTranslationArgs(std::string text, const TranslationArgs& args);

}  // namespace halvyn
