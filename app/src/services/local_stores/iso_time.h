#pragma once

#include <QDateTime>
#include <optional>
#include <string>
#include <string_view>

namespace halvyn {

// Time stamps of the local caches: ISO 8601 text, written in UTC with milliseconds and a final
// "Z". Reading accepts any ISO 8601 date-time with or without a zone (none means local time);
// nothing for an empty or unreadable text.
std::optional<QDateTime> parseCacheTime(std::string_view text);
std::string formatCacheTime(const QDateTime& time);

}  // namespace halvyn
