#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/async/clock.h"
#include "base/platform/file_system.h"

namespace halvyn {

// A store file that could not be read and was moved aside so that the app can start afresh.
struct DamagedFileReport {
  std::string path;    // where the file was
  std::string keptAs;  // where it is now; empty when it could not be moved
  std::string reason;  // why it could not be read
};

// What a store does with a file that it finds damaged at its first read: without this it fails
// every call (nothing of the file is trusted); with it the file is set aside and the store
// starts empty, as after a first install.
struct DamagedFileRecovery {
  const Clock* clock = nullptr;  // the time in the kept copy's name; the system's when none
  // Told on the event loop's thread after the file was set aside.
  std::function<void(const DamagedFileReport&)> onSetAside;
};

// Moves `path` beside itself as "<path>.damaged-YYYYMMDD-HHMMSS" (UTC), or with "-2", "-3", ...
// after that when the name is taken: never over another file. The new path; nothing when the
// file could not be moved (it is then left where it is).
std::optional<std::string> setDamagedFileAside(FileSystem* files, const std::string& path,
                                               std::int64_t nowMs);

// The recovery's time now.
std::int64_t recoveryTimeMs(const DamagedFileRecovery& recovery);

// Logs the warning for a file set aside and tells the recovery's observer.
void reportDamagedFile(const DamagedFileRecovery& recovery, const DamagedFileReport& report);

}  // namespace halvyn
