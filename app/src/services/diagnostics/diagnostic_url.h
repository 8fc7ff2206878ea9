#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace halvyn {

// Input that is no HTTP or HTTPS address.
class DiagnosticUrlFormatError : public std::invalid_argument {
 public:
  DiagnosticUrlFormatError() : std::invalid_argument("Enter a valid HTTP or HTTPS URL") {}
};

// The check address used when the user entered none: the root page of a large public website.
inline constexpr const char* kDefaultDiagnosticCheckUrl = "https://www.bing.com/";

// The address a user typed, as the checks use it: trimmed, "http://" put in front when it names
// no scheme, and written back in normalised form; an empty text gives the default check address.
// Throws DiagnosticUrlFormatError for anything but an http or https URL with a host.
std::string diagnosticHttpUrlFromInput(std::string_view input);

}  // namespace halvyn
