#pragma once

#include <string>

// The service's state folder (runtimeStateDirectory), userConfigurationFallback and
// joinNativePath: one rule for the app, the service and the runner.
#include "common/runtime_state_folder.h"
#include "services/platform/system_paths.h"

namespace halvyn {

// The file name of one of our programs on this system ("HALVYNService.exe" on Windows,
// "HALVYNService" elsewhere).
std::string programFileName(const std::string& baseName);

// The per-user application-data folder where "APPDATA" is not set ("" for none); platform code.
// Linux: the XDG data folder ("XDG_DATA_HOME" when absolute, else "$HOME/.local/share"), where
// the app's other stores live too.
std::string userDataFallback(const EnvironmentLookup& environment);

}  // namespace halvyn
