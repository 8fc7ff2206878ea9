#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace halvyn {

// The public favicon service the website icons come from: any HTTPS service that answers
// "/s2/favicons?domain=<host>&sz=<pixels>" with an image.
inline constexpr std::string_view kDefaultFaviconServiceBase = "https://www.google.com";

// The icon request for a rule's domain, or none when the text is not a public host name (a single
// label, an IPv4 address, a local or reserved name, a malformed label, a whole URL). Only HTTPS
// bases are used; any other base gives none.
std::optional<std::string> websiteFaviconUri(
    std::string_view domain, std::string_view serviceBase = kDefaultFaviconServiceBase);

}  // namespace halvyn
