#pragma once

#include <QCoro/QCoroTask>
#include <string>

#include "base/store/preferences_store.h"

namespace halvyn {

// The app's identity as a device: a random id made once and kept in the preferences, and a
// name built from the operating system alone (never the host name).
class ClientDeviceIdentity {
 public:
  static constexpr const char* kStorageKey = "halvyn.device.id";

  const std::string& id() const { return _id; }
  const std::string& platform() const { return _platform; }
  const std::string& osVersion() const { return _osVersion; }
  const std::string& deviceName() const { return _deviceName; }

  // Reads (or makes and stores) the id. `osVersionText` is the version text the platform reports.
  // A store that cannot be opened gives a fresh id that is not stored; a failing write fails.
  static QCoro::Task<ClientDeviceIdentity> load(PreferencesStore* preferences,
                                                std::string osVersionText);

  ClientDeviceIdentity() = default;

 private:
  std::string _id;
  std::string _platform = "windows";
  std::string _osVersion;
  std::string _deviceName = "Windows";
};

// The version text this machine reports.
std::string currentOperatingSystemVersionText();

bool isUuidV4(const std::string& text);
std::string _randomUuidV4();
std::string _windowsVersion(const std::string& platformText);
std::string _windowsProductName(const std::string& version);
std::string _operatingSystemDisplayName(const std::string& platform, const std::string& version);
std::string _plainOperatingSystemVersion(const std::string& text);
bool _isPrivacySafeSystemName(const std::string& platform, const std::string& deviceName);
std::string privacySafeDeviceDisplayName(const std::string& deviceName, const std::string& platform,
                                         const std::string& osVersion);

}  // namespace halvyn
