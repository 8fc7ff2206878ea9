#pragma once

#include <string_view>

namespace halvyn {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF, no cut sequence.
bool isStrictUtf8(std::string_view text);

}  // namespace halvyn
