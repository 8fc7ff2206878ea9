#pragma once

#include <string>
#include <string_view>

namespace halvyn {

// True when `text`, written without quotes as the value after "key: " in block context, reads
// back as exactly `text` and as a string. That excludes an empty text, surrounding blanks, a
// leading indicator character, ": " and " #" inside, a trailing ":", and every text that a YAML
// reader (1.1 or 1.2 rules) takes for something other than a string: null, a boolean, a number
// in any base, a sexagesimal number, a date, the merge key. Control characters are not judged
// here: no quoting makes them safe, and the renderer refuses values that carry them.
bool yamlPlainReadsBack(std::string_view text);

// True when `text` is a server the core can dial: an IP literal (parseIpLiteral) or a host name
// of ASCII letters, digits, hyphens and underscores in dot-separated labels of 1 to 63
// characters (253 in all, one trailing dot allowed), no label beginning or ending with a hyphen,
// and a last label that is not all digits (so that "1.5" or "10.0.0.010" is neither).
bool isServerHost(std::string_view text);

// `server` (trimmed) as the configuration takes it: as given when isServerHost, an
// internationalised host name in its ASCII (punycode) form, else "". Throws as
// normalizeRoutingHost when the IDNA service cannot be set up.
std::string configServerHost(std::string_view server);

}  // namespace halvyn
