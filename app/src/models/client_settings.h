#pragma once

#include <optional>
#include <string>

namespace halvyn {

// The fields a settings change replaces; unset fields keep their value.
struct ClientSettingsChanges {
  std::optional<int> mixedPort;
  std::optional<bool> tunEnabled;
  std::optional<bool> startOnBoot;
  std::optional<bool> autoConnect;
  std::optional<bool> autoCheckUpdate;
  std::optional<bool> lanSharing;
  std::optional<bool> showLogs;
  std::optional<bool> telemetryEnabled;
  std::optional<std::string> healthProbeUrl;
};

// The user's runtime settings; a default-made value holds the defaults of a fresh install.
struct ClientSettings {
  static constexpr int kDefaultMixedPort = 20260;
  // Requested through the proxy by the connection health check: a page that answers quickly from
  // almost any network.
  static constexpr const char* kDefaultHealthProbeUrl = "https://www.bing.com/";

  int mixedPort = kDefaultMixedPort;
  bool tunEnabled = false;
  bool startOnBoot = false;
  bool autoConnect = false;
  bool autoCheckUpdate = true;
  bool lanSharing = false;
  bool showLogs = false;
  bool telemetryEnabled = true;
  std::string healthProbeUrl = kDefaultHealthProbeUrl;

  ClientSettings copyWith(const ClientSettingsChanges& changes) const;

  bool operator==(const ClientSettings&) const = default;
};

}  // namespace halvyn
