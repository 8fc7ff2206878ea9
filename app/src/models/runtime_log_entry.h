#pragma once

#include <QDateTime>
#include <string>

namespace halvyn {

// One line of the app's own runtime log, shown on the logs page.
struct RuntimeLogEntry {
  std::string time;   // local wall-clock time "HH:mm:ss"
  std::string level;  // "Info", "Warning", "Error", "Connection"
  std::string message;
  bool detailedOnly = false;  // shown only in the detailed log view

  bool operator==(const RuntimeLogEntry&) const = default;

  // Stamped with the current local time.
  static RuntimeLogEntry now(std::string level, std::string message, bool detailedOnly = false);
  // Stamped with `time`, read in local time.
  static RuntimeLogEntry at(const QDateTime& time, std::string level, std::string message,
                            bool detailedOnly = false);
};

}  // namespace halvyn
