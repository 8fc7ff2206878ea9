#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace halvyn {

// Standard base64 (RFC 4648 section 4) with padding.
std::string base64Encode(std::string_view bytes);
// Strict: only the standard alphabet, length a multiple of 4, padding only at the end, no white
// space, and unused bits of the last character zero. Anything else gives nothing.
std::optional<std::string> base64Decode(std::string_view text);

// URL-safe base64 (RFC 4648 section 5) without padding.
std::string base64UrlEncode(std::string_view bytes);
// Strict: only the URL-safe alphabet, no padding, no white space, a length that is not 1 more
// than a multiple of 4, and unused bits zero. Anything else gives nothing.
std::optional<std::string> base64UrlDecode(std::string_view text);

}  // namespace halvyn
