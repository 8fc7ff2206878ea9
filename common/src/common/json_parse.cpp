/*
 * Scans the text once with a counter and two flags instead of recursion, so its own stack use does
 * not grow with the nesting. It stops at the first opener beyond the limit.
 */
#include "common/json_parse.h"

namespace halvyn {

bool jsonNestingWithin(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool inString = false;
  bool escaped = false;
  for (const char c : text) {
    if (inString) {
      // An escaped character is skipped whatever it is: in "\\" the second backslash is used up
      // here, so the quote after it closes the string.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '[':
      case '{':
        if (++depth > limit) return false;
        break;
      case ']':
      case '}':
        // A stray closer makes the text invalid; the parser reports it.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return true;
}

}  // namespace halvyn
