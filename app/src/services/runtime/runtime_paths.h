#pragma once

#include <string>

#include "services/platform/system_paths.h"

namespace halvyn {

// The file name of one of our programs on this system ("HALVYNService.exe" on Windows,
// "HALVYNService" elsewhere).
std::string programFileName(const std::string& baseName);

// The service's state folder: the roaming application-data folder ("APPDATA"; where this system
// has none, its own per-user configuration folder), else the temporary folder, then
// "HALVYN/HALVYNService" in the system's separators. Not created here.
std::string runtimeStateDirectory(const EnvironmentLookup& environment = processEnvironment);

// Where the state folder goes when "APPDATA" is not set, before the temporary folder ("" for
// none); platform code.
std::string userConfigurationFallback(const EnvironmentLookup& environment);

// The per-user application-data folder where "APPDATA" is not set ("" for none); platform code.
// Linux: the XDG data folder ("XDG_DATA_HOME" when absolute, else "$HOME/.local/share"), where
// the app's other stores live too.
std::string userDataFallback(const EnvironmentLookup& environment);

// `directory` and `name` joined with the system's separator.
std::string joinNativePath(const std::string& directory, const std::string& name);

}  // namespace halvyn
