/*
 * Converts cache time stamps between ISO 8601 text and QDateTime, in UTC both ways.
 */
#include "services/local_stores/iso_time.h"

#include <QString>

#include "models/json_readers.h"

namespace halvyn {

std::optional<QDateTime> parseCacheTime(std::string_view text) {
  const std::string trimmed = trimText(text);
  if (trimmed.empty()) return std::nullopt;
  QDateTime parsed = QDateTime::fromString(QString::fromStdString(trimmed), Qt::ISODateWithMs);
  if (!parsed.isValid()) return std::nullopt;
  // Converts the zone but keeps the instant: 10:00+02:00 becomes 08:00Z.
  return parsed.toUTC();
}

std::string formatCacheTime(const QDateTime& time) {
  return time.toUTC().toString(Qt::ISODateWithMs).toStdString();
}

}  // namespace halvyn
