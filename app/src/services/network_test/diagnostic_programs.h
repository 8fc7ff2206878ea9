#pragma once

#include <functional>
#include <string>
#include <vector>

#include "services/platform/system_paths.h"

namespace halvyn {

// The system programs the network diagnostics run, each by absolute path with an argument list.
// A program this system does not have is left empty, and its check says where it was looked for.
struct DiagnosticPrograms {
  std::string curlName;                     // as the messages name it
  std::string curl;                         // absolute path, or empty when missing
  std::vector<std::string> curlCandidates;  // where it was looked for
  std::string discardOutput;                // curl's --output target that throws the body away
  std::string routeName;
  std::string route;
  std::vector<std::string> routeCandidates;
  std::vector<std::string> routeArguments;
};

using ExecutableTest = std::function<bool(const std::string& path)>;

// Windows: curl.exe and route.exe from the system folder; "route print -4".
DiagnosticPrograms windowsDiagnosticPrograms(const EnvironmentLookup& environment);
// Linux: curl and "ip -4 route show table all" from the usual system folders, where present.
DiagnosticPrograms linuxDiagnosticPrograms(const ExecutableTest& isExecutable);
// The programs of the system this runs on.
DiagnosticPrograms nativeDiagnosticPrograms();

}  // namespace halvyn
