#include "services/runtime/runtime_paths.h"

namespace halvyn {

std::string programFileName(const std::string& baseName) { return baseName + ".exe"; }

// Windows always names the roaming folder.
std::string userDataFallback(const EnvironmentLookup&) { return {}; }

}  // namespace halvyn
