/*
 * Passes name, platform and OS version to the shared helper that words the label.
 */
#include "models/device_session_info.h"

#include "models/device_identity.h"

namespace halvyn {

std::string DeviceSessionInfo::privacySafeDisplayName() const {
  return privacySafeDeviceDisplayName(deviceName, platform, osVersion);
}

}  // namespace halvyn
