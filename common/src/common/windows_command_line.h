#pragma once

// Quoting for Windows command lines, shared by the runner (elevated starts) and the service (the
// core's command line). Standard library only: the Windows sources include it.

#include <string>
#include <string_view>

namespace halvyn {

// One argument quoted so that the Windows command-line rules (those of CommandLineToArgvW and the
// C runtime) read it back unchanged: in double quotes when it is empty, holds a blank, a tab or a
// quote, or when `alwaysQuote` is set; backslashes doubled before a quote and before the closing
// quote, quotes escaped.
std::string quoteWindowsArgument(std::string_view argument, bool alwaysQuote = false);

}  // namespace halvyn
