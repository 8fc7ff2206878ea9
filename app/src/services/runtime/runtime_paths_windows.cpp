#include "services/runtime/runtime_paths.h"

namespace halvyn {

std::string programFileName(const std::string& baseName) { return baseName + ".exe"; }

// Windows always names the roaming folder; the temporary folder is the user's own.
std::string userConfigurationFallback(const EnvironmentLookup&) { return {}; }
std::string userDataFallback(const EnvironmentLookup&) { return {}; }

}  // namespace halvyn
