#pragma once

#include <string>

#include "models/json.h"

namespace halvyn {

// The canonical text that the backend's guest manifest digest is taken over: object keys sorted
// by UTF-16 code units, no white space, texts escaped only where JSON requires it (quote,
// backslash, control characters), everything else written as it is.
std::string encodeCanonicalGuestJson(const Json& value);

}  // namespace halvyn
