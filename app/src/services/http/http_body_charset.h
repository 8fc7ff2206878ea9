#pragma once

#include <string_view>

namespace halvyn {

// Whether decodeHttpBody takes a body of this Content-Type as UTF-8, which it hands back
// unchanged once checked.
bool httpBodyIsUtf8(std::string_view contentType);

}  // namespace halvyn
