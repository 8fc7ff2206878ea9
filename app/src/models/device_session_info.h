#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace halvyn {

// One signed-in device of the account.
struct DeviceSessionInfo {
  std::int64_t id = 0;  // 0 when the answer has none
  std::string deviceId;
  std::string deviceName;  // the device id when the answer has no name
  std::string lastSeenAt;
  std::string ipAddress;
  bool isCurrent = false;
  std::string platform;
  std::string osVersion;

  // The only form in which a device's name is shown: never a host name the user chose.
  std::string privacySafeDisplayName() const;

  bool operator==(const DeviceSessionInfo&) const = default;
};

struct DeviceSessionsInfo {
  std::int64_t deviceCount = 0;
  std::int64_t deviceLimit = 0;
  std::vector<DeviceSessionInfo> items;

  bool operator==(const DeviceSessionsInfo&) const = default;
};

}  // namespace halvyn
