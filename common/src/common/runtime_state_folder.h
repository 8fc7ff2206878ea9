#pragma once

// Where the service keeps its state files ("runtime.pid", "startup.log") beside the configuration
// that the app writes for it. The app, the service (through the configuration's folder) and the
// runner's stale-service stop all follow this one rule.
//
// Standard library only: the Windows sources include it.

#include <functional>
#include <optional>
#include <string>

namespace halvyn {

using EnvironmentLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The service's state folder: the roaming application-data folder ("APPDATA", trimmed; where
// this system has none, its per-user configuration folder), else the temporary folder, then
// "HALVYN" and "HALVYNService" joined with the system's separator. Not created here.
std::string runtimeStateDirectory(const EnvironmentLookup& environment);

// "runtime.pid" in runtimeStateDirectory().
std::string runtimePidPath(const EnvironmentLookup& environment);

// `directory` and `name` joined with the system's separator (none added after a separator).
std::string joinNativePath(const std::string& directory, const std::string& name);

// Platform parts (runtime_state_folder_linux.cpp / _windows.cpp):
// The system's path separator.
char nativePathSeparator();
// Where the state folder goes when "APPDATA" is not set, before the temporary folder ("" for
// none). Linux: "$XDG_CONFIG_HOME" when absolute, else "$HOME/.config" (the temporary folder is
// shared by every user there); Windows: none (it always names the roaming folder).
std::string userConfigurationFallback(const EnvironmentLookup& environment);
// The system's temporary folder, without a trailing separator.
std::string systemTemporaryFolder(const EnvironmentLookup& environment);

}  // namespace halvyn
