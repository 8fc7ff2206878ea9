#pragma once

#include <optional>
#include <string>

#include "common/runtime_state_folder.h"  // EnvironmentLookup

namespace halvyn {

// The process environment.
std::optional<std::string> processEnvironment(const std::string& name);

// The absolute path of a Windows system tool: the system root ("SystemRoot", else "SYSTEMROOT",
// trimmed; "C:\Windows" when empty; one trailing "\" removed), "\System32\" and `fileName`.
// System tools are always started by this path, never found through the search path.
std::string windowsSystem32Executable(const std::string& fileName,
                                      const EnvironmentLookup& environment = processEnvironment);

}  // namespace halvyn
