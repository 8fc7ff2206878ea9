/*
 * Validates UTF-8 by decoding one sequence at a time, and searches the argument list for the
 * smoke-test switch.
 */
#include "runner_arguments.h"

#include <algorithm>

namespace halvyn::runner {

bool isStrictUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      ++i;
      continue;
    }
    std::size_t length;
    char32_t code;
    char32_t minimum;
    if ((byte & 0xE0) == 0xC0) {
      length = 2, code = byte & 0x1F, minimum = 0x80;
    } else if ((byte & 0xF0) == 0xE0) {
      length = 3, code = byte & 0x0F, minimum = 0x800;
    } else if ((byte & 0xF8) == 0xF0) {
      length = 4, code = byte & 0x07, minimum = 0x10000;
    } else {
      return false;
    }
    // Since i is below the size, the subtraction cannot wrap, and passing this test keeps text[i +
    // k] in range below.
    if (text.size() - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    // The minimum catches overlong forms: C0 80 has valid bit patterns but decodes to 0, below the
    // two-byte minimum 0x80, so it is refused.
    if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

bool hasSmokeTestSwitch(const std::vector<std::string>& arguments) {
  return std::find(arguments.begin(), arguments.end(), kSmokeTestSwitch) != arguments.end();
}

}  // namespace halvyn::runner
