#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>

namespace halvyn::service {

// A whole number of a JSON request or answer: absent or null reads 0; an integer, or a real
// without a fraction inside the 64-bit range, is taken; anything else fails with the text a JSON
// decoder gives for a field of type int.
std::int64_t jsonIntegerField(const nlohmann::json* value, const char* field);

}  // namespace halvyn::service
