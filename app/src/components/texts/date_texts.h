#pragma once

#include <QDateTime>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvyn {

// The moment of an ISO 8601 date or date-time text as the components read it ("T" or a blank
// between date and time; without a zone it is local time, a date alone is local midnight), in
// milliseconds since the epoch. Nothing for any other text.
std::optional<std::int64_t> parseMomentMs(std::string_view text);

// The text trimmed of ASCII white space at both ends.
std::string trimmedText(std::string_view text);

}  // namespace halvyn
