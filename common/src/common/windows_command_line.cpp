/*
 * Quotes one argument in a single pass, counting backslashes and writing them only once the next
 * character shows whether they need doubling.
 */
#include "common/windows_command_line.h"

namespace halvyn {

std::string quoteWindowsArgument(std::string_view argument, bool alwaysQuote) {
  const bool needsQuotes = alwaysQuote || argument.empty() ||
                           argument.find_first_of(" \t\n\v\"") != std::string_view::npos;
  if (!needsQuotes) return std::string(argument);
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // One backslash before a quote becomes three: two for itself, one to escape the quote.
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  // Without doubling, a trailing backslash would escape the closing quote.
  out.append(backslashes * 2, '\\');
  out.push_back('"');
  return out;
}

}  // namespace halvyn
