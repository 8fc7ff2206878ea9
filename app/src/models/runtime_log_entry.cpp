/*
 * Builds log entries stamped with local time; the variant without a time passes the current clock
 * to the other.
 */
#include "models/runtime_log_entry.h"

#include <utility>

namespace halvyn {

RuntimeLogEntry RuntimeLogEntry::now(std::string level, std::string message, bool detailedOnly) {
  return at(QDateTime::currentDateTime(), std::move(level), std::move(message), detailedOnly);
}

RuntimeLogEntry RuntimeLogEntry::at(const QDateTime& time, std::string level, std::string message,
                                    bool detailedOnly) {
  // The values are matched by position, so their order must follow the field order of the struct.
  return RuntimeLogEntry{time.toLocalTime().toString(QStringLiteral("HH:mm:ss")).toStdString(),
                         std::move(level), std::move(message), detailedOnly};
}

}  // namespace halvyn
