/*
 * Applies a partial change to a copy of the settings and returns it; the object it is called on
 * stays as it was.
 */
#include "models/client_settings.h"

namespace halvyn {

ClientSettings ClientSettings::copyWith(const ClientSettingsChanges& changes) const {
  ClientSettings copy = *this;
  // Presence is tested, not the value: a tunEnabled that holds false switches the setting off, and
  // an unset one keeps it.
  if (changes.mixedPort) copy.mixedPort = *changes.mixedPort;
  if (changes.tunEnabled) copy.tunEnabled = *changes.tunEnabled;
  if (changes.startOnBoot) copy.startOnBoot = *changes.startOnBoot;
  if (changes.autoConnect) copy.autoConnect = *changes.autoConnect;
  if (changes.autoCheckUpdate) copy.autoCheckUpdate = *changes.autoCheckUpdate;
  if (changes.lanSharing) copy.lanSharing = *changes.lanSharing;
  if (changes.showLogs) copy.showLogs = *changes.showLogs;
  if (changes.telemetryEnabled) copy.telemetryEnabled = *changes.telemetryEnabled;
  if (changes.healthProbeUrl) copy.healthProbeUrl = *changes.healthProbeUrl;
  return copy;
}

}  // namespace halvyn
