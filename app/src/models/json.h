#pragma once

#include <nlohmann/json.hpp>

namespace halvyn {

// Decoded JSON as every record reads and writes it: objects keep document order, integers and
// reals stay apart.
using Json = nlohmann::ordered_json;

}  // namespace halvyn
