#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace halvyn {

// The texts the network diagnostics and the exit-IP test report, as catalogue keys. A "{name}"
// stands for a value (a number, a program, a host's own failure) that is kept as it came.
std::span<const std::string_view> diagnosticTextKeys();

// `text` in `language` when it has the form of one of the diagnostics' texts: the words are
// translated, the values kept, and a failure nested inside (a probe's reason) translated in turn.
// None for any other text.
std::optional<std::string> localizedDiagnosticText(std::string_view language,
                                                   std::string_view text);

}  // namespace halvyn
